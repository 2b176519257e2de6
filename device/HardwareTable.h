// The products the tool knows by hardware key: display name and the
// firmware-name patterns that a firmware file for it must carry. The data
// lives in HardwareTable.cpp; IdentifyHardware (Identification.h) reads it.
#pragma once

#include <cstdint>
#include <span>

namespace pelmora {

// Keys up to this one are products (ignitions); above it, other devices.
inline constexpr uint16_t kLastProductKey = 0x7FFF;

inline constexpr int kMaxHardwareNameLength = 43;
inline constexpr int kMaxPatterns = 6;
inline constexpr int kMaxPatternsLength = 106;

struct HardwareRow {
  uint16_t key;
  const char* name;      // display name, at most 43 characters
  // Accepted firmware-name patterns, ';'-separated, at most 6 and 106
  // characters; "" means the display name is the only pattern.
  const char* patterns;
};

// A key that has no row of its own but uses the row of `rowKey`.
struct HardwareAlias {
  uint16_t key;
  uint16_t rowKey;
};

std::span<const HardwareRow> HardwareRows();
std::span<const HardwareAlias> HardwareAliases();

// The row for `key` (following an alias), or nullptr when the key is unknown.
const HardwareRow* FindHardwareRow(uint16_t key);

}  // namespace pelmora
