// COM numbers on POSIX systems: the ports directory and the fixed ranges
// of device names (PortNames.h), and the port list through libserialport.
#include "link/PortNames.h"

#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace pelmora {

namespace fs = std::filesystem;

namespace {

// One fixed range: COM numbers first to first + count - 1 map to prefix plus 0 to count - 1.
struct Range {
  int first;           // first COM number
  int count;
  const char* prefix;  // device path without the trailing number
};
// The fixed ranges, in COM order.
constexpr Range kRanges[] = {
    {1, 16, "/dev/ttyS"},
    {17, 32, "/dev/ttyUSB"},
    {49, 32, "/dev/ttyACM"},
};

// Example: "/dev/ttyUSB3" matches the second range with k = 3, giving 20. "/dev/ttyS16" gives 0
// because 16 is not below its count.
int RangeNumber(const std::string& path) {
  for (const Range& r : kRanges) {
    const std::string prefix = r.prefix;
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = path.substr(prefix.size());
    // The path is longer than the prefix, so the digits are never empty. The two-digit limit keeps
    // stoi small.
    if (digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    const int k = std::stoi(digits);
    if (k < r.count) return r.first + k;
  }
  return 0;
}

// If the path cannot be resolved, for example because the device is missing, it is compared by its
// own text.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::canonical(path, ec);
  return ec ? path : p.string();
}

}  // namespace

std::string PortsDirectory() {
  const char* dir = std::getenv("PELMORA_PORTS_DIR");
  // An empty PELMORA_PORTS_DIR counts as unset.
  return dir && *dir ? dir : "/run/pelmora/ports";
}

std::string ComPortPath(int n) {
  const std::string link = PortsDirectory() + "/COM" + std::to_string(n);
  std::error_code ec;
  // symlink_status does not follow the link, so a COM link whose device is missing still wins over
  // the fixed ranges.
  if (fs::exists(fs::symlink_status(link, ec))) return link;
  for (const Range& r : kRanges)
    if (n >= r.first && n < r.first + r.count) return r.prefix + std::to_string(n - r.first);
  // Numbers outside every range, such as 81, name the link in the ports directory even when it
  // does not exist.
  return link;
}

int ComPortNumber(const std::string& path) {
  const fs::path p(path);
  std::error_code ec;
  // A path directly inside the ports directory whose name is COM<n> gives n without touching the
  // file system.
  if (p.parent_path() == fs::path(PortsDirectory())) {
    const int n = ParseComName(p.filename().string());
    if (n) return n;
  }
  if (const int n = RangeNumber(path)) return n;
  // A link of the ports directory that points at this device.
  const std::string target = Canonical(path);
  // Links in the ports directory are resolved and compared with the target. A directory that
  // cannot be read ends the scan without error.
  for (fs::directory_iterator it(PortsDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
    const int n = ParseComName(it->path().filename().string());
    if (n && Canonical(it->path().string()) == target) return n;
  }
  // This last step covers a link outside the ports directory that leads to a fixed-range device,
  // such as a by-id name for /dev/ttyUSB0, which gives 17.
  return RangeNumber(target);
}

bool ResolvePortArgument(const std::string& text, PortArgument& port, std::string& error) {
  if (const int n = ParseComName(text)) {
    port.number = n;
    port.path = ComPortPath(n);
    return true;
  }
  // Besides COM names, only absolute paths are accepted; relative ones fall through to the error.
  if (!text.empty() && text[0] == '/') {
    port.path = text;
    port.number = ComPortNumber(text);
    return true;
  }
  error = "unknown port \"" + text + "\": give COM1 to COM255 or a device path such as /dev/ttyUSB0";
  return false;
}

std::vector<PortInfo> ListPorts() {
  std::vector<PortInfo> ports;
  struct sp_port** list = nullptr;
  // If libserialport fails, the list stays empty, but the ports directory is still scanned below.
  if (sp_list_ports(&list) == SP_OK && list) {
    for (int i = 0; list[i]; ++i) {
      PortInfo info;
      info.path = sp_get_port_name(list[i]);
      const char* description = sp_get_port_description(list[i]);
      info.description = description ? description : "";
      // USB details are filled in only for USB transports. Other ports keep usbVendor at -1, which
      // OnlyUsbPort uses to skip them.
      if (sp_get_port_transport(list[i]) == SP_TRANSPORT_USB) {
        int vid = -1, pid = -1;
        if (sp_get_port_usb_vid_pid(list[i], &vid, &pid) == SP_OK) {
          info.usbVendor = vid;
          info.usbProduct = pid;
        }
        const char* serial = sp_get_port_usb_serial(list[i]);
        info.usbSerial = serial ? serial : "";
      }
      info.number = ComPortNumber(info.path);
      ports.push_back(std::move(info));
    }
    sp_free_port_list(list);
  }
  std::error_code ec;
  for (fs::directory_iterator it(PortsDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
    const int n = ParseComName(it->path().filename().string());
    if (!n) continue;
    const std::string target = Canonical(it->path().string());
    auto same = std::find_if(ports.begin(), ports.end(),
                             [&](const PortInfo& p) { return Canonical(p.path) == target; });
    // A link to a device already listed only gives that entry its COM number, so one adapter never
    // appears twice.
    if (same != ports.end()) {
      same->number = n;
      continue;
    }
    // A link whose target is not listed becomes an entry of its own, without USB details.
    PortInfo info;
    info.number = n;
    info.path = it->path().string();
    info.description = "link to " + target;
    ports.push_back(std::move(info));
  }
  for (PortInfo& p : ports) p.byId = ByIdName(p.path);
  std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
    // Entries without a COM number sort as 1000, after every valid number, and ties sort by path.
    const int na = a.number ? a.number : 1000, nb = b.number ? b.number : 1000;
    return na != nb ? na < nb : a.path < b.path;
  });
  return ports;
}

std::string ByIdName(const std::string& path) {
  const std::string target = Canonical(path);
  std::error_code ec;
  // Returns the first by-id entry that resolves to the same device. A missing /dev/serial/by-id
  // gives an empty string.
  for (fs::directory_iterator it("/dev/serial/by-id", ec), end; !ec && it != end; it.increment(ec))
    if (Canonical(it->path().string()) == target) return it->path().string();
  return {};
}

}  // namespace pelmora
