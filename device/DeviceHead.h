// The device's head as the head reader leaves it in the channel.
#pragma once

#include <cstdint>

namespace pelmora {

// Processor families, as the hardware type answer selects them.
enum ProcessorFamily : int {
  FAMILY_AVR = 0,    // Atmel AVR
  FAMILY_DSPIC = 1,  // Microchip dsPIC
  FAMILY_SH2 = 2,    // Renesas SH-2
  FAMILY_SAMC21 = 3, // SAM C21
};

struct DeviceHead {
  int family = FAMILY_AVR;  // 0 until a head has been read
  uint32_t flashTop = 0;    // 0 until a head has been read
};

}  // namespace pelmora
