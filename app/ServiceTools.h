// Rules of the service tools that the window and the command line share:
// address fields and the EEPROM range as the window cuts it.
#pragma once

#include <cstdint>
#include <string>

namespace pelmora {

// Reads a number the way the address fields do: decimal, or hexadecimal
// after an 'x', or binary after a 'b' met while still decimal; characters
// that are no digit of the base are skipped. "0x3FFF" 16383, "0b101" 5,
// "0x1b" 27, "12 ab" 12, "abc" 0.
int32_t ParseNumber(const std::string& text);

// The EEPROM range of a read or write from the first and last address as
// typed, on an EEPROM of eeSize bytes: start and length of the job, with
// the end cut to the EEPROM. False with the reason in `refusal` for a first
// address below 0, a last address below the first, or a first address past
// the EEPROM.
bool EepromReadRange(int32_t from, int32_t to, int32_t eeSize, int32_t& start, int32_t& length,
                     std::string& refusal);
bool EepromWriteRange(int32_t from, int32_t to, int32_t eeSize, int32_t& start, int32_t& length,
                      std::string& refusal);

// The EEPROM as LabelEEinfo shows it: "EE:16kB (TWI)" for kinds 1 and 2,
// "(SPI)" for 3, "(direct)" for 255, "(unkn.)" for any other.
std::string EepromKindText(int32_t kind, int32_t size);

}  // namespace pelmora
