// Byte-level rules of the link that both ends share: the check sum, the
// acknowledgement byte, the scrambling of data bytes and the frame index.
// The channel uses them to talk; the simulated device uses them to answer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmora {

// The link's 16-bit check sum: start value 1, data bits shifted in at the
// bottom lowest first, the polynomial XORed in whenever bit 15 falls out,
// no final inversion. Not a table-driven CRC-16: "abc" gives 0x7BE7.
uint16_t Crc16(const uint8_t* bytes, size_t count, uint16_t polynomial);

// Acknowledgement byte for `index` (0-15): bit 7 set, bit 4 = ACK, bits 6
// and 5 the check bits over bits 0-4. AckByte(1, true) == 0x91.
uint8_t AckByte(int index, bool ack);
// True when bits 6 and 5 of `byte` match its bits 0-4.
bool AckCheckBitsValid(uint8_t byte);

// The frame index that follows `index`: 1, 2, ..., 15, then 2 again.
inline int NextFrameIndex(int index) { return index + 1 > 15 ? 2 : index + 1; }

// Request data (command code 8 only): byte d at position i goes out as
// ((d XOR key) + i + 1) mod 256.
inline uint8_t ScrambleRequestByte(uint8_t d, size_t i, uint8_t key) {
  return static_cast<uint8_t>((d ^ key) + i + 1);
}
inline uint8_t DescrambleRequestByte(uint8_t s, size_t i, uint8_t key) {
  return static_cast<uint8_t>(static_cast<uint8_t>(s - i - 1) ^ key);
}

// Answer data (every answer frame): byte d at position i of an n-byte answer
// goes out as ((d XOR key) + (n - i)) mod 256.
inline uint8_t ScrambleAnswerByte(uint8_t d, size_t i, size_t n, uint8_t key) {
  return static_cast<uint8_t>((d ^ key) + (n - i));
}
inline uint8_t DescrambleAnswerByte(uint8_t r, size_t i, size_t n, uint8_t key) {
  return static_cast<uint8_t>(static_cast<uint8_t>(r - (n - i)) ^ key);
}

}  // namespace pelmora
