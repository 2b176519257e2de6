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

struct DeviceHead {
  int family = FAMILY_AVR;  // 0 until a head has been read
  uint32_t flashTop = 0;    // 0 until a head has been read
  // The first 14 bytes of the hardware type answer (families 1 to 3):
  // byte 8 processor type, 9 processor variant, 10-11 device id number.
  std::array<uint8_t, 14> typeAnswer{};

  // Identification results (IdentifyProcessor, ProbePageSize).
  std::string processorName;
  int pageSize = -1;  // flash page size in bytes, -1 while unknown
  HardwareIdentity hardware;
};

}  // namespace pelmora
