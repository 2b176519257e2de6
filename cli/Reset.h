// Bringing a device into its bootloader without hands: a fixture wires the
// device's reset (or its power) to the adapter's DTR or RTS line, or to a
// relay that a program of the line's own switches. The reset comes right
// after the port is opened and before the wait for the bootloader.
#pragma once

#include <string>

#include "link/LineReset.h"
#include "link/SerialPort.h"

namespace pelmora::cli {

struct ResetOptions {
  ResetLine line = ResetLine::none;
  int ms = 100;         // how long the line holds the device in reset
  std::string command;  // run instead of a line pulse, through the shell
  bool Active() const { return line != ResetLine::none || !command.empty(); }
};

// Resets the device on the open `port` as `options` say. `portName` is
// what the operator named (handed to a command as PELMORA_PORT). What a
// command printed goes to `output`. False with the reason in `error`.
bool ResetDevice(const ResetOptions& options, SerialPort& port, const std::string& portName, std::string& output,
                 std::string& error);

// Runs `command` with /bin/sh (cmd.exe on Windows), PELMORA_PORT set to
// `portName`; its standard output and error are collected in `output`.
// False when it cannot be started or does not exit with 0.
bool RunResetCommand(const std::string& command, const std::string& portName, std::string& output,
                     std::string& error);

}  // namespace pelmora::cli
