#include "link/LinkClock.h"

#include <chrono>
#include <thread>

namespace pelmora {

namespace {
class SteadyClock : public LinkClock {
 public:
  void SleepMs(int ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  uint64_t NowMs() override {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
};
}  // namespace

std::shared_ptr<LinkClock> RealClock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

void VirtualClock::SleepMs(int ms) {
  if (ms > 0) Advance(static_cast<uint64_t>(ms));
  // Let the other thread run; a virtual sleep must not starve it.
  std::this_thread::yield();
}

}  // namespace pelmora
