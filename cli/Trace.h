// What the command line sees of the line while a session runs: the frame
// and stage observer behind --trace FILE (every frame both ways, time-
// stamped and decoded), -v (each stage's detail and every failed exchange
// as it happens) and the early "no answer" notice.
//
// OnFrame and OnStage run on the com thread (and on the caller of
// StopComThread for the closing sequence); everything else on the main
// thread. They share the queue and the trace file under one lock and the
// counters as atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "link/ZamChannel.h"

namespace pelmora::cli {

class LineWatch {
 public:
  explicit LineWatch(bool verbose) : verbose_(verbose) {}
  ~LineWatch();
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;

  // Starts the trace file (replacing it); false with the reason in `error`.
  bool OpenTrace(const std::string& path, const std::string& port, std::string& error);
  // Installs this watch as the channel's frame observer (before its com
  // thread starts).
  void Install(CZAMchan& chan);

  // ---- com thread ----
  void OnFrame(const FrameEvent& event);
  void OnStage(const std::string& stage);

  // ---- main thread ----
  // Failed exchanges count as retries only while a job runs (connecting
  // polls a silent line on purpose).
  void SetJobRunning(bool running);
  // Replies missing in a row since the last one that came.
  int Silence() const { return silence_.load(std::memory_order_acquire); }
  // Data bytes the device acknowledged (page data sent) and read back.
  int64_t BytesWritten() const { return written_.load(std::memory_order_relaxed); }
  int64_t BytesRead() const { return read_.load(std::memory_order_relaxed); }
  // Lines for -v waiting to be printed, oldest first.
  std::vector<std::string> TakeLines();
  // A line of the main thread's own into the trace (a notice, the result).
  void Note(const std::string& text);
  void CloseTrace();

 private:
  double Seconds() const;
  void WriteLocked(const std::string& text);
  void EndStageLocked();

  const bool verbose_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<bool> jobRunning_{false};
  std::atomic<bool> detailed_{false};  // a trace file or -v: frames are described
  std::atomic<int> silence_{0};
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> read_{0};

  std::mutex lock_;
  std::FILE* trace_ = nullptr;
  std::vector<std::string> lines_;
  // The request awaiting its reply and the running stage's figures.
  uint8_t pendingCommand_ = 0;
  int pendingLength_ = 0;
  std::string pendingText_;
  std::string stage_;
  double stageStart_ = 0;
  int stageFrames_ = 0;
  int stageFailures_ = 0;
};

}  // namespace pelmora::cli
