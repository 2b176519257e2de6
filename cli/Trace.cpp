/*
 * LineWatch follows one channel's frames. Install makes OnFrame the channel's frame observer.
 * OnFrame counts unanswered requests in a row and the bytes acknowledged for SND_DATA or answered
 * for GET_DATA. Once a trace is open or verbose is set, it also writes each frame to the trace
 * file and counts frames and failed exchanges per stage. OnStage and SetJobRunning turn each
 * finished stage into a summary line that TakeLines hands over. One mutex guards the file, the
 * stage figures and the lines.
 */
#include "cli/Trace.h"

#include <ctime>

#include "link/LinkTrace.h"
#include "files/OpenFile.h"

namespace pelmora::cli {

LineWatch::~LineWatch() { CloseTrace(); }

double LineWatch::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

bool LineWatch::OpenTrace(const std::string& path, const std::string& port, std::string& error) {
  std::FILE* f = OpenStdioFile(PathFromUtf8(path), "w");
  if (!f) {
    error = "cannot write the trace file " + path;
    return false;
  }
  const std::time_t now = std::time(nullptr);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", std::localtime(&now));
  std::fprintf(f, "# pelmora-cli trace of %s, started %s\n", port.c_str(), when);
  std::fprintf(f, "# seconds, '>' host to device, '<' device to host; '#' stages and notes\n");
  // The header goes to f before the lock, since no other thread can see f until trace_ is set
  // here.
  std::lock_guard<std::mutex> hold(lock_);
  trace_ = f;
  detailed_.store(true, std::memory_order_relaxed);
  return true;
}

void LineWatch::Install(CZAMchan& chan) {
  if (verbose_) detailed_.store(true, std::memory_order_relaxed);
  chan.SetFrameObserver([this](const FrameEvent& e) { OnFrame(e); });
}

void LineWatch::WriteLocked(const std::string& text) {
  if (trace_) std::fprintf(trace_, "%10.3f %s\n", Seconds(), text.c_str());
}

void LineWatch::OnFrame(const FrameEvent& e) {
  const bool reply = e.kind == FrameEvent::Ack || e.kind == FrameEvent::Answer || e.kind == FrameEvent::NoReply;
  if (reply) {
    // Each NoReply adds one and any Ack or Answer resets the count: three NoReply in a row leave
    // 3, and the next Ack leaves 0.
    silence_.store(e.kind == FrameEvent::NoReply ? silence_.load(std::memory_order_relaxed) + 1 : 0,
                   std::memory_order_release);
    if (e.result == LINK_OK) {
      // A reply is matched to the last request seen: its code's low four bits pick the command.
      // SND_DATA counts that request's length on Ack, and GET_DATA counts the answer's own length.
      if ((pendingCommand_ & 0x0F) == SND_DATA && e.kind == FrameEvent::Ack)
        written_.fetch_add(pendingLength_, std::memory_order_relaxed);
      if ((pendingCommand_ & 0x0F) == GET_DATA && e.kind == FrameEvent::Answer)
        read_.fetch_add(e.length, std::memory_order_relaxed);
    }
  }
  // Without detail only the request's code and length are kept, so the byte counts still work
  // without formatting any text.
  if (!detailed_.load(std::memory_order_relaxed)) {
    if (e.kind == FrameEvent::Request) {
      pendingCommand_ = e.code;
      pendingLength_ = e.length;
    }
    return;
  }
  const std::string text = DescribeFrameEvent(e);
  std::lock_guard<std::mutex> hold(lock_);
  WriteLocked(text);
  if (e.kind == FrameEvent::Request) {
    pendingCommand_ = e.code;
    pendingLength_ = e.length;
    pendingText_ = text;
    ++stageFrames_;
    return;
  }
  if (reply && e.result != LINK_OK) {
    ++stageFailures_;
    if (verbose_ && jobRunning_.load(std::memory_order_relaxed))
      lines_.push_back("  failed exchange: " + pendingText_ + "  " + text);
  }
}

void LineWatch::EndStageLocked() {
  // Nothing is added when no stage has begun, when not verbose, or outside a job.
  if (stage_.empty() || !verbose_ || !jobRunning_.load(std::memory_order_relaxed)) return;
  char line[256];
  std::snprintf(line, sizeof line, "  %s: %d frames, %d failed exchanges, %.1f s", stage_.c_str(), stageFrames_,
                stageFailures_, Seconds() - stageStart_);
  lines_.push_back(line);
}

void LineWatch::OnStage(const std::string& stage) {
  std::lock_guard<std::mutex> hold(lock_);
  if (trace_) WriteLocked("# stage " + stage);
  EndStageLocked();
  stage_ = stage;
  stageStart_ = Seconds();
  stageFrames_ = 0;
  stageFailures_ = 0;
}

void LineWatch::SetJobRunning(bool running) {
  std::lock_guard<std::mutex> hold(lock_);
  // A job's figures start with its own first stage.
  if (!running) EndStageLocked();
  stage_.clear();
  jobRunning_.store(running, std::memory_order_relaxed);
}

std::vector<std::string> LineWatch::TakeLines() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> taken;
  taken.swap(lines_);
  return taken;
}

void LineWatch::Note(const std::string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  if (trace_) WriteLocked("# " + text);
}

void LineWatch::CloseTrace() {
  std::lock_guard<std::mutex> hold(lock_);
  // Nulling trace_ makes a second call a no-op, so an explicit close followed by the destructor's
  // close is harmless.
  if (trace_) std::fclose(trace_);
  trace_ = nullptr;
}

}  // namespace pelmora::cli
