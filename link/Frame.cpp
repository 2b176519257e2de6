/*
 * Computes the link's check sum and builds and checks acknowledgement bytes; AckByte and
 * AckCheckBitsValid share the two parity helpers, so every byte AckByte makes passes the check.
 */
#include "link/Frame.h"

namespace pelmora {

uint16_t Crc16(const uint8_t* bytes, size_t count, uint16_t polynomial) {
  uint16_t r = 1;
  for (size_t k = 0; k < count; ++k) {
    uint8_t b = bytes[k];
    for (int bit = 0; bit < 8; ++bit) {
      const bool top = (r & 0x8000) != 0;
      r = static_cast<uint16_t>((r << 1) | ((b >> bit) & 1));
      if (top) r ^= polynomial;
    }
  }
  return r;
}

namespace {
int CheckBit6(int low5) { return (low5 & 1) ^ ((low5 >> 2) & 1) ^ ((low5 >> 4) & 1); }
int CheckBit5(int low5) { return ((low5 >> 1) & 1) ^ ((low5 >> 3) & 1); }
}  // namespace

uint8_t AckByte(int index, bool ack) {
  const int low5 = (index & 0x0F) | (ack ? 0x10 : 0);
  // Example: index 1 with ACK gives low5 0x11, check bit 6 = 1^0^1 = 0 and bit 5 = 0^0 = 0, so the
  // byte is 0x91.
  return static_cast<uint8_t>(0x80 | (CheckBit6(low5) << 6) | (CheckBit5(low5) << 5) | low5);
}

bool AckCheckBitsValid(uint8_t byte) {
  const int low5 = byte & 0x1F;
  return ((byte >> 6) & 1) == CheckBit6(low5) && ((byte >> 5) & 1) == CheckBit5(low5);
}

}  // namespace pelmora
