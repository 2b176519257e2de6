// The head judgements that need no link: table and information block
// checks, command-set levels, the memory map, fuse analysis and the packed
// information block.
#include <gtest/gtest.h>

#include <numeric>

#include "device/HeadChecks.h"

namespace pelmora::test {
namespace {

using Info = std::array<uint8_t, kInfoBlockSize>;

// Every byte starts at 0xFF; CheckInfoBlock reports such an untouched block as 255 (the "erased"
// case below), so each test changes only the bytes it judges.
Info Erased() {
  Info info;
  info.fill(0xFF);
  return info;
}

// Stores t little-endian in the four bytes from kInfoProgTime. For example, 1000000000 =
// 0x3B9ACA00 is written as 00 CA 9A 3B.
void PutTime(Info& info, uint32_t t) {
  for (int i = 0; i < 4; ++i) info[kInfoProgTime + i] = static_cast<uint8_t>(t >> (8 * i));
}

// Each case changes at most one byte of an erased block. Fields left at 0xFF are not judged:
// "serial year 10" passes although the month and day stay 0xFF. The booting sign passes as 0xFF or
// 0xA5. The cases fix these bounds: years 10 to 100, months 1 to 12, days up to 31, hours below
// 24, minutes and seconds below 60.
TEST(CheckInfoBlock, EmptyCorrectAndEachFault) {
  struct Case {
    const char* what;
    // With -1 the block stays erased, which gives the expected 255 rather than 0.
    int offset;  // -1: no change
    uint8_t value;
    int expected;
  };
  const Case cases[] = {
      {"erased", -1, 0, 255},
      {"booting sign stable", kInfoBootingSign, 0xA5, 0},
      {"booting sign cleared", kInfoBootingSign, 0x00, InfoBadBootingSign},
      {"flag 0", kInfoFlag, 0, 0},
      {"flag 1", kInfoFlag, 1, 0},
      {"flag 2", kInfoFlag, 2, InfoBadFlag},
      {"serial year 9", kInfoSerial + 7, 9, InfoBadSerialTime},
      {"serial year 101", kInfoSerial + 7, 101, InfoBadSerialTime},
      {"serial year 10", kInfoSerial + 7, 10, 0},
      {"serial month 0", kInfoSerial + 6, 0, InfoBadSerialTime},
      {"serial month 13", kInfoSerial + 6, 13, InfoBadSerialTime},
      {"serial day 32", kInfoSerial + 5, 32, InfoBadSerialTime},
      {"serial hour 24", kInfoSerial + 4, 24, InfoBadSerialTime},
      {"serial minute 60", kInfoSerial + 3, 60, InfoBadSerialTime},
      {"serial second 60", kInfoSerial + 2, 60, InfoBadSerialTime},
      {"serial second 59", kInfoSerial + 2, 59, 0},
      {"mark year 5", kInfoVersionMark + 3, 5, InfoBadVersionMark},
      {"mark year 101", kInfoVersionMark + 3, 101, InfoBadVersionMark},
      {"mark month 0", kInfoVersionMark + 2, 0, InfoBadVersionMark},
      {"mark day 0", kInfoVersionMark + 1, 0, InfoBadVersionMark},
      {"mark letter below '@'", kInfoVersionMark, 0x3F, InfoBadVersionMark},
      {"mark letter '@' with '+'", kInfoVersionMark, 0xC0, 0},
  };
  for (const Case& c : cases) {
    Info info = Erased();
    // Changing any single byte is enough to make the block count as no longer empty.
    if (c.offset >= 0) info[c.offset] = c.value;
    EXPECT_EQ(CheckInfoBlock(info), c.expected) << c.what;
  }
}

// The booting sign is set so that the all-0xFF time in the first check does not leave the whole
// block erased; otherwise that check would give 255, not 0. Unset time (0xFFFFFFFF) passes,
// 999999999 is too early and 1000000000 is the first accepted value.
TEST(CheckInfoBlock, ProgrammingTimeLimit) {
  Info info = Erased();
  info[kInfoBootingSign] = 0xA5;
  PutTime(info, 0xFFFFFFFF);
  EXPECT_EQ(CheckInfoBlock(info), 0);
  PutTime(info, 999999999);
  EXPECT_EQ(CheckInfoBlock(info), InfoBadProgTime);
  PutTime(info, 1000000000);
  EXPECT_EQ(CheckInfoBlock(info), 0);
}

// The faults are bit flags ORed together, so three bad fields give three bits at once rather than
// the first fault only.
TEST(CheckInfoBlock, FaultsAddUp) {
  Info info = Erased();
  info[kInfoBootingSign] = 0x12;
  info[kInfoFlag] = 7;
  PutTime(info, 5);
  EXPECT_EQ(CheckInfoBlock(info), InfoBadBootingSign | InfoBadFlag | InfoBadProgTime);
}

// Byte 1 of the Atmel table is the bootloader size in units, with 32 accepted and 33 rejected.
// Byte 3 of the type answer allows up to 128 units. The flash count in bytes 0 and 1 must be at
// least twice the bootloader: 15 fails and 16 passes for 8 units.
TEST(HardwareTables, AvrTableAndTypeAnswer) {
  std::array<uint8_t, kAvrTableSize> table;
  table.fill(0xFF);
  EXPECT_EQ(CheckAvrTable(table), kTableEmpty);
  table = {0x0A, 32, 0x09, 0x01, 0, 21};
  EXPECT_EQ(CheckAvrTable(table), kTableGood);
  table[1] = 33;
  EXPECT_EQ(CheckAvrTable(table), kTableCorrupted);

  std::array<uint8_t, kTypeAnswerSize> answer{0x00, 0x04, 0x1A, 128};
  EXPECT_EQ(CheckTypeAnswer(answer), kTableGood);
  answer[3] = 129;
  EXPECT_EQ(CheckTypeAnswer(answer), kTableCorrupted);
  answer = {0x0F, 0x00, 0x1A, 8};  // 15 units of flash for 8 of bootloader
  EXPECT_EQ(CheckTypeAnswer(answer), kTableCorrupted);
  answer[0] = 16;
  EXPECT_EQ(CheckTypeAnswer(answer), kTableGood);
  // A type answer of all 0xFF asks for 255 bootloader units, above the 128 limit, so it is
  // rejected as corrupted.
  answer.fill(0xFF);  // never "empty": the bootloader size is simply too big
  EXPECT_EQ(CheckTypeAnswer(answer), kTableCorrupted);
}

// The level depends on the family as well as the byte. 0x1A gives 5 on AVR but 6 on SH2, and 0x3A
// gives 5 on AVR and dsPIC but 14 on SAM C21.
TEST(CommandSetLevel, ByFamily) {
  struct Case {
    int family;
    uint8_t c;
    int level;
  };
  const Case cases[] = {
      {FAMILY_AVR, 0x00, 0},     {FAMILY_AVR, 0x02, 1},    {FAMILY_AVR, 0x1A, 5},
      {FAMILY_AVR, 0x3A, 5},     {FAMILY_AVR, 0x08, 4},    {FAMILY_DSPIC, 0x3A, 5},
      {FAMILY_SH2, 0x1A, 6},     {FAMILY_SH2, 0x12, 1},    {FAMILY_SH2, 0x13, 2},
      {FAMILY_SAMC21, 0x3A, 14}, {FAMILY_SAMC21, 0x30, 10}, {FAMILY_SAMC21, 0x03, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CommandSetLevel(c.family, c.c), c.level) << c.family << " 0x" << std::hex << int(c.c);
}

// These cases fit a rule with two forms. A one-byte answer n gives (n+1)*512-256: 0x3F gives
// 64*512-256 = 0x7F00. A longer answer reads a little-endian count n and gives (n+1)*256-256:
// 0x01FF gives 0x200*256-256 = 0x1FF00. An empty answer gives 0.
TEST(HardwareTypeAnswer, FlashTopAndFamily) {
  const uint8_t one[] = {0x3F};
  EXPECT_EQ(FlashTopFromAnswer(one, 1), 0x7F00u);
  const uint8_t two[] = {0xFF, 0x01};
  EXPECT_EQ(FlashTopFromAnswer(two, 2), 0x1FF00u);
  EXPECT_EQ(FlashTopFromAnswer(one, 0), 0u);

  uint8_t answer[14] = {0x00, 0x04};
  EXPECT_EQ(FlashTopFromAnswer(answer, 14), 0x40000u);
  // Byte 8 of the answer sets the family in ranges: below 0x60 and from 0xB0 give 0, 0x60 to 0x7F
  // give 1, 0x80 to 0x9F give 2, 0xA0 to 0xAF give 3.
  const std::pair<uint8_t, int> types[] = {{0x5F, 0}, {0x60, 1}, {0x7F, 1}, {0x80, 2},
                                           {0x9F, 2}, {0xA0, 3}, {0xAF, 3}, {0xB0, 0}};
  for (auto [type, family] : types) {
    answer[8] = type;
    EXPECT_EQ(FamilyFromAnswer(answer, 14), family) << int(type);
    EXPECT_EQ(FamilyFromAnswer(answer, 9), family) << int(type);
    // An answer of fewer than nine bytes has no type byte, so the family is always FAMILY_AVR.
    EXPECT_EQ(FamilyFromAnswer(answer, 8), FAMILY_AVR) << int(type);
  }
}

// For AVR, bootStart = flashTop + 0x100 - units*256; for example 0x8000 - 8*256 = 0x7800. The
// information block sits 0x30 below bootStart. The note sits 0x100 below the block for types 21
// and 25, but only 0x80 below it for type 7. dsPIC puts the block 0x2C below bootStart. SH2 uses
// the fixed addresses 4052 and 3924. SAM C21 starts the bootloader at 0 and puts the block at
// 0x8000 for 32 units.
TEST(MemoryMap, ByFamily) {
  struct Case {
    int family;
    uint32_t flashTop;
    uint8_t bootUnits;
    uint8_t type;
    int32_t bootStart, infoAddress, noteAddress, imageEnd, protectStart, protectEnd;
  };
  const Case cases[] = {
      {FAMILY_AVR, 0x7F00, 8, 21, 0x7800, 0x77D0, 0x7700, 0x7700, 0x7800, 0x7FFF},
      {FAMILY_AVR, 0x7F00, 8, 25, 0x7800, 0x77D0, 0x7700, 0x7700, 0x7800, 0x7FFF},
      {FAMILY_AVR, 0x1FF00, 16, 7, 0x1F000, 0x1EFD0, 0x1EF50, 0x1EF50, 0x1F000, 0x1FFFF},
      {FAMILY_DSPIC, 0x10000, 8, 0x72, 0xF800, 0xF7D4, 0xF6D4, 0xF6D4, 0xF800, 0x10000},
      {FAMILY_SH2, 0x40000, 48, 0x82, 0x3D000, 4052, 3924, 0x40000, 0x3D000, 0x40000},
      {FAMILY_SAMC21, 0x40000, 32, 0xA0, 0, 0x8000, 0x8030, 0x40000, 0, 0x8000},
  };
  for (const Case& c : cases) {
    DeviceHead head;
    head.family = c.family;
    head.flashTop = c.flashTop;
    // Bytes 1 and 5 of the Atmel table hold the units and the type; bytes 3 and 8 of the type
    // answer hold the same two values. Both are filled so that every family finds its values.
    head.avrTable[1] = head.typeAnswer[3] = c.bootUnits;
    head.avrTable[5] = head.typeAnswer[8] = c.type;
    SetMemoryMap(head);
    EXPECT_EQ(head.bootStart, c.bootStart) << c.family;
    EXPECT_EQ(head.infoAddress, c.infoAddress) << c.family;
    EXPECT_EQ(head.noteAddress, c.noteAddress) << c.family;
    EXPECT_EQ(head.imageEnd, c.imageEnd) << c.family;
    EXPECT_EQ(head.protectStart, c.protectStart) << c.family;
    EXPECT_EQ(head.protectEnd, c.protectEnd) << c.family;
  }
}

// The four fuse bytes fill the front of head.fuses. warnings is the expected fuseWarnings bit set
// and locked the expected lock result.
struct AvrFuseCase {
  uint8_t type;
  std::array<uint8_t, 4> fuses;  // low, lock, extended, high
  uint8_t warnings;
  uint8_t locked;
};

class AvrFuses : public ::testing::TestWithParam<AvrFuseCase> {};

TEST_P(AvrFuses, LockAndWarnings) {
  const AvrFuseCase& c = GetParam();
  DeviceHead head;
  head.family = FAMILY_AVR;
  head.avrTable[5] = c.type;
  // Bytes past the four given ones read as 0xFF.
  head.fuses.fill(0xFF);
  std::copy(c.fuses.begin(), c.fuses.end(), head.fuses.begin());
  AnalyseAvrFuses(head);
  EXPECT_EQ(head.fuseWarnings, c.warnings);
  EXPECT_EQ(head.locked, c.locked);
}

// The same byte can be judged differently by type. For type 21, lock 0xFC counts as locked, while
// 0xFE and 0xFF do not. For type 2, every fuse at 0x00 raises only 0x01, because only that bit is
// checked for such types.
INSTANTIATE_TEST_SUITE_P(
    Types, AvrFuses,
    ::testing::Values(
        // ATmega328: good, then each setting wrong, then unlocked.
        AvrFuseCase{21, {0xE6, 0xFC, 0xFC, 0xDA}, 0x00, 1},
        AvrFuseCase{21, {0xE6, 0xFC, 0xFC, 0x9A}, 0x01 | 0x04, 1},  // debugWIRE on
        AvrFuseCase{21, {0xE6, 0xFC, 0xFD, 0xDA}, 0x02, 1},
        AvrFuseCase{21, {0xE2, 0xFC, 0xFC, 0xDA}, 0x08, 1},
        AvrFuseCase{21, {0xE6, 0xFE, 0xFC, 0xDA}, 0x00, 0},  // lock mode 2 is not locked
        AvrFuseCase{25, {0x00, 0xFF, 0xFC, 0xDA}, 0x00, 0},  // 328PB: the low fuse is not judged
        // ATmega128 and relatives.
        AvrFuseCase{7, {0x2E, 0xFF, 0xFF, 0xC8}, 0x00, 0},
        AvrFuseCase{7, {0x6E, 0xFF, 0xFF, 0xD8}, 0x02 | 0x04, 0},
        AvrFuseCase{3, {0x2F, 0xFC, 0xFF, 0x88}, 0x01 | 0x08, 1},
        // AT90CAN: extended fuse bits 1-3; the low fuse sets both 0x04 and 0x08.
        AvrFuseCase{22, {0x2E, 0xFF, 0xFD, 0xFF}, 0x00, 0},
        AvrFuseCase{23, {0x2F, 0xFF, 0xF1, 0xFF}, 0x02 | 0x0C, 0},
        // ATmega1284: two accepted oscillator settings.
        AvrFuseCase{39, {0x26, 0xFF, 0xFC, 0xFF}, 0x00, 0},
        AvrFuseCase{47, {0x17, 0xFF, 0xFC, 0xFF}, 0x00, 0},
        AvrFuseCase{47, {0x27, 0xFF, 0xFC, 0xFF}, 0x0C, 0},
        // Other types: only the JTAG bit.
        AvrFuseCase{2, {0x00, 0xFC, 0x00, 0x00}, 0x01, 1}));

// The nine-byte user row in good passes for 32 bootloader units. The boot protection code in byte
// 0 must fit the unit count: the same row gives 0x04 for 16 units, and 0x77 (code 7) fits 0 units.
// Bit 0x80 is shared by several brown-out and byte 5 settings.
TEST(SamcFuses, UserRowAgainstTheBootloader) {
  const std::array<uint8_t, 9> good = {0x72, 0xA7, 0x06, 0xF3, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  struct Case {
    const char* what;
    int byte;
    uint8_t value;
    int bootUnits;
    uint8_t warnings;
  };
  const Case cases[] = {
      {"good, 8 KiB protected for 32 units", -1, 0, 32, 0x00},
      {"8 KiB protected for 16 units", -1, 0, 16, 0x04},
      {"boot protection off (code 7) for 0 units", 0, 0x77, 0, 0x00},
      {"EEPROM emulation 256 bytes", 0, 0x62, 32, 0x08},
      {"brown-out level 17", 1, 0x91, 32, 0x02 | 0x80},
      {"brown-out level 23", 1, 0x97, 32, 0x80},
      {"brown-out level 49", 1, 0xB1, 32, 0x80},
      {"brown-out action bit 6", 1, 0xE7, 32, 0x02},
      {"brown-out action 2", 1, 0x27, 32, 0x02},
      {"watchdog enable", 3, 0xF7, 32, 0x10},
      {"byte 5 bit 1 clear", 5, 0xFD, 32, 0x80},
      {"region locks", 7, 0x7F, 32, 0x20},
  };
  for (const Case& c : cases) {
    DeviceHead head;
    head.family = FAMILY_SAMC21;
    head.typeAnswer[3] = static_cast<uint8_t>(c.bootUnits);
    std::copy(good.begin(), good.end(), head.fuses.begin());
    if (c.byte >= 0) head.fuses[c.byte] = c.value;
    // A value no analysis would set shows that AnalyseSamcFuses leaves locked alone.
    head.locked = 7;  // not this analysis' business
    AnalyseSamcFuses(head);
    EXPECT_EQ(head.fuseWarnings, c.warnings) << c.what;
    EXPECT_EQ(head.locked, 7) << c.what;
  }
}

// native counts up from 0x40, so every byte is distinct and each expectation pins one position.
// packed is prefilled with 0x55, so a byte left unwritten would show.
TEST(InfoBlockForms, PackAndUnpack) {
  Info native;
  std::iota(native.begin(), native.end(), uint8_t{0x40});
  std::array<uint8_t, kPackedInfoSize> packed;
  packed.fill(0x55);
  PackInfo44(native.data(), packed.data());
  // Native bytes 30 onwards go in pairs into four-byte groups padded with 0xFF, 0x00. Pair k lands
  // at 8+4k, giving packed bytes 8 through 43 for nine pairs.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(packed[i], 0) << i;
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(packed[8 + 4 * k], native[30 + 2 * k]) << k;
    EXPECT_EQ(packed[9 + 4 * k], native[31 + 2 * k]) << k;
    EXPECT_EQ(packed[10 + 4 * k], 0xFF) << k;
    EXPECT_EQ(packed[11 + 4 * k], 0x00) << k;
  }
  // The booting sign and flag byte sit at packed 41 and 40.
  EXPECT_EQ(packed[41], native[kInfoBootingSign]);
  // Packed 40 and 41 are group 8, that is native 46 and 47. With distinct bytes, both checks can
  // hold only if the flag and the booting sign are those two bytes.
  EXPECT_EQ(packed[40], native[kInfoFlag]);

  Info back;
  // back starts at 0x00 so that the 0xFF checks prove UnpackInfo44 writes the first 30 bytes,
  // which the packed form does not carry.
  back.fill(0x00);
  UnpackInfo44(packed.data(), back.data());
  for (int i = 0; i < 30; ++i) EXPECT_EQ(back[i], 0xFF) << i;
  EXPECT_TRUE(std::equal(native.begin() + 30, native.end(), back.begin() + 30));
}

}  // namespace
}  // namespace pelmora::test
