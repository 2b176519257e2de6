// One conversation of the command line with a device: open the port, wait
// for the bootloader, run jobs on the channel's com thread while showing
// their progress, and close again (which lets a programmed device start).
#pragma once

#include <functional>
#include <string>

#include "link/PortNames.h"
#include "link/ZamChannel.h"

namespace pelmora::cli {

// Exit statuses of pelmora-cli.
enum Exit : int {
  EXIT_OK = 0,
  EXIT_JOB_FAILED = 1,
  EXIT_USAGE = 2,        // usage error, unreadable input, refused by the checks
  EXIT_NO_BOOTLOADER = 3,
};

// Set by the Ctrl-C handler; every wait checks it.
bool Interrupted();
void InstallInterruptHandler();

class Session {
 public:
  Session(const PortArgument& port, int waitSeconds, uint8_t scrambleKey, bool skipVerify);
  ~Session();

  // Opens the port (once more after 800 ms if the first try fails), starts
  // the com thread and waits for the bootloader. EXIT_OK, EXIT_JOB_FAILED
  // (port or thread), or EXIT_NO_BOOTLOADER; the reason is printed.
  int Connect();
  // Posts a job with `post` (a request of the channel) and waits for its
  // end, showing progress on standard error. EXIT_OK or EXIT_JOB_FAILED
  // (errorText and failureDetail printed), also on Ctrl-C.
  int RunJob(const std::function<int(CZAMchan&)>& post);
  // Stops the thread and closes the port.
  void Close();

  CZAMchan chan;

 private:
  PortArgument port_;
  int waitSeconds_;
  bool open_ = false;
};

}  // namespace pelmora::cli
