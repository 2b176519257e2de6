// Reading the head of simulated devices of every family: what ReadHead
// leaves in the channel, how it judges bad tables, fuses and information
// blocks, the switch to 115200 baud, the tunnel probe and the comparison
// of the Atmel bootloader with reference files.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/DeviceTestUtil.h"
#include "device/HeadReader.h"
#include "files/HexFile.h"
#include "link/Frame.h"
#include "sim/SimProfiles.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

// Reads the host port's baud, to check that the host side switched speed too.
int PortBaud(CZAMchan& chan) {
  PortSettings settings;
  chan.portHandle->GetSettings(settings);
  return settings.baud;
}

// Every test gets an executable folder of its own, empty unless it makes
// a TESTBL folder there.
class HeadRead : public ::testing::Test {
 protected:
  // ReadHead looks for reference files in the TESTBL folder under the executable directory, so
  // each test points it at its own temporary folder.
  void SetUp() override { SetExecutableDirectory(exeDir.Path()); }
  // Resetting to nullopt restores the test program's own folder for later tests, as the
  // ExecutableDirectory test shows.
  void TearDown() override { SetExecutableDirectory(std::nullopt); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  std::unique_ptr<SimChannel> Connect(SimConfig config) {
    auto sim = std::make_unique<SimChannel>(std::move(config));
    EXPECT_TRUE(sim->Handshake());
    return sim;
  }

  // A reference file holding the device's bootloader region, or a copy
  // with one byte changed.
  void WriteReference(const std::string& name, const SimDevice& device, bool spoil) {
    const SimConfig& c = device.Config();
    // The image reaches only to the bootloader's end, and only the bootloader region is copied
    // from the device's flash.
    THexFile image(c.bootStart + c.bootSize);
    const auto flash = device.Flash();
    std::copy(flash.begin() + c.bootStart, flash.begin() + c.bootStart + c.bootSize,
              image.data.get() + c.bootStart);
    // Spoiling flips bit 0 of the byte 100 past bootStart, so the file differs from the device in
    // exactly one byte.
    if (spoil) image.data[c.bootStart + 100] ^= 0x01;
    fs::create_directories(exeDir.Path() / "TESTBL");
    ASSERT_EQ(image.StoreHex(exeDir.Path() / "TESTBL" / name), 0) << image.message;
  }

  TempDir exeDir;
};

// fuseStatus -1 means no fuses were read. fuseCount is how many fuse bytes are compared.
// infoStatus 255 is an erased block. baudAfter is the speed both ends use after ReadHead.
struct FamilyCase {
  const char* profile;
  int family;
  uint32_t flashTop;
  const char* processorName;
  int pageSize;
  uint16_t hwKey;
  int level;
  uint32_t imageSize;
  uint32_t erasePrefix;
  int fuseStatus;
  int fuseCount;
  int infoStatus;
  int baudAfter;
};

// Makes gtest print the profile name instead of the struct's raw bytes.
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.profile; }

class HeadOfEachFamily : public HeadRead, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(HeadOfEachFamily, ReadsJudgesAndPreparesTheImage) {
  const FamilyCase& c = GetParam();
  auto sim = Connect(Profile(c.profile));
  CZAMchan& chan = *sim->chan;
  ASSERT_EQ(ReadHead(chan), kHeadDone) << chan.diagText;
  const DeviceHead& head = chan.head;
  EXPECT_EQ(head.family, c.family);
  EXPECT_EQ(head.flashTop, c.flashTop);
  EXPECT_EQ(head.processorName, c.processorName);
  EXPECT_EQ(head.pageSize, c.pageSize);
  EXPECT_EQ(head.HardwareKey(), c.hwKey);
  EXPECT_EQ(head.hardware.customerCode, 0);
  EXPECT_EQ(chan.hwTableStatus, 0);
  EXPECT_EQ(chan.commandSetLevel, c.level);
  EXPECT_EQ(chan.infoStatus, c.infoStatus);
  EXPECT_EQ(chan.fuseStatus, c.fuseStatus);
  EXPECT_FALSE(chan.extendedBoot);
  // Every ready profile is locked and has its fuses right (or unread).
  EXPECT_EQ(head.locked, 1);
  EXPECT_EQ(head.fuseWarnings, 0);

  // What the device holds is what the head says.
  const SimConfig& config = sim->device->Config();
  EXPECT_EQ(head.bootStart, static_cast<int32_t>(config.bootStart));
  EXPECT_EQ(head.infoAddress, config.infoAddress);
  EXPECT_EQ(head.noteAddress, config.noteAddress);
  const auto info = sim->device->InfoBlock();
  EXPECT_TRUE(std::equal(info.begin(), info.end(), head.infoBlock.begin()));
  const auto fuses = sim->device->Fuses();
  // Fuses are compared only when they were read; for avr128 they are not.
  if (c.fuseStatus == 0) {
    EXPECT_TRUE(std::equal(fuses.begin(), fuses.begin() + c.fuseCount, head.fuses.begin()));
  }
  // A dsPIC note is never read, so the head's note must still be all zero.
  if (c.family == FAMILY_DSPIC) {
    EXPECT_EQ(head.note, decltype(head.note){});
  } else {
    const auto note = sim->device->Note();
    EXPECT_TRUE(std::equal(note.begin(), note.end(), head.note.begin()));
  }

  EXPECT_EQ(head.imageEnd, static_cast<int32_t>(c.imageSize));
  EXPECT_EQ(chan.hexImage.size, c.imageSize);
  EXPECT_EQ(chan.hexImage.erasePrefix, c.erasePrefix);
  EXPECT_EQ(chan.hexImage.pageSize, c.pageSize);
  // The image is sized and laid out, but no page is used yet.
  EXPECT_EQ(chan.hexImage.pagesUsed, 0);

  // Both ends run at the new speed and still understand each other.
  EXPECT_EQ(sim->device->Baud(), c.baudAfter);
  EXPECT_EQ(PortBaud(chan), c.baudAfter);
  // Reading at the note address after the switch shows that both ends agree on the new speed.
  EXPECT_EQ(ReadBlock(chan, static_cast<uint32_t>(head.noteAddress), 16), 0) << chan.diagText;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, HeadOfEachFamily,
    ::testing::Values(
        FamilyCase{"avr328", FAMILY_AVR, 0x7F00, "(Atmel) ATMega328", 128, 265, 5, 0x7700, 0, 0, 8, 255, 115200},
        FamilyCase{"avr128", FAMILY_AVR, 0x1FF00, "(Atmel) ATMega128", 256, 72, 0, 0x1EF50, 0, -1, 0, 255, 57600},
        FamilyCase{"dspic4011", FAMILY_DSPIC, 0x10000, "(Microchip) dsPIC30F4011 (iddev:0x0101)", 128, 17, 5,
                   0xF6D4, 0, 0, 16, 255, 115200},
        FamilyCase{"sh7047", FAMILY_SH2, 0x40000, "(Renesas SH-2) sh7047", 128, 21255, 6, 0x40000, 0, 0, 1, 0,
                   115200},
        FamilyCase{"samc21", FAMILY_SAMC21, 0x40000, "(ARM Cortex M0+) ATSAMC21G18", 256, 28672, 14, 0x40000,
                   0xC000, 0, 9, 255, 115200}),
    [](const auto& info) { return std::string(info.param.profile); });

TEST_F(HeadRead, AtmelReadsItsTableAtFlashTopPlus250ThenTheBootloader) {
  auto sim = Connect(Profile("avr328"));
  // Clearing the handshake frames makes frame 0 the first one ReadHead sends.
  sim->device->ClearFrames();
  ASSERT_EQ(ReadHead(*sim->chan), kHeadDone) << sim->chan->diagText;
  const auto frames = sim->device->Frames();
  ASSERT_GE(frames.size(), 6u);
  EXPECT_EQ(frames[0].command, GET_HW_T);
  EXPECT_EQ(frames[1].command, SND_SPEC);
  EXPECT_EQ(frames[1].data, std::vector<uint8_t>{SPEC_PROBE});
  EXPECT_EQ(frames[2].command, SET_ADR);
  // The table address is flashTop 0x7F00 + 250 = 0x7FFA, sent low byte first.
  EXPECT_EQ(frames[2].data, (std::vector<uint8_t>{0xFA, 0x7F}));
  EXPECT_EQ(frames[3].command, NOP | FLAG_RDPG);
  EXPECT_EQ(frames[4].command, SET_ADR);
  EXPECT_EQ(frames[5].command, GET_DATA);
  // Six bytes are asked for, the size of the Atmel table.
  EXPECT_EQ(frames[5].data, std::vector<uint8_t>{6});
  // The whole 2 KiB bootloader was read, in pages.
  const DeviceHead& head = sim->chan->head;
  // 8 units of 256 bytes make 2048 bytes, from 0x7800 up to the flash end at 0x8000.
  ASSERT_EQ(head.bootBytesRead, 2048);
  const auto flash = sim->device->Flash();
  EXPECT_TRUE(std::equal(head.bootBytes.begin(), head.bootBytes.begin() + 2048, flash.begin() + 0x7800));
  // The table is the bootloader's last six bytes.
  EXPECT_TRUE(std::equal(head.avrTable.begin(), head.avrTable.end(), flash.begin() + 0x7FFA));
}

TEST_F(HeadRead, BadTablesFailWithTheirText) {
  struct Case {
    const char* what;
    SimConfig config;
    int status;
    const char* text;
  };
  SimConfig empty = Profile("avr328");
  empty.avrTable.assign(6, 0xFF);
  SimConfig bigBoot = Profile("avr328");
  bigBoot.avrTable[1] = 33;
  SimConfig samc = Profile("samc21");
  samc.hwTypeAnswer[3] = 129;
  SimConfig dspic = Profile("dspic4011");
  dspic.hwTypeAnswer[0] = 15;  // flash smaller than twice the bootloader
  dspic.hwTypeAnswer[1] = 0;
  SimConfig tiny = Profile("avr328");
  // A one-byte answer 0 gives flashTop (0+1)*512-256 = 256. tableAddress moves the table to
  // flashTop+250 so that it is still found.
  tiny.hwTypeAnswer = {0x00};  // flashTop 256: a 2 KiB bootloader would start below 0
  tiny.tableAddress = 256 + 250;
  // Status 8 is corrupted and 255 empty. Every case fails before fuses, information block or speed
  // are touched, so both statuses stay -1 and the device stays at 57600.
  const Case cases[] = {
      {"Atmel bootloader bigger than the flash", tiny, 8, "HW table is corrupted"},
      {"empty Atmel table", empty, 255, "HW table is empty"},
      {"Atmel bootloader above 32 units", bigBoot, 8, "HW table is corrupted"},
      {"SAM C21 bootloader above 128 units", samc, 8, "HW table is corrupted"},
      {"dsPIC flash below twice the bootloader", dspic, 8, "HW table is corrupted"},
  };
  for (const Case& c : cases) {
    auto sim = Connect(c.config);
    CZAMchan& chan = *sim->chan;
    EXPECT_EQ(ReadHead(chan), kHeadFailed) << c.what;
    EXPECT_STREQ(chan.diagText, c.text) << c.what;
    EXPECT_EQ(chan.hwTableStatus, c.status) << c.what;
    EXPECT_EQ(chan.infoStatus, -1) << c.what;
    EXPECT_EQ(chan.fuseStatus, -1) << c.what;
    EXPECT_EQ(sim->device->Baud(), 57600) << c.what;
  }
}

TEST_F(HeadRead, AShortAnswerIsAFailure) {
  // The answer 0x0F gives flashTop 16*512-256 = 0x1F00. DeriveLayout fills in the remaining layout
  // from these fields.
  SimConfig config;  // an ATmega8: 64-byte pages, so the note spans three pages
  config.pageSize = 64;
  config.flashSize = 8192;
  config.hwTypeAnswer = {0x0F};
  config.bootUnits = 4;
  config.avrTable = {0x0A, 4, 0x10, 0x00, 0x00, 3};
  config.fuses = {0xE6, 0xFC, 0xFC, 0xDA, 0x1E, 0x93, 0x07, 0xFF};  // all eight fuse and lock bytes
  DeriveLayout(config);
  config.shortPageReads = true;  // a bootloader that answers one page at most
  auto sim = Connect(config);
  EXPECT_EQ(ReadHead(*sim->chan), kHeadFailed);
  // ReadHead asked for 128 bytes and the device answered one 64-byte page; that counts as a
  // failure, not a partial read.
  EXPECT_STREQ(sim->chan->diagText, "<short answer 64 of 128>");

  config.shortPageReads = false;
  auto whole = Connect(config);
  EXPECT_EQ(ReadHead(*whole->chan), kHeadDone) << whole->chan->diagText;
}

TEST_F(HeadRead, AStaleHeadIsForgottenWhenTheNextReadFails) {
  auto sim = Connect(Profile("avr328"));
  CZAMchan& chan = *sim->chan;
  ASSERT_EQ(ReadHead(chan), kHeadDone);
  // Three dropped GET_HW_T replies make the second read fail. Every status, the level and flashTop
  // must return to unknown, so nothing from the first read survives.
  sim->device->SetFaults({.dropReplies = 3, .onlyCommand = GET_HW_T});
  EXPECT_EQ(ReadHead(chan), kHeadFailed);
  EXPECT_EQ(chan.hwTableStatus, -1);
  EXPECT_EQ(chan.infoStatus, -1);
  EXPECT_EQ(chan.fuseStatus, -1);
  EXPECT_EQ(chan.commandSetLevel, -1);
  EXPECT_EQ(chan.head.flashTop, 0u);
  EXPECT_STREQ(chan.diagText, "<error rdmsg WHAT> [01|01|00..]");
}

TEST_F(HeadRead, FusesAndLockAsTheDeviceHasThem) {
  SimConfig config = Profile("avr328");
  config.fuses[1] = 0xFF;  // lock byte: no protection
  config.fuses[3] = 0x9A;  // high fuse: debugWIRE on
  auto sim = Connect(config);
  ASSERT_EQ(ReadHead(*sim->chan), kHeadDone);
  EXPECT_EQ(sim->chan->head.locked, 0);
  EXPECT_EQ(sim->chan->head.fuseWarnings, 0x01 | 0x04);

  SimConfig samc = Profile("samc21");
  samc.fuses[0] = 0x71;  // 16 KiB boot protection for an 8 KiB bootloader
  samc.fuses[8] = 0x00;  // security bit clear
  auto other = Connect(samc);
  ASSERT_EQ(ReadHead(*other->chan), kHeadDone);
  EXPECT_EQ(other->chan->head.locked, 0);
  EXPECT_EQ(other->chan->head.fuseWarnings, 0x04);

  SimConfig dspic = Profile("dspic4011");
  dspic.fuses[10] = 0x07;
  auto third = Connect(dspic);
  ASSERT_EQ(ReadHead(*third->chan), kHeadDone);
  EXPECT_EQ(third->chan->head.locked, 0);
}

// Fewer fuse bytes than the family has leave lock and fuses unknown: the
// read fails rather than take the missing bytes for 0xFF (on a SAM C21 an
// unlocked device would count as locked). A single short answer is retried.
TEST_F(HeadRead, ShortFuseAnswersLeaveTheStateUnknown) {
  struct Case {
    const char* profile;
    int fuseBytes;
  };
  // Each family's full fuse answer size: 8 for AVR, 16 for dsPIC and 9 for SAM C21.
  for (const Case& k : {Case{"avr328", 8}, Case{"dspic4011", 16}, Case{"samc21", 9}}) {
    SCOPED_TRACE(k.profile);
    SimConfig config = Profile(k.profile);
    // A cleared security bit makes the device unlocked. If the missing last byte were taken as
    // 0xFF, it would wrongly count as locked.
    if (config.family == FAMILY_SAMC21) config.fuses[8] = 0x00;  // security bit clear: unlocked
    auto sim = Connect(config);
    CZAMchan& chan = *sim->chan;
    // cutAnswers -1 shortens every RD_FUSES answer by one byte, so the retry is short too.
    sim->device->SetFaults({.cutAnswers = -1, .cutCommand = RD_FUSES, .cutTo = k.fuseBytes - 1});
    EXPECT_EQ(ReadHead(chan), kHeadFailed);
    EXPECT_EQ(chan.fuseStatus, -1);
    const std::string expected =
        "<short fuse answer " + std::to_string(k.fuseBytes - 1) + " of " + std::to_string(k.fuseBytes) + ">";
    EXPECT_EQ(chan.diagText, expected);

    // Only one answer is cut: the retry gets the full answer, and the fault counter shows that it
    // was used up.
    sim->device->SetFaults({.cutAnswers = 1, .cutCommand = RD_FUSES, .cutTo = k.fuseBytes - 1});
    ASSERT_EQ(ReadHead(chan), kHeadDone) << chan.diagText;
    EXPECT_EQ(chan.fuseStatus, 0);
    EXPECT_EQ(sim->device->Faults().cutAnswers, 0);
    if (config.family == FAMILY_SAMC21) {
      EXPECT_EQ(chan.head.locked, 0);
    }
  }
}

TEST_F(HeadRead, BasicCommandSetReadsNoFusesAndKeepsTheSpeed) {
  auto sim = Connect(Profile("avr128"));
  ASSERT_EQ(ReadHead(*sim->chan), kHeadDone);
  for (const SimFrame& f : sim->device->Frames()) {
    // Only the low nibble is compared, because flag bits such as FLAG_RDPG are ORed into the
    // command byte.
    EXPECT_NE(f.command & 0x0F, RD_FUSES);
    EXPECT_NE(f.command & 0x0F, SET_SPEED);
  }
}

TEST_F(HeadRead, PackedInformationBlockIsUnpacked) {
  auto sim = Connect(Profile("sh7047"));  // programmed: packed block at 4052
  CZAMchan& chan = *sim->chan;
  ASSERT_EQ(ReadHead(chan), kHeadDone);
  const auto sample = SampleInfoBlock();
  // The packed form carries no first 30 bytes, so they come back as 0xFF; the rest must match the
  // sample.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(chan.head.infoBlock[i], 0xFF) << i;
  EXPECT_TRUE(std::equal(sample.begin() + 30, sample.end(), chan.head.infoBlock.begin() + 30));
  EXPECT_EQ(chan.infoStatus, 0);
}

TEST_F(HeadRead, DspicNoteIsNeverRead) {
  SimConfig config = Profile("dspic4011");
  config.note = std::vector<uint8_t>(128, 'n');
  auto sim = Connect(config);
  // A stale note shows that ReadHead clears the note instead of leaving the old one.
  sim->chan->head.note.fill('x');  // left from an earlier device
  ASSERT_EQ(ReadHead(*sim->chan), kHeadDone);
  EXPECT_EQ(sim->chan->head.note, decltype(sim->chan->head.note){});
  const auto note = static_cast<uint32_t>(sim->chan->head.noteAddress);
  // SET_ADR carries the address as three bytes, low byte first. No frame may point at the note.
  const std::vector<uint8_t> noteAddress{static_cast<uint8_t>(note), static_cast<uint8_t>(note >> 8),
                                         static_cast<uint8_t>(note >> 16)};
  for (const SimFrame& f : sim->device->Frames()) {
    EXPECT_FALSE(f.command == SET_ADR && f.data == noteAddress);
  }
}

TEST_F(HeadRead, BadInformationBlockIsJudged) {
  SimConfig config = Profile("avr328");
  config.infoBlock = SampleInfoBlock();
  config.infoBlock[kInfoBootingSign] = 0x00;
  config.infoBlock[kInfoSerial + 6] = 13;  // month
  auto sim = Connect(config);
  // Information block faults are reported in infoStatus but do not fail the read.
  ASSERT_EQ(ReadHead(*sim->chan), kHeadDone);
  EXPECT_EQ(sim->chan->infoStatus, InfoBadBootingSign | InfoBadSerialTime);
}

TEST_F(HeadRead, UnknownProcessorIsMeasuredOrFails) {
  SimConfig config = Profile("avr328");
  config.avrTable[5] = 8;  // a type without a row
  auto sim = Connect(config);
  // A type with no row still succeeds under a generic name. The page size is found from the
  // device, 128 for this profile.
  ASSERT_EQ(ReadHead(*sim->chan), kHeadDone) << sim->chan->diagText;
  EXPECT_EQ(sim->chan->head.processorName, "unknown Atmel");
  EXPECT_EQ(sim->chan->head.pageSize, 128);
  EXPECT_EQ(sim->chan->hexImage.pageSize, 128);

  auto failing = Connect(config);
  // Nacking every SND_DATA prevents the page size from being measured. The read fails and pageSize
  // stays -1.
  failing->device->SetFaults({.nackFrames = 100, .onlyCommand = SND_DATA});
  EXPECT_EQ(ReadHead(*failing->chan), kHeadFailed);
  EXPECT_EQ(failing->chan->head.pageSize, -1);
}

TEST_F(HeadRead, ProbeWithoutAcknowledgementMeansATunnel) {
  auto sim = Connect(Profile("samc21"));
  CZAMchan& chan = *sim->chan;
  sim->device->SetFaults({.dropReplies = 1, .onlyCommand = SND_SPEC});
  // The result is ignored: the probe went unacknowledged, and that alone sets extendedBoot.
  ReadHead(chan);  // the lost reply costs this read; the engine would try again
  EXPECT_TRUE(chan.extendedBoot);
  // With the reply back, the next read clears extendedBoot again.
  EXPECT_EQ(ReadHead(chan), kHeadDone) << chan.diagText;
  EXPECT_FALSE(chan.extendedBoot);
}

TEST_F(HeadRead, DeviceBehindATunnelIsReadAsSuch) {
  auto sim = Connect(Profile("samc21-tunnel"));
  CZAMchan& chan = *sim->chan;
  ASSERT_EQ(ReadHead(chan), kHeadDone);
  EXPECT_FALSE(chan.extendedBoot);
  EXPECT_EQ(chan.head.family, FAMILY_SAMC21);

  // Open the tunnel and find the device behind after its power-on.
  ASSERT_EQ(chan.SendCmdByte(SND_SPEC, SPEC_TUNNEL_21), 0);
  // The two tunnel codes are sent in this order. Clearing connected forces a fresh handshake with
  // the device behind.
  ASSERT_EQ(chan.SendCmdByte(SND_SPEC, SPEC_TUNNEL_28), 0);
  chan.connected = 0;
  ASSERT_TRUE(sim->Handshake());
  ASSERT_EQ(ReadHead(chan), kHeadDone) << chan.diagText;
  EXPECT_TRUE(chan.extendedBoot);
  // Behind the tunnel there is an ATmega328 with the same key (265) and name as the avr328
  // profile. This time extendedBoot is set.
  EXPECT_EQ(chan.head.family, FAMILY_AVR);
  EXPECT_EQ(chan.head.HardwareKey(), 265);
  EXPECT_EQ(chan.head.processorName, "(Atmel) ATMega328");
}

TEST_F(HeadRead, StopDuringTheBootloaderReadEndsAtOnce) {
  auto sim = Connect(Profile("avr328"));
  CZAMchan& chan = *sim->chan;
  chan.quitRequested = 1;
  // A stop request still returns kHeadDone, but no bootloader byte is read and the speed is not
  // raised.
  EXPECT_EQ(ReadHead(chan), kHeadDone);
  EXPECT_EQ(chan.head.bootBytesRead, 0);
  EXPECT_EQ(sim->device->Baud(), 57600);  // no speed change either
  chan.quitRequested = 0;
}

// ---- the bootloader against the reference files ----

TEST_F(HeadRead, BootloaderMatchingAnyReadableReferencePasses) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, bool>> files;  // name, spoilt
    const char* garbage;                              // a file that is no HEX, or nullptr
    int expected;
  };
  // Only files named with the key 0x0109 (265) followed by a dash are used, and the extension is
  // matched in either letter case. One matching file is enough, unreadable files are skipped, and
  // the bootloader is judged bad only when every readable file differs.
  const Case cases[] = {
      {"no TESTBL folder", {}, nullptr, kHeadDone},
      {"matching", {{"0x0109-a.hex", false}}, nullptr, kHeadDone},
      {"differing, then matching", {{"0x0109-a.hex", true}, {"0x0109-b.hex", false}}, nullptr, kHeadDone},
      {"matching, then differing", {{"0x0109-a.hex", false}, {"0x0109-b.hex", true}}, nullptr, kHeadDone},
      {"differing only", {{"0x0109-a.hex", true}}, nullptr, kHeadBootloaderBad},
      {"differing, letter case of the extension", {{"0x0109-a.HEX", true}}, nullptr, kHeadBootloaderBad},
      {"differing for another key", {{"0x0108-a.hex", true}}, nullptr, kHeadDone},
      {"differing without the key's dash", {{"0x0109.hex", true}}, nullptr, kHeadDone},
      {"unreadable only", {}, "0x0109-x.hex", kHeadDone},
      {"unreadable and differing", {{"0x0109-a.hex", true}}, "0x0109-x.hex", kHeadBootloaderBad},
  };
  for (const Case& c : cases) {
    fs::remove_all(exeDir.Path() / "TESTBL");
    auto sim = Connect(Profile("avr328"));
    for (const auto& [name, spoil] : c.files) WriteReference(name, *sim->device, spoil);
    if (c.garbage) exeDir.Write(std::string("TESTBL/") + c.garbage, "not a hex file\n");
    // A bad bootloader returns before the speed switch, so the device stays at 57600.
    EXPECT_EQ(ReadHead(*sim->chan), c.expected) << c.what;
    // A failed comparison leaves the speed alone.
    EXPECT_EQ(sim->device->Baud(), c.expected == kHeadDone ? 115200 : 57600) << c.what;
  }
}

TEST_F(HeadRead, DevicesMadeBefore2018AreNotCompared) {
  SimConfig config = Profile("avr328");
  config.infoBlock = SampleInfoBlock();
  // A serial year of 17 exempts the device from comparison. Even a spoilt reference then passes,
  // and no bootloader byte is read.
  config.infoBlock[kInfoSerial + 7] = 17;
  auto sim = Connect(config);
  WriteReference("0x0109-a.hex", *sim->device, true);
  ASSERT_EQ(ReadHead(*sim->chan), kHeadDone);
  EXPECT_EQ(sim->chan->infoStatus, 0);
  EXPECT_EQ(sim->chan->head.bootBytesRead, 0);

  // A corrupted block does not count as made before 2018.
  config.infoBlock[kInfoBootingSign] = 0x00;
  auto corrupted = Connect(config);
  // With a bad booting sign the block is judged, the exemption no longer applies and the spoilt
  // reference fails the read.
  EXPECT_EQ(ReadHead(*corrupted->chan), kHeadBootloaderBad);
}

TEST_F(HeadRead, CompareBootloaderFileCodes) {
  auto sim = Connect(Profile("avr328"));
  ASSERT_EQ(ReadHead(*sim->chan), kHeadDone);
  WriteReference("same.hex", *sim->device, false);
  WriteReference("other.hex", *sim->device, true);
  const fs::path dir = exeDir.Path() / "TESTBL";
  // CompareBootloaderFile returns 1 when the file matches, 0 when it differs and -1 when the file
  // cannot be used, missing included.
  EXPECT_EQ(CompareBootloaderFile(*sim->chan, dir / "same.hex"), 1);
  EXPECT_EQ(CompareBootloaderFile(*sim->chan, dir / "other.hex"), 0);
  EXPECT_EQ(CompareBootloaderFile(*sim->chan, dir / "missing.hex"), -1);
  // Data past the bootloader's end does not fit the image: not readable.
  THexFile big(0x9000);
  // 0x8800 lies past the bootloader's end at 0x8000, so the file does not fit the image.
  big.data[0x8800] = 0;
  ASSERT_EQ(big.StoreHex(dir / "big.hex"), 0);
  EXPECT_EQ(CompareBootloaderFile(*sim->chan, dir / "big.hex"), -1);
}

TEST(ExecutableDirectory, IsTheTestProgramsFolderUnlessSet) {
#ifdef _WIN32
  const char* const program = "pelmora_device_tests.exe";
#else
  const char* const program = "pelmora_device_tests";
#endif
  // By default the directory holds the test program itself; setting a path overrides it, and
  // nullopt restores the default.
  EXPECT_TRUE(fs::exists(ExecutableDirectory() / program));
  SetExecutableDirectory("/somewhere/else");
  EXPECT_EQ(ExecutableDirectory(), fs::path("/somewhere/else"));
  SetExecutableDirectory(std::nullopt);
  EXPECT_TRUE(fs::exists(ExecutableDirectory() / program));
}

}  // namespace
}  // namespace pelmora::test
