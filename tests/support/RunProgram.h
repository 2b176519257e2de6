// Runs a program to its end and collects what it printed, for tests of the
// command-line programs.
#pragma once

#include <string>
#include <vector>

namespace pelmora::test {

struct ProgramRun {
  int exitCode = -1;  // -1 when it did not end by itself (killed after the time limit)
  std::string out;
  std::string err;
};

// Runs `exe` with `args` (standard input empty), waits at most `seconds`.
// `env` entries "NAME=value" are added to the environment.
ProgramRun RunProgram(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, int seconds = 60);

}  // namespace pelmora::test
