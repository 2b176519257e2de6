#include "cli/ChildProgram.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace pelmora::cli {

namespace {

// Keeps the last kChildOutputKept bytes of what comes.
[[maybe_unused]] void KeepTail(std::string& output, const char* data, size_t n) {
  output.append(data, n);
  if (output.size() > kChildOutputKept + kChildOutputKept / 4) output.erase(0, output.size() - kChildOutputKept);
}

#ifndef _WIN32
// While it lives, SIGPIPE is held back in this thread: a program that
// ends without reading all its input turns our write into EPIPE instead
// of a signal that ends the station with every port's work in it.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  // After an EPIPE: the signal that write raised is taken, not delivered
  // once the mask is restored.
  void Swallow() {
    const timespec now{};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};
#endif

}  // namespace

// Out of line on purpose: the names stay whole in the program's data,
// where the manual page's check finds them.
std::string EnvEntry(const char* name, const std::string& value) { return std::string(name) + "=" + value; }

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

std::string WhyItFailed(const std::string& name, const ChildResult& run, double timeoutSeconds,
                        const std::string& timeoutOption) {
  std::string why;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds);
  switch (run.end) {
    case ChildResult::End::NotStarted: why = "cannot run " + name + ": " + run.error; break;
    case ChildResult::End::TimedOut:
      why = name + " did not end within " + seconds + " s" + (timeoutOption.empty() ? "" : " (" + timeoutOption + ")") +
            " and was killed";
      break;
    case ChildResult::End::Stopped: why = name + " was stopped"; break;
    case ChildResult::End::Exited:
      why = name + (run.signal ? " was ended by signal " + std::to_string(run.signal)
                               : " exited with status " + std::to_string(run.status));
  }
  if (const std::string tail = LastLines(run.output); !tail.empty()) why += "; it said: " + tail;
  return why;
}

#ifdef _WIN32

ChildResult RunChild(const ChildSpec&) {
  ChildResult result;
  result.error = "not on Windows";
  return result;
}

#else

ChildResult RunChild(const ChildSpec& spec) {
  ChildResult result;
  if (spec.argv.empty()) {
    result.error = "no program";
    return result;
  }
  int out[2];
  int in[2] = {-1, -1};
  // Close-on-exec: another program started meanwhile (another port's) must
  // not hold these pipes open.
  if (::pipe2(out, O_CLOEXEC) != 0 || (spec.withInput && ::pipe2(in, O_CLOEXEC) != 0)) {
    result.error = std::strerror(errno);
    return result;
  }
  // The database target stays ours: it may hold a password.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::strncmp(*e, "PELMORA_DB=", 11) == 0;
    for (const std::string& set : spec.env) replaced = replaced || set.substr(0, set.find('=')) == name;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), spec.env.begin(), spec.env.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  if (spec.withInput)
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Nothing of ours beyond the three: not the log, the database, a port.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A group of its own, so a time-out ends what it started as well.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Started as from a shell: no signal blocked, SIGPIPE at its default
  // even where we ignore it.
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (spec.withInput) ::close(in[0]);
  if (spawned != 0) {
    ::close(out[0]);
    if (spec.withInput) ::close(in[1]);
    result.error = std::strerror(spawned);
    return result;
  }
  // Its input goes in as it reads; one that never reads holds nothing up.
  int inputFd = spec.withInput ? in[1] : -1;
  size_t written = 0;
  if (inputFd >= 0) ::fcntl(inputFd, F_SETFL, ::fcntl(inputFd, F_GETFL) | O_NONBLOCK);
  PipeSignalHeld pipeSignal;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(spec.timeoutSeconds));
  int status = 0;
  bool exited = false, open = true;
  Clock::time_point exitedAt{};
  char buffer[4096];
  result.end = ChildResult::End::Exited;
  for (;;) {
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exitedAt = Clock::now();
    }
    // Ended and read to the end, or what it left running in the background
    // keeps the pipe open: a moment's grace for the last bytes, no more.
    if (exited && (!open || Clock::now() - exitedAt > std::chrono::milliseconds(200))) break;
    if (!exited && Clock::now() >= deadline) {
      result.end = ChildResult::End::TimedOut;
      break;
    }
    if (!exited && spec.stop && spec.stop()) {
      result.end = ChildResult::End::Stopped;
      break;
    }
    pollfd fds[2] = {{open ? out[0] : -1, POLLIN, 0}, {inputFd, POLLOUT, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) KeepTail(result.output, buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR) open = false;
    }
    if (inputFd >= 0 && fds[1].revents) {
      const ssize_t n = ::write(inputFd, spec.input.data() + written, spec.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno == EPIPE) pipeSignal.Swallow();
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == spec.input.size()) {
        ::close(inputFd);  // all of it, or it stopped reading
        inputFd = -1;
      }
    }
    if (!open && !exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (inputFd >= 0) ::close(inputFd);
  ::close(out[0]);
  // What it started goes with it, also what runs on after it ended.
  ::kill(-pid, SIGKILL);
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (result.end == ChildResult::End::Exited) {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

#endif

}  // namespace pelmora::cli
