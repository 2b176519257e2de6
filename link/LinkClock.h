// Time as the link sees it. The channel sleeps through this interface so
// that tests can run the protocol's waits (30 ms retries, 1000-poll probes,
// power-on bursts) on a virtual clock instead of sleeping through them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace pelmora {

class LinkClock {
 public:
  virtual ~LinkClock() = default;
  virtual void SleepMs(int ms) = 0;
  // Milliseconds since an arbitrary start.
  virtual uint64_t NowMs() = 0;
};

// Wall-clock time with real sleeps.
std::shared_ptr<LinkClock> RealClock();

// A clock that only moves when someone sleeps on it (or Advance is called).
// Safe to share between threads.
class VirtualClock : public LinkClock {
 public:
  void SleepMs(int ms) override;
  uint64_t NowMs() override { return now_.load(std::memory_order_acquire); }
  void Advance(uint64_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }

 private:
  std::atomic<uint64_t> now_{0};
};

}  // namespace pelmora
