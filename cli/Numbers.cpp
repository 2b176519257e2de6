/*
 * Both parsers walk the text one character at a time and check the bound after every digit, so a
 * number that grows past max is refused at once.
 */
#include "cli/Numbers.h"

namespace pelmora::cli {

std::optional<std::int64_t> ParseCount(const std::string& text, std::int64_t max) {
  int base = 10;
  std::size_t i = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    i = 2;
  }
  // Empty text gives nullopt. "0x" alone is too short for the prefix branch and then fails on 'x'
  // as a decimal digit.
  if (i >= text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    int digit = -1;
    if (ch >= '0' && ch <= '9') digit = ch - '0';
    else if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
    // Letters a..f pass this range test only in base 16, so "12a" fails in decimal and "0b12"
    // fails on the '2'.
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<double> ParseSeconds(const std::string& text, double max) {
  double value = 0, scale = 0;
  bool digits = false;
  for (const char ch : text) {
    // Only the first '.' starts the fraction: "2.5" gives 2, then 2 + 5 × 0.1 = 2.5, while a
    // second '.' fails the digit test. ".5" and "5." are both accepted.
    if (ch == '.' && scale == 0) {
      scale = 1;
      continue;
    }
    if (ch < '0' || ch > '9') return std::nullopt;
    digits = true;
    if (scale == 0) {
      value = value * 10 + (ch - '0');
    } else {
      scale /= 10;
      value += (ch - '0') * scale;
    }
    if (value > max) return std::nullopt;
  }
  if (!digits) return std::nullopt;
  return value;
}

}  // namespace pelmora::cli
