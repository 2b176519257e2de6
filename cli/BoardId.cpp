/*
 * Runs the board's ID program through RunChild with PELMORA_PORT set, then keeps the first line of
 * its output with the blanks trimmed from both ends, or returns a reason built by WhyItFailed or
 * here.
 */
#include "cli/BoardId.h"


#include "cli/ChildProgram.h"

namespace pelmora::cli {

bool ReadBoardId(const std::string& program, const std::string& port, double timeoutSeconds,
                 const std::function<bool()>& stop, std::string& id, std::string& why) {
  id.clear();
  ChildSpec spec;
  spec.argv = {program};
  spec.env = {EnvEntry("PELMORA_PORT", port)};
  spec.timeoutSeconds = timeoutSeconds;
  spec.stop = stop;
  const ChildResult run = RunChild(spec);
  if (!run.Succeeded()) {
    why = WhyItFailed(program, run, timeoutSeconds);
    return false;
  }
  // Only the first line counts (kept output is its tail, so a flood has
  // lost its head and is no ID either).
  if (run.output.size() >= kChildOutputKept) {
    why = program + " printed too much to be an ID";
    return false;
  }
  // With no newline in the output, find gives npos and substr keeps the whole output as the line.
  std::string line = run.output.substr(0, run.output.find('\n'));
  // Only spaces, tabs and carriage returns count as blanks, so a CRLF line loses its '\r', while
  // any other byte stays in the ID.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  size_t start = 0;
  while (start < line.size() && blank(line[start])) ++start;
  line.erase(0, start);
  if (line.empty()) {
    why = program + " printed no ID";
    return false;
  }
  // The length is checked after trimming, so a first line of 130 bytes with a space at each end
  // passes at 128.
  if (line.size() > kMaxBoardIdLength) {
    why = program + " printed a first line of " + std::to_string(line.size()) + " bytes, longer than an ID (" +
          std::to_string(kMaxBoardIdLength) + ")";
    return false;
  }
  id = line;
  return true;
}

}  // namespace pelmora::cli
