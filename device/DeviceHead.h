// The device's head as the head reader leaves it in the channel.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pelmora {

// Processor families, as the hardware type answer selects them.
enum ProcessorFamily : int {
  FAMILY_AVR = 0,    // Atmel AVR
  FAMILY_DSPIC = 1,  // Microchip dsPIC
  FAMILY_SH2 = 2,    // Renesas SH-2
  FAMILY_SAMC21 = 3, // SAM C21
};

// What a hardware key stands for (IdentifyHardware fills it). Kept apart so
// that code judging firmware for some other key (the updater maker) can use
// a record of its own instead of the connected device's.
struct HardwareIdentity {
  std::string name;           // display name, at most 43 characters
  std::string firmwareNames;  // accepted firmware-name patterns, ';'-separated
  int customerCode = 0;       // the customer code last identified with
};

// Sizes of the head's byte fields.
inline constexpr int kAvrTableSize = 6;
inline constexpr int kTypeAnswerSize = 14;
inline constexpr int kInfoBlockSize = 48;   // native form
inline constexpr int kPackedInfoSize = 44;  // packed form (dsPIC, SH-2)
inline constexpr int kFuseBytes = 16;
inline constexpr int kNoteSize = 128;
inline constexpr int kBootBytesSize = 8192;

// Offsets in the native information block.
inline constexpr int kInfoCalibrationNot = 27;  // hardware key 0x1088 only
inline constexpr int kInfoCustomerCopy = 28;
inline constexpr int kInfoCalibration = 29;     // hardware key 0x1088 only
inline constexpr int kInfoVersionMark = 30;     // 4 bytes
inline constexpr int kInfoProgTime = 34;        // 4 bytes, little-endian
inline constexpr int kInfoSerial = 38;          // 8 bytes
inline constexpr int kInfoFlag = 46;
inline constexpr int kInfoBootingSign = 47;
inline constexpr uint8_t kBootingSignStable = 0xA5;  // the bootloader starts the firmware

// Command-set level parts (CommandSetLevel, HeadChecks.h).
inline constexpr int kLevelAdvanced = 1;
inline constexpr int kLevelAdvancedRev = 2;
inline constexpr int kLevelHighSpeed = 4;
inline constexpr int kLevelTunnel = 8;

struct DeviceHead {
  // The Atmel hardware table as read (Atmel family only): command-set byte,
  // bootloader size in 256-byte units, hardware key, customer code,
  // processor type.
  std::array<uint8_t, kAvrTableSize> avrTable{};
  // The first 14 bytes of the hardware type answer (families 1 to 3):
  // byte 8 processor type, 9 processor variant, 10-11 device id number.
  std::array<uint8_t, kTypeAnswerSize> typeAnswer{};
  // The information block in native form (packed families unpacked).
  std::array<uint8_t, kInfoBlockSize> infoBlock{};
  int family = FAMILY_AVR;  // 0 until a head has been read
  // Atmel: address of the last 256-byte block of the flash; others: the
  // flash size. 0 until a head has been read.
  uint32_t flashTop = 0;
  // Fuse and lock bytes as read: Atmel 8 (0 low fuse, 1 lock byte,
  // 2 extended fuse, 3 high fuse), SAM C21 9, dsPIC 16, SH-2 1. Bytes the
  // device did not send read 0xFF.
  std::array<uint8_t, kFuseBytes> fuses{};
  uint8_t locked = 1;        // 1 = read-out protected (also when not determined)
  uint8_t fuseWarnings = 0;  // fuse settings that differ from the expected ones
  std::array<uint8_t, kNoteSize> note{};     // as read (dsPIC: all 0, not read)
  std::array<uint8_t, kNoteSize> newNote{};  // what FinishBoot writes; the window's
  // Memory map (SetMemoryMap, HeadChecks.h).
  int32_t bootStart = 0;     // first address of the bootloader
  int32_t infoAddress = 0;   // the information block
  int32_t noteAddress = 0;   // the note
  int32_t imageEnd = 0;      // size of the firmware image; an upload writes below it
  int32_t protectStart = 0;  // a direct write must not touch protectStart..protectEnd
  int32_t protectEnd = 0;    // inclusive
  // The Atmel bootloader section as read, for the reference comparison.
  int32_t bootBytesRead = 0;
  std::array<uint8_t, kBootBytesSize> bootBytes{};

  // Identification results (IdentifyProcessor, ProbePageSize).
  std::string processorName;
  int pageSize = -1;  // flash page size in bytes, -1 while unknown
  HardwareIdentity hardware;

  // The device's own values, from avrTable on the Atmel family and from
  // typeAnswer on the others.
  uint16_t HardwareKey() const {
    return family == FAMILY_AVR ? static_cast<uint16_t>(avrTable[2] | avrTable[3] << 8)
                                : static_cast<uint16_t>(typeAnswer[4] | typeAnswer[5] << 8);
  }
  uint8_t CustomerCode() const { return family == FAMILY_AVR ? avrTable[4] : typeAnswer[7]; }
  uint8_t CommandSetByte() const { return family == FAMILY_AVR ? avrTable[0] : typeAnswer[2]; }
  // Bootloader size in 256-byte units.
  uint8_t BootSizeUnits() const { return family == FAMILY_AVR ? avrTable[1] : typeAnswer[3]; }
  uint8_t ProcessorType() const { return family == FAMILY_AVR ? avrTable[5] : typeAnswer[8]; }
  uint8_t ProcessorVariant() const { return family == FAMILY_AVR ? 0 : typeAnswer[9]; }
};

}  // namespace pelmora
