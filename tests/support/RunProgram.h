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

// A program left running while the test acts on it (a signal, a device
// that goes away), its standard error read as it comes.
class RunningProgram {
 public:
  RunningProgram(const std::string& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads standard error until `text` shows (true) or it ends (false).
  bool ReadUntil(const std::string& text);
  void Signal(int signal);
  // Reads to the end and waits: the exit status, -1 when it did not exit.
  int Wait();
  // What the program wrote to standard error so far.
  const std::string& Err() const { return err_; }

 private:
  int pid_ = -1;
  int errFd_ = -1;
  std::string err_;
  bool waited_ = false;
};

}  // namespace pelmora::test
