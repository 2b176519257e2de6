/*
 * Turns a speed code into the baud rate the port opens at.
 */
#include "link/LinkConstants.h"

namespace pelmora {

int SpeedCodeBaud(int code) {
  // Bit 7 is ignored, so 0x81 (host-only 115200) still gives 115200.
  switch (code & 0x7F) {
    case SPEED_57600: return 57600;
    case SPEED_115200: return 115200;
    case SPEED_250000: return 250000;
    case SPEED_500000: return 500000;
    case SPEED_1000000: return 1000000;
    case SPEED_345500: return 345500;
    case SPEED_691000: return 691000;
    default: return 57600;
  }
}

}  // namespace pelmora
