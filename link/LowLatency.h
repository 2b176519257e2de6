// USB serial bridges hold received bytes back until their latency timer
// runs out (16 ms by default on the common FTDI bridges), so every reply of
// the bootloader waits for it. The kernel lets the timer be lowered through
// sysfs; this file does that where it may and else says how.
#pragma once

#include <string>

namespace pelmora {

// Lowers the latency timer of the tty `ttyName` (e.g. "ttyUSB0") under the
// sysfs root `sysRoot` ("/sys") to 1 ms. Returns "" when the adapter has no
// such timer or it is (now) 1 ms, else a note for the operator: the timer,
// why it could not be set, and the fix.
std::string LowerAdapterLatency(const std::string& ttyName, const std::string& sysRoot);

// The latency timer of that tty's USB bridge in ms, or -1 when it has none.
int AdapterLatencyMs(const std::string& ttyName, const std::string& sysRoot);

}  // namespace pelmora
