// Fixtures for link tests: a scripted peer that records what the host sends
// and plays back prepared bytes, and a channel on an in-memory port with a
// virtual clock (so 800 ms time-outs and 30 ms retries cost nothing).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link/MemoryPort.h"
#include "link/ZamChannel.h"
#include "sim/SimDevice.h"

namespace pelmora::test {

// Looks at `done` every millisecond until it holds (true) or `ms` passed
// (false): for what another thread does, never a measure of time.
inline bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ScriptPeer : public MemoryPeer {
 public:
  void HostToDevice(uint8_t byte, int) override {
    std::lock_guard<std::mutex> hold(lock);
    written.push_back(byte);
    if (!later.empty() && written.size() == later.front().first) {
      if (replyDelayMs > 0)
        timed.emplace_back(now + replyDelayMs, later.front().second);
      else
        pending.insert(pending.end(), later.front().second.begin(), later.front().second.end());
      later.pop_front();
    }
  }
  void RunUntil(uint64_t nowMs) override {
    std::lock_guard<std::mutex> hold(lock);
    now = nowMs;
    while (!timed.empty() && timed.front().first <= nowMs) {
      pending.insert(pending.end(), timed.front().second.begin(), timed.front().second.end());
      timed.pop_front();
    }
  }
  bool DeviceToHost(uint8_t& byte, int) override {
    std::lock_guard<std::mutex> hold(lock);
    if (pending.empty()) return false;
    byte = pending.front();
    pending.pop_front();
    return true;
  }
  void PurgeHostInput() override {
    std::lock_guard<std::mutex> hold(lock);
    pending.clear();
  }
  void Queue(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(lock);
    pending.insert(pending.end(), bytes.begin(), bytes.end());
  }
  // Queues `bytes` once the host has written `count` bytes in all.
  void QueueAfterWrites(size_t count, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(lock);
    later.emplace_back(count, bytes);
  }
  // Bytes queued by QueueAfterWrites arrive this long after the write.
  uint64_t replyDelayMs = 0;
  // Queues `bytes` once the clock reaches `atMs` (bytes still on the wire).
  void QueueAt(uint64_t atMs, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(lock);
    timed.emplace_back(atMs, bytes);
  }
  std::vector<uint8_t> Written() {
    std::lock_guard<std::mutex> hold(lock);
    return written;
  }
  void ClearWritten() {
    std::lock_guard<std::mutex> hold(lock);
    written.clear();
  }

 private:
  std::mutex lock;
  std::vector<uint8_t> written;
  std::deque<uint8_t> pending;
  std::deque<std::pair<size_t, std::vector<uint8_t>>> later;
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> timed;
  uint64_t now = 0;
};

// An answer frame as a device sends it, built from the written-down rules
// (not from the channel's own helpers).
std::vector<uint8_t> AnswerFrame(int index, const std::vector<uint8_t>& data, uint8_t key = 0x3C);

// A channel on a scripted peer, port open at 57600 with the 800 ms time-out.
class ScriptedChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chan.OpenPort(1, 57600), 0);
    chan.SetReadTimeout(800);
  }
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<ScriptPeer> peer = std::make_shared<ScriptPeer>();
  std::shared_ptr<MemoryPortOpener> opener = std::make_shared<MemoryPortOpener>(peer, clock);
  CZAMchan chan{opener, clock};
};

// A ready profile of the simulator (sim/SimProfiles.h); a failed test
// expectation and a bare device for an unknown name.
SimConfig Profile(const char* name);

// A channel on a simulated device, port open at 57600.
class SimChannel {
 public:
  explicit SimChannel(SimConfig config = {});
  // Runs ConnectStep on the calling thread until connected; false if it
  // did not connect within `maxPolls` polls.
  bool Handshake(int maxPolls = 5000);

  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<SimDevice> device;
  std::shared_ptr<MemoryPortOpener> opener;
  std::unique_ptr<CZAMchan> chan;
};

}  // namespace pelmora::test
