// Strict reading of the numbers the command line takes: addresses, sizes,
// the scrambling key and the wait. Unlike the window's lenient
// ParseNumber, anything but a whole number is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelmora::cli {

// A non-negative whole number: decimal, 0x.. hexadecimal or 0b.. binary
// (prefix in either case), nothing before or after it, at most `max`.
std::optional<std::int64_t> ParseCount(const std::string& text, std::int64_t max);

// A non-negative number of seconds in decimal, with an optional fraction
// ("2.5"), at most `max`.
std::optional<double> ParseSeconds(const std::string& text, double max);

}  // namespace pelmora::cli
