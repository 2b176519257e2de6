// COM numbers on Windows are the system's own: COM<n> is "\\.\COM<n>", and
// the port list is the DOS device names that read COM<n>.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "link/PortNames.h"

namespace pelmora {

namespace {

constexpr const char* kDevicePrefix = "\\\\.\\";

}  // namespace

// No ports directory: Windows numbers its ports itself.
std::string PortsDirectory() { return {}; }

std::string ComPortPath(int n) { return kDevicePrefix + std::string("COM") + std::to_string(n); }

int ComPortNumber(const std::string& path) {
  const std::string prefix = kDevicePrefix;
  const std::string name = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
  return ParseComName(name);
}

bool ResolvePortArgument(const std::string& text, PortArgument& port, std::string& error) {
  if (const int n = ComPortNumber(text)) {
    port.number = n;
    port.path = ComPortPath(n);
    return true;
  }
  error = "unknown port \"" + text + "\": give COM1 to COM255";
  return false;
}

std::vector<PortInfo> ListPorts() {
  // The whole table of DOS device names; it grows until it fits.
  std::vector<char> names(50000);
  DWORD filled = 0;
  while ((filled = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()))) == 0 &&
         GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < (1u << 24))
    names.resize(names.size() * 2);
  std::vector<PortInfo> ports;
  for (const char* name = names.data(); name < names.data() + filled && *name; name += std::strlen(name) + 1) {
    const int n = ParseComName(name);
    if (!n) continue;
    PortInfo info;
    info.number = n;
    info.path = ComPortPath(n);
    char target[512] = "";
    if (QueryDosDeviceA(name, target, sizeof target)) info.description = target;
    ports.push_back(std::move(info));
  }
  std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.number < b.number; });
  return ports;
}

std::string ByIdName(const std::string&) { return {}; }

}  // namespace pelmora
