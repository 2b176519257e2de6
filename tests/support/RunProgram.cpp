/*
 * Starts test programs with fork and execv and collects their output. RunProgram pipes both
 * standard output and standard error and reads them until both close or the time limit passes.
 * RunningProgram pipes only standard error: ReadUntil reads it on demand, and Wait drains it
 * before reaping. The destructor kills and reaps a child not yet waited for. In either child, a
 * failed execv exits with 127.
 */
#include "support/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace pelmora::test {

ProgramRun RunProgram(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, int seconds) {
  ProgramRun run;
  int out[2], err[2];
  // When a pipe cannot be made, no child starts and the result keeps exitCode -1 with empty
  // output.
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard input is /dev/null, so a program that reads input sees end of file at once.
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // The limit bounds the whole reading loop, not each read.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    // Poll returns after at most 100 ms, so the deadline is checked even while the child prints
    // nothing.
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too: a closed pipe then reads 0 and leaves the set below.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(got));
    }
  }
  int status = 0;
  // A pipe still open at the deadline means the child is killed and reaped, and exitCode stays -1.
  if (open > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    for (auto& f : fds)
      if (f.fd >= 0) close(f.fd);
    return run;
  }
  waitpid(pid, &status, 0);
  // A child ended by a signal also gives -1.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

RunningProgram::RunningProgram(const std::string& exe, const std::vector<std::string>& args,
                               const std::vector<std::string>& env) {
  int err[2];
  if (pipe(err) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(err[1], 2);
    close(err[0]);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(err[1]);
  errFd_ = err[0];
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (errFd_ >= 0) close(errFd_);
}

// Each read blocks with no time limit. A text that never shows returns only once the program
// closes standard error.
bool RunningProgram::ReadUntil(const std::string& text) {
  char buf[512];
  ssize_t got = 0;
  while (err_.find(text) == std::string::npos && errFd_ >= 0 && (got = read(errFd_, buf, sizeof buf)) > 0)
    err_.append(buf, static_cast<size_t>(got));
  return err_.find(text) != std::string::npos;
}

void RunningProgram::Signal(int signal) {
  if (pid_ > 0 && !waited_) kill(pid_, signal);
}

int RunningProgram::Wait() {
  if (pid_ <= 0) return -1;
  char buf[512];
  ssize_t got = 0;
  while (errFd_ >= 0 && (got = read(errFd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<size_t>(got));
  int status = 0;
  if (!waited_) waitpid(pid_, &status, 0);
  waited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pelmora::test
