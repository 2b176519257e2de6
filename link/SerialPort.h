// The serial-port interface that the channel talks through, with the
// settings and time-out records it saves and restores.
//
// Backends: the termios backend of this folder (real ports and
// pseudo-terminals) and the in-memory port (MemoryPort.h) that connects the
// channel to an in-process simulated device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelmora {

// Read and write time-outs with the classic five fields. A read of one byte
// waits at most readTotalConstant + readTotalMultiplier ms; readInterval ==
// kReadReturnAtOnce with both totals 0 returns at once with what is there.
// All five 0 means "wait until a byte comes".
struct PortTimeouts {
  uint32_t readInterval = 0;
  uint32_t readTotalMultiplier = 0;
  uint32_t readTotalConstant = 0;
  uint32_t writeTotalMultiplier = 0;
  uint32_t writeTotalConstant = 0;
};
constexpr uint32_t kReadReturnAtOnce = 0xFFFFFFFFu;

// How long a one-byte read may wait under `t`: 0 at once, -1 for ever.
inline long ReadWaitMs(const PortTimeouts& t) {
  const bool noTotal = t.readTotalConstant == 0 && t.readTotalMultiplier == 0;
  if (noTotal && t.readInterval == kReadReturnAtOnce) return 0;
  if (noTotal && t.readInterval == 0) return -1;
  return static_cast<long>(t.readTotalConstant) + static_cast<long>(t.readTotalMultiplier);
}

// Line settings. `native` is a backend's full record (termios for the
// termios backend), kept so that restoring a saved state restores
// everything, not only the fields below.
struct PortSettings {
  int baud = 0;
  int dataBits = 8;
  char parity = 'N';  // 'N', 'E', 'O', 'M' or 'S'
  int stopBits = 1;   // 1 or 2
  // Set by BuildPortSettings: a binary line (no echo, no line editing, no
  // flow control, no character translation).
  bool raw = false;
  std::vector<uint8_t> native;
};

// Applies a "baud,parity,data,stop" text such as "57600,N,8,1" on top of
// `settings`. Returns false (and leaves `settings` alone) when the text is
// malformed.
bool BuildPortSettings(const std::string& text, PortSettings& settings);

// What a port asked of the system (or of its peer), for tests and
// benchmarks that count calls instead of timing them.
struct PortCounters {
  uint64_t readCalls = 0;   // reads of the line
  uint64_t writeCalls = 0;  // writes to the line
  uint64_t waits = 0;       // blocking waits for input (poll)
};

// The two modem control lines a fixture may wire to a device's reset or
// power.
enum class ModemLine { dtr, rts };

// One open port. Every call is made by one thread at a time.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Reads one byte under the read time-out in force. Returns 1 with the
  // byte in `byte`, or 0 when the time-out passed (or the port failed).
  // A backend may read more than one byte from the line at a time and hand
  // them out one by one; PurgeInput drops those too.
  virtual int ReadByte(uint8_t& byte) = 0;
  // Writes one byte; returns the number of bytes written (0 or 1).
  virtual int WriteByte(uint8_t byte) = 0;
  // Writes `count` bytes, as one write where the backend can; returns the
  // number of bytes written.
  virtual int Write(const uint8_t* bytes, int count) {
    int written = 0;
    for (int i = 0; i < count; ++i) written += WriteByte(bytes[i]);
    return written;
  }
  // Blocks until input is there or `ms` passed, without reading it. Returns
  // true when a byte is waiting. A port that failed waits the whole time.
  // A backend that cannot wait without reading says so with
  // CanWaitForInput; its callers then poll as they would without it.
  virtual bool WaitForInput(int /*ms*/) { return false; }
  virtual bool CanWaitForInput() const { return false; }
  virtual PortCounters Counters() const { return {}; }
  // Bytes written but not yet handed to the line by the driver; 0 where the
  // backend cannot tell (it then writes synchronously).
  virtual int OutputQueued() const { return 0; }
  // The longest a received byte may wait in the driver or adapter before a
  // read sees it, in ms; -1 when the backend cannot tell.
  virtual int InputLatencyMs() const { return -1; }
  // A note about the port for the operator, once: something that makes
  // this port slower than it could be and how to fix it. Empty when none.
  virtual std::string Note() const { return {}; }
  // True once the port has said that it is gone for good (a USB adapter
  // pulled out): every later call fails at once, and only a new open helps.
  virtual bool Gone() const { return false; }
  // Asserts or releases a modem control line. False with the reason in
  // `error` when the port has no such line (a pseudo-terminal) or the
  // driver refuses: never a silent no-op.
  virtual bool SetModemLine(ModemLine /*line*/, bool /*asserted*/, std::string& error) {
    error = "this port has no modem control lines";
    return false;
  }

  virtual bool GetSettings(PortSettings& settings) = 0;
  virtual bool SetSettings(const PortSettings& settings) = 0;
  virtual bool GetTimeouts(PortTimeouts& timeouts) = 0;
  virtual bool SetTimeouts(const PortTimeouts& timeouts) = 0;

  // Discards input that has arrived but was not read yet.
  virtual void PurgeInput() = 0;

  // Driver queue sizes and event mask: kept for callers that set them,
  // no-ops where the system has nothing like them.
  virtual void SetQueueSizes(int /*input*/, int /*output*/) {}
  virtual void SetEventMask(uint32_t /*mask*/) {}
};

// Opens ports by device path. Returns nullptr and a reason in `error` when
// the port cannot be opened.
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  virtual std::unique_ptr<SerialPort> Open(const std::string& path, std::string& error) = 0;
};

// The termios backend: exclusive open (TIOCEXCL), raw 8N1 at any rate,
// no modem-line calls (pseudo-terminals refuse them).
std::shared_ptr<PortOpener> SystemPortOpener();

}  // namespace pelmora
