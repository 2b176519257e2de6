// The judgements of a device head that need no link: the hardware table,
// type answer and information block checks, the command-set level, the
// memory map, the lock and fuse analysis, and the packed form of the
// information block. ReadHead (HeadReader.h) applies them; the upload and
// the window read their results in DeviceHead and the channel.
#pragma once

#include <cstdint>
#include <span>

#include "device/DeviceHead.h"

namespace pelmora {

// Results of the table checks and of CheckInfoBlock.
inline constexpr int kTableGood = 0;
inline constexpr int kTableCorrupted = 8;
inline constexpr int kTableEmpty = 255;

// Fault bits of CheckInfoBlock.
enum InfoFault : int {
  InfoBadBootingSign = 0x01,  // neither 0xFF nor 0xA5
  InfoBadFlag = 0x02,         // neither 0xFF, 0 nor 1
  InfoBadSerialTime = 0x04,   // a serial-number time field out of range
  InfoBadProgTime = 0x08,     // programmed before 1000000000 (September 2001)
  InfoBadVersionMark = 0x10,  // a version-mark field out of range
};

// DeviceHead::fuseWarnings: the window shows "Fuse JTAG or BOD error" for
// the bits 0x01 and 0x02 and "Fuse error" for any bit. Which setting each
// bit stands for depends on the processor type (AnalyseAvrFuses,
// AnalyseSamcFuses).
inline constexpr uint8_t kFuseWarnJtagOrBod = 0x03;

// 255 when all six bytes are 0xFF; 8 when the bootloader size exceeds 32
// units; else 0.
int CheckAvrTable(std::span<const uint8_t, kAvrTableSize> table);

// 8 when the bootloader size (byte 3) exceeds 128 units or the flash size
// (bytes 0-1) is below twice it; else 0. Never reports an empty table.
int CheckTypeAnswer(std::span<const uint8_t, kTypeAnswerSize> answer);

// 255 when all 48 bytes are 0xFF, else the InfoFault bits (0 = correct).
// A field that is all 0xFF is never a fault.
int CheckInfoBlock(std::span<const uint8_t, kInfoBlockSize> info);

// The command-set level of command-set byte `c` on `family`: 1 when c AND 3
// is 2; SH-2 and SAM C21 only: 2 when c > 18; +4 when c AND 8; SH-2 and
// SAM C21 only: +8 when c >= 48.
int CommandSetLevel(int family, uint8_t c);

// flashTop from the hardware type answer: for one byte v, 512 * v + 256;
// for two or more, 256 * (byte 0 + 256 * byte 1); 0 for none.
uint32_t FlashTopFromAnswer(const uint8_t* answer, int length);

// The family the answer selects: 0 unless it has at least 9 bytes and
// byte 8 lies in 0x60-0x7F (1), 0x80-0x9F (2) or 0xA0-0xAF (3).
int FamilyFromAnswer(const uint8_t* answer, int length);

// Sets bootStart, infoAddress, noteAddress, imageEnd, protectStart and
// protectEnd from head.family, head.flashTop, the bootloader size and the
// processor type (avrTable or typeAnswer, as the family says).
void SetMemoryMap(DeviceHead& head);

// Atmel: `locked` from the lock byte (lock mode 3) and `fuseWarnings` by
// processor type, from head.fuses.
void AnalyseAvrFuses(DeviceHead& head);

// SAM C21 with processor type 0xA0: `fuseWarnings` from the NVM user row
// (head.fuses 0-7) against the bootloader size. `locked` is not touched.
void AnalyseSamcFuses(DeviceHead& head);

// Writes the 44-byte packed form of the 48-byte native block `native` to
// `packed`: bytes 0-7 zero, then native bytes 30-47 two at a time in groups
// of four with the fillers 0xFF, 0x00.
void PackInfo44(const uint8_t* native, uint8_t* packed);

// Writes the 48-byte native form of the 44-byte packed block `packed` to
// `native`: all 0xFF, then the data bytes of every group of four into
// native bytes 30-47.
void UnpackInfo44(const uint8_t* packed, uint8_t* native);

}  // namespace pelmora
