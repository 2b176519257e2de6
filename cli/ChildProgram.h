// A program the command line starts for the line (a fixture's reset, a
// result hook): it runs in a process group of its own, inherits none of
// our files and no PELMORA_DB (which may hold a password), gets a bounded
// time, and only the last bytes of what it prints are kept. A time-out or
// a stop kills the whole group, also what it left running.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pelmora::cli {

// What a program printed that is kept: its last bytes.
inline constexpr size_t kChildOutputKept = 64 * 1024;

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
  std::vector<std::string> env;   // "NAME=value", set (replacing ours) for the program
  std::string input;              // written to its standard input (else /dev/null)
  bool withInput = false;
  double timeoutSeconds = 10;
  std::function<bool()> stop;  // true when the caller wants it given up (Ctrl-C)
};

struct ChildResult {
  enum class End { Exited, TimedOut, Stopped, NotStarted } end = End::NotStarted;
  int status = -1;  // the exit status when it exited, else -1
  int signal = 0;   // the signal that ended it, when one did
  std::string output;  // standard output and error together, the last kChildOutputKept bytes
  std::string error;   // why it could not be started
  bool Succeeded() const { return end == End::Exited && status == 0; }
};

ChildResult RunChild(const ChildSpec& spec);

// "NAME=value" for ChildSpec::env.
std::string EnvEntry(const char* name, const std::string& value);

// The last few lines of a program's output on one line ('|' between them).
std::string LastLines(const std::string& output);

// Why a program that did not succeed failed, named by `name`, with what it
// said last; `timeoutOption` names the option that set its time, if any.
std::string WhyItFailed(const std::string& name, const ChildResult& run, double timeoutSeconds,
                        const std::string& timeoutOption = {});

}  // namespace pelmora::cli
