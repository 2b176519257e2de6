// COM numbers on Linux. The program keeps its COM1..COM255 model (settings
// store the number, lists show "COM%i"); this mapping turns a number into a
// device path and back. docs/ports.md explains it to operators.
//
//   1. A link named COM<n> in the ports directory wins: $PELMORA_PORTS_DIR,
//      by default /run/pelmora/ports. Operators and pelmora-sim create them.
//   2. Otherwise fixed ranges: COM1-COM16 = /dev/ttyS0-15,
//      COM17-COM48 = /dev/ttyUSB0-31, COM49-COM80 = /dev/ttyACM0-31.
//   3. Any other number names <ports directory>/COM<n>, which opens only
//      when someone created that link.
#pragma once

#include <string>
#include <vector>

namespace pelmora {

constexpr int kMaxComPort = 255;

// "COM<n>" (any case) with 1 <= n <= 255, else 0.
int ParseComName(const std::string& text);

// The ports directory (see above).
std::string PortsDirectory();
// Device path for COM<n>, 1 <= n <= 255.
std::string ComPortPath(int n);
// COM number of a device path (a link in the ports directory, or a device of
// the fixed ranges, also when reached through a link); 0 when it has none.
int ComPortNumber(const std::string& path);

// A port as given on a command line: "COM<n>" (any case) or a device path.
struct PortArgument {
  int number = 0;    // 0 for a path outside the mapping
  std::string path;
};
// Returns false with a reason in `error` for anything else.
bool ResolvePortArgument(const std::string& text, PortArgument& port, std::string& error);

// One serial port of this machine, with its USB details when it has them.
struct PortInfo {
  int number = 0;  // COM number, 0 when outside the mapping
  std::string path;
  std::string description;
  std::string byId;  // its name under /dev/serial/by-id, empty when it has none
  int usbVendor = -1;
  int usbProduct = -1;
  std::string usbSerial;
};
// The machine's serial ports (through libserialport) and the COM links of
// the ports directory, ordered by COM number, then path.
std::vector<PortInfo> ListPorts();
// The one USB serial port of `ports`, or nullptr when there is none or more
// than one (a COM link to a listed device is that device, not another port).
const PortInfo* OnlyUsbPort(const std::vector<PortInfo>& ports);
// The /dev/serial/by-id entry (full path) that leads to the device `path`
// leads to, empty when there is none.
std::string ByIdName(const std::string& path);

}  // namespace pelmora
