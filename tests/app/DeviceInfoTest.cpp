// The device texts both front ends show, the note encoding, the address
// fields and the EEPROM range of the service tools.
#include <gtest/gtest.h>

#include <climits>

#include "app/DeviceInfo.h"
#include "app/ServiceTools.h"
#include "link/ZamChannel.h"

namespace pelmora::test {
namespace {

// Places `bytes` at the front of a 128-byte note and pads the rest with `fill`.
std::array<uint8_t, 128> NoteOf(std::initializer_list<uint8_t> bytes, uint8_t fill) {
  std::array<uint8_t, 128> note;
  note.fill(fill);
  std::copy(bytes.begin(), bytes.end(), note.begin());
  return note;
}

TEST(Note, GapsBecomeOneTildeAndVanishAtTheEnd) {
  // The 0xFF,0x00 run between B and C becomes one '~', and the trailing run of 0xFF fill adds
  // nothing.
  EXPECT_EQ(DecodeNote(NoteOf({'A', 'B', 0xFF, 0x00, 'C', 'D'}, 0xFF)), "AB~CD");
  // A gap at the start still gives a '~'; with a 0x00 fill the trailing gap is dropped too.
  EXPECT_EQ(DecodeNote(NoteOf({0x00, 0x00, 'X'}, 0x00)), "~X");
  EXPECT_EQ(DecodeNote(NoteOf({}, 0xFF)), "");
  // Encoding reverses this: '~' becomes a single 0xFF, and every byte after the text is 0xFF.
  const auto note = EncodeNote("A~B");
  EXPECT_EQ(note[0], 'A');
  EXPECT_EQ(note[1], 0xFF);
  EXPECT_EQ(note[2], 'B');
  EXPECT_TRUE(std::all_of(note.begin() + 3, note.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(DecodeNote(EncodeNote("line 4~bench 2")), "line 4~bench 2");
  // Text longer than the note is cut at 128 bytes, so the last byte is still 'x'.
  EXPECT_EQ(EncodeNote(std::string(200, 'x'))[127], 'x');  // cut to 128 bytes
}

TEST(DeviceTexts, CustomerCharactersAndCommandSetNames) {
  // Codes 200 to 225 give 'A' to 'Z'. Codes outside the shown ranges, such as 10 and 199, give
  // '?'.
  EXPECT_EQ(CustomerChar(5), '5');
  EXPECT_EQ(CustomerChar(200), 'A');
  EXPECT_EQ(CustomerChar(225), 'Z');
  // Past 'Z' the codes go on with the characters that follow it.
  for (const auto& [code, ch] : {std::pair{226, '['}, {231, '`'}, {232, 'a'}, {255, 'x'}, {10, '?'}, {199, '?'}})
    EXPECT_EQ(CustomerChar(code), ch) << code;
  EXPECT_EQ(CommandSetName(6, 0), "ADVANCED REV HS");
  EXPECT_EQ(CommandSetName(4, 0), "unknown");
  // The same level gives a name or "unknown" depending on the second argument.
  EXPECT_EQ(CommandSetName(14, 0), "unknown");  // no tunnel on the Atmel family
  EXPECT_EQ(CommandSetName(14, 2), "ADVANCED REV HS+TUNNEL");
}

class HeadTexts : public ::testing::Test {
 protected:
  // An AVR head with every status 0 (valid). Each test changes only the fields it checks.
  void SetUp() override {
    c.hwTableStatus = 0;
    c.head.family = FAMILY_AVR;
    c.head.avrTable = {0x0A, 8, 0x88, 0x10, 200, 21};  // key 0x1088, customer 'A', type 21
    c.head.processorName = "ATMega328";
    c.head.pageSize = 128;
    c.head.hardware.name = "TEST";
    c.head.fuses = {0xE6, 0xCC, 0xFC, 0xDA};
    c.fuseStatus = 0;
    c.commandSetLevel = 5;
  }
  CZAMchan c;
};

TEST_F(HeadTexts, AtmelFields) {
  const HardwareTexts t = DescribeHardware(c);
  ASSERT_TRUE(t.valid);
  EXPECT_EQ(t.processor,
            "0x15 - ATMega328 /pagesize: 128/  (Lock fuse:BLB1=3  BLB0=1   LB=3)"
            "[0-FL]1110_0110  [1-Lock]1100_1100  [2-FE]1111_1100  [3-FH]1101_1010  ");
  EXPECT_EQ(t.customer, "0xc8 - 'A'");
  // The second avrTable byte, 8, becomes 2048 bytes, that is 8 × 256.
  EXPECT_EQ(t.blLen, "2048 bytes");
  EXPECT_EQ(t.blVer, "0x0a (ADVANCED HS command set)");
  EXPECT_TRUE(t.highSpeed);
  EXPECT_FALSE(t.showTunnelButton);
  // Status 255 marks the hardware table invalid, and the texts are flagged not valid.
  c.hwTableStatus = 255;
  EXPECT_FALSE(DescribeHardware(c).valid);
}

TEST_F(HeadTexts, CalibrationOfKey0x1088) {
  const struct {
    uint8_t at29, at27;
    const char* text;
  } cases[] = {{0x37, 0xC8, "0x1088 - TEST (calib=55)"},
               {0xFF, 0x00, "0x1088 - TEST (not valid calib)"},
               {0x37, 0x37, "0x1088 - TEST (not valid calib)"}};
  // A value is shown only when byte 27 holds the complement of byte 29: 0x37 and 0xC8 give
  // calib=55. 0xFF is refused even with its complement 0x00, and equal bytes are refused.
  for (const auto& k : cases) {
    c.head.infoBlock[29] = k.at29;
    c.head.infoBlock[27] = k.at27;
    EXPECT_EQ(DescribeHardware(c).hwKey, k.text);
  }
}

TEST_F(HeadTexts, OtherFamiliesAndTheTunnel) {
  c.head.family = FAMILY_SH2;
  c.head.typeAnswer = {0x00, 0x04, 0x3A, 0x30, 0x07, 0x53, 0, 0, 0x85, 0x01};  // 1024 units, boot 48
  c.head.fuses[0] = 0x80;
  c.commandSetLevel = 14;
  c.extendedBoot = true;
  const HardwareTexts t = DescribeHardware(c);
  EXPECT_EQ(t.processor, "0x85(0x01) - ATMega328 /pagesize: 128/  (Flash write enabled)");
  // 12288 is 48 × 256. The 4% matches 12288 of 1024 × 256 bytes with the fraction dropped.
  EXPECT_EQ(t.blLen, "12288 bytes (4%)\t\t\t\t(CONNECTED VIA TUNNEL)");
  EXPECT_EQ(t.blVer, "0x3a (ADVANCED REV HS+TUNNEL command set)");
  EXPECT_TRUE(t.showTunnelButton);
  EXPECT_EQ(t.tunnelButton, "END TUNNEL");
  c.head.typeAnswer[0] = c.head.typeAnswer[1] = 0;  // no flash size: no division by zero
  EXPECT_EQ(DescribeHardware(c).blLen.substr(0, 15), "12288 bytes (0%");
}

TEST_F(HeadTexts, FirmwareGroupAndConnectionMessages) {
  // Status 255 reads as empty and 0x10 as corrupted; only 0 reads as correct.
  c.infoStatus = 255;
  EXPECT_EQ(DescribeFirmware(c).infoState, "---EMPTY---");
  EXPECT_FALSE(DescribeFirmware(c).infoCorrect);
  c.infoStatus = 0x10;
  EXPECT_EQ(DescribeFirmware(c).infoState, "---CORRUPTED---");
  c.infoStatus = 0;
  // With 0xA5 at info byte 47, the boot line reports the stable HEX.
  c.head.infoBlock[47] = 0xA5;
  const FirmwareTexts f = DescribeFirmware(c);
  EXPECT_EQ(f.infoState, "---CORRECT---");
  EXPECT_EQ(f.boot, "Go to run (stable HEX loaded)");

  c.head.locked = false;
  c.head.fuseWarnings = 0x01;
  // The second argument picks the fuse wording when a warning is set. With no warnings and the
  // head unlocked, the message is NOT LOCKED instead.
  EXPECT_EQ(ConnectionMessages(c, 0).back().text, "Ignition connected - Fuse error");
  EXPECT_EQ(ConnectionMessages(c, 1).back().text, "Ignition connected");
  EXPECT_EQ(ConnectionMessages(c, 2).back().text, "Ignition connected - Fuse JTAG or BOD error");
  c.head.fuseWarnings = 0;
  EXPECT_EQ(ConnectionMessages(c, 0).back().text, "Ignition connected - NOT LOCKED");
}

TEST(ServiceTools, ParseNumberExamples) {
  const std::pair<const char*, int32_t> cases[] = {
      {"0x3FFF", 16383}, {"0b101", 5}, {"100", 100}, {"0x1b", 27}, {"12 ab", 12}, {"abc", 0}, {"", 0}};
  // 0x and 0b prefixes select the base. Parsing stops at the first non-digit, and text with no
  // digits gives 0.
  for (auto [text, value] : cases) EXPECT_EQ(ParseNumber(text), value) << text;
}

TEST(ServiceTools, EepromLabel) {
  // The first argument picks the bus name (1 TWI, 3 SPI, 255 direct, anything else unkn.). The
  // size is shown in kB.
  EXPECT_EQ(EepromKindText(1, 16384), "EE:16kB (TWI)");
  EXPECT_EQ(EepromKindText(3, 32768), "EE:32kB (SPI)");
  EXPECT_EQ(EepromKindText(255, 32768), "EE:32kB (direct)");
  EXPECT_EQ(EepromKindText(4, 16384), "EE:16kB (unkn.)");
}

TEST(ServiceTools, EepromRangesAreCutToTheEepromOrRefused) {
  int32_t start = -1, length = -1;
  std::string why;
  // A read that runs past the end is cut to the EEPROM: 0..0x3FFF on 4096 bytes gives length 4096.
  ASSERT_TRUE(EepromReadRange(0, 0x3FFF, 4096, start, length, why));
  EXPECT_EQ(length, 4096);
  // The end address is inclusive: 0x10..0x1F gives 16 bytes, and 0xFFF..0xFFF gives 1.
  ASSERT_TRUE(EepromWriteRange(0x10, 0x1F, 4096, start, length, why));
  EXPECT_EQ(start, 0x10);
  EXPECT_EQ(length, 16);
  ASSERT_TRUE(EepromWriteRange(0xFFF, 0xFFF, 4096, start, length, why));
  EXPECT_EQ(length, 1);
  // Refused, in either direction, never a length the EEPROM cannot hold.
  const struct {
    int32_t from, to;
    const char* words;
  } refused[] = {
      {-20000, 20000, "below 0"},                 // "0xFFFFB1E0" typed as the first address
      {0x120, 0x20, "below the first"},           // a reversed range
      {4096, 0x3FFF, "past the EEPROM of 4096"},  // starts just past the end
      {5000, 0x3FFF, "past the EEPROM"},
      {INT32_MIN, INT32_MAX, "below 0"},
  };
  // Each refused range is tried as both a read and a write.
  for (const auto& r : refused) {
    for (bool write : {false, true}) {
      // Cleared so that the search checks only this call's reason.
      why.clear();
      const bool ok = write ? EepromWriteRange(r.from, r.to, 4096, start, length, why)
                            : EepromReadRange(r.from, r.to, 4096, start, length, why);
      EXPECT_FALSE(ok) << r.from << ".." << r.to;
      EXPECT_NE(why.find(r.words), std::string::npos) << why;
      // The length is reset to 0 on refusal, although the previous successful call left 1 there.
      EXPECT_EQ(length, 0);
    }
  }
}

}  // namespace
}  // namespace pelmora::test
