// Text for a terminal or a text log: a file or port name, a device's
// answer or a database's value may hold any bytes, and a newline or an
// escape sequence in one would forge a line of its own or steer the
// terminal. JSON output needs none of this (its encoder escapes).
#pragma once

#include <string>
#include <string_view>

namespace pelmora::cli {

// `text` with every control character written as an escape (\n, \r, \t,
// \x1b, the C1 controls as \u0085...) and every byte that is no part of
// valid UTF-8 as \xHH; printable text, UTF-8 included, stays as it is.
std::string Printable(std::string_view text);

}  // namespace pelmora::cli
