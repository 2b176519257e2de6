/*
 * Maps reset-line names to ResetLine values and back through one table, and pulses the chosen
 * modem line: it drives the line to its reset level, waits through the injected sleep, then drives
 * it the other way.
 */
#include "link/LineReset.h"

#include <array>
#include <utility>

namespace pelmora {
namespace {

constexpr std::array<std::pair<std::string_view, ResetLine>, 5> kNames{{
    {"none", ResetLine::none},
    {"dtr", ResetLine::dtr},
    {"rts", ResetLine::rts},
    {"dtr-inverted", ResetLine::dtrInverted},
    {"rts-inverted", ResetLine::rtsInverted},
}};

}  // namespace

bool ParseResetLine(std::string_view text, ResetLine& line) {
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      line = value;
      return true;
    }
  }
  return false;
}

std::string_view ResetLineName(ResetLine line) {
  for (const auto& [name, value] : kNames)
    if (value == line) return name;
  return "none";
}

bool PulseResetLine(SerialPort& port, ResetLine line, int ms, const std::function<void(int)>& sleepMs,
                    std::string& error) {
  if (line == ResetLine::none) return true;
  const ModemLine wire = line == ResetLine::dtr || line == ResetLine::dtrInverted ? ModemLine::dtr : ModemLine::rts;
  // Plain dtr and rts reset while asserted; the inverted kinds reset while released, so
  // rtsInverted sets RTS false, sleeps, then sets it true.
  const bool resetLevel = line == ResetLine::dtr || line == ResetLine::rts;
  if (!port.SetModemLine(wire, resetLevel, error)) return false;
  sleepMs(ms);
  if (!port.SetModemLine(wire, !resetLevel, error)) {
    // The first set succeeded, so the line may still sit at its reset level.
    error = "the device may still be held in reset: " + error;
    return false;
  }
  return true;
}

}  // namespace pelmora
