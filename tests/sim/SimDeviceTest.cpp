// The simulated device's own behaviours that the host relies on and that
// the head-reading tests do not show: the bootloader region, pages that
// cross a page boundary, RESET, the lock bits, the EEPROMs, the tunnel, the
// special codes and the spoilt-write fault. Driven through the channel's
// own primitives, as the host would.
#include <gtest/gtest.h>

#include "link/Frame.h"
#include "sim/SimProfiles.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

std::unique_ptr<SimChannel> Connect(SimConfig config) {
  auto sim = std::make_unique<SimChannel>(std::move(config));
  EXPECT_TRUE(sim->Handshake());
  // The address width of SET_ADR follows the head; set it as a head read would.
  sim->chan->head.family = sim->device->Config().family;
  sim->chan->head.flashTop = SimFlashTop(sim->device->Config().hwTypeAnswer);
  return sim;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

// An ATmega8-like device: 64-byte pages, so its 128-byte note crosses two
// page boundaries.
SimConfig Avr8() {
  SimConfig c;
  c.name = "avr8";
  c.flashSize = 8192;
  c.pageSize = 64;
  c.hwTypeAnswer = {0x0F};  // flashTop 0x1F00
  c.bootUnits = 4;
  c.avrTable = {0x0A, 4, 0x10, 0x00, 0x00, 3};
  DeriveLayout(c);
  return c;
}

TEST(SimFlash, BootloaderRegionAndResetVectorStayWhateverIsWritten) {
  auto sim = Connect(Profile("avr328"));
  CZAMchan& chan = *sim->chan;
  const auto before = sim->device->Flash();
  const auto page = Bytes(128, 1);
  EXPECT_EQ(chan.WritePage(0x7800, 0, page.data(), 128), 0);  // acknowledged...
  EXPECT_EQ(chan.SetAddress(0x7F80, FLAG_ERPG), 0);
  const uint8_t patch[] = {0, 0};
  EXPECT_EQ(chan.MergeWrite(0x7FFA, patch, 2), 0);  // the hardware table
  EXPECT_EQ(sim->device->Flash(), before);         // ...but nothing changed
  EXPECT_EQ(sim->device->ProtectedWrites(), 3);
  // Right below the bootloader the flash is the firmware's.
  EXPECT_EQ(chan.WritePage(0x7780, 0, page.data(), 128), 0);
  const auto after = sim->device->Flash();
  EXPECT_TRUE(std::equal(page.begin(), page.end(), after.begin() + 0x7780));

  // dsPIC: the first 8 bytes are the bootloader's jump; the rest of page 0 is not.
  auto dspic = Connect(Profile("dspic4011"));
  const auto vector = dspic->device->Flash();
  const auto first = Bytes(128, 0x40);
  ASSERT_EQ(dspic->chan->WritePage(0, 0, first.data(), 128), 0);
  const auto flash = dspic->device->Flash();
  EXPECT_TRUE(std::equal(vector.begin(), vector.begin() + 8, flash.begin()));
  EXPECT_TRUE(std::equal(first.begin() + 8, first.end(), flash.begin() + 8));
}

TEST(SimFlash, ANoteAcrossPagesIsWrittenAndReadWhole) {
  auto sim = Connect(Avr8());
  CZAMchan& chan = *sim->chan;
  const auto noteAddress = static_cast<uint32_t>(sim->device->Config().noteAddress);
  ASSERT_EQ(noteAddress % 64, 16u);
  const auto info = Bytes(48, 0x90);
  sim->device->SetFlash(noteAddress + 128, info);
  const auto note = Bytes(128, 0x11);
  ASSERT_EQ(chan.MergeWrite(noteAddress, note.data(), 128), 0);
  EXPECT_EQ(sim->device->Note(), note);
  const auto flash = sim->device->Flash();
  EXPECT_TRUE(std::equal(info.begin(), info.end(), flash.begin() + noteAddress + 128));
  EXPECT_EQ(flash[noteAddress - 1], 0xFF);

  // Read back as the head reader does: load the page, then 128 bytes.
  ASSERT_EQ(chan.SetAddress(noteAddress, FLAG_RDPG), 0);
  ASSERT_EQ(chan.SendCmdByte(GET_DATA, 128), 0);
  EXPECT_TRUE(std::equal(note.begin(), note.end(), chan.answerData.begin()));
}

TEST(SimReset, StableFirmwareStartsAndGoesSilent) {
  auto sim = Connect(Profile("sh7047"));  // booting sign 0xA5
  CZAMchan& chan = *sim->chan;
  chan.SendCmd(RESET);
  EXPECT_TRUE(sim->device->FirmwareRunning());
  EXPECT_EQ(sim->device->Resets(), 1);
  sim->clock->SleepMs(100);
  uint8_t b = 0;
  chan.SetReadTimeout(0);
  EXPECT_EQ(chan.ReadByte(b), 0);  // no 0xEF
  chan.SetReadTimeout(100);
  EXPECT_EQ(chan.CheckLink(), 1);  // and no bootloader

  // Power it on again: the bootloader announces itself first.
  sim->device->PowerOn();
  EXPECT_FALSE(sim->device->FirmwareRunning());
  chan.connected = 0;
  EXPECT_TRUE(sim->Handshake());
}

TEST(SimReset, WithoutAStableFirmwareTheBootloaderAnnouncesAgain) {
  auto sim = Connect(Profile("avr328"));  // information block empty
  CZAMchan& chan = *sim->chan;
  chan.SendCmd(RESET);
  EXPECT_FALSE(sim->device->FirmwareRunning());
  EXPECT_TRUE(sim->device->Announcing());
  chan.connected = 0;
  EXPECT_TRUE(sim->Handshake());

  // Once the booting sign is set, the next RESET starts the firmware.
  const auto info = static_cast<uint32_t>(sim->device->Config().infoAddress);
  const uint8_t sign = 0xA5;
  ASSERT_EQ(chan.MergeWrite(info + 47, &sign, 1), 0);
  chan.SendCmd(RESET);
  EXPECT_TRUE(sim->device->FirmwareRunning());
}

TEST(SimFuses, LockBitsTakeEffectOnlyAsTheBootloaderCan) {
  struct Case {
    uint8_t lockBefore;
    uint16_t word;  // value + 256 * complement
    int result;
    uint8_t lockAfter;
  };
  const Case cases[] = {
      {0xFC, 0x33CC, 0, 0xCC},  // boot lock bits programmed
      {0xFF, 0x33CC, 0, 0xCF},  // the lock mode bits stay: only a programmer sets them
      {0xCC, 0x00FF, 0, 0xCC},  // programmed bits never go back to 1
      {0xFC, 0x34CC, LINK_NACK, 0xFC},        // not the complement: refused
  };
  for (const Case& c : cases) {
    SimConfig config = Profile("avr328");
    config.fuses[1] = c.lockBefore;
    auto sim = Connect(config);
    EXPECT_EQ(sim->chan->SendCmdWord(LK_FUSES, c.word), c.result) << std::hex << c.word;
    ASSERT_EQ(sim->chan->SendCmd(RD_FUSES), 0);
    ASSERT_EQ(sim->chan->answerLength, 8);
    EXPECT_EQ(sim->chan->answerData[1], c.lockAfter) << std::hex << c.word;
    EXPECT_EQ(sim->device->Fuses()[1], c.lockAfter);
  }
}

// ---- EEPROM ----

// The register sequences of the EEPROM jobs, through the byte access.
class TwiBus {
 public:
  TwiBus(CZAMchan& chan, const SimTwiRegisters& r) : chan_(chan), r_(r) {}
  void Setup(uint8_t pullups) {
    Store(r_.port, pullups);
    Store(r_.bitRate, 12);
  }
  // One page transaction: start, address, the bytes, stop.
  void Write(uint16_t address, const std::vector<uint8_t>& bytes) {
    Start(address);
    for (uint8_t b : bytes) {
      Store(r_.data, b);
      Store(r_.control, 0x84);
    }
    Store(r_.control, 0x94);
  }
  std::vector<uint8_t> Read(uint16_t address, int n) {
    Start(address);
    Store(r_.control, 0xE4);
    Store(r_.data, 0xA1);
    Store(r_.control, 0x84);
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      Store(r_.control, i + 1 < n ? 0xC4 : 0x84);
      EXPECT_EQ(chan_.LoadByteAt(r_.data, bytes[static_cast<size_t>(i)]), 0);
    }
    Store(r_.control, 0xD4);
    return bytes;
  }

 private:
  void Store(uint32_t a, uint8_t v) { EXPECT_EQ(chan_.StoreByteAt(a, v), 0); }
  void Start(uint16_t address) {
    Store(r_.control, 0xE4);
    Store(r_.data, 0xA0);
    Store(r_.control, 0x84);
    Store(r_.data, static_cast<uint8_t>(address >> 8));
    Store(r_.control, 0x84);
    Store(r_.data, static_cast<uint8_t>(address));
    Store(r_.control, 0x84);
  }
  CZAMchan& chan_;
  SimTwiRegisters r_;
};

TEST(SimTwiEeprom, PagesOfSixtyFourBytesWithTwoByteAddresses) {
  auto sim = Connect(Profile("avr328"));
  TwiBus bus(*sim->chan, sim->device->Config().twi);
  bus.Setup(0x30);
  // Ten bytes at 0x3C, split at the page end as the host does it.
  const auto bytes = Bytes(10, 0x20);
  bus.Write(0x3C, {bytes.begin(), bytes.begin() + 4});
  sim->clock->SleepMs(20);
  bus.Write(0x40, {bytes.begin() + 4, bytes.end()});
  sim->clock->SleepMs(20);
  const auto eeprom = sim->device->Eeprom();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), eeprom.begin() + 0x3C));
  EXPECT_EQ(bus.Read(0x3C, 10), bytes);
  // High address byte counts: 0x3F00 is not 0x0000.
  bus.Write(0x3F00, {0x5A});
  sim->clock->SleepMs(20);
  EXPECT_EQ(sim->device->Eeprom()[0x3F00], 0x5A);
  EXPECT_EQ(sim->device->Eeprom()[0], 0xFF);
}

TEST(SimTwiEeprom, AWriteAcrossThePageEndRollsOverLikeAChip) {
  auto sim = Connect(Profile("avr328"));
  TwiBus bus(*sim->chan, sim->device->Config().twi);
  bus.Setup(0x30);
  const auto bytes = Bytes(10, 0x20);
  bus.Write(0x3C, bytes);
  const auto eeprom = sim->device->Eeprom();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4, eeprom.begin() + 0x3C));
  EXPECT_TRUE(std::equal(bytes.begin() + 4, bytes.end(), eeprom.begin()));
  EXPECT_EQ(eeprom[0x40], 0xFF);
}

TEST(SimTwiEeprom, BusyChipAndMissingPullUpsDoNotAnswer) {
  auto sim = Connect(Profile("avr328"));
  TwiBus bus(*sim->chan, sim->device->Config().twi);
  sim->device->SetEeprom(0, {1, 2, 3});
  bus.Setup(0x30);
  bus.Write(0x10, {9});
  EXPECT_EQ(bus.Read(0, 3), std::vector<uint8_t>(3, 0xFF));  // still writing its page
  sim->clock->SleepMs(20);
  EXPECT_EQ(bus.Read(0, 3), (std::vector<uint8_t>{1, 2, 3}));

  bus.Setup(0x03);  // the pull-ups of another board
  EXPECT_EQ(bus.Read(0, 3), std::vector<uint8_t>(3, 0xFF));
  bus.Write(0x20, {7});
  sim->clock->SleepMs(20);
  EXPECT_EQ(sim->device->Eeprom()[0x20], 0xFF);
}

TEST(SimDirectEeprom, LoadAndStoreWithAddressAndCount) {
  auto sim = Connect(Profile("sh7047"));
  CZAMchan& chan = *sim->chan;
  const auto bytes = Bytes(64, 3);
  std::vector<uint8_t> st{0x40, 0x12, 64};
  st.insert(st.end(), bytes.begin(), bytes.end());
  ASSERT_EQ(chan.Transact(ST, static_cast<int>(st.size()), st.data()), 0);
  const auto eeprom = sim->device->Eeprom();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), eeprom.begin() + 0x1240));

  const uint8_t ld[] = {0x50, 0x12, 32};
  ASSERT_EQ(chan.Transact(LD, 3, ld), 0);
  ASSERT_EQ(chan.answerLength, 35);
  EXPECT_TRUE(std::equal(bytes.begin() + 16, bytes.begin() + 48, chan.answerData.begin() + 3));

  struct Refused {
    uint8_t command;
    std::vector<uint8_t> data;
  };
  const Refused refused[] = {
      {LD, {0x00, 0x00, 33}},              // more than 32
      {LD, {0x00, 0x00, 0}},               // nothing
      {LD, {0xF0, 0x7F, 32}},              // past the end of 32 KiB
      {ST, {0x00, 0x00, 3, 1, 2}},         // count and data disagree
      {ST, {0xFF, 0x7F, 2, 1, 2}},         // past the end
  };
  for (const Refused& r : refused) {
    const int code = chan.Transact(r.command, static_cast<int>(r.data.size()), r.data.data());
    EXPECT_EQ(code, r.command == LD ? LINK_ACK_FOR_ANSWER + LINK_NACK : LINK_NACK) << int(r.data[2]);
  }
  EXPECT_EQ(sim->device->Eeprom(), eeprom);
}

// ---- tunnel and special codes ----

TEST(SimTunnel, OpensRelaysAndCloses) {
  auto sim = Connect(Profile("samc21-tunnel"));
  CZAMchan& chan = *sim->chan;
  auto behind = sim->device->TunnelDevice();
  ASSERT_NE(behind, nullptr);

  // 0x28 alone opens nothing: the device behind is not powered.
  ASSERT_EQ(chan.SendCmdByte(SND_SPEC, SPEC_TUNNEL_28), 0);
  EXPECT_FALSE(sim->device->TunnelOpen());
  ASSERT_EQ(chan.SendCmdByte(SND_SPEC, SPEC_TUNNEL_21), 0);
  ASSERT_EQ(chan.SendCmdByte(SND_SPEC, SPEC_TUNNEL_28), 0);
  EXPECT_TRUE(sim->device->TunnelOpen());
  chan.connected = 0;
  ASSERT_TRUE(sim->Handshake());  // the 0xEF came from behind
  sim->chan->head.family = FAMILY_AVR;
  sim->chan->head.flashTop = 0x7F00;

  // The device behind answers the probe with a doubled acknowledgement.
  chan.ackProbe = 1;
  EXPECT_EQ(chan.SendCmdByte(SND_SPEC, SPEC_PROBE), 0);
  EXPECT_EQ(chan.ackProbe, 2);
  ASSERT_EQ(chan.SendCmd(GET_HW_T), 0);
  EXPECT_EQ(chan.answerLength, 1);  // the Atmel's answer
  // A speed change for it changes the line as well.
  chan.SetLinkSpeed(SPEED_115200);
  EXPECT_EQ(behind->Baud(), 115200);
  EXPECT_EQ(sim->device->Baud(), 115200);
  ASSERT_EQ(chan.SendCmd(GET_HW_T), 0);

  // Closing as the host does: RESET behind, 0x29 to this device, 0x20.
  chan.SendCmd(RESET);
  EXPECT_EQ(behind->Resets(), 1);
  chan.SendCmdByte(SND_SPEC, SPEC_TUNNEL_29);
  EXPECT_FALSE(sim->device->TunnelOpen());
  chan.SetReadTimeout(0);
  uint8_t b = 0;
  while (chan.ReadByte(b) == 1) {
  }
  chan.SetReadTimeout(800);
  EXPECT_EQ(chan.SendCmdByte(SND_SPEC, SPEC_TUNNEL_20), 0);
  ASSERT_EQ(chan.SendCmd(GET_HW_T), 0);
  EXPECT_EQ(chan.answerLength, 14);  // this device again
  // This device's own probe answer is single.
  chan.ackProbe = 1;
  EXPECT_EQ(chan.SendCmdByte(SND_SPEC, SPEC_PROBE), 0);
  EXPECT_EQ(chan.ackProbe, 0);
}

TEST(SimSpecial, CodesAreAcknowledgedAndDebugAnswers) {
  auto sim = Connect(Profile("sh7047"));
  for (uint8_t code : {SPEC_PREPARE, SPEC_MARK_BOOT, SPEC_FINISH_BOOT, SPEC_TUNNEL_21, SPEC_TUNNEL_20})
    EXPECT_EQ(sim->chan->SendCmdByte(SND_SPEC, code), 0) << int(code);
  ASSERT_EQ(sim->chan->SendCmd(GET_DEBUG), 0);
  EXPECT_EQ(sim->chan->answerLength, 32);
}

TEST(SimFaults, ACorruptedPageWriteChangesOneByte) {
  auto sim = Connect(Profile("avr328"));
  sim->device->SetFaults({.corruptPageWrites = 1});
  const auto a = Bytes(128, 5), b = Bytes(128, 6);
  ASSERT_EQ(sim->chan->WritePage(0x1000, 0, a.data(), 128), 0);
  ASSERT_EQ(sim->chan->WritePage(0x1080, 0x1080, b.data(), 128), 0);
  const auto flash = sim->device->Flash();
  int differences = 0;
  for (size_t i = 0; i < 128; ++i) differences += flash[0x1000 + i] != a[i];
  EXPECT_EQ(differences, 1);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), flash.begin() + 0x1080));
  EXPECT_EQ(sim->device->Faults().corruptPageWrites, 0);
}

// Cut answers stand for a bootloader that answers fewer bytes than asked:
// only the named command's answers, and only reads that start in the range.
TEST(SimFaults, AnswersAreCutForTheirCommandAndRange) {
  auto sim = Connect(Profile("avr328"));
  CZAMchan& c = *sim->chan;
  const auto read = [&](uint32_t address) {
    EXPECT_EQ(c.SetAddress(address, 0), 0);
    EXPECT_EQ(c.SendCmdByte(GET_DATA | FLAG_RDPG, 128), LINK_OK);
    return c.answerLength;
  };
  sim->device->SetFaults({.cutAnswers = -1, .cutCommand = GET_DATA, .cutTo = 64, .cutFrom = 0x1000, .cutUntil = 0x1080});
  EXPECT_EQ(read(0x0F80), 128);
  EXPECT_EQ(read(0x1000), 64);
  EXPECT_EQ(read(0x1040), 64);
  EXPECT_EQ(read(0x1080), 128);
  ASSERT_EQ(c.SendCmd(RD_FUSES), LINK_OK);
  EXPECT_EQ(c.answerLength, 8);

  // Counted, anywhere: the first two only.
  sim->device->SetFaults({.cutAnswers = 2, .cutCommand = RD_FUSES, .cutTo = 5});
  for (int expected : {5, 5, 8}) {
    ASSERT_EQ(c.SendCmd(RD_FUSES), LINK_OK);
    EXPECT_EQ(c.answerLength, expected);
  }
  EXPECT_EQ(read(0x1000), 128);
}

// A merge write loads the page into the buffer first; its acknowledgement
// is lost, though the page is written. A plain page write keeps its own.
TEST(SimFaults, AMergeWriteIsStoredAndItsAcknowledgementLost) {
  auto sim = Connect(Profile("avr328"));
  CZAMchan& c = *sim->chan;
  sim->device->SetFaults({.dropMergeAcks = 1});
  const auto a = Bytes(128, 3), b = Bytes(16, 9);
  ASSERT_EQ(c.WritePage(0x1000, 0, a.data(), 128), 0);
  ASSERT_EQ(c.SetAddress(0x1010, 0), 0);
  ASSERT_EQ(c.SendCmd(NOP | FLAG_RDPG), LINK_OK);
  ASSERT_EQ(c.SetAddress(0x1010, 0), 0);
  EXPECT_EQ(c.Transact(SND_DATA | FLAG_ERPG | FLAG_WRPG, 16, b.data()), LINK_NO_REPLY);
  EXPECT_EQ(sim->device->Faults().dropMergeAcks, 0);
  auto expected = a;
  std::copy(b.begin(), b.end(), expected.begin() + 0x10);
  const auto flash = sim->device->Flash();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin() + 0x1000));
}

}  // namespace
}  // namespace pelmora::test
