/*
 * Copies printable ASCII and well-formed UTF-8 through and turns everything else into a visible
 * escape, one byte or one sequence at a time. SequenceLength decides what counts as well formed.
 */
#include "cli/Printable.h"

#include <cstdio>

namespace pelmora::cli {

namespace {

// The length of the valid UTF-8 sequence at `at`, 0 when there is none.
size_t SequenceLength(std::string_view s, size_t at) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(at);
  size_t length;
  // The second byte's bounds narrow for some leads: E0 and F0 refuse overlong forms, ED refuses
  // surrogates, and F4 stops at U+10FFFF. C0, C1 and F5..FF are never accepted as leads.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so its lead byte becomes \xHH.
  if (at + length > s.size()) return 0;
  if (b(at + 1) < low || b(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (b(at + i) < 0x80 || b(at + i) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char escape[8];
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: std::snprintf(escape, sizeof escape, "\\x%02x", c); out += escape;
      }
      ++i;
      continue;
    }
    const size_t length = SequenceLength(text, i);
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F: the C1 controls (CSI among them).
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += escape;
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace pelmora::cli
