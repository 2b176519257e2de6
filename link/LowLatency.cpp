/*
 * Reads and lowers the latency_timer value in sysfs for a tty's USB bridge. AdapterLatencyMs only
 * reads it. LowerAdapterLatency reads it, writes "1" when it is above 1, and reads it again. It
 * returns an operator note unless that write succeeded and the reread value is at most 1. An empty
 * tty name gives -1 or an empty note.
 */
#include "link/LowLatency.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pelmora {

namespace {
std::string TimerFile(const std::string& ttyName, const std::string& sysRoot) {
  // Example: "ttyUSB0" under "/sys" gives "/sys/class/tty/ttyUSB0/device/latency_timer".
  return sysRoot + "/class/tty/" + ttyName + "/device/latency_timer";
}
}  // namespace

int AdapterLatencyMs(const std::string& ttyName, const std::string& sysRoot) {
  if (ttyName.empty()) return -1;
  int timer = -1;
  std::ifstream in(TimerFile(ttyName, sysRoot));
  // A missing file, a value that cannot be parsed, or a negative value all give -1.
  return in >> timer && timer >= 0 ? timer : -1;
}

std::string LowerAdapterLatency(const std::string& ttyName, const std::string& sysRoot) {
  if (ttyName.empty()) return {};
  const std::string file = TimerFile(ttyName, sysRoot);
  int timer = 0;
  {
    std::ifstream in(file);
    if (!(in >> timer)) return {};  // not a bridge with a latency timer
  }
  // A timer already at 0 or 1 needs no write and no note.
  if (timer <= 1) return {};
  // errno is cleared so that a nonzero value read after the write comes from opening or writing
  // the file, not from an earlier call.
  errno = 0;
  bool written = false;
  {
    std::ofstream out(file);
    if (out) written = static_cast<bool>(out << "1" << std::flush);
  }
  const int error = errno;
  int now = timer;
  {
    // The value is read back because only the file shows what the driver kept. If this read fails,
    // `now` keeps the old value and the note reports it.
    std::ifstream in(file);
    in >> now;
  }
  if (written && now <= 1) return {};
  return "the USB adapter " + ttyName + " holds every reply up to " + std::to_string(now) +
         " ms (its latency timer) and it could not be set to 1 ms" +
         (error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string()) +
         ": install the udev rule 60-pelmora.rules and plug the adapter in again (see man pelmora-cli)";
}

}  // namespace pelmora
