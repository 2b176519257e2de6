/*
 * Starts the simulator with its standard output on a pipe. The constructor reads that output until
 * a PORT line has come and output pauses. The first such line fills port_, and every other line
 * goes to lines_. PowerCycle sends SIGUSR1, Kill sends SIGKILL and reaps the child, and the
 * destructor ends a child still running with SIGTERM.
 */
#include "support/SimProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace pelmora::test {

SimProcess::SimProcess(const std::string& exe, const std::vector<std::string>& args) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  out_ = pipeFds[0];
  if (pid_ < 0) return;
  // Read lines until PORT (the first) and any LINK lines printed with it.
  std::string text;
  // Only idle 100 ms polls count toward the 5000 ms bound. Once the port is known, one idle poll
  // ends the loop, so lines printed with PORT are still collected.
  for (int waited = 0; waited < 5000;) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      waited += 100;
      if (!port_.empty()) break;
      continue;
    }
    char buf[256];
    const ssize_t got = read(out_, buf, sizeof buf);
    // End of file or a read error stops reading; without a port, ok() is then false.
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
    size_t eol;
    while ((eol = text.find('\n')) != std::string::npos) {
      const std::string line = text.substr(0, eol);
      text.erase(0, eol + 1);
      // Only the first PORT line sets the port; a later one is kept as an ordinary line.
      if (port_.empty() && line.rfind("PORT ", 0) == 0)
        port_ = line.substr(5);
      else
        lines_.push_back(line);
    }
  }
}

void SimProcess::PowerCycle() {
  if (pid_ > 0) kill(pid_, SIGUSR1);
  usleep(50 * 1000);  // let it act before the next command opens the port
}

void SimProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

}  // namespace pelmora::test
