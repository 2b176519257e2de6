#include "cli/Reset.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <cstdlib>
#include <mutex>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace pelmora::cli {

bool ResetDevice(const ResetOptions& options, SerialPort& port, const std::string& portName, std::string& output,
                 std::string& error) {
  if (!options.command.empty()) return RunResetCommand(options.command, portName, output, error);
  if (options.line == ResetLine::none) return true;
  const auto sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  std::string why;
  if (PulseResetLine(port, options.line, options.ms, sleep, why)) return true;
  error = "cannot reset the device through " + std::string(ResetLineName(options.line)) + " on " + portName + ": " +
          why;
  return false;
}

#ifdef _WIN32

bool RunResetCommand(const std::string& command, const std::string& portName, std::string& output,
                     std::string& error) {
  // The command line's process is the only reader of this variable; the
  // station resets its ports one at a time on Windows (see the lock below).
  static std::mutex lock;
  std::lock_guard hold(lock);
  _putenv_s("PELMORA_PORT", portName.c_str());
  std::FILE* pipe = _popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    error = "cannot run the reset command: " + command;
    return false;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = _pclose(pipe);
  if (status == 0) return true;
  error = "the reset command exited with status " + std::to_string(status) + ": " + command;
  return false;
}

#else

bool RunResetCommand(const std::string& command, const std::string& portName, std::string& output,
                     std::string& error) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) {
    error = std::string("cannot run the reset command: ") + std::strerror(errno);
    return false;
  }
  // The port goes to the program through its environment, never into the
  // command text: a port name is not shell syntax.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "PELMORA_PORT=", 13) != 0) env.emplace_back(*e);
  env.push_back("PELMORA_PORT=" + portName);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string shell = "/bin/sh", dashC = "-c", text = command;
  char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    error = std::string("cannot run the reset command: ") + std::strerror(spawned);
    return false;
  }
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipeEnds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = WIFEXITED(status) ? "the reset command exited with status " + std::to_string(WEXITSTATUS(status))
                            : "the reset command was ended by signal " + std::to_string(WTERMSIG(status));
  error += ": " + command;
  return false;
}

#endif

}  // namespace pelmora::cli
