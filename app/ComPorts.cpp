#include "app/ComPorts.h"

#include <cstdio>

#include "link/PortNames.h"

namespace pelmora {

bool SystemComPorts::ListComPorts(ComTable& present) {
  // ListPorts already joins the serial devices with the links of the ports
  // directory and numbers them; a port without a number is not ours to show.
  for (const PortInfo& port : ListPorts())
    if (port.number >= 1 && port.number <= kMaxComPort) present[static_cast<std::size_t>(port.number)] = 1;
  return true;
}

bool ScanComPorts(ComPortSource& source, ComTable& comPresent) {
  ComTable fresh{};
  if (!source.ListComPorts(fresh)) fresh.fill(1);
  // Entry 0 is never a port, whatever the source put there.
  fresh[0] = 0;
  bool changed = false;
  for (std::size_t n = 1; n < fresh.size(); ++n) {
    fresh[n] = fresh[n] ? 1 : 0;
    changed = changed || fresh[n] != comPresent[n];
  }
  comPresent = fresh;
  return changed;
}

ComPortList BuildComPortList(const ComTable& comPresent, std::uint32_t comPort) {
  ComPortList list;
  for (int n = 1; n <= kMaxComPort; ++n) {
    const bool present = comPresent[static_cast<std::size_t>(n)] != 0;
    const bool chosen = static_cast<std::uint32_t>(n) == comPort;
    if (!present && !chosen) continue;
    char text[24];
    std::snprintf(text, sizeof text, present ? "COM%i" : "(COM%i-n/a)", n);
    if (chosen) {
      list.selected = static_cast<int>(list.items.size());
      list.chosenMissing = !present;
    }
    list.items.push_back({text, n});
  }
  return list;
}

}  // namespace pelmora
