#include "link/MemoryPort.h"

namespace pelmora {

namespace {

class MemoryPort : public SerialPort {
 public:
  MemoryPort(std::shared_ptr<MemoryPeer> peer, std::shared_ptr<LinkClock> clock,
             MemoryPortStats& stats, PortSettings settings)
      : peer_(std::move(peer)), clock_(std::move(clock)), stats_(stats), settings_(std::move(settings)) {}

  int ReadByte(uint8_t& byte) override {
    peer_->RunUntil(clock_->NowMs());
    if (peer_->DeviceToHost(byte, settings_.baud)) return 1;
    const long wait = ReadWaitMs(timeouts_);
    // Let time pass in 1 ms steps so that a byte arriving mid-wait ends it.
    for (long waited = 0; wait < 0 || waited < wait; ++waited) {
      clock_->SleepMs(1);
      peer_->RunUntil(clock_->NowMs());
      if (peer_->DeviceToHost(byte, settings_.baud)) return 1;
      if (wait < 0 && waited > 60000) return 0;  // a peer that never speaks
    }
    return 0;
  }

  int WriteByte(uint8_t byte) override {
    peer_->RunUntil(clock_->NowMs());
    peer_->HostToDevice(byte, settings_.baud);
    return 1;
  }

  bool GetSettings(PortSettings& s) override {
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
    peer_->RunUntil(clock_->NowMs());
    peer_->PurgeHostInput();
  }

 private:
  std::shared_ptr<MemoryPeer> peer_;
  std::shared_ptr<LinkClock> clock_;
  MemoryPortStats& stats_;
  PortSettings settings_;
  PortTimeouts timeouts_;
};

}  // namespace

MemoryPortOpener::MemoryPortOpener(std::shared_ptr<MemoryPeer> peer, std::shared_ptr<LinkClock> clock)
    : peer_(std::move(peer)), clock_(std::move(clock)) {}

std::unique_ptr<SerialPort> MemoryPortOpener::Open(const std::string&, std::string& error) {
  if (failOpen) {
    error = "no such device";
    return nullptr;
  }
  ++stats.opens;
  PortSettings settings;
  settings.baud = 9600;  // what a fresh port would say before we set it
  return std::make_unique<MemoryPort>(peer_, clock_, stats, settings);
}

}  // namespace pelmora
