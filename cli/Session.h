// One conversation of the command line with a device: open the port, wait
// for the bootloader, run jobs on the channel's com thread while showing
// their progress, and close again (which lets a programmed device start).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/Reset.h"
#include "link/PortNames.h"
#include "link/ZamChannel.h"

namespace pelmora::cli {
class LineWatch;
}

namespace pelmora::cli {

// Exit statuses of pelmora-cli.
enum Exit : int {
  EXIT_OK = 0,
  EXIT_JOB_FAILED = 1,
  EXIT_USAGE = 2,        // the command line itself: usage error, unreadable input
  EXIT_NO_BOOTLOADER = 3,
  EXIT_REFUSED = 4,      // refused by the checks (or a question answered No); the device is untouched
};

// -q: standard error carries only errors, warnings and the result (no
// progress, stages or questions answered by the options).
void SetQuiet(bool quiet);
bool Quiet();

// Set by the Ctrl-C handler; every wait checks it.
bool Interrupted();
// How many times Ctrl-C (or SIGTERM) came.
int InterruptCount();
void InstallInterruptHandler();

class Session {
 public:
  Session(const PortArgument& port, double waitSeconds, uint8_t scrambleKey, bool skipVerify);
  ~Session();

  // -v (`verbose`: each stage's figures and every failed exchange as it
  // happens) and --trace (`traceFile` non-empty: every frame into that
  // file). Call before Connect; false with the reason in `error`.
  bool Observe(bool verbose, const std::string& traceFile, std::string& error);
  // How to bring the device into its bootloader after the port is opened
  // (a modem-line pulse or a command). Call before Connect.
  void SetReset(const ResetOptions& reset) { reset_ = reset; }

  // Opens the port (once more after 800 ms if the first try fails), resets
  // the device as SetReset says (a failed reset ends here with
  // EXIT_JOB_FAILED), starts the com thread and waits for the bootloader,
  // counting the seconds down
  // on a terminal. EXIT_OK, EXIT_JOB_FAILED (port or thread), or
  // EXIT_NO_BOOTLOADER; the reason is printed (for a port that does not
  // exist, with the list of ports).
  int Connect();
  // Posts a job with `post` (a request of the channel) and waits for its
  // end, showing progress on standard error: on a terminal a live line that
  // ends on a 100 % frame with the bytes written and the time taken, else
  // one line per stage. The first reply that does not come is told at once
  // ("no answer from the device in stage X, retrying") on a terminal or
  // with -v; the job keeps its own retries and limits. EXIT_OK or
  // EXIT_JOB_FAILED (errorText and failureDetail printed), also on Ctrl-C.
  int RunJob(const std::function<int(CZAMchan&)>& post);
  // Stops the thread and closes the port.
  void Close();
  // The port as the operator knows it: COM<n>, else its path.
  std::string PortName() const { return port_.number ? "COM" + std::to_string(port_.number) : port_.path; }
  // Why the last Connect's reset failed; empty when it did not.
  const std::string& ResetError() const { return resetError_; }

  CZAMchan chan;

 private:
  PortArgument port_;
  ResetOptions reset_;
  std::string resetError_;
  double waitSeconds_;
  bool open_ = false;
  bool terminal_;
  bool verbose_ = false;
  std::unique_ptr<LineWatch> watch_;
};

}  // namespace pelmora::cli
