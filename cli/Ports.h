// The machine's serial ports for the command line: the `ports` listing,
// the choice of a port when none was given, and the list added to a failed
// open.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/PortNames.h"

namespace pelmora::cli {

// "COM17" or "-", the USB "vendor:product" in hex or "-".
std::string ComText(const PortInfo& p);
std::string UsbIdText(const PortInfo& p);
// The ports as an indented table, one port a line, or a line saying there
// are none.
std::string PortTable(const std::vector<PortInfo>& ports);
nlohmann::json PortsJson(const std::vector<PortInfo>& ports);

// `pelmora-cli ports`: prints the table unless `json`; returns the result
// object ({"ok", "ports"}).
nlohmann::json ListPortsCommand(bool json);

// Without --port: true with the one USB serial port's path in `port` and a
// line saying which in `note`; false with the reason and the list in `note`.
bool ChooseDefaultPort(std::string& port, std::string& note);

// Whether two ports given to the station reach the same device: the same
// COM number, or (POSIX) the same character device after links, or the
// same resolved path. Two handles on one line would both talk to one
// device and make each other fail.
bool SameDevice(const PortArgument& a, const PortArgument& b);

}  // namespace pelmora::cli
