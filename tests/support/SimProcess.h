// Runs pelmora-sim as a child process on a pseudo-terminal, for end-to-end
// tests through the termios backend.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelmora::test {

// The pelmora-sim the build made (the test programs get its path).
#ifdef PELMORA_SIM_EXE
inline const char* const kSim = PELMORA_SIM_EXE;
#endif

class SimProcess {
 public:
  // Starts `exe` with `args` and reads the "PORT <path>" line it prints.
  SimProcess(const std::string& exe, const std::vector<std::string>& args);
  ~SimProcess();  // ends the child (SIGTERM) and waits for it
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return pid_ > 0 && !port_.empty(); }
  // Switches the simulated device off and on (SIGUSR1): the bootloader
  // announces itself again, also after it had started a firmware.
  void PowerCycle();
  const std::string& port() const { return port_; }
  // Further lines of its standard output, as printed before PORT was read.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string port_;
  std::vector<std::string> lines_;
};

}  // namespace pelmora::test
