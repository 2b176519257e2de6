// COM names and the port list rules every system shares.
#include "link/PortNames.h"

#include <cctype>

namespace pelmora {

// Six characters at most means "COM" plus up to three digits. The range check then rejects "COM0",
// "COM07" and "COM256", while "com7" gives 7.
int ParseComName(const std::string& text) {
  if (text.size() < 4 || text.size() > 6) return 0;
  for (int i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != "COM"[i]) return 0;
  int n = 0;
  for (size_t i = 3; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    n = n * 10 + (text[i] - '0');
  }
  return n >= 1 && n <= kMaxComPort && text[3] != '0' ? n : 0;
}

const PortInfo* OnlyUsbPort(const std::vector<PortInfo>& ports) {
  const PortInfo* found = nullptr;
  for (const PortInfo& p : ports) {
    // Ports without a USB vendor are skipped. A second USB port ends the search with nullptr.
    if (p.usbVendor < 0) continue;
    if (found) return nullptr;
    found = &p;
  }
  return found;
}

}  // namespace pelmora
