#include "app/ServiceTools.h"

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

bool EepromReadRange(int32_t from, int32_t to, int32_t eeSize, int32_t& start, int32_t& length) {
  start = from;
  length = static_cast<int32_t>(static_cast<int64_t>(to) - from + 1);
  if (static_cast<int64_t>(start) + length > eeSize) length = eeSize - start;
  return length >= 0;
}

bool EepromWriteRange(int32_t from, int32_t to, int32_t eeSize, int32_t& start, int32_t& length) {
  start = from;
  length = static_cast<int32_t>(static_cast<int64_t>(to) - from + 1);
  if (start >= eeSize) return false;
  if (static_cast<int64_t>(start) + length > eeSize) length = eeSize - start;
  return true;
}

std::string EepromKindText(int32_t kind, int32_t size) {
  const char* how = kind == 1 || kind == 2 ? "TWI" : kind == 3 ? "SPI" : kind == 255 ? "direct" : "unkn.";
  return "EE:" + std::to_string(size / 1024) + "kB (" + how + ")";
}

}  // namespace pelmora
