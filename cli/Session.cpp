#include "cli/Session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "cli/Ports.h"
#include "cli/Printable.h"
#include "cli/Trace.h"
#include "device/Jobs.h"

namespace pelmora::cli {

namespace {

volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int signal) {
  if (interrupted < 100) interrupted = interrupted + 1;
#ifdef _WIN32
  // The C library there puts the default handler back after each signal.
  std::signal(signal, OnInterrupt);
#else
  (void)signal;
#endif
}

using Clock = std::chrono::steady_clock;

// How often a wait looks at Ctrl-C, the progress and the countdown when
// the com thread has no news.
constexpr int kLookMs = 50;

std::string Bar(int perMille, int width) {
  const int filled = std::clamp(perMille, 0, 1000) * width / 1000;
  return std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.');
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Progress on standard error: one live line on a terminal, else one line
// per stage.
class Progress {
 public:
  explicit Progress(bool live) : live_(live), start_(Clock::now()) {}
  void Update(const CZAMchan& c) {
    if (!live_) return;  // stages are printed as they begin (Session's stage observer)
    int total = 0, share = 0;
    c.GetProgress(total, share);
    Draw(c.StageText(), total, share, "");
  }
  // Clears the live line for other output; the next Update draws it again.
  void Clear() {
    if (live_ && shown_) std::fprintf(stderr, "\r\033[K");
  }
  // Ends the live line: on success a 100 % frame with what was moved and
  // the time taken, else the line as it stood.
  void Done(bool ok, int64_t written, int64_t read) {
    if (live_ && ok) {
      std::string moved = written > 0 ? std::to_string(written) + " bytes written in "
                          : read > 0  ? std::to_string(read) + " bytes read in "
                                      : "done in ";
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f s", SecondsSince(start_));
      Draw("Done", 1000, 1000, " - " + moved + seconds);
    }
    if (live_ && shown_) std::fprintf(stderr, "\n");
    shown_ = false;
  }

 private:
  void Draw(const std::string& stage, int total, int share, const std::string& tail) {
    std::fprintf(stderr, "\r\033[K%-32.32s [%s] %3d%% [%s] %6.1fs%s", stage.c_str(), Bar(total, 24).c_str(),
                 total / 10, Bar(share, 10).c_str(), SecondsSince(start_), tail.c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  bool live_;
  bool shown_ = false;
  Clock::time_point start_;
};

}  // namespace

namespace {
bool quietMode = false;  // set once by main before anything runs
}  // namespace

void SetQuiet(bool quiet) { quietMode = quiet; }
bool Quiet() { return quietMode; }

bool Interrupted() { return interrupted != 0; }
int InterruptCount() { return interrupted; }

void InstallInterruptHandler() {
#ifdef _WIN32
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
#else
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

Session::Session(const PortArgument& port, double waitSeconds, uint8_t scrambleKey, bool skipVerify)
    : port_(port), waitSeconds_(waitSeconds), terminal_(!Quiet() && isatty(STDERR_FILENO) == 1),
      watch_(std::make_unique<LineWatch>(false)) {
  chan.scrambleKey = scrambleKey;
  chan.skipVerify = skipVerify;
  chan.SetJobEngine(RunJobPass);
  chan.SetStageObserver([this](const std::string& stage) {
    watch_->OnStage(stage);
    // Not a terminal (a log): one line per stage, also for stages too short
    // for any poll to see.
    if (!terminal_ && !Quiet() && stage != "Connecting ZAM") std::fprintf(stderr, "%s\n", stage.c_str());
  });
  watch_->Install(chan);
}

Session::~Session() {
  Close();
  // The observers point at the watch: take them off before it goes, and
  // only once the com thread, which calls them, has ended. A thread caught
  // in a long wait on a silent device misses one stop's deadline; it ends
  // at its next turn.
  while (chan.HasThread() && chan.StopComThread() != 0) {
  }
  chan.ClosePort();
  chan.SetFrameObserver(nullptr);
  chan.SetStageObserver(nullptr);
}

bool Session::Observe(bool verbose, const std::string& traceFile, std::string& error) {
  if (chan.HasThread()) {
    error = "the session is already connected";
    return false;
  }
  verbose_ = verbose;
  auto watch = std::make_unique<LineWatch>(verbose);
  if (!traceFile.empty() && !watch->OpenTrace(traceFile, port_.path, error)) return false;
  watch_ = std::move(watch);
  watch_->Install(chan);
  return true;
}

int Session::Connect() {
  const auto open = [&] {
    return port_.number ? chan.OpenPort(port_.number, CONNECT_BAUD) : chan.OpenPortPath(port_.path, CONNECT_BAUD);
  };
  if (open() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    if (open() != 0) {
      std::fprintf(stderr, "%s\n", chan.ErrorText().c_str());
      watch_->Note(chan.ErrorText());
      std::error_code ec;
      if (!std::filesystem::exists(chan.portPath, ec))
        std::fprintf(stderr, "Serial ports:\n%s", PortTable(ListPorts()).c_str());
      return EXIT_JOB_FAILED;
    }
  }
  open_ = true;
  if (reset_.Active()) {
    // The port is ours until the com thread starts: the line or the command
    // goes first, then the wait catches the bootloader's first words.
    std::string output, error;
    const bool done = chan.portHandle &&
                      ResetDevice(reset_, *chan.portHandle, port_.path, output, error, [] { return Interrupted(); });
    if (!output.empty()) {
      watch_->Note("reset command: " + output);
      if (verbose_) std::fprintf(stderr, "%s", Printable(output).c_str());
    }
    if (!done) {
      if (error.empty()) error = "the port is not open";
      std::fprintf(stderr, "%s\n", Printable(error).c_str());
      watch_->Note(error);
      resetError_ = error;
      Close();
      return EXIT_JOB_FAILED;
    }
    watch_->Note(reset_.command.empty() ? "reset through " + std::string(ResetLineName(reset_.line))
                                        : "reset command ran");
  }
  if (chan.StartComThread() != 0) {
    chan.ClosePort();
    open_ = false;
    std::fprintf(stderr, "intrenal error #1\n");
    return EXIT_JOB_FAILED;
  }
  const char* const waiting = reset_.Active() ? "Waiting for connection... (the device was reset)"
                                              : "Waiting for connection... (power the device off and on)";
  if (!terminal_ && !Quiet()) std::fprintf(stderr, "%s\n", waiting);
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitSeconds_));
  int shownLeft = -1;
  // Woken by the com thread's news (the link came up); the time-out only
  // paces the countdown and the looks at Ctrl-C and a vanished port.
  uint64_t seen = chan.NewsCount();
  while (chan.connected.load(std::memory_order_acquire) == 0) {
    if (chan.PortLost()) {
      if (terminal_) std::fprintf(stderr, "\r\033[K%s\n", waiting);
      Close();
      std::fprintf(stderr, "%s: %s is gone\n", kPortLostText, port_.path.c_str());
      watch_->Note(kPortLostText);
      return EXIT_JOB_FAILED;
    }
    if (Interrupted()) {
      if (terminal_) std::fprintf(stderr, "\r\033[K%s\n", waiting);
      Close();
      std::fprintf(stderr, "Running process broken\n");
      return EXIT_JOB_FAILED;
    }
    if (Clock::now() > end) {
      if (terminal_) std::fprintf(stderr, "\r\033[K%s\n", waiting);
      Close();
      std::fprintf(stderr, "No bootloader answered on %s within %g s: power the device off and on\n",
                   port_.path.c_str(), waitSeconds_);
      watch_->Note("no bootloader answered");
      return EXIT_NO_BOOTLOADER;
    }
    if (terminal_) {
      // The seconds left of --wait, counted down on the live line.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      const int seconds = static_cast<int>((std::max<int64_t>(left, 0) + 999) / 1000);
      if (seconds != shownLeft) {
        std::fprintf(stderr, "\r\033[K%s %d s left", waiting, seconds);
        std::fflush(stderr);
        shownLeft = seconds;
      }
    }
    seen = chan.WaitForNews(seen, kLookMs);
  }
  if (terminal_)
    std::fprintf(stderr, "\r\033[K%s found after %.1f s\n", waiting, SecondsSince(begin));
  return EXIT_OK;
}

int Session::RunJob(const std::function<int(CZAMchan&)>& post) {
  watch_->SetJobRunning(true);
  const int posted = post(chan);
  if (posted != 0) {
    watch_->SetJobRunning(false);
    std::fprintf(stderr, "The job could not be started (code %d)\n", posted);
    return EXIT_JOB_FAILED;
  }
  Progress progress(terminal_);
  const int64_t writtenBefore = watch_->BytesWritten(), readBefore = watch_->BytesRead();
  const bool tellSilence = terminal_ || verbose_;
  bool silenceTold = false;
  const auto printLines = [&](const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    progress.Clear();
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  };
  auto lastDraw = Clock::now() - std::chrono::seconds(1);
  uint64_t seen = chan.NewsCount();
  while (chan.busy.load(std::memory_order_acquire) == 1) {
    if (Interrupted()) {
      progress.Done(false, 0, 0);
      chan.StopComThread();  // breaks the job off and sends the closing sequence
      watch_->SetJobRunning(false);
      std::fprintf(stderr, "%s\n", chan.FailureDetail().c_str());
      watch_->Note(chan.FailureDetail());
      Close();
      return EXIT_JOB_FAILED;
    }
    printLines(watch_->TakeLines());
    // A device that stopped answering is told as soon as the first reply
    // fails to come, not when the job gives up.
    if (watch_->Silence() == 0) {
      silenceTold = false;
    } else if (!silenceTold) {
      silenceTold = true;
      const std::string notice = "no answer from the device in stage " + chan.StageText() + ", retrying";
      watch_->Note(notice);
      if (tellSilence) printLines({notice});
    }
    if (Clock::now() - lastDraw >= std::chrono::milliseconds(100)) {
      progress.Update(chan);
      lastDraw = Clock::now();
    }
    // The job's end wakes this at once; the time-out paces the progress.
    seen = chan.WaitForNews(seen, kLookMs);
  }
  watch_->SetJobRunning(false);
  printLines(watch_->TakeLines());
  const int result = chan.result.load(std::memory_order_relaxed);
  progress.Done(result == 0, watch_->BytesWritten() - writtenBefore, watch_->BytesRead() - readBefore);
  if (result != 0) {
    std::fprintf(stderr, "%s\n", chan.ErrorText().c_str());
    watch_->Note(chan.ErrorText());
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
