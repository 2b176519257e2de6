#include "cli/Station.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/ChoiceRules.h"
#include "app/Ui.h"
#include "cli/BoardId.h"
#include "cli/FirmwareSnapshot.h"
#include "cli/Printable.h"
#include "cli/SerialLedger.h"
#include "cli/Session.h"
#include "cli/UploadPlan.h"
#include "device/Jobs.h"
#include "device/VersionMarks.h"
#include "files/OpenFile.h"

namespace pelmora::cli {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kExitInterrupted = 130;
// How often a port's thread looks at a stop when its channel has no news.
constexpr int kPollMs = 50;
// The pause before a reset that failed is tried again (--loop).
constexpr int kResetRetryMs = 3000;

// A port's name in its live row, at most 14 columns: the tail is what
// tells /dev/serial/by-id/...-if00 from ...-if01, so the head gives way.
std::string RowName(const std::string& name) {
  std::string text = Printable(name);
  constexpr size_t kWidth = 14;
  if (text.size() <= kWidth) return text;
  size_t from = text.size() - (kWidth - 3);
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;  // whole characters
  return "..." + text.substr(from);
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32] = "";
  if (localtime_r(&now, &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Box texts carry line breaks; a result line must stay one line.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  text.erase(std::unique(text.begin(), text.end(), [](char a, char b) { return a == ' ' && b == ' '; }), text.end());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

struct DeviceResult {
  std::string time;
  std::string port;
  std::string serial;   // as written into the device; empty when unknown
  std::string version;  // the version mark written; empty when unknown
  std::string result;   // "programmed", "refused", "failed", "no device", "broken off"
  std::string error;    // why, for anything but "programmed"
  double seconds = 0;
  bool verified = false;  // programmed and read back (off under the skip-verification marker)
  int code = 0;           // as pelmora-cli's exit status would be: 0, 1, 3, 4 or 130
  TraceRecord record;
  bool programmed() const { return result == "programmed"; }
};

int ResultCode(const std::string& result) {
  return result == "programmed" ? 0 : result == "refused" ? 4 : result == "no device" ? 3
                                    : result == "broken off" ? kExitInterrupted : 1;
}

std::string ResultText(const DeviceResult& r) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", r.seconds);
  std::string text = r.time + "  " + Printable(r.port) + "  SN " + (r.serial.empty() ? "-" : Printable(r.serial)) +
                     "  " + (r.version.empty() ? "-" : Printable(r.version)) + "  " + r.result;
  if (r.programmed() && !r.verified) text += " (not verified)";
  if (!r.error.empty()) text += ": " + Printable(r.error);
  return text + "  " + seconds;
}

json ResultJson(const DeviceResult& r) {
  json j = {{"time", r.time}, {"utc", r.record.time}, {"port", r.port}, {"result", r.result}, {"code", r.code},
            {"ok", r.programmed()},
            {"seconds", static_cast<double>(static_cast<int64_t>(r.seconds * 10 + 0.5)) / 10}};
  j["serialNumber"] = r.serial.empty() ? json(nullptr) : json(r.serial);
  j["versionMark"] = r.version.empty() ? json(nullptr) : json(r.version);
  if (r.programmed()) j["verified"] = r.verified;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

// The checks before upload, answered as the plan says and silently: the
// result line tells what was refused or asked.
class StationUi : public Ui {
 public:
  void SetYes(bool yes) { yes_ = yes; }
  void ShowSystemMessage(const std::string&, const std::string&) override {}
  const std::vector<std::string>& Errors() const { return errors_; }
  const std::vector<std::string>& Questions() const { return questions_; }

 protected:
  BoxAnswer RunMessageBox(const std::string& text, const std::string&, BoxButtons buttons, BoxIcon) override {
    if (buttons == BoxButtons::Ok) {
      errors_.push_back(text);
      return BoxAnswer::Ok;
    }
    questions_.push_back(text);
    return yes_ ? BoxAnswer::Yes : BoxAnswer::No;
  }
  void DrawStatus(const std::string&, Colour) override {}
  void DrawCreateList(const std::string&, bool) override {}

 private:
  bool yes_ = false;
  std::vector<std::string> errors_;
  std::vector<std::string> questions_;
};

// Results travel from the ports' threads to the one thread that prints.
class ResultQueue {
 public:
  void Push(DeviceResult r) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(r));
      ++changes_;
    }
    changed_.notify_all();
  }
  // A port finished: the printing thread looks at once.
  void Touch() {
    {
      std::lock_guard lock(mutex_);
      ++changes_;
    }
    changed_.notify_all();
  }
  // Waits until something was pushed or touched since `seen`, or `ms`
  // passed; returns the count to pass next time.
  uint64_t Wait(uint64_t seen, int ms) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return changes_ != seen; });
    return changes_;
  }
  std::vector<DeviceResult> Take() {
    std::lock_guard lock(mutex_);
    std::vector<DeviceResult> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t changes_ = 0;
  std::deque<DeviceResult> queue_;
};

enum class PortState : int { Opening, NoPort, Resetting, ResetRetry, Waiting, Reading, BoardId, Uploading, Closing, Done };

// How long the board-ID program may take: a scanner waits for its operator
// only so long.
constexpr double kBoardIdSeconds = 10;

// One port: its own channel and com thread, and a thread of its own that
// waits for devices and programs them.
class StationPort {
 public:
  StationPort(const StationOptions& o, const ProgramValues& values, const PortArgument& port, int index,
              int count, ResultQueue& results, const std::atomic<int>& stopLevel)
      : o_(o), values_(values), port_(port), results_(results), stopLevel_(stopLevel) {
    name_ = port.number ? "COM" + std::to_string(port.number) : port.path;
    chan_.scrambleKey = o.scrambleKey;
    chan_.skipVerify = o.skipVerify;
    chan_.readBackAll = o.readBack;
    if (!o.resets.empty()) reset_ = o.resets[o.resets.size() == 1 ? 0 : static_cast<size_t>(index)];
    chan_.SetJobEngine(RunJobPass);
    // Channels made in the same second share their random sequence; the
    // port's index in the low bits keeps their serial numbers apart.
    int bits = 0;
    while ((1 << bits) < count) ++bits;
    chan_.serialTagBits = static_cast<uint8_t>(bits);
    chan_.serialTag = static_cast<uint8_t>(index);
    // And the other stations on this host, through the shared ledger.
    if (o.serials)
      chan_.serialClaim = [ledger = o.serials](std::time_t& now, uint8_t station, uint8_t& byte) {
        ledger->Claim(now, station, byte);
      };
  }
  ~StationPort() { Join(); }

  void Start() { thread_ = std::thread([this] { Run(); }); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Finished() const { return state_.load(std::memory_order_acquire) == static_cast<int>(PortState::Done); }

  const std::string& Name() const { return name_; }
  int Programmed() const { return programmed_.load(); }
  int Failed() const { return failed_.load(); }

  // One row of the live display.
  std::string Row() const {
    const auto state = static_cast<PortState>(state_.load(std::memory_order_acquire));
    std::string what;
    switch (state) {
      case PortState::Opening: what = "opening the port"; break;
      case PortState::NoPort: what = "port not available, retrying: " + Printable(Note()); break;
      case PortState::Waiting: what = "waiting for a device (power it on)"; break;
      case PortState::Resetting: what = "resetting the device"; break;
      case PortState::BoardId: what = "reading the board ID"; break;
      case PortState::ResetRetry: what = "reset failed, trying again shortly: " + Printable(Note()); break;
      case PortState::Closing: what = "closing"; break;
      case PortState::Done: what = "done"; break;
      case PortState::Reading:
      case PortState::Uploading: {
        int total = 0, share = 0;
        chan_.GetProgress(total, share);
        total = std::clamp(total, 0, 1000);
        const int filled = total * 20 / 1000;
        char line[160];
        std::snprintf(line, sizeof line, "%-26.26s [%s%s] %3d%% %6.1f s", Printable(chan_.StageText()).c_str(),
                      std::string(static_cast<size_t>(filled), '#').c_str(),
                      std::string(static_cast<size_t>(20 - filled), '.').c_str(), total / 10,
                      SecondsSince(StartTime()));
        what = line;
        break;
      }
    }
    char row[320];
    std::snprintf(row, sizeof row, "%-14s %-72.72s %3d ok %3d failed", RowName(name_).c_str(), what.c_str(),
                  Programmed(), Failed());
    return row;
  }

 private:
  void SetState(PortState s) { state_.store(static_cast<int>(s), std::memory_order_release); }
  std::string Note() const {
    std::lock_guard lock(mutex_);
    return note_;
  }
  Clock::time_point StartTime() const {
    std::lock_guard lock(mutex_);
    return start_;
  }

  void Run() {
    bool first = true;
    bool probe = true;
    bool resetStreak = false;  // the resets have failed since the last good one
    while (stopLevel_.load() == 0) {
      DeviceResult r;
      r.record = NewRecord(values_, name_, o_.firmware);
      r.record.workOrder = o_.order;
      r.record.operatorName = o_.operatorName;
      r.record.lot = o_.lot;
      // The bootloader is probed for between devices too: a board whose
      // power-on announcement came late (a slow adapter) sits in its
      // bootloader, silent. Only a board that failed here and stays in its
      // bootloader is not probed for, or it would be taken again and again
      // until it is switched off and on.
      const bool found = ProgramOne(first, probe, r);
      // A reset that fails is one failed attempt, however often it is
      // tried again before it works.
      const bool resetFailure = resetFailed_ && !resetStreak;
      if (found || !o_.loop || resetFailure) {
        r.time = LocalTimeText();
        r.port = name_;
        r.code = ResultCode(r.result);
        TraceRecord& t = r.record;
        t.time = UtcNow();  // the attempt's end; `started` is its beginning
        t.result = r.result;
        t.reasonCode = r.code;
        if (!r.error.empty()) t.reasonText = r.error;
        if (r.programmed()) t.verified = r.verified;
        t.seconds = r.seconds;
        (r.programmed() ? programmed_ : failed_).fetch_add(1);
        results_.Push(std::move(r));
      }
      resetStreak = resetFailed_;
      if (found) {
        first = false;
        probe = r.programmed() || !leftInBootloader_;
      }
      if (!o_.loop) break;
      // Not again at once: a fixture that cannot reset now will not a
      // millisecond later, and the line should see the port waiting.
      if (resetFailed_) {
        SetState(PortState::ResetRetry);
        for (int i = 0; i < kResetRetryMs / kPollMs && stopLevel_.load() == 0; ++i) Pause();
      }
    }
    SetState(PortState::Done);
    results_.Touch();
  }

  // Waits for one device and programs it. False when no device came (the
  // result then says why: the port, the wait, or a stop).
  bool ProgramOne(bool first, bool idleProbe, DeviceResult& r) {
    SetState(PortState::Opening);
    resetFailed_ = false;
    chan_.idleProbe = idleProbe;
    const auto waitStart = Clock::now();
    const auto waitEnd = waitStart + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(o_.waitSeconds));
    // A port that cannot be opened (an adapter unplugged) is tried again
    // every second while looping; once is enough otherwise.
    while (Open() != 0) {
      {
        std::lock_guard lock(mutex_);
        note_ = OneLine(chan_.ErrorText());
      }
      if (!o_.loop || stopLevel_.load() > 0) {
        r.result = "failed";
        r.error = OneLine(chan_.ErrorText());
        return false;
      }
      SetState(PortState::NoPort);
      for (int i = 0; i < 1000 / kPollMs && stopLevel_.load() == 0; ++i) Pause();
    }
    // A reset brings the device in; with --loop only the first one, since
    // a later reset would take the board just programmed once more.
    if (reset_.Active() && (!o_.loop || first)) {
      SetState(PortState::Resetting);
      std::string output, error;
      // Ctrl-C ends a reset program that hangs as it ends any wait.
      const auto stop = [this] { return stopLevel_.load() > 0; };
      if (!chan_.portHandle || !ResetDevice(reset_, *chan_.portHandle, name_, output, error, stop)) {
        Close();
        resetFailed_ = true;
        r.result = stopLevel_.load() > 0 ? "broken off" : "failed";
        r.error = error.empty() ? "the port is not open" : OneLine(error);
        r.record.failedStage = "Reset";
        r.seconds = SecondsSince(waitStart);
        {
          std::lock_guard lock(mutex_);
          note_ = r.error;
        }
        return false;
      }
    }
    if (chan_.StartComThread() != 0) {
      chan_.ClosePort();
      r.result = "failed";
      r.error = "intrenal error #1";
      return false;
    }
    SetState(PortState::Waiting);
    uint64_t seen = chan_.NewsCount();
    while (chan_.connected.load(std::memory_order_acquire) == 0) {
      // The adapter was unplugged: no device came; while looping the port
      // is waited for again.
      if (chan_.PortLost()) {
        Close();
        r.result = "failed";
        r.error = std::string(kPortLostText) + ": the port is gone";
        r.seconds = SecondsSince(waitStart);
        return false;
      }
      if (stopLevel_.load() > 0 || (!o_.loop && Clock::now() > waitEnd)) {
        Close();
        r.result = stopLevel_.load() > 0 ? "broken off" : "no device";
        r.error = stopLevel_.load() > 0 ? "stopped before a device answered"
                                        : "no bootloader answered: power the device off and on";
        r.seconds = SecondsSince(waitStart);
        return false;
      }
      seen = chan_.WaitForNews(seen, kPollMs);  // the link coming up wakes it at once
    }

    const auto start = Clock::now();
    {
      std::lock_guard lock(mutex_);
      start_ = start;
    }
    r.record.started = UtcNow();  // the device answered: its attempt begins
    Program(r);
    r.seconds = SecondsSince(start);
    // A programmed device is let go to start its firmware. One that failed
    // stays quiet in its bootloader while looping, so that only switching
    // it off and on (or the next board) is taken as a new device.
    chan_.releaseOnClose = !o_.loop || r.programmed();
    leftInBootloader_ = !chan_.releaseOnClose;
    Close();
    chan_.releaseOnClose = true;
    return true;
  }

  void Program(DeviceResult& r) {
    SetState(PortState::Reading);
    if (!RunJob([](CZAMchan& c) { return c.RequestReadHead(); }, r)) return;
    NoteDeviceBefore(r.record, chan_);
    // Which board this is, before anything is decided or written.
    if (!o_.unitIdCommand.empty()) {
      SetState(PortState::BoardId);
      std::string id, why;
      const auto stop = [this] { return stopLevel_.load() > 0; };
      if (!ReadBoardId(o_.unitIdCommand, name_, kBoardIdSeconds, stop, id, why)) {
        r.result = stopLevel_.load() > 0 ? "broken off" : "failed";
        r.error = "no board ID: " + OneLine(why);
        r.record.failedStage = "Board ID";
        r.record.reason = "no-board-id";
        return;
      }
      r.record.unitId = id;
    }

    const UploadCheckInput device = UploadCheckInputFrom(chan_);
    const UploadFiles files{0, "", o_.file};
    const UploadJudgement judgement = JudgeUpload(values_, device, files);
    const Plan plan = PlanAnswers(o_.yes, o_.force, false, judgement, device);
    if (plan.mismatch) {
      r.result = "refused";
      r.error = OneLine(plan.refusal);
      r.record.reason = RefusalReason(judgement, false);
      return;
    }
    StationUi ui;
    ui.SetYes(plan.answer == CliUi::Answer::Yes);
    std::string uploadFile;
    const bool decided = CheckBeforeUpload(ui, values_, device, files, uploadFile) == kUploadDecided;
    // The bytes read at start go in, whatever the file on disk holds now.
    if (decided && uploadFile == o_.file && !o_.uploadFile.empty()) uploadFile = o_.uploadFile;
    if (!decided) {
      r.result = "refused";
      if (!ui.Errors().empty())
        r.error = OneLine(ui.Errors().front());
      else if (!ui.Questions().empty())
        r.error = "answered No: " + OneLine(ui.Questions().back()) + " (give --yes or --force)";
      else
        r.error = "refused";
      r.record.reason = RefusalReason(judgement, ui.Errors().empty() && !ui.Questions().empty());
      return;
    }
    // The device keeps its note; one without a correct information block
    // gets an empty one.
    DeviceHead& h = chan_.head;
    if (chan_.infoStatus == 0)
      h.newNote = h.note;
    else
      h.newNote.fill(0xFF);

    SetState(PortState::Uploading);
    // Kept before the first page is written: a station killed now leaves
    // the record of the board it left half-written.
    if (o_.recorder) {
      TraceRecord begun = r.record;
      begun.result = std::string(records::kInProgress);
      begun.time = UtcNow();
      begun.seconds = SecondsSince(StartTime());
      std::string error;
      if (o_.recorder->Add(begun, error) == Kept::Lost) {
        r.result = "failed";
        r.error = "the record could not be kept: " + OneLine(error) + "; nothing was written";
        r.record.reason = "record-not-kept";
        return;
      }
    }
    // Nobody is asked in between: the head just read is the device's.
    chan_.reuseFreshHead = true;
    if (!RunJob([&](CZAMchan& c) { return c.RequestUpload(uploadFile); }, r)) return;
    r.result = "programmed";
    r.verified = !o_.skipVerify && (chan_.commandSetLevel == 0 || chan_.readBackAll);
    NoteDeviceAfter(r.record, chan_);
    r.serial = SerialText(std::span<const uint8_t, 8>(h.infoBlock.data() + 38, 8));
    r.version = VersionText(std::span<const uint8_t, 4>(h.infoBlock.data() + 30, 4));
    if (!h.locked) r.error = "Ignition connected - NOT LOCKED";
  }

  // Posts a job and waits for it. False with the result filled in when it
  // could not start, failed, or was broken off by a second Ctrl-C.
  template <typename Post>
  bool RunJob(Post post, DeviceResult& r) {
    if (const int posted = post(chan_); posted != 0) {
      r.result = "failed";
      r.error = "the job could not be started (code " + std::to_string(posted) + ")";
      return false;
    }
    uint64_t seen = chan_.NewsCount();
    while (chan_.busy.load(std::memory_order_acquire) == 1) {
      if (stopLevel_.load() >= 2) {
        r.record.failedStage = chan_.StageText();
        chan_.StopComThread();  // breaks the job off and sends the closing sequence
        r.result = "broken off";
        r.error = OneLine(chan_.FailureDetail());
        if (r.error.empty()) r.error = "Running process broken";
        return false;
      }
      seen = chan_.WaitForNews(seen, kPollMs);  // the job's end wakes it at once
    }
    if (chan_.result.load(std::memory_order_acquire) != 0) {
      r.result = "failed";
      r.record.failedStage = chan_.StageText();
      std::string text = chan_.ErrorText();
      const std::string detail = chan_.FailureDetail();
      if (!detail.empty() && detail != text) text += text.empty() ? detail : ": " + detail;
      r.error = OneLine(text.empty() ? "the job failed" : text);
      return false;
    }
    return true;
  }

  int Open() {
    return port_.number ? chan_.OpenPort(port_.number, CONNECT_BAUD) : chan_.OpenPortPath(port_.path, CONNECT_BAUD);
  }
  // Stopping the thread lets a programmed device start its firmware.
  void Close() {
    SetState(PortState::Closing);
    chan_.ClosePort();
    chan_.ResetLinkState();
  }
  static void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs)); }

  const StationOptions& o_;
  const ProgramValues& values_;
  PortArgument port_;
  ResetOptions reset_;
  ResultQueue& results_;
  const std::atomic<int>& stopLevel_;
  std::string name_;
  CZAMchan chan_;
  std::thread thread_;
  std::atomic<int> state_{static_cast<int>(PortState::Opening)};
  std::atomic<int> programmed_{0};
  std::atomic<int> failed_{0};
  bool leftInBootloader_ = false;  // the last device failed and was kept in its bootloader
  bool resetFailed_ = false;       // the last ProgramOne's reset failed
  mutable std::mutex mutex_;
  std::string note_;
  Clock::time_point start_ = Clock::now();
};

// The live display on a terminal: one row per port on standard error,
// redrawn in place; result lines are printed above it.
class LiveTable {
 public:
  explicit LiveTable(bool live) : live_(live) {}
  void Clear() {
    if (!live_ || rows_ == 0) return;
    std::fprintf(stderr, "\033[%dA\r\033[J", rows_);
    std::fflush(stderr);
    rows_ = 0;
  }
  // Redraws only what changed since the last frame, so a quiet station
  // does not flicker.
  void Draw(const std::vector<std::unique_ptr<StationPort>>& ports, const std::string& footer) {
    if (!live_) return;
    std::string frame;
    for (const auto& p : ports) frame += p->Row() + "\n";
    if (!footer.empty()) frame += footer + "\n";
    if (rows_ > 0 && frame == last_) return;
    Clear();
    std::fputs(frame.c_str(), stderr);
    std::fflush(stderr);
    rows_ = static_cast<int>(std::count(frame.begin(), frame.end(), '\n'));
    last_ = std::move(frame);
  }

 private:
  bool live_;
  int rows_ = 0;
  std::string last_;
};

}  // namespace

int RunStation(const StationOptions& o, const ProgramValues& values) {
  Recorder recorder;
  std::random_device random;
  SerialLedger serials(SerialLedger::DefaultPath(), o.database, [&random] { return random(); });
  StationOptions withLedger = o;
  withLedger.serials = &serials;
  withLedger.recorder = &recorder;
  if (std::string error; !recorder.Open(o.logFile, o.database, error)) {
    std::fprintf(stderr, "pelmora-cli: %s\n", error.c_str());
    return 2;
  }
  const bool live = isatty(STDERR_FILENO) == 1;
  std::atomic<int> stopLevel{0};
  ResultQueue results;
  std::vector<std::unique_ptr<StationPort>> ports;
  const int count = static_cast<int>(o.ports.size());
  for (int i = 0; i < count; ++i)
    ports.push_back(std::make_unique<StationPort>(withLedger, values, o.ports[static_cast<size_t>(i)], i, count, results,
                                                  stopLevel));
  json portNames = json::array();
  for (const auto& p : ports) portNames.push_back(p->Name());
  recorder.SessionStart("station", {{"ports", portNames}, {"firmwareFile", o.firmware.file}, {"loop", o.loop}});
  if (o.skipVerify)
    std::fprintf(stderr,
                 "Warning: verification is off (Test_Zelmor_zam.txt in the station directory): "
                 "the firmware written is not read back\n");
  if (!live)
    std::fprintf(stderr, "Station: %d port(s)%s; power the devices on\n", count,
                 o.loop ? ", one device after another until Ctrl-C" : "");
  for (auto& p : ports) p->Start();

  LiveTable table(live);
  int unrecorded = 0;
  int spooled = 0;
  int hookFailures = 0;                   // hooks that failed (the devices stand)
  std::map<std::string, int> hookFailed;  // per port: programmed devices a must-pass hook failed
  uint64_t seenResults = 0;
  auto nextFileLook = Clock::now();
  std::string footer = o.loop ? "Ctrl-C stops after the running uploads" : "";
  const auto print = [&](const std::vector<DeviceResult>& list) {
    if (list.empty()) return;
    table.Clear();
    for (DeviceResult r : list) {
      // A line whose MES must acknowledge each device asks the hook first:
      // a device it does not take is a failed one, and so recorded.
      if (o.hook.Active() && o.hook.mustPass) {
        if (std::string why; !RunResultHook(o.hook, r.record, why)) {
          if (r.programmed()) ++hookFailed[r.port];
          r.result = "failed";
          r.error = "the result hook failed: " + OneLine(why);
          r.code = ResultCode(r.result);
          r.record.result = r.result;
          r.record.reasonCode = r.code;
          r.record.reasonText = r.error;
          r.record.failedStage = "Result hook";
        }
      }
      // Kept (committed, or spooled durably) before it is printed: a
      // station killed right after the line loses nothing it reported.
      std::string error;
      const Kept kept = recorder.Add(r.record, error);
      if (kept == Kept::Spooled) {
        std::fprintf(stderr, "Warning: the record of %s: %s\n", Printable(r.port).c_str(), error.c_str());
        ++spooled;
      }
      const bool lost = kept == Kept::Lost || recorder.LogFailed();
      if (lost) {
        ++unrecorded;
        std::fprintf(stderr, "pelmora-cli: the record of %s could not be kept: %s\n", Printable(r.port).c_str(),
                     (kept == Kept::Lost ? error : recorder.LogError()).c_str());
        // A line that cannot trace its devices stops taking new ones.
        if (stopLevel.load() == 0) {
          stopLevel.store(1);
          footer = "Stopped taking devices: their records cannot be kept (see above)";
          std::fprintf(stderr, "pelmora-cli: no new device is taken: the records cannot be kept; the running "
                               "uploads finish. Free the disk or mend the database, then start the station again\n");
        }
      }
      // Told what was kept: a hook that fails is a warning on the line.
      if (o.hook.Active() && !o.hook.mustPass && kept != Kept::Lost) {
        if (std::string why; !RunResultHook(o.hook, r.record, why)) {
          ++hookFailures;
          std::fprintf(stderr, "Warning: the result hook for %s failed: %s\n", Printable(r.port).c_str(),
                       Printable(why).c_str());
        }
      }
      // Valid JSON whatever bytes a name holds: no UTF-8 becomes U+FFFD.
      const std::string line =
          o.json ? ResultJson(r).dump(-1, ' ', false, json::error_handler_t::replace) : ResultText(r);
      std::fprintf(stdout, "%s\n", line.c_str());
    }
    std::fflush(stdout);
  };
  for (;;) {
    const int interrupts = InterruptCount();
    if (interrupts >= 1 && stopLevel.load() == 0) {
      stopLevel.store(1);
      footer = "Stopping: running uploads finish (Ctrl-C again breaks them off)";
      if (!live) std::fprintf(stderr, "%s\n", footer.c_str());
    }
    if (interrupts >= 2 && stopLevel.load() < 2) {
      stopLevel.store(2);
      footer = "Breaking the running uploads off";
      if (!live) std::fprintf(stderr, "%s\n", footer.c_str());
    }
    print(results.Take());
    if (o.snapshot && Clock::now() >= nextFileLook) {
      nextFileLook = Clock::now() + std::chrono::seconds(1);
      if (o.snapshot->ChangedOnDisk()) {
        table.Clear();
        std::fprintf(stderr,
                     "Warning: %s changed on disk; this station goes on programming the firmware it started with "
                     "(SHA-256 %s). Start the station again for the new file.\n",
                     o.file.c_str(), o.snapshot->Sha256().c_str());
      }
    }
    const bool allDone = std::all_of(ports.begin(), ports.end(), [](const auto& p) { return p->Finished(); });
    if (allDone) break;
    table.Draw(ports, footer);
    // A result or a finished port wakes this at once; the time-out paces
    // the live rows and the looks at Ctrl-C.
    seenResults = results.Wait(seenResults, 100);
  }
  for (auto& p : ports) p->Join();
  print(results.Take());
  table.Clear();

  int programmed = 0, failed = 0;
  json summary = json::array();
  const auto programmedOn = [&](const StationPort& p) { return p.Programmed() - hookFailed[p.Name()]; };
  const auto failedOn = [&](const StationPort& p) { return p.Failed() + hookFailed[p.Name()]; };
  for (const auto& p : ports) {
    programmed += programmedOn(*p);
    failed += failedOn(*p);
    summary.push_back({{"port", p->Name()}, {"programmed", programmedOn(*p)}, {"failed", failedOn(*p)}});
  }
  const int status = InterruptCount() > 0                                     ? kExitInterrupted
                     : (failed > 0 || programmed == 0 || unrecorded > 0) ? 1
                                                                         : 0;
  recorder.SessionEnd(status, {{"interrupted", InterruptCount() > 0}, {"programmed", programmed}, {"failed", failed}});
  if (o.json) {
    std::printf("%s\n", json({{"summary", summary}, {"programmed", programmed}, {"failed", failed},
                              {"spooled", spooled}, {"unrecorded", unrecorded}, {"hookFailures", hookFailures},
                              {"exit", status}})
                            .dump(-1, ' ', false, json::error_handler_t::replace)
                            .c_str());
  } else {
    std::printf("Summary: %d programmed, %d failed\n", programmed, failed);
    for (const auto& p : ports)
      std::printf("  %-14s %d programmed, %d failed\n", Printable(p->Name()).c_str(), programmedOn(*p), failedOn(*p));
    if (hookFailures > 0) std::printf("%d result hook(s) failed (see the warnings above)\n", hookFailures);
    if (spooled > 0)
      std::printf("%d record(s) went to the spool %s; the next store there takes them\n", spooled,
                  Utf8FromPath(SpoolPath(o.database)).c_str());
  }
  std::fflush(stdout);
  return status;
}

}  // namespace pelmora::cli
