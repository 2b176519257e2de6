// Runs pelmora-sim as a child process on a pseudo-terminal, for end-to-end
// tests through the termios backend.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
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
  // Kills the simulator at once (SIGKILL) and waits for it: its side of the
  // pseudo-terminal closes under the host, as a pulled-out adapter would.
  void Kill();
  const std::string& port() const { return port_; }
  // The simulator's process, for tests that stop or continue it.
  pid_t pid() const { return pid_; }
  // Further lines of its standard output, as printed before PORT was read.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string port_;
  std::vector<std::string> lines_;
};

#ifdef PELMORA_SIM_EXE
// pelmora-sim serving a ready profile, writing its memories to `dump` (when
// given) as it ends.
inline std::unique_ptr<SimProcess> StartSim(const std::string& profile, const std::filesystem::path& dump = {}) {
  std::vector<std::string> args{"--profile", profile};
  if (!dump.empty()) args.insert(args.end(), {"--dump", dump.string()});
  return std::make_unique<SimProcess>(kSim, args);
}
#endif

}  // namespace pelmora::test
