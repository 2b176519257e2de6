// Builders for single HEX record lines, so a test can say what a record
// holds and leave its check sum to arithmetic.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace pelmora::files_test {

inline unsigned HexPairsSum(const std::string& hex) {
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    sum += std::stoul(hex.substr(i, 2), nullptr, 16);
  return sum;
}

inline std::string Hex2(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}

// ":" + body + check sum, body being count, address, type and data in hex.
inline std::string Ihex(const std::string& body) {
  return ":" + body + Hex2(0x100 - (HexPairsSum(body) & 0xFF)) + "\n";
}

// "S" + type + count + address + data + check sum.
inline std::string Srec(char type, const std::string& address, const std::string& data) {
  const auto count = static_cast<unsigned>((address.size() + data.size()) / 2 + 1);
  std::string body = Hex2(count) + address + data;
  return std::string("S") + type + body + Hex2(0xFF - (HexPairsSum(body) & 0xFF)) + "\n";
}

}  // namespace pelmora::files_test
