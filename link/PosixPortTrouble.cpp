/*
 * Explains in operator words why opening a serial port failed. ExplainOpenFailure maps the errno
 * value to a reason and fix. For EBUSY it asks PortHolders which processes hold the device.
 * PortHolders walks /proc and compares each process's file descriptor links with the device's
 * resolved path.
 */
#include "link/PortTrouble.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace pelmora {

namespace fs = std::filesystem;

std::vector<PortHolder> PortHolders(const std::string& path) {
  std::vector<PortHolder> holders;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  // If the path cannot be resolved, it is compared as given.
  const fs::path target = ec ? fs::path(path) : canonical;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    // Only entries starting with a digit are process directories. Processes whose fd directory
    // cannot be read are skipped through fdError.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code fdError;
    bool holds = false;
    for (fs::directory_iterator fd(proc->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd && !holds;
         fd.increment(fdError)) {
      std::error_code linkError;
      const fs::path open = fs::read_symlink(fd->path(), linkError);
      // Each fd link names the file that descriptor has open. The loop stops at the first
      // descriptor that matches, so a process is listed only once.
      holds = !linkError && open == target;
    }
    if (!holds) continue;
    PortHolder holder;
    // The directory name is the process id.
    holder.pid = std::stoi(name);
    std::ifstream comm(proc->path() / "comm");
    // The first line of comm is the command name; if the read fails, the name stays empty.
    std::getline(comm, holder.program);
    holders.push_back(std::move(holder));
  }
  return holders;
}

std::string ExplainOpenFailure(const std::string& path, int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "no such device";
    case EACCES:
    case EPERM:
      return "permission denied: join the dialout group (sudo usermod -aG dialout $USER, then log in "
             "again) or add a udev rule (see man pelmora-cli)";
    case EBUSY: {
      std::string text = "busy: ";
      const auto holders = PortHolders(path);
      // Busy, but no holder is visible, for example when it belongs to another user.
      if (holders.empty()) return text + "another program holds it";
      text += "held by ";
      for (size_t i = 0; i < holders.size(); ++i) {
        if (i) text += ", ";
        text += holders[i].program + " (pid " + std::to_string(holders[i].pid) + ")";
      }
      return text + "; close it or choose another port";
    }
    case ENOTTY:
      return "not a serial port";
    default:
      // Any other error falls back to the system's text for it.
      return std::strerror(error);
  }
}

}  // namespace pelmora
