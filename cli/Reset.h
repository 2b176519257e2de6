// Bringing a device into its bootloader without hands: a fixture wires the
// device's reset (or its power) to the adapter's DTR or RTS line, or to a
// relay that a program of the line's own switches. The reset comes right
// after the port is opened and before the wait for the bootloader.
#pragma once

#include <functional>
#include <string>

#include "link/LineReset.h"
#include "link/SerialPort.h"

namespace pelmora::cli {

struct ResetOptions {
  ResetLine line = ResetLine::none;
  int ms = 100;         // how long the line holds the device in reset
  std::string command;  // run instead of a line pulse, through the shell
  double timeoutSeconds = 10;  // a command still running then is killed (its whole process group)
  bool Active() const { return line != ResetLine::none || !command.empty(); }
};

// True when the caller wants the reset given up (Ctrl-C).
using StopAsked = std::function<bool()>;

// What a reset command printed that is kept: its last bytes.
inline constexpr size_t kResetOutputKept = 64 * 1024;

// Resets the device on the open `port` as `options` say. `portName` is
// what the operator named (handed to a command as PELMORA_PORT). What a
// command printed goes to `output`. False with the reason in `error`.
bool ResetDevice(const ResetOptions& options, SerialPort& port, const std::string& portName, std::string& output,
                 std::string& error, const StopAsked& stop = {});

// Runs `command` with /bin/sh (cmd.exe on Windows), PELMORA_PORT set to
// `portName`, in a process group of its own that inherits none of our
// files and no PELMORA_DB (it may hold a password). Its standard output
// and error are collected in `output` (the last kResetOutputKept bytes).
// False when it cannot be started, does not exit with 0, runs longer than
// `timeoutSeconds` or is stopped: then its whole group is killed and
// `error` ends with its last lines of output.
bool RunResetCommand(const std::string& command, const std::string& portName, std::string& output,
                     std::string& error, double timeoutSeconds = 10, const StopAsked& stop = {});

}  // namespace pelmora::cli
