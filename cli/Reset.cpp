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
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace pelmora::cli {

bool ResetDevice(const ResetOptions& options, SerialPort& port, const std::string& portName, std::string& output,
                 std::string& error, const StopAsked& stop) {
  if (!options.command.empty())
    return RunResetCommand(options.command, portName, output, error, options.timeoutSeconds, stop);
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
                     std::string& error, double, const StopAsked&) {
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

namespace {

// Keeps the last `kResetOutputKept` bytes of what comes.
void KeepTail(std::string& output, const char* data, size_t n) {
  output.append(data, n);
  if (output.size() > kResetOutputKept + kResetOutputKept / 4) output.erase(0, output.size() - kResetOutputKept);
}

// The last few lines of a program's output, for a message.
std::string LastLines(const std::string& output) {
  constexpr int kLines = 3;
  size_t end = output.find_last_not_of("\r\n");
  if (end == std::string::npos) return {};
  size_t from = end + 1;
  for (int i = 0; i < kLines && from > 0; ++i) {
    const size_t nl = output.rfind('\n', from - 1);
    from = nl == std::string::npos ? 0 : nl;
    if (nl == std::string::npos) break;
  }
  std::string text = output.substr(from, end + 1 - from);
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.erase(0, 1);
  for (char& c : text)
    if (c == '\n') c = '|';
  constexpr size_t kMax = 300;
  if (text.size() > kMax) text = "..." + text.substr(text.size() - kMax);
  return text;
}

}  // namespace

bool RunResetCommand(const std::string& command, const std::string& portName, std::string& output,
                     std::string& error, double timeoutSeconds, const StopAsked& stop) {
  int pipeEnds[2];
  // Close-on-exec: another port's reset started meanwhile must not hold
  // this pipe open (its reader would wait for that program too).
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = std::string("cannot run the reset command: ") + std::strerror(errno);
    return false;
  }
  // The port goes to the program through its environment, never into the
  // command text: a port name is not shell syntax. The database target
  // stays ours: it may hold a password.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "PELMORA_PORT=", 13) != 0 && std::strncmp(*e, "PELMORA_DB=", 11) != 0)
      env.emplace_back(*e);
  env.push_back("PELMORA_PORT=" + portName);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string shell = "/bin/sh", dashC = "-c", text = command;
  char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Nothing of ours beyond the three: not the log, the database, a port.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A group of its own, so a time-out ends what it started as well.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeEnds[1]);
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    error = std::string("cannot run the reset command: ") + std::strerror(spawned);
    return false;
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeoutSeconds > 0 ? timeoutSeconds : 10));
  enum class End { Exited, TimedOut, Stopped } end = End::Exited;
  int status = 0;
  bool exited = false;
  bool open = true;
  Clock::time_point exitedAt{};
  char buffer[4096];
  for (;;) {
    if (!exited) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        exited = true;
        exitedAt = Clock::now();
      }
    }
    // The shell has ended and its output is read to the end, or whatever
    // it left running in the background keeps the pipe open: a moment's
    // grace for the last bytes, then no more waiting for it.
    if (exited && (!open || Clock::now() - exitedAt > std::chrono::milliseconds(200))) break;
    if (!exited && Clock::now() >= deadline) {
      end = End::TimedOut;
      break;
    }
    if (!exited && stop && stop()) {
      end = End::Stopped;
      break;
    }
    if (!open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p{pipeEnds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (n > 0) KeepTail(output, buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) open = false;
  }
  ::close(pipeEnds[0]);
  // What it started goes with it, also what runs on after the shell ended.
  ::kill(-pid, SIGKILL);
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  const std::string tail = LastLines(output);
  const std::string said = tail.empty() ? "" : "; it said: " + tail;
  switch (end) {
    case End::TimedOut: {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds);
      error = "the reset command did not end within " + std::string(seconds) +
              " s (--reset-timeout) and was killed: " + command + said;
      return false;
    }
    case End::Stopped:
      error = "the reset command was stopped (Ctrl-C) and killed: " + command + said;
      return false;
    case End::Exited:
      break;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = WIFEXITED(status) ? "the reset command exited with status " + std::to_string(WEXITSTATUS(status))
                            : "the reset command was ended by signal " + std::to_string(WTERMSIG(status));
  error += ": " + command + said;
  return false;
}

#endif

}  // namespace pelmora::cli
