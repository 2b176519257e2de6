#include "app/ServiceTools.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace pelmora {

int32_t ParseNumber(const std::string& text) {
  uint32_t base = 10, result = 0;
  const std::string head = text.substr(0, 100);
  for (char ch : head) {
    if (ch == 'x') base = 16;
    if (ch == 'b' && base == 10) base = 2;
    uint32_t value = 99;
    if (ch >= '0' && ch <= '9') value = static_cast<uint32_t>(ch - '0');
    if (ch >= 'A' && ch <= 'F') value = static_cast<uint32_t>(ch - 'A' + 10);
    if (ch >= 'a' && ch <= 'f') value = static_cast<uint32_t>(ch - 'a' + 10);
    if (value < base) result = result * base + value;  // wraps like the 32-bit field it fills
  }
  return static_cast<int32_t>(result);
}

namespace {

// The checks both directions share: a start below 0, an end below the
// start, or a start past the EEPROM are refused; an end past the EEPROM is
// cut to it (the designed default end 0x3FFF covers the largest EEPROM).
bool EepromRange(int32_t from, int32_t to, int32_t eeSize, int32_t& start, int32_t& length,
                 std::string& refusal) {
  char text[160];
  start = 0;
  length = 0;
  if (from < 0) {
    std::snprintf(text, sizeof text, "EEPROM range: the first address %d is below 0", from);
  } else if (to < from) {
    std::snprintf(text, sizeof text, "EEPROM range: the last address 0x%04X is below the first 0x%04X",
                  static_cast<unsigned>(to), static_cast<unsigned>(from));
  } else if (eeSize <= 0 || from >= eeSize) {
    std::snprintf(text, sizeof text, "EEPROM range: the first address 0x%04X lies past the EEPROM of %d bytes",
                  static_cast<unsigned>(from), eeSize < 0 ? 0 : eeSize);
  } else {
    start = from;
    length = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(to) + 1, eeSize) - from);
    refusal.clear();
    return true;
  }
  refusal = text;
  return false;
}

}  // namespace

bool EepromReadRange(int32_t from, int32_t to, int32_t eeSize, int32_t& start, int32_t& length,
                     std::string& refusal) {
  return EepromRange(from, to, eeSize, start, length, refusal);
}

bool EepromWriteRange(int32_t from, int32_t to, int32_t eeSize, int32_t& start, int32_t& length,
                      std::string& refusal) {
  return EepromRange(from, to, eeSize, start, length, refusal);
}

std::string EepromKindText(int32_t kind, int32_t size) {
  const char* how = kind == 1 || kind == 2 ? "TWI" : kind == 3 ? "SPI" : kind == 255 ? "direct" : "unkn.";
  return "EE:" + std::to_string(size / 1024) + "kB (" + how + ")";
}

}  // namespace pelmora
