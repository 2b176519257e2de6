// A board's own ID (a label's barcode, a fixture's ID chip) from the
// line's program: station --unit-id-cmd runs it for every device before
// its upload, with PELMORA_PORT set, and takes the first line it prints.
#pragma once

#include <functional>
#include <string>

namespace pelmora::cli {

// Longest ID taken; a longer first line is no ID but a program gone wrong.
inline constexpr size_t kMaxBoardIdLength = 128;

// True with the ID (its first line, blanks around it removed); false with
// why when the program cannot run, fails, times out, is stopped, or prints
// no ID.
bool ReadBoardId(const std::string& program, const std::string& port, double timeoutSeconds,
                 const std::function<bool()>& stop, std::string& id, std::string& why);

}  // namespace pelmora::cli
