// The channel: port handling, the com thread's start, loop and stop, and the
// request and poll interface of the window's thread.
#include "link/ZamChannel.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "link/PortNames.h"

namespace pelmora {

namespace {
void CopyText(char (&to)[kTextSize], const char* from) {
  std::snprintf(to, sizeof to, "%s", from ? from : "");
}
constexpr uint32_t EV_TXEMPTY = 0x0004;
// The longest wait for the driver to send what is left at closing.
constexpr int kCloseDrainMs = 30;
}  // namespace

uint32_t SerialSeed(std::time_t now, uint64_t entropy) {
  // splitmix64 of both: nearby inputs give unrelated seeds.
  uint64_t z = static_cast<uint64_t>(now) * 0x9E3779B97F4A7C15ull ^ entropy;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  const auto seed = static_cast<uint32_t>(z % 2147483646u) + 1;  // minstd_rand takes 1..2^31-2
  return seed;
}

uint64_t ProcessEntropy() {
  uint64_t entropy = 0;
  try {
    std::random_device device;
    entropy = static_cast<uint64_t>(device()) << 32 ^ device();
  } catch (...) {
    // No entropy source: the process id and the clock still tell processes apart.
  }
#ifdef _WIN32
  const auto pid = static_cast<uint64_t>(_getpid());
#else
  const auto pid = static_cast<uint64_t>(getpid());
#endif
  const auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return entropy ^ pid << 40 ^ ticks;
}

CZAMchan::CZAMchan(std::shared_ptr<PortOpener> opener_, std::shared_ptr<LinkClock> clock_)
    : opener(std::move(opener_)), clock(std::move(clock_)) {
  seedEntropy = ProcessEntropy();
  randomSeed = static_cast<int32_t>(seedEntropy % 32768);
  SeedRandom(std::time(nullptr));
  stageText = "";
  ResetLinkState();
}

CZAMchan::~CZAMchan() {
  if (StopComThread() != 0 && threadHandle) {
    // A thread that did not stop in time still uses this object: wait for it
    // rather than free the channel under its feet. The wait is short: once
    // told to stop, the com thread's reads return at once and its waits
    // between tries end, so only the read under way (800 ms at most) and a
    // slow job routine stand between it and its end.
    quitRequested.store(1, std::memory_order_release);
    WakeComThread();
    threadHandle->join();
    threadHandle.reset();
  }
}

void CZAMchan::ResetLinkState() {
  connectPolls = 0;
  probeAfterAnswer = false;
  lineTrouble = LINE_FINE;
  connected.store(0, std::memory_order_release);
  headFresh.store(0, std::memory_order_relaxed);
  hwTableStatus = -1;
  infoStatus = -1;
  fuseStatus = -1;
  commandSetLevel = -1;
}

// ---- texts ----

void CZAMchan::Diag(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(diagText, sizeof diagText, format, args);
  va_end(args);
}

void CZAMchan::AppendDiag(const char* format, ...) {
  const size_t used = std::strlen(diagText);
  va_list args;
  va_start(args, format);
  std::vsnprintf(diagText + used, sizeof diagText - used, format, args);
  va_end(args);
}

void CZAMchan::SetStageText(const char* text) {
  {
    std::lock_guard<std::mutex> hold(textLock);
    if (stageText == text) return;
    stageText = text;
  }
  if (stageObserver) stageObserver(text);
}

void CZAMchan::SetFailure(const char* detail, const char* error) {
  std::lock_guard<std::mutex> hold(textLock);
  CopyText(failureDetail, detail);
  CopyText(errorText, error);
}

void CZAMchan::SetErrorText(const char* text) {
  std::lock_guard<std::mutex> hold(textLock);
  CopyText(errorText, text);
}

std::string CZAMchan::StageText() const {
  std::lock_guard<std::mutex> hold(textLock);
  return stageText;
}

std::string CZAMchan::FailureDetail() const {
  std::lock_guard<std::mutex> hold(textLock);
  return failureDetail;
}

std::string CZAMchan::ErrorText() const {
  std::lock_guard<std::mutex> hold(textLock);
  return errorText;
}

std::string CZAMchan::PortNote() const {
  std::lock_guard<std::mutex> hold(textLock);
  return portNote;
}

// ---- stops ----

namespace {
// The channel whose com thread this is: a stop cuts that thread's reads
// short, never those of the closing sequence on the window's thread.
thread_local const CZAMchan* comThreadOf = nullptr;
}  // namespace

bool CZAMchan::StopSeen() const { return comThreadOf == this && StopRequested(); }

// ---- wake-ups ----

// The flag is set before the lock is taken: a com thread that checked it
// under the lock is then either past the check or already waiting.
void CZAMchan::WakeComThread() {
  { std::lock_guard<std::mutex> hold(wakeLock); }
  workSignal.notify_all();
}

void CZAMchan::WaitForWork(int ms) {
  std::unique_lock<std::mutex> hold(wakeLock);
  workSignal.wait_for(hold, std::chrono::milliseconds(ms), [this] {
    return busy.load(std::memory_order_acquire) == 1 || quitRequested.load(std::memory_order_acquire) != 0;
  });
}

void CZAMchan::AnnounceNews() {
  {
    std::lock_guard<std::mutex> hold(wakeLock);
    news.fetch_add(1, std::memory_order_acq_rel);
  }
  newsSignal.notify_all();
}

bool CZAMchan::ThreadEnded() const {
  std::lock_guard<std::mutex> hold(endLock);
  return threadHandle != nullptr && threadEnded;
}

uint64_t CZAMchan::NewsCount() const { return news.load(std::memory_order_acquire); }

uint64_t CZAMchan::WaitForNews(uint64_t seen, int ms) {
  std::unique_lock<std::mutex> hold(wakeLock);
  newsSignal.wait_for(hold, std::chrono::milliseconds(ms),
                      [&] { return news.load(std::memory_order_acquire) != seen; });
  return news.load(std::memory_order_acquire);
}

// ---- port ----

int CZAMchan::OpenPort(int port, int baud) {
  portNumber = port;
  return OpenDevice(ComPortPath(port), baud);
}

int CZAMchan::OpenPortPath(const std::string& path, int baud) {
  portNumber = 0;
  return OpenDevice(path, baud);
}

int CZAMchan::OpenDevice(const std::string& path, int baud) {
  portHandle.reset();  // never two handles on one channel
  portPath = path;
  std::string reason;
  portHandle = opener->Open(path, reason);
  if (!portHandle) {
    // The system's text, then the opener's reason and its fix.
    char text[kTextSize];
    std::snprintf(text, sizeof text, "COM Open - port %s cann't be opened%s%s", path.c_str(),
                  reason.empty() ? "" : ": ", reason.c_str());
    SetErrorText(text);
    return 1;
  }
  // A new handle has the driver's time-outs, not ours.
  readTimeoutMs = -1;
  PortSettings settings;
  portHandle->GetSettings(settings);
  char text[32];
  std::snprintf(text, sizeof text, "%i,N,8,1", baud);
  if (BuildPortSettings(text, settings)) portHandle->SetSettings(settings);
  const std::string note = portHandle->Note();
  if (!note.empty()) {
    std::lock_guard<std::mutex> hold(textLock);
    if (portNote.empty()) portNote = note;  // once, not on every reopen at a new speed
  }
  portHandle->SetQueueSizes(10000, 1024);
  portHandle->SetEventMask(EV_TXEMPTY);
  return 0;
}

void CZAMchan::SetReadTimeout(int ms) {
  if (!portHandle || ms == readTimeoutMs) return;
  timeouts.readInterval = ms == 0 ? kReadReturnAtOnce : static_cast<uint32_t>(ms);
  timeouts.readTotalMultiplier = 0;
  timeouts.readTotalConstant = static_cast<uint32_t>(ms);
  timeouts.writeTotalMultiplier = 0;
  timeouts.writeTotalConstant = 0;
  portHandle->SetTimeouts(timeouts);
  readTimeoutMs = ms;
}

int CZAMchan::ClosePort() {
  // A thread may run without a port (its reopen at a speed switch failed):
  // it is stopped all the same.
  if (threadHandle) {
    const int code = StopComThread();
    if (code != 0) return code;
  }
  if (portHandle) {
    if (!PortLost()) portHandle->PurgeInput();
    portHandle.reset();
  }
  readTimeoutMs = -1;
  portLost.store(0, std::memory_order_release);
  return 0;
}

// ---- thread ----

int CZAMchan::StartComThread(std::unique_ptr<SerialPort> port) {
  // A running thread owns the port: never replace it under the thread's feet.
  if (threadHandle) return 2;
  if (port) portHandle = std::move(port);
  if (!portHandle) return 1;
  portHandle->GetTimeouts(savedTimeouts);
  SetReadTimeout(TIMEOUT_CONNECT_POLL_MS);
  portHandle->GetSettings(savedPortState);
  ResetLinkState();
  busy.store(0, std::memory_order_release);
  jobKind.store(JOB_NONE, std::memory_order_relaxed);
  jobFileName.reset();
  jobVersionText.reset();
  quitRequested.store(0, std::memory_order_release);
  result.store(-1, std::memory_order_relaxed);
  extendedBoot = false;
  {
    std::lock_guard<std::mutex> hold(endLock);
    threadEnded = false;
  }
  try {
    threadHandle = std::make_unique<std::thread>([this] {
      comThreadOf = this;
      ComThreadMain();
      {
        std::lock_guard<std::mutex> hold(endLock);
        threadEnded = true;
        endSignal.notify_all();
      }
      AnnounceNews();
    });
  } catch (const std::system_error&) {
    return 16;
  }
  return 0;
}

int CZAMchan::StopComThread() {
  if (!threadHandle) return 0;
  if (!PortLost()) SetFailure("", "");  // a lost port's texts stay for the front end
  if (busy.load(std::memory_order_acquire) == 1) {
    busy.store(0, std::memory_order_release);
    result.store(-1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(textLock);
    CopyText(failureDetail, "Running process broken");
  }
  quitRequested.store(1, std::memory_order_release);
  WakeComThread();
  {
    std::unique_lock<std::mutex> hold(endLock);
    if (!endSignal.wait_for(hold, std::chrono::milliseconds(stopWaitMs),
                            [this] { return threadEnded; })) {
      hold.unlock();
      SetErrorText("Deathlock - com thread closing failed");
      return 1;
    }
  }
  threadHandle->join();
  threadHandle.reset();

  // A port that is gone takes nothing more: no closing sequence, no restore.
  const bool lost = PortLost();
  // Closing sequence: close a tunnel, then let the bootloader go.
  if (releaseOnClose && !lost) {
    if (extendedBoot) {
      SendCmd(RESET);
      SendCmdByte(SND_SPEC, SPEC_TUNNEL_29);
      SendCmdByte(SND_SPEC, SPEC_TUNNEL_20);
    }
    SendCmd(RESET);
  }

  linkIndex = 0;
  // The old settings may change the rate: our last bytes must be on the
  // line first. Every command above waited for its answer, so usually
  // nothing is left; a command that got none may still sit in the driver.
  for (int waited = 0; !lost && portHandle && waited < kCloseDrainMs && portHandle->OutputQueued() > 0; ++waited)
    clock->SleepMs(1);
  if (portHandle && !lost) {
    portHandle->SetTimeouts(savedTimeouts);
    portHandle->SetSettings(savedPortState);
  }
  readTimeoutMs = -1;  // the saved time-outs are in force now, whatever they were
  connected.store(0, std::memory_order_release);
  headFresh.store(0, std::memory_order_relaxed);
  busy.store(0, std::memory_order_release);
  result.store(-1, std::memory_order_relaxed);
  jobKind.store(JOB_NONE, std::memory_order_relaxed);
  jobFileName.reset();
  jobVersionText.reset();
  return 0;
}

int CZAMchan::ComThreadMain() {
  SeedRandom(std::time(nullptr));
  while (quitRequested.load(std::memory_order_acquire) == 0 && !PortLost()) {
    const bool wasConnected = connected.load(std::memory_order_relaxed) != 0;
    if (!wasConnected) {
      SetStageText("Connecting ZAM");
      AwaitLine();
      ConnectStep();
      if (connected.load(std::memory_order_relaxed) != 0) AnnounceNews();
    }
    if (busy.load(std::memory_order_acquire) == 1) {
      RunJobPass();
      AnnounceNews();
    } else if (wasConnected) {
      // Nothing posted: sleep until a job is, not in 1 ms steps.
      WaitForWork(IDLE_WAKE_MS);
    }
  }
  if (PortLost()) {
    // A job the engine did not end itself ends here (texts and result
    // first, busy last); then the thread leaves with the link down.
    if (busy.load(std::memory_order_acquire) == 1) {
      SetFailure(kPortLostText, kPortLostText);
      result.store(2, std::memory_order_relaxed);
      int32_t posted = 1;
      busy.compare_exchange_strong(posted, 0, std::memory_order_acq_rel);
    }
    SetStageText(kPortLostText);
    connected.store(0, std::memory_order_release);
    headFresh.store(0, std::memory_order_relaxed);
  }
  return 0;
}

void CZAMchan::RunJobPass() {
  // A job waits until the bootloader has been found.
  if (connected.load(std::memory_order_relaxed) == 0) return;
  if (jobEngine) {
    jobEngine(*this);
    return;
  }
  // A channel without an engine can only refuse the job.
  char text[kTextSize];
  std::snprintf(text, sizeof text, "job kind %d: no job engine installed",
                jobKind.load(std::memory_order_relaxed));
  SetFailure(text, text);
  result.store(2, std::memory_order_relaxed);
  busy.store(0, std::memory_order_release);
}

// ---- requests ----

template <typename Params>
int CZAMchan::PostJob(int kind, Params&& setParams) {
  if (!threadHandle) return 2;
  if (busy.load(std::memory_order_acquire) == 1) return 1;
  jobKind.store(kind, std::memory_order_relaxed);
  setParams();
  totalWeight.store(-1, std::memory_order_relaxed);
  stage.store(0, std::memory_order_relaxed);
  stageCount.store(0, std::memory_order_relaxed);
  busy.store(1, std::memory_order_release);
  WakeComThread();
  return 0;
}

int CZAMchan::WaitForJob() {
  uint64_t seen = NewsCount();
  while (busy.load(std::memory_order_acquire) == 1) {
    if (connected.load(std::memory_order_acquire) == 0) {
      // The link is gone (or was never there): withdraw the job, so that it
      // does not run on its own once a device answers. An engine pass that
      // already began sees `busy` cleared and stops.
      int32_t posted = 1;
      if (busy.compare_exchange_strong(posted, 0, std::memory_order_acq_rel)) {
        jobKind.store(JOB_NONE, std::memory_order_relaxed);
        result.store(-1, std::memory_order_relaxed);
      }
      return 4;
    }
    // The com thread tells of every pass it ends: no need to look each
    // millisecond. The bound only limits a wake-up that went astray.
    seen = WaitForNews(seen, IDLE_WAKE_MS);
  }
  return 0;
}

int CZAMchan::RequestReadHead() {
  return PostJob(JOB_RDHEAD, [] {});
}

int CZAMchan::RequestUpload(const std::string& fileName, const char* versionText) {
  return PostJob(JOB_UPLOAD, [&] {
    jobFileName = fileName;
    if (versionText)
      jobVersionText = std::string(versionText);
    else
      jobVersionText.reset();
  });
}

int CZAMchan::RequestDownload(const std::string& fileName) {
  return PostJob(JOB_DNLOAD, [&] { jobFileName = fileName; });
}

int CZAMchan::RequestEepromRead(int start, int length, const std::string& fileName) {
  return PostJob(JOB_EERD, [&] {
    jobStart = start;
    jobLength = length;
    jobFileName = fileName;
  });
}

int CZAMchan::RequestEepromWrite(int start, int length, const std::string& fileName) {
  return PostJob(JOB_EEWR, [&] {
    jobStart = start;
    jobLength = length;
    jobFileName = fileName;
  });
}

int CZAMchan::WriteDirect(int address, const uint8_t* data, int length) {
  if (length == 0) return 0;
  if (length < 0 || length > kMaxDirectBytes || data == nullptr) {
    char text[kTextSize];
    std::snprintf(text, sizeof text, "Direct write of %d bytes refused: 1 to %d bytes at a time", length,
                  kMaxDirectBytes);
    SetErrorText(text);
    return 3;
  }
  // The job works on the channel's own copy: the caller's buffer may be gone
  // by the time a withdrawn job would have reached it.
  const int posted = PostJob(JOB_WRDIRECT, [&] {
    std::memcpy(directBytes.data(), data, static_cast<size_t>(length));
    jobStart = address;
    jobLength = length;
    jobData = directBytes.data();
  });
  if (posted != 0) return posted;
  if (WaitForJob() != 0) return 4;
  return result.load(std::memory_order_relaxed) != 0 ? 3 : 0;
}

int CZAMchan::RunTest(int tunnelCode, int& code) {
  const int posted = PostJob(JOB_TEST, [&] { jobValue = tunnelCode; });
  if (posted != 0) return posted;
  if (WaitForJob() != 0) return 4;
  code = result.load(std::memory_order_relaxed);
  return 0;
}

int CZAMchan::GetProgress(int& total, int& stageShare) const {
  total = 0;
  stageShare = 0;
  if (busy.load(std::memory_order_acquire) == 0) return 1;
  if (connected.load(std::memory_order_acquire) == 0) return 2;
  // totalWeight is written after the other weights (release).
  const int weight = totalWeight.load(std::memory_order_acquire);
  const int count = stageCount.load(std::memory_order_relaxed);
  if (weight == -1 || count == 0) return 0;
  // Stage and units from one load: never one stage's units on another's base.
  const uint64_t word = progressWord.load(std::memory_order_acquire);
  const int k = ProgressField::StageOf(word) / 2;
  if (k < 0 || k >= static_cast<int>(stageWeight.size())) return 0;
  const int64_t units = ProgressField::UnitsOf(word);
  const int64_t base = k == 0 ? 0 : stageBase[k].load(std::memory_order_relaxed);
  if (weight > 0) total = static_cast<int>((base + units) * 1000 / weight);
  const int share = stageWeight[k].load(std::memory_order_relaxed);
  stageShare = share == 0 ? 0 : static_cast<int>(units * 1000 / share);
  return 0;
}

}  // namespace pelmora
