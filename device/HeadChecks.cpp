/*
 * Judges a device head from bytes already read, with no link traffic: checks of the hardware
 * table, type answer and information block, decoding of the command-set byte, flash top and
 * family, the per-family memory map, fuse warnings, and conversion between the 48-byte native and
 * 44-byte packed information block. SetMemoryMap needs head.family and head.flashTop already set,
 * and the fuse analyses read head.fuses and write locked and fuseWarnings.
 */
#include "device/HeadChecks.h"

#include <algorithm>

namespace pelmora {
namespace {

bool AllFF(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

// A field at 0xFF was never written, so it is never out of range.
bool Above(uint8_t v, int max) { return v != 0xFF && v > max; }
bool Below(uint8_t v, int min) { return v != 0xFF && v < min; }
// Zero also fails here, for fields such as month and day that start at 1; 0xFF still passes.
bool ZeroOrAbove(uint8_t v, int max) { return v == 0 || Above(v, max); }

// Little-endian: the bytes 00 CA 9A 3B give 0x3B9ACA00, which is 1000000000.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint32_t kFirstPlausibleProgTime = 1000000000;  // September 2001
constexpr int kMaxAvrBootUnits = 32;
constexpr int kMaxTypeAnswerBootUnits = 128;

}  // namespace

int CheckAvrTable(std::span<const uint8_t, kAvrTableSize> table) {
  if (AllFF(table)) return kTableEmpty;
  // Only byte 1 is judged: a table that is not all 0xFF is good when this size is at most 32
  // units, so 32 passes and 33 is corrupted.
  return table[1] <= kMaxAvrBootUnits ? kTableGood : kTableCorrupted;
}

int CheckTypeAnswer(std::span<const uint8_t, kTypeAnswerSize> answer) {
  const int flashUnits = answer[0] | answer[1] << 8;
  const int bootUnits = answer[3];
  if (bootUnits > kMaxTypeAnswerBootUnits || flashUnits < 2 * bootUnits) return kTableCorrupted;
  return kTableGood;
}

int CheckInfoBlock(std::span<const uint8_t, kInfoBlockSize> info) {
  if (AllFF(info)) return kTableEmpty;
  int faults = 0;
  const uint8_t sign = info[kInfoBootingSign];
  if (sign != 0xFF && sign != kBootingSignStable) faults |= InfoBadBootingSign;
  const uint8_t flag = info[kInfoFlag];
  if (flag != 0xFF && flag > 1) faults |= InfoBadFlag;

  const uint8_t* serial = &info[kInfoSerial];  // random, station, s, min, h, day, month, year
  // Index 7 is the year (10 to 100), 6 the month (1-12), 5 the day (1-31), 4 the hour, 3 the
  // minute and 2 the second; indices 0 and 1 are not checked.
  if (Below(serial[7], 10) || Above(serial[7], 100) || ZeroOrAbove(serial[6], 12) ||
      ZeroOrAbove(serial[5], 31) || Above(serial[4], 23) || Above(serial[3], 59) ||
      Above(serial[2], 59))
    faults |= InfoBadSerialTime;

  const uint32_t progTime = Le32(&info[kInfoProgTime]);
  if (progTime != 0xFFFFFFFF && progTime < kFirstPlausibleProgTime) faults |= InfoBadProgTime;

  const uint8_t* mark = &info[kInfoVersionMark];  // letter, day, month, year
  // The letter is judged with its top bit cleared: 0x41 and 0xC1 pass, 0x30 fails, and 0xFF counts
  // as unwritten.
  const bool letterLow = mark[0] != 0xFF && (mark[0] & 0x7F) < 0x40;
  if (Below(mark[3], 6) || Above(mark[3], 100) || ZeroOrAbove(mark[2], 12) ||
      ZeroOrAbove(mark[1], 31) || letterLow)
    faults |= InfoBadVersionMark;
  return faults;
}

int CommandSetLevel(int family, uint8_t c) {
  const bool wide = family == FAMILY_SH2 || family == FAMILY_SAMC21;
  int level = 0;
  if ((c & 3) == 2) level = kLevelAdvanced;
  // This replaces the level set just above instead of adding to it; e.g. c = 50 on SH-2: 50 & 3 is
  // 2, 50 > 18 replaces that with kLevelAdvancedRev, bit 8 is clear, and 50 >= 48 adds
  // kLevelTunnel.
  if (wide && c > 18) level = kLevelAdvancedRev;
  if (c & 8) level += kLevelHighSpeed;
  if (wide && c >= 48) level += kLevelTunnel;
  return level;
}

uint32_t FlashTopFromAnswer(const uint8_t* answer, int length) {
  if (length <= 0) return 0;
  // One byte v = 3 gives 512 * 3 + 256 = 1792; two bytes 0x00, 0x01 give 256 * 256 = 65536, and
  // any further bytes are ignored.
  if (length == 1) return 512u * answer[0] + 256u;
  return 256u * (answer[0] + 256u * answer[1]);
}

int FamilyFromAnswer(const uint8_t* answer, int length) {
  // Byte 8 is the type byte; answers shorter than 9 bytes and type values outside the three
  // ranges, such as 0x5F or 0xB0, all count as AVR.
  if (length < 9) return FAMILY_AVR;
  const uint8_t type = answer[8];
  if (type >= 0x60 && type <= 0x7F) return FAMILY_DSPIC;
  if (type >= 0x80 && type <= 0x9F) return FAMILY_SH2;
  if (type >= 0xA0 && type <= 0xAF) return FAMILY_SAMC21;
  return FAMILY_AVR;
}

void SetMemoryMap(DeviceHead& head) {
  const auto top = static_cast<int32_t>(head.flashTop);
  const int32_t bootBytes = 256 * head.BootSizeUnits();
  switch (head.family) {
    case FAMILY_AVR: {
      // Example: flashTop 0x7F00 with 4 units gives bootStart 0x7F00 + 256 - 1024 = 0x7C00 and the
      // 48-byte information block just below, at 0x7BD0.
      head.bootStart = top + 256 - bootBytes;
      head.infoAddress = head.bootStart - kInfoBlockSize;
      const uint8_t type = head.ProcessorType();
      // Types 21 and 25 put the note 256 bytes below the bootloader instead of below the
      // information block.
      head.noteAddress = (type == 21 || type == 25) ? head.bootStart - 256 : head.infoAddress - kNoteSize;
      head.imageEnd = head.noteAddress;
      head.protectStart = head.bootStart;
      // flashTop is the start of the last 256-byte block; the bootloader
      // (and its hardware table) runs to the end of that block.
      head.protectEnd = top + 255;
      break;
    }
    case FAMILY_DSPIC:
      head.bootStart = top - bootBytes;
      head.infoAddress = head.bootStart - kPackedInfoSize;
      head.noteAddress = head.infoAddress - 256;
      head.imageEnd = head.noteAddress;
      head.protectStart = head.bootStart;
      head.protectEnd = top;
      break;
    case FAMILY_SH2:
      head.bootStart = 0x3D000;
      head.infoAddress = 4052;
      head.noteAddress = head.infoAddress - kNoteSize;
      head.imageEnd = top;
      head.protectStart = 0x3D000;
      head.protectEnd = top;
      break;
    default:  // SAM C21
      head.bootStart = 0;
      head.infoAddress = 0x8000;
      head.noteAddress = head.infoAddress + kInfoBlockSize;
      head.imageEnd = top;
      head.protectStart = 0;
      head.protectEnd = 0x8000;
      break;
  }
}

void AnalyseAvrFuses(DeviceHead& head) {
  const uint8_t low = head.fuses[0], lock = head.fuses[1], ext = head.fuses[2], high = head.fuses[3];
  head.locked = (lock & 0x03) == 0 ? 1 : 0;  // lock mode 3: no read-out, no programming
  uint8_t w = 0;
  if ((high & 0x40) == 0) w |= 0x01;
  switch (head.ProcessorType()) {
    case 3: case 4: case 5: case 6: case 7: case 14: case 15:
      if (low >= 0x40) w |= 0x02;
      if (high & 0x10) w |= 0x04;
      if ((low & 0x3F) != 0x2E) w |= 0x08;
      break;
    case 21:
      if ((ext & 0x07) != 4) w |= 0x02;
      if ((high >> 4) != 0x0D) w |= 0x04;
      if (low != 0xE6) w |= 0x08;
      break;
    case 25:
      if ((ext & 0x07) != 4) w |= 0x02;
      if ((high >> 4) != 0x0D) w |= 0x04;
      break;
    case 22: case 23:
      if ((ext & 0x0E) != 0x0C) w |= 0x02;
      if ((low & 0x3F) != 0x2E) w |= 0x0C;
      break;
    case 39: case 47:
      if ((ext & 0x07) != 4) w |= 0x02;
      if ((low & 0x3F) != 0x26 && (low & 0x3F) != 0x17) w |= 0x0C;
      break;
    default:
      break;
  }
  head.fuseWarnings = w;
}

void AnalyseSamcFuses(DeviceHead& head) {
  const auto& f = head.fuses;
  static constexpr int kBootProtect[8] = {32768, 16384, 8192, 4096, 2048, 1024, 512, 0};
  static constexpr int kEepromEmulation[8] = {16384, 8192, 4096, 2048, 1024, 512, 256, 0};
  uint8_t w = 0;
  // The low 3 bits of fuse 0 index the protected size; e.g. index 4 is 2048 bytes, which matches 8
  // bootloader units, and any other size sets 0x04.
  if (kBootProtect[f[0] & 7] != 256 * head.BootSizeUnits()) w |= 0x04;
  if (kEepromEmulation[(f[0] >> 4) & 7] != 0) w |= 0x08;
  const int level = f[1] & 0x3F;  // brown-out level
  if (level < 18) w |= 0x02;
  if (level < 24 || level > 48) w |= 0x80;
  if (f[1] & 0x40) w |= 0x02;
  // Passes only when bit 7 of fuse 1 is set and bit 0 of fuse 2 is clear.
  if (((f[1] >> 7) & 1) + 2 * (f[2] & 1) != 1) w |= 0x02;
  if ((f[5] & 0x02) == 0) w |= 0x80;
  if (f[3] & 0x04) w |= 0x10;
  if (f[3] & 0x08) w |= 0x10;
  if ((f[6] | f[7] << 8) != 0xFFFF) w |= 0x20;
  head.fuseWarnings = w;
}

void PackInfo44(const uint8_t* native, uint8_t* packed) {
  // Group k holds native bytes 30 + 2k and 31 + 2k, so the ninth group, k = 8, fills packed bytes
  // 40-43 from native bytes 46-47.
  std::fill(packed, packed + 8, 0);
  for (int k = 0; k < 9; ++k) {
    packed[8 + 4 * k] = native[kInfoVersionMark + 2 * k];
    packed[9 + 4 * k] = native[kInfoVersionMark + 2 * k + 1];
    packed[10 + 4 * k] = 0xFF;
    packed[11 + 4 * k] = 0x00;
  }
}

void UnpackInfo44(const uint8_t* packed, uint8_t* native) {
  // Native bytes outside 30-47 come back as 0xFF, which CheckInfoBlock reads as unwritten fields.
  std::fill(native, native + kInfoBlockSize, 0xFF);
  for (int k = 0; k < 9; ++k) {
    native[kInfoVersionMark + 2 * k] = packed[8 + 4 * k];
    native[kInfoVersionMark + 2 * k + 1] = packed[9 + 4 * k];
  }
}

}  // namespace pelmora
