// A fixture resets or power-cycles the device through a modem control line
// of the adapter: the line is pulsed before the host waits for the
// bootloader, so a device whose firmware runs comes back into it without
// anyone touching the power switch.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "link/SerialPort.h"

namespace pelmora {

// Which line is wired, and which way round: "dtr" holds the device in reset
// while DTR is asserted; "dtr-inverted" while it is released (the line is
// asserted again afterwards, as an open port leaves it).
enum class ResetLine { none, dtr, rts, dtrInverted, rtsInverted };

// "none", "dtr", "rts", "dtr-inverted", "rts-inverted"; false for anything else.
bool ParseResetLine(std::string_view text, ResetLine& line);
std::string_view ResetLineName(ResetLine line);
// What --help and the errors list.
constexpr std::string_view kResetLineNames = "dtr, rts, dtr-inverted, rts-inverted or none";

// Puts the device into reset for `ms`, then lets it go. `sleepMs` waits
// (injectable, so tests need not wait). False with the reason in `error`
// when the port cannot set the line; the line is then left as it was.
bool PulseResetLine(SerialPort& port, ResetLine line, int ms, const std::function<void(int)>& sleepMs,
                    std::string& error);

}  // namespace pelmora
