/*
 * Resets a device in one of two ways: by running an operator's command or by pulsing a modem line
 * on the already open port. ResetDevice chooses the command when one is given, otherwise the line,
 * and succeeds without doing anything for ResetLine::none. On POSIX the command runs under /bin/sh
 * through RunChild, with a time-out and a stop check. On Windows it runs through _popen, and the
 * time-out and stop arguments go unused. Failure texts name the command and, on POSIX, append its
 * last lines of output.
 */
#include "cli/Reset.h"

#include <chrono>
#include <cstdio>
#include <thread>

#ifdef _WIN32
#include <cstdlib>
#include <mutex>
#endif

#include "cli/ChildProgram.h"

namespace pelmora::cli {

bool ResetDevice(const ResetOptions& options, SerialPort& port, const std::string& portName, std::string& output,
                 std::string& error, const StopAsked& stop) {
  // A command takes precedence: with both a command and a line set, the line is never pulsed.
  if (!options.command.empty())
    return RunResetCommand(options.command, portName, output, error, options.timeoutSeconds, stop);
  if (options.line == ResetLine::none) return true;
  const auto sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  std::string why;
  // The sleep blocks this thread for the hold time; PulseResetLine's reason lands in `why` and is
  // wrapped with the line and port names.
  if (PulseResetLine(port, options.line, options.ms, sleep, why)) return true;
  error = "cannot reset the device through " + std::string(ResetLineName(options.line)) + " on " + portName + ": " +
          why;
  return false;
}

#ifdef _WIN32

bool RunResetCommand(const std::string& command, const std::string& portName, std::string& output,
                     std::string& error, double, const StopAsked&) {
  // The command line's process is the only reader of this variable; the
  // station resets its ports one at a time on Windows (see the lock below).
  static std::mutex lock;
  std::lock_guard hold(lock);
  // Set in this process's own environment so that the shell _popen starts inherits it.
  _putenv_s("PELMORA_PORT", portName.c_str());
  // The redirection merges the command's error output into the pipe, so `output` holds both
  // streams.
  std::FILE* pipe = _popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    error = "cannot run the reset command: " + command;
    return false;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // A non-zero value from _pclose, including a command that could not run in the shell, fails the
  // reset.
  const int status = _pclose(pipe);
  if (status == 0) return true;
  error = "the reset command exited with status " + std::to_string(status) + ": " + command;
  return false;
}

#else

bool RunResetCommand(const std::string& command, const std::string& portName, std::string& output,
                     std::string& error, double timeoutSeconds, const StopAsked& stop) {
  // The port goes to the program through its environment, never into the
  // command text: a port name is not shell syntax.
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", command};
  spec.env = {EnvEntry("PELMORA_PORT", portName)};
  // A non-positive time-out falls back to 10 seconds, so 0 or -1 both give 10.
  spec.timeoutSeconds = timeoutSeconds > 0 ? timeoutSeconds : 10;
  spec.stop = stop;
  ChildResult run = RunChild(spec);
  output = std::move(run.output);
  // Only the last lines go into error texts; the collected output stays in `output` for the
  // caller.
  const std::string tail = LastLines(output);
  const std::string said = tail.empty() ? "" : "; it said: " + tail;
  switch (run.end) {
    case ChildResult::End::NotStarted:
      error = "cannot run the reset command: " + run.error;
      return false;
    case ChildResult::End::TimedOut: {
      char seconds[32];
      // %g drops trailing zeros, so 10 prints as "10" and 2.5 as "2.5".
      std::snprintf(seconds, sizeof seconds, "%g", spec.timeoutSeconds);
      error = "the reset command did not end within " + std::string(seconds) +
              " s (--reset-timeout) and was killed: " + command + said;
      return false;
    }
    case ChildResult::End::Stopped:
      error = "the reset command was stopped (Ctrl-C) and killed: " + command + said;
      return false;
    case ChildResult::End::Exited:
      break;
  }
  if (run.status == 0) return true;
  // A child killed by a signal reports the signal number, not its status.
  error = run.signal ? "the reset command was ended by signal " + std::to_string(run.signal)
                     : "the reset command exited with status " + std::to_string(run.status);
  error += ": " + command + said;
  return false;
}

#endif

}  // namespace pelmora::cli
