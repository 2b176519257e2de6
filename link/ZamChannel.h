// CZAMchan: the one object through which the program reaches a device's
// bootloader. It owns the port, the com thread, the link state, the device
// head and a job request record through which the window's thread posts work
// and reads back progress, stage texts, results and error texts.
//
// Threads: the window's thread calls the port, thread, request and poll
// operations; the com thread does all port traffic while it runs. The
// hand-over is `busy`: a request writes its parameters and `jobKind` first
// and sets `busy` last (release); the com thread writes the results and
// texts first and clears `busy` last (release). Read `busy` (acquire) before
// reading results.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "device/DeviceHead.h"
#include "files/HexFile.h"
#include "link/LinkClock.h"
#include "link/LinkConstants.h"
#include "link/SerialPort.h"

namespace pelmora {

// Job kinds (4 to 6 are not used).
enum JobKind : int {
  JOB_NONE = 0,
  JOB_RDHEAD = 1,
  JOB_UPLOAD = 2,
  JOB_DNLOAD = 3,
  JOB_EERD = 7,
  JOB_EEWR = 8,
  JOB_WRDIRECT = 9,
  JOB_TEST = 10,
};

// Link result codes of the frame layer. 256 + code: an acknowledgement came
// where an answer frame was expected.
enum LinkResult : int {
  LINK_OK = 0,
  LINK_NO_REPLY = 1,
  LINK_NACK = 2,            // also a bad acknowledgement or missing INDEX
  LINK_NO_DLEN = 3,
  LINK_NO_DATA = 4,
  LINK_NO_CRCLO = 5,
  LINK_NO_CRCHI = 6,
  LINK_CRC_ERROR = 16,
  LINK_ANSWER_INDEX = 17,
  LINK_ACK_INDEX = 18,      // never retried; counts as an answer when connecting
  LINK_NACK_INDEX = 19,
  LINK_SHORT_ANSWER = 20,   // an answer with fewer data bytes than asked for
  LINK_ACK_FOR_ANSWER = 256,
};

constexpr int kTextSize = 256;
// The failure text of a job whose port went away under it.
inline constexpr const char kPortLostText[] = "COM port dismounted";
constexpr int kJobBufferSize = 32768;
constexpr int kMaxDirectBytes = 255;  // one direct write, one frame

// One event on the line as the channel saw it, for a trace: a request
// frame sent, the acknowledgement or answer frame that came back (or its
// absence), or a raw byte outside frames (the link check, the power-on byte).
struct FrameEvent {
  enum Kind : int { Request, Ack, Answer, NoReply, RawOut, RawIn };
  Kind kind = Request;
  uint8_t code = 0;  // request: command byte; ack and raw: the byte; answer: WHAT
  int index = 0;     // frame index of an acknowledgement or answer
  int length = 0;    // data bytes of a request or answer (0 when not readable)
  const uint8_t* data = nullptr;  // plain (unscrambled) data, valid during the call
  int result = LINK_OK;           // replies: the link result code
  const char* diag = "";          // replies that failed: the channel's diagText
};
using FrameObserverFn = std::function<void(const FrameEvent&)>;

// The seed of the serial numbers' random byte (CZAMchan::random): the
// wall-clock second and a per-process entropy value, so that processes
// started in the same second draw different bytes.
uint32_t SerialSeed(std::time_t now, uint64_t entropy);
// std::random_device mixed with the process id and the steady clock.
uint64_t ProcessEntropy();

class CZAMchan;
// One pass of the job engine over the posted job, run by the com thread
// while `busy` is 1.
using JobPassFn = std::function<void(CZAMchan&)>;

class CZAMchan {
 public:
  // `opener` opens device paths (the termios backend by default); `clock`
  // serves every sleep of the link (real time by default).
  explicit CZAMchan(std::shared_ptr<PortOpener> opener = SystemPortOpener(),
                    std::shared_ptr<LinkClock> clock = RealClock());
  // Stops the com thread; does not close the port (call ClosePort first).
  ~CZAMchan();
  CZAMchan(const CZAMchan&) = delete;
  CZAMchan& operator=(const CZAMchan&) = delete;

  // connectPolls, connected and the four head checks back to their start.
  void ResetLinkState();

  // ---- Port and thread (window's thread) ----

  // Opens COM<port> (the documented COM-number mapping) at `baud`, 8N1.
  // Returns 0, or 1 with "COM Open - port %s cann't be opened" in errorText.
  int OpenPort(int port, int baud);
  // The same for a plain device path; portNumber becomes 0.
  int OpenPortPath(const std::string& path, int baud);
  // Starts the com thread on the open port (or on `port` when given).
  // 0 started, 1 no port, 2 a thread is already running, 16 the thread
  // could not be created.
  int StartComThread(std::unique_ptr<SerialPort> port = nullptr);
  // Breaks off a running job, asks the thread to end and waits for it at
  // most stopWaitMs, then sends the closing sequence and restores the port.
  // 0 stopped (or nothing ran); 1 the thread did not end in time
  // ("Deathlock - com thread closing failed"; the thread stays running).
  int StopComThread();
  // Stops the thread (failing with its code if that fails; also when no
  // port is open), purges input and closes the port, and clears portLost.
  // 0 also when no port was open.
  int ClosePort();
  // Read time-out of one-byte reads: 0 = return at once, else at most `ms`.
  // Does nothing without a port or when `ms` is already in force.
  void SetReadTimeout(int ms);

  // ---- Job requests (window's thread) ----
  // Each returns 2 without a com thread, 1 while busy (changing nothing),
  // else 0 after posting. The waiting ones then return 4 if the link drops
  // while they wait.
  int RequestReadHead();
  int RequestUpload(const std::string& fileName, const char* versionText = nullptr);
  int RequestDownload(const std::string& fileName);
  int RequestEepromRead(int start, int length, const std::string& fileName);
  int RequestEepromWrite(int start, int length, const std::string& fileName);
  // Waits for the job; 3 when it failed or `length` is outside 1..255 (0
  // writes nothing and returns 0). The bytes are copied when posting. Like
  // RunTest it withdraws its job when it returns 4.
  int WriteDirect(int address, const uint8_t* data, int length);
  // Waits for the job (and the head read it hands over to); code = result.
  int RunTest(int tunnelCode, int& code);

  // Progress in per mille of the whole job and of the current stage.
  // 1 when not busy, 2 when not connected, else 0 (outputs 0 until the
  // engine has set the weights).
  int GetProgress(int& total, int& stageShare) const;

  // ---- Poll helpers for the texts (window's thread) ----
  std::string StageText() const;
  std::string FailureDetail() const;
  std::string ErrorText() const;
  bool HasThread() const { return threadHandle != nullptr; }
  // The com thread left its loop by itself (the port was lost) and waits
  // to be joined by StopComThread or ClosePort.
  bool ThreadEnded() const;
  bool HasPort() const { return portHandle != nullptr; }

  // ---- Com thread ----
  int ComThreadMain();
  // One pass of the job engine; calls the installed engine, see SetJobEngine.
  void RunJobPass();
  // Installs the job engine (device operations install theirs).
  void SetJobEngine(JobPassFn engine) { jobEngine = std::move(engine); }

  // Frame layer (result codes above; text of the last event in diagText).
  int ReadByte(uint8_t& byte);
  void WriteByte(uint8_t byte);
  // A whole frame in one write.
  void WriteBytes(const uint8_t* bytes, int count);
  int CheckAckByte(uint8_t byte);
  int ReadAck();
  int ReadAnswer();
  int Transact(uint8_t command, int n, const uint8_t* data);

  // Command helpers: one Transact each, result code passed through.
  int SendCmd(uint8_t command);
  int SendCmdByte(uint8_t command, uint32_t value);
  int SendCmdWord(uint8_t command, uint32_t value);
  int SendCmd24(uint8_t command, uint32_t value);
  int SendCmd32(uint8_t command, uint32_t value);

  // Composite primitives: 0 success, 1 failure (reason in diagText).
  int SetAddress(uint32_t address, uint8_t flags);
  int ReadPageData(uint32_t address, int count);
  int WritePage(uint32_t address, uint32_t expectedPointer, const uint8_t* data, int count);
  int MergeWrite(uint32_t address, const uint8_t* data, int count);
  // Byte access: 0 success, 3 setting the address failed, 4 the command failed.
  int StoreByteAt(uint32_t address, uint8_t value);
  int LoadByteAt(uint32_t address, uint8_t& value);

  // Handshake and speed.
  // The com thread's pause before a connection poll: blocks on the port
  // until a byte comes or as many quiet polls as may pass before the next
  // idle probe have passed, and counts them in connectPolls.
  void AwaitLine();
  void ConnectStep();
  int CheckLink();
  // How a wait for a quiet line ended: quiet; the line kept talking past
  // QUIET_WAIT_LIMIT_MS; power-on announcements (the device restarted);
  // the com thread was told to stop (or the port is gone).
  enum class QuietEnd { Quiet, KeptTalking, Announcing, Stopped };
  // Drops late answers of failed exchanges until the line is quiet, within
  // a bounded time; returns how many bytes went.
  int DiscardLateInput(QuietEnd* end = nullptr);
  // Between two tries of a command: a quiet line, then a link check that
  // puts the frame index in step with the device. A device that restarted
  // meanwhile is answered as at power-on. False when no retry can help:
  // the line keeps talking, the device restarted (lineTrouble says which),
  // a stop was asked for or the port is gone.
  bool PauseBeforeRetry();
  // Whether a further try of a command may still help (see PauseBeforeRetry).
  bool RetryMayHelp() const;
  // The retry rule of the composite primitives for one command that may be
  // served twice without harm (a read): at most 3 tries, none after an ACK
  // with a wrong index. Returns the last try's result code.
  int TryThrice(const std::function<int()>& command);
  int SetLinkSpeed(int code);

  // Job-side helpers for the engine: texts under the channel's lock.
  // SetStageText also tells the stage observer (if any) of every new text,
  // on the com thread: a front end that prints each stage, or a test, sees
  // stages that begin and end between two of its polls.
  void SetStageText(const char* text);
  void SetStageObserver(std::function<void(const std::string&)> observer) { stageObserver = std::move(observer); }
  // Installs an observer of every frame both ways (a trace). It is called
  // on the thread doing the port traffic: the com thread while it runs, the
  // caller of StopComThread for the closing sequence. Install or remove it
  // only while no com thread runs. Without one, the frame layer pays one
  // test per frame.
  void SetFrameObserver(FrameObserverFn observer) { frameObserver = std::move(observer); }
  void SetFailure(const char* detail, const char* error);
  void SetErrorText(const char* text);
  void Sleep(int ms) { clock->SleepMs(ms); }

  // Blocks a front end's thread until the com thread has news (a job pass
  // ended, the link came up, the thread ended) or `ms` passed, instead of
  // polling `busy` every few milliseconds. `seen` is the NewsCount the
  // caller last acted on; returns the current count.
  uint64_t NewsCount() const;
  uint64_t WaitForNews(uint64_t seen, int ms);
  // A note about the open port for the operator (a slow USB adapter and how
  // to fix it), kept from the first open; empty when there is none.
  std::string PortNote() const;
  LinkClock& Clock() { return *clock; }

  // ---- State (names as the rest of the system knows them) ----

  // Port
  std::unique_ptr<SerialPort> portHandle;
  int portNumber = 0;
  std::string portPath;  // the device path behind portNumber
  PortTimeouts timeouts;
  PortTimeouts savedTimeouts;
  PortSettings savedPortState;
  int readTimeoutMs = -1;
  int32_t bytesWritten = 0;

  // Thread and connection
  std::unique_ptr<std::thread> threadHandle;
  std::atomic<int32_t> quitRequested{0};
  std::atomic<int32_t> connected{0};
  // Set (release) when the port said it is gone (an adapter pulled out) or
  // could not be reopened at a speed switch: every primitive fails at once,
  // a running job ends with kPortLostText, and the com thread leaves by
  // itself. ClosePort (which then sends nothing) clears it.
  std::atomic<int> portLost{0};
  bool PortLost() const { return portLost.load(std::memory_order_acquire) != 0; }
  bool StopRequested() const { return quitRequested.load(std::memory_order_acquire) != 0; }
  // What a quiet-line wait met besides late answers: the line kept
  // talking, or the device restarted and was answered as at power-on (the
  // link is then up again at frame index 1, or, if the answer went unheard,
  // down). Either ends the running job: the first needs the operator, the
  // second a fresh head. lineTroubleText tells it; the job engine clears
  // both when a job starts. Written by the com thread; the window reads
  // lineTrouble once a job has ended, to know what a failure calls for.
  enum LineTrouble : int { LINE_FINE = 0, LINE_KEPT_TALKING = 1, LINE_DEVICE_RESTARTED = 2 };
  std::atomic<int> lineTrouble{LINE_FINE};
  char lineTroubleText[kTextSize] = {};
  int32_t connectPolls = 0;
  int32_t randomSeed = 0;
  std::minstd_rand random;  // the com thread's generator
  // What `random` is seeded with besides the time: ProcessEntropy() from
  // the constructor; tests set their own.
  uint64_t seedEntropy = 0;
  void SeedRandom(std::time_t now) { random.seed(SerialSeed(now, seedEntropy)); }
  // Off: only a device that announces itself at power-on is found; one
  // already sitting in its bootloader is not probed. A station waiting for
  // the next board must not take the last one again while it still sits in
  // its bootloader after a failure. Set before StartComThread.
  bool idleProbe = true;
  // Off: stopping the thread leaves the bootloader where it is instead of
  // sending the closing sequence (RESET). A bootloader without a firmware
  // to start announces itself again after RESET, so a station that let a
  // failed board go would take it for the next one at once.
  bool releaseOnClose = true;
  // The low serialTagBits bits of a new serial number's random byte are
  // serialTag: the channels of one process that finish devices in the same
  // second then never give two of them the same serial number.
  uint8_t serialTagBits = 0;
  uint8_t serialTag = 0;
  // When set, a new serial number's random byte is claimed here (on the com
  // thread) instead: `randomByte` comes in as drawn and goes out as one no
  // other program on this host handed out in that second for that station
  // (and that the line's records do not hold); `now` may move on to the
  // next second when a second's 256 are all taken. Set before a job.
  std::function<void(std::time_t& now, uint8_t station, uint8_t& randomByte)> serialClaim;
  int stopWaitMs = STOP_WAIT_MS;

  // Link
  int linkIndex = 0;
  int answerWhat = 0;
  int answerIndex = 0;
  int answerLength = 0;
  std::array<uint8_t, MAX_FRAME_DATA> answerData{};
  std::array<uint8_t, MAX_FRAME_DATA + 4> frame{};
  char diagText[kTextSize] = {};
  // Acknowledgement probe: 0 off, 1 armed, 2 an extra byte was seen.
  int ackProbe = 0;
  uint8_t scrambleKey = DEFAULT_SCRAMBLE_KEY;

  // Job request and report
  std::atomic<int32_t> busy{0};
  std::atomic<int32_t> jobKind{JOB_NONE};
  // `stage` and `stageUnits` live in one 64-bit word (stage high, units
  // low), so a poll never pairs one stage's units with the next stage's
  // base. A stage that moves to another progress segment (stage / 2) starts
  // its units at 0 in the same store. Both read and write like atomics.
  class ProgressField {
   public:
    ProgressField(std::atomic<uint64_t>& word, bool isStage) : word_(word), isStage_(isStage) {}
    int32_t load(std::memory_order order = std::memory_order_seq_cst) const {
      const uint64_t w = word_.load(order);
      return isStage_ ? StageOf(w) : UnitsOf(w);
    }
    void store(int32_t value, std::memory_order order = std::memory_order_seq_cst) { Update(value, order); }
    int32_t fetch_add(int32_t delta, std::memory_order order = std::memory_order_seq_cst) {
      return Update(delta, order, true);
    }
    // Moves the field from `expected` to `desired` only if it still holds
    // `expected`: the com thread moves a job's stage on only while nobody
    // has posted a new job (stage 0) in between.
    bool compare_exchange(int32_t expected, int32_t desired, std::memory_order order = std::memory_order_seq_cst) {
      bool moved = false;
      Update(desired, order, false, &expected, &moved);
      return moved;
    }
    ProgressField& operator=(int32_t value) {
      store(value);
      return *this;
    }
    operator int32_t() const { return load(); }
    ProgressField(const ProgressField&) = delete;
    ProgressField& operator=(const ProgressField&) = delete;

    static int32_t StageOf(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w >> 32)); }
    static int32_t UnitsOf(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w)); }

   private:
    // Returns the old value of this field.
    int32_t Update(int32_t value, std::memory_order order, bool add = false, const int32_t* expected = nullptr,
                   bool* moved = nullptr) {
      uint64_t w = word_.load(std::memory_order_relaxed);
      for (;;) {
        int32_t stageNow = StageOf(w), units = UnitsOf(w);
        const int32_t old = isStage_ ? stageNow : units;
        if (expected && old != *expected) return old;
        const int32_t next = add ? old + value : value;
        if (isStage_) {
          if (next / 2 != stageNow / 2) units = 0;
          stageNow = next;
        } else {
          units = next;
        }
        const uint64_t packed =
            static_cast<uint64_t>(static_cast<uint32_t>(stageNow)) << 32 | static_cast<uint32_t>(units);
        if (word_.compare_exchange_weak(w, packed, order, std::memory_order_relaxed)) {
          if (moved) *moved = true;
          return old;
        }
      }
    }
    std::atomic<uint64_t>& word_;
    const bool isStage_;
  };
  std::atomic<uint64_t> progressWord{0};
  ProgressField stage{progressWord, true};
  int32_t jobValue = 0;
  const uint8_t* jobData = nullptr;
  int32_t jobStart = 0;
  int32_t jobLength = 0;
  std::optional<std::string> jobFileName;
  std::optional<std::string> jobVersionText;
  std::array<uint8_t, kJobBufferSize> jobBuffer{};
  std::array<uint8_t, kMaxDirectBytes> directBytes{};  // WriteDirect's own copy
  int32_t stageAttempts = 0;
  // Where a repeated page stage (upload, verification, download) carries
  // on: the first page not yet done, -1 from the start.
  int64_t pageResume = -1;
  int32_t verifyRounds = 0;
  ProgressField stageUnits{progressWord, false};
  std::atomic<int32_t> totalWeight{-1};
  std::atomic<int32_t> stageCount{0};
  std::array<std::atomic<int32_t>, 9> stageWeight{};
  std::array<std::atomic<int32_t>, 11> stageBase{};
  std::atomic<int32_t> result{-1};

  // Skip the read-back verification of uploads (the service marker file).
  bool skipVerify = false;
  // Read back what an upload wrote whatever the command set, not only on
  // BASIC bootloaders (the command line's default). Set before the job.
  bool readBackAll = false;
  // An upload posted right after a head read that succeeded on the same
  // link takes that head instead of reading it again (the command line
  // reads it just before, to judge the file). Set before the job.
  bool reuseFreshHead = false;
  // 1 from a successful head-read job until the link drops or another job
  // runs; only the com thread changes it while the thread runs.
  std::atomic<int32_t> headFresh{0};

  // EEPROM description, recomputed by EepromInfo from the head.
  int32_t eeProcessorKey = 0;
  int32_t eeHwKey = 0;
  int32_t eeAccess = 0;  // bit 1: EEPROM read and write may be used
  int32_t eeKind = 0;    // 0 none, 1/2/4 TWI, 3 SPI, 255 through the bootloader
  int32_t eeSize = 0;
  int32_t eeSizeLimit = 0;
  // The processor's TWI registers (data-space addresses); kept from one
  // evaluation to the next, none until a known processor was seen.
  struct TwiRegisters {
    bool known = false;
    uint8_t port = 0, bitRate = 0, data = 0, control = 0;
  } twi;

  // Device
  bool extendedBoot = false;
  DeviceHead head;
  // Written by the head read on the com thread, polled by the window's
  // timer at any time; the rest of the head is read only once busy is 0.
  std::atomic<int> hwTableStatus{-1};
  std::atomic<int> infoStatus{-1};
  std::atomic<int> fuseStatus{-1};
  std::atomic<int> commandSetLevel{-1};
  // The firmware image the jobs upload and download.
  THexFile hexImage;

 private:
  int OpenDevice(const std::string& path, int baud);
  template <typename Params>
  int PostJob(int kind, Params&& setParams);
  int WaitForJob();
  // Retry rule of the composite primitives around one command.
  template <typename Command>
  int Retry(Command&& command);
  int SendValue(uint8_t command, uint32_t value, int bytes);
  void Diag(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void AppendDiag(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int ReadAckByte();
  int ReadAnswerFrame();
  // The com thread has been told to stop: its reads return at once, so that
  // no wait of a job outlasts a stop by more than the read under way.
  bool StopSeen() const;
  // Answers a power-on announcement: 0xBF, a quiet line, NOP. True when the
  // device took it (frame index 1, read time-out 800 ms).
  bool AnswerPowerOn();
  // A restart met while waiting for a quiet line.
  void AnswerRestart();
  void NoteLineTrouble(int trouble);
  // A power-on answer whose NOP went wrong (a late announcement in its
  // acknowledgement, say): the device may well have heard it and be
  // waiting quietly, so the next quiet poll probes it, idle probe or not.
  bool probeAfterAnswer = false;
  // After a port call that came short: notes a port that is gone.
  void CheckPortGone();
  void ReportReply(bool answer, int code);
  void ReportRaw(FrameEvent::Kind kind, uint8_t byte);
  uint8_t lastAckByte = 0;
  FrameObserverFn frameObserver;

  std::shared_ptr<PortOpener> opener;
  std::shared_ptr<LinkClock> clock;
  JobPassFn jobEngine;
  std::function<void(const std::string&)> stageObserver;

  // Texts that both threads read or write.
  mutable std::mutex textLock;
  std::string stageText;
  char failureDetail[kTextSize] = {};
  char errorText[kTextSize] = {};

  // Wakes the com thread when a job is posted or it must end.
  void WakeComThread();
  void WaitForWork(int ms);
  void AnnounceNews();
  std::mutex wakeLock;
  std::condition_variable workSignal;
  std::condition_variable newsSignal;
  std::atomic<uint64_t> news{0};
  std::string portNote;  // under textLock

  // Lets StopComThread wait a bounded time for the thread's end.
  mutable std::mutex endLock;
  std::condition_variable endSignal;
  bool threadEnded = false;
};

}  // namespace pelmora
