// The COM port list of the window: which COM numbers this machine has
// (through the COM-number mapping of link/PortNames.h), scanned once a
// second, and the drop-down list built from them, which keeps showing the
// chosen port after it disappeared.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pelmora {

// Entry n is 1 when COMn exists; entry 0 is never used.
using ComTable = std::array<std::uint8_t, 256>;

// Where the COM numbers come from. The window holds one; tests give it a
// scripted one.
class ComPortSource {
 public:
  virtual ~ComPortSource() = default;
  // Fills `present` (all zero first). False when the system cannot list
  // its ports at all.
  virtual bool ListComPorts(ComTable& present) = 0;
};

// This machine's ports: the serial devices it has and the COM<n> links of
// the ports directory, each under the number the mapping gives it (a
// device without a number is not listed: the window speaks COM numbers
// only). Cheap enough to call once a second. It never reports a failure:
// a serial device listing that fails looks like one that found nothing,
// and the links of the ports directory are still listed.
class SystemComPorts : public ComPortSource {
 public:
  bool ListComPorts(ComTable& present) override;
};

// One scan: asks `source` and copies the answer into `comPresent`. When
// the source fails, every port 1..255 counts as present. Returns true when
// any entry changed.
bool ScanComPorts(ComPortSource& source, ComTable& comPresent);

struct ComPortItem {
  std::string text;  // "COM3", or "(COM5-n/a)" for the chosen port when it is missing
  int number = 0;    // the number attached to the item
};

struct ComPortList {
  std::vector<ComPortItem> items;  // by number, 1..255
  int selected = 0;                // index of the chosen port's item (0 when it is not listed)
  bool chosenMissing = false;      // the chosen port is listed as "(COM%i-n/a)"
};

// The items of ComboBoxComPort: every present port and the chosen one
// (`comPort`), in number order.
ComPortList BuildComPortList(const ComTable& comPresent, std::uint32_t comPort);

}  // namespace pelmora
