#include "cli/Session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "device/Jobs.h"

namespace pelmora::cli {

namespace {

volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

using Clock = std::chrono::steady_clock;

std::string Bar(int perMille, int width) {
  const int filled = std::clamp(perMille, 0, 1000) * width / 1000;
  return std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.');
}

// Progress on standard error: one live line on a terminal, else one line
// per stage.
class Progress {
 public:
  Progress() : live_(isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}
  void Update(const CZAMchan& c) {
    const std::string stage = c.StageText();
    int total = 0, share = 0;
    c.GetProgress(total, share);
    if (!live_) return;  // stages are printed as they begin (Session's stage observer)
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::fprintf(stderr, "\r\033[K%-32.32s [%s] %3d%% [%s] %6.1fs", stage.c_str(), Bar(total, 24).c_str(),
                 total / 10, Bar(share, 10).c_str(), seconds);
    std::fflush(stderr);
    shown_ = true;
  }
  void Done() {
    if (live_ && shown_) std::fprintf(stderr, "\n");
    shown_ = false;
  }

 private:
  bool live_;
  bool shown_ = false;
  Clock::time_point start_;
};

}  // namespace

bool Interrupted() { return interrupted != 0; }

void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

Session::Session(const PortArgument& port, int waitSeconds, uint8_t scrambleKey, bool skipVerify)
    : port_(port), waitSeconds_(waitSeconds) {
  chan.scrambleKey = scrambleKey;
  chan.skipVerify = skipVerify;
  chan.SetJobEngine(RunJobPass);
  if (isatty(STDERR_FILENO) != 1) {
    // Not a terminal (a log): one line per stage, also for stages too short
    // for any poll to see.
    chan.SetStageObserver([](const std::string& stage) {
      if (stage != "Connecting ZAM") std::fprintf(stderr, "%s\n", stage.c_str());
    });
  }
}

Session::~Session() { Close(); }

int Session::Connect() {
  const auto open = [&] {
    return port_.number ? chan.OpenPort(port_.number, CONNECT_BAUD) : chan.OpenPortPath(port_.path, CONNECT_BAUD);
  };
  if (open() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    if (open() != 0) {
      std::fprintf(stderr, "%s\n", chan.ErrorText().c_str());
      return EXIT_JOB_FAILED;
    }
  }
  open_ = true;
  if (chan.StartComThread() != 0) {
    chan.ClosePort();
    open_ = false;
    std::fprintf(stderr, "intrenal error #1\n");
    return EXIT_JOB_FAILED;
  }
  std::fprintf(stderr, "Waiting for connection... (power the device on)\n");
  const auto end = Clock::now() + std::chrono::seconds(waitSeconds_);
  while (chan.connected.load(std::memory_order_acquire) == 0) {
    if (Interrupted()) {
      Close();
      std::fprintf(stderr, "Interrupted\n");
      return EXIT_JOB_FAILED;
    }
    if (Clock::now() > end) {
      Close();
      std::fprintf(stderr, "No bootloader answered on %s within %d s\n", port_.path.c_str(), waitSeconds_);
      return EXIT_NO_BOOTLOADER;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return EXIT_OK;
}

int Session::RunJob(const std::function<int(CZAMchan&)>& post) {
  const int posted = post(chan);
  if (posted != 0) {
    std::fprintf(stderr, "The job could not be started (code %d)\n", posted);
    return EXIT_JOB_FAILED;
  }
  Progress progress;
  auto lastDraw = Clock::now() - std::chrono::seconds(1);
  while (chan.busy.load(std::memory_order_acquire) == 1) {
    if (Interrupted()) {
      progress.Done();
      chan.StopComThread();  // breaks the job off and sends the closing sequence
      std::fprintf(stderr, "%s\n", chan.FailureDetail().c_str());
      Close();
      return EXIT_JOB_FAILED;
    }
    if (Clock::now() - lastDraw >= std::chrono::milliseconds(100)) {
      progress.Update(chan);
      lastDraw = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  progress.Done();
  const int result = chan.result.load(std::memory_order_relaxed);
  if (result != 0) {
    std::fprintf(stderr, "%s\n", chan.ErrorText().c_str());
    const std::string detail = chan.FailureDetail();
    if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
    return EXIT_JOB_FAILED;
  }
  return EXIT_OK;
}

void Session::Close() {
  if (!open_) return;
  chan.ClosePort();
  open_ = false;
}

}  // namespace pelmora::cli
