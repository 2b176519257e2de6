// Why a serial port could not be opened, in words an operator can act on:
// the reason and its fix. The termios backend builds these texts from the
// system's error; the channel adds them to its "cann't be opened" text, so
// the window and the command line show the same reason.
#pragma once

#include <string>
#include <vector>

namespace pelmora {

// A process that holds a device open.
struct PortHolder {
  int pid = 0;
  std::string program;  // its command name
};
// Every process whose open files include `path` (or the device it links
// to), found through the /proc/<pid>/fd links; processes of other users
// whose descriptors we may not read are not seen.
std::vector<PortHolder> PortHolders(const std::string& path);

// The reason and fix for a failed open of `path` with the system error
// `error` (an errno value): no such device, permission denied (the dialout
// group or a udev rule), busy (the programs holding it), and so on.
std::string ExplainOpenFailure(const std::string& path, int error);

}  // namespace pelmora
