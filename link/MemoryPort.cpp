/*
 * A SerialPort whose bytes go to a MemoryPeer in the same process, timed by a LinkClock. Each
 * read, write, purge and modem-line call first lets the peer run to the clock's current time.
 * Waits pass in 1 ms clock sleeps, so a virtual clock makes them cost nothing. The opener's stats
 * are shared by reference and counted by every port. Each port also holds a shared atomic "gone"
 * flag: Vanish sets it, and Replug replaces it for later opens only.
 */
#include "link/MemoryPort.h"

namespace pelmora {

namespace {

class MemoryPort : public SerialPort {
 public:
  MemoryPort(std::shared_ptr<MemoryPeer> peer, std::shared_ptr<LinkClock> clock,
             MemoryPortStats& stats, PortSettings settings, std::shared_ptr<std::atomic<bool>> gone)
      : peer_(std::move(peer)), clock_(std::move(clock)), stats_(stats), settings_(std::move(settings)),
        gone_(std::move(gone)) {}

  bool Gone() const override { return gone_->load(std::memory_order_acquire); }

  int ReadByte(uint8_t& byte) override {
    ++stats_.readCalls;
    if (Gone()) return 0;
    if (Take(byte)) return 1;
    // A negative wait means waiting with no limit. Zero means only the single check above.
    const long wait = ReadWaitMs(timeouts_);
    if (wait != 0) ++stats_.waits;
    // Let time pass in 1 ms steps so that a byte arriving mid-wait ends it.
    for (long waited = 0; wait < 0 || waited < wait; ++waited) {
      clock_->SleepMs(1);
      if (Gone()) return 0;
      if (Take(byte)) return 1;
      // A read with no limit still gives up after about 60 seconds of clock time.
      if (wait < 0 && waited > 60000) return 0;  // a peer that never speaks
    }
    return 0;
  }

  bool CanWaitForInput() const override { return true; }
  // A byte found here is kept in peekedByte_ and is the next one ReadByte returns. With ms of 0 or
  // less there is only one check.
  bool WaitForInput(int ms) override {
    ++stats_.waits;
    if (Gone()) return false;
    if (Peek()) return true;
    for (int waited = 0; waited < ms; ++waited) {
      clock_->SleepMs(1);
      if (Gone()) return false;
      if (Peek()) return true;
    }
    return false;
  }

  int WriteByte(uint8_t byte) override { return Write(&byte, 1); }

  int Write(const uint8_t* bytes, int count) override {
    ++stats_.writeCalls;
    if (Gone()) return 0;
    // The peer is advanced to the current time before it sees new bytes. Each byte is passed with
    // the port's current baud, and the full count is reported as written.
    peer_->RunUntil(clock_->NowMs());
    for (int i = 0; i < count; ++i) peer_->HostToDevice(bytes[i], settings_.baud);
    return count;
  }

  bool SetModemLine(ModemLine line, bool asserted, std::string& error) override {
    if (Gone()) {
      error = "the port is gone";
      return false;
    }
    peer_->RunUntil(clock_->NowMs());
    // The peer decides whether the line exists; only a false answer produces the error text.
    if (peer_->ModemLineChanged(line, asserted)) return true;
    error = "this port has no modem control lines";
    return false;
  }

  int InputLatencyMs() const override { return stats_.inputLatencyMs; }

  // A queuedOutputLooks of 2 gives 1, 1, then 0 on later calls. A value of -1 gives 1 forever
  // because it is never counted down.
  int OutputQueued() const override {
    ++stats_.outputLooks;
    if (stats_.queuedOutputLooks == 0) return 0;
    if (stats_.queuedOutputLooks > 0) --stats_.queuedOutputLooks;
    return 1;
  }

  PortCounters Counters() const override {
    PortCounters c;
    c.readCalls = static_cast<uint64_t>(stats_.readCalls);
    c.writeCalls = static_cast<uint64_t>(stats_.writeCalls);
    c.waits = static_cast<uint64_t>(stats_.waits);
    return c;
  }

  bool GetSettings(PortSettings& s) override {
    // The settings are copied back as stored except for raw, which always reads false, as from a
    // freshly opened port.
    s = settings_;
    s.raw = false;
    return true;
  }
  bool SetSettings(const PortSettings& s) override {
    settings_ = s;
    return true;
  }
  bool GetTimeouts(PortTimeouts& t) override {
    t = timeouts_;
    return true;
  }
  bool SetTimeouts(const PortTimeouts& t) override {
    ++stats_.setTimeoutCalls;
    timeouts_ = t;
    return true;
  }
  void PurgeInput() override {
    ++stats_.purges;
    // The peeked byte is dropped as well; otherwise a byte seen by WaitForInput before a purge
    // would outlive it.
    peeked_ = false;
    peer_->RunUntil(clock_->NowMs());
    peer_->PurgeHostInput();
  }

 private:
  // The byte WaitForInput saw comes first.
  bool Take(uint8_t& byte) {
    // A byte already taken by Peek is handed out before the peer is asked again, so no byte is
    // lost or reordered.
    if (peeked_) {
      peeked_ = false;
      byte = peekedByte_;
      return true;
    }
    peer_->RunUntil(clock_->NowMs());
    return peer_->DeviceToHost(byte, settings_.baud);
  }
  bool Peek() {
    if (!peeked_) peeked_ = Take(peekedByte_);
    return peeked_;
  }

  std::shared_ptr<MemoryPeer> peer_;
  std::shared_ptr<LinkClock> clock_;
  // A reference into the opener's stats, so the opener must outlive every port it opened.
  MemoryPortStats& stats_;
  PortSettings settings_;
  PortTimeouts timeouts_;
  bool peeked_ = false;
  uint8_t peekedByte_ = 0;
  // The flag that was current when the port was opened. Replug never changes it.
  std::shared_ptr<std::atomic<bool>> gone_;
};

}  // namespace

MemoryPortOpener::MemoryPortOpener(std::shared_ptr<MemoryPeer> peer, std::shared_ptr<LinkClock> clock)
    : peer_(std::move(peer)), clock_(std::move(clock)) {}

std::unique_ptr<SerialPort> MemoryPortOpener::Open(const std::string&, std::string& error) {
  std::shared_ptr<std::atomic<bool>> gone;
  {
    std::lock_guard<std::mutex> hold(goneLock_);
    // The pointer is copied under the lock, so a concurrent Replug gives this open either the old
    // flag or the new one, never a torn value.
    gone = gone_;
  }
  if (failOpen || gone->load(std::memory_order_acquire)) {
    error = "no such device";
    return nullptr;
  }
  ++stats.opens;
  PortSettings settings;
  // The simulated peer uses this baud until the channel sets another.
  settings.baud = 9600;  // what a fresh port would say before we set it
  return std::make_unique<MemoryPort>(peer_, clock_, stats, settings, std::move(gone));
}

void MemoryPortOpener::Vanish() {
  std::lock_guard<std::mutex> hold(goneLock_);
  // Every port opened since the last Replug shares this flag, so all of them see the loss at once.
  gone_->store(true, std::memory_order_release);
}

// Ports opened before stay gone; the next open gets a working one.
void MemoryPortOpener::Replug() {
  std::lock_guard<std::mutex> hold(goneLock_);
  // A fresh flag set to false; ports still holding the old one keep reporting gone.
  gone_ = std::make_shared<std::atomic<bool>>(false);
}

}  // namespace pelmora
