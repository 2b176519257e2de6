// What the link asks of the port, counted instead of timed: a frame in one
// write, reads of what is there, blocking waits instead of 1 ms polls while
// looking for the bootloader and while idle, an idle probe that a USB
// adapter can answer, and the adapter's latency timer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "device/DeviceTestUtil.h"
#include "link/LineReset.h"
#include "link/Frame.h"
#include "link/LowLatency.h"
#include "sim/SimWire.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

TEST_F(ScriptedChannel, AFrameGoesOutInOneWrite) {
  for (int n : {1, 4, 256}) {
    peer->ClearWritten();
    peer->Queue({AckByte(NextFrameIndex(chan.linkIndex), true)});
    std::vector<uint8_t> data(static_cast<size_t>(n), 0x5A);
    const int before = opener->stats.writeCalls;
    EXPECT_EQ(chan.Transact(SND_DATA, n, data.data()), LINK_OK) << n;
    EXPECT_EQ(opener->stats.writeCalls, before + 1) << n;
    EXPECT_EQ(peer->Written().size(), static_cast<size_t>(n + 4)) << n;
    EXPECT_EQ(chan.bytesWritten, n + 4);
  }
}

// A pseudo-terminal stands in for the serial port: the termios backend's
// system calls are counted by the port itself.
class TermiosPort : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string error;
    port = SystemPortOpener()->Open(ptsname(master), error);
    ASSERT_TRUE(port) << error;
    PortSettings settings;
    ASSERT_TRUE(port->GetSettings(settings));
    ASSERT_TRUE(BuildPortSettings("57600,N,8,1", settings));
    settings.raw = true;
    ASSERT_TRUE(port->SetSettings(settings));
    PortTimeouts t;
    t.readInterval = t.readTotalConstant = 2000;
    port->SetTimeouts(t);
  }
  void TearDown() override {
    port.reset();
    if (master >= 0) close(master);
  }
  std::vector<uint8_t> FromMaster(size_t n) {
    std::vector<uint8_t> got;
    uint8_t b[512];
    while (got.size() < n) {
      const ssize_t r = read(master, b, sizeof b);
      if (r <= 0) break;
      got.insert(got.end(), b, b + r);
    }
    return got;
  }
  int master = -1;
  std::unique_ptr<SerialPort> port;
};

TEST_F(TermiosPort, AFrameIsOneWriteAndAnAnswerFewReads) {
  std::vector<uint8_t> frame(260);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(port->Write(frame.data(), static_cast<int>(frame.size())), 260);
  EXPECT_EQ(port->Counters().writeCalls, 1u);
  EXPECT_EQ(FromMaster(frame.size()), frame);

  std::vector<uint8_t> answer(261);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 3 + 1);
  ASSERT_EQ(write(master, answer.data(), answer.size()), 261);
  const uint64_t readsBefore = port->Counters().readCalls;
  for (size_t i = 0; i < answer.size(); ++i) {
    uint8_t b = 0;
    ASSERT_EQ(port->ReadByte(b), 1) << i;
    ASSERT_EQ(b, answer[i]) << i;
  }
  // The old backend made one read per byte: 261.
  EXPECT_LE(port->Counters().readCalls - readsBefore, 4u);
}

TEST_F(TermiosPort, PurgeDropsWhatWasReadAheadAndAWaitLeavesTheByte) {
  const uint8_t burst[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(write(master, burst, sizeof burst), 6);
  uint8_t b = 0;
  ASSERT_EQ(port->ReadByte(b), 1);
  EXPECT_EQ(b, 1);
  port->PurgeInput();
  PortTimeouts t;
  t.readInterval = kReadReturnAtOnce;
  port->SetTimeouts(t);
  EXPECT_EQ(port->ReadByte(b), 0);  // 2..6 went with the purge

  const uint8_t one = 0xEF;
  ASSERT_EQ(write(master, &one, 1), 1);
  EXPECT_TRUE(port->WaitForInput(5000));
  ASSERT_EQ(port->ReadByte(b), 1);
  EXPECT_EQ(b, 0xEF);
}

// A peer that notes when the host wrote each byte, on the port's clock.
class StampedPeer : public ScriptPeer {
 public:
  void RunUntil(uint64_t nowMs) override {
    now_.store(nowMs);
    ScriptPeer::RunUntil(nowMs);
  }
  void HostToDevice(uint8_t byte, int baud) override {
    {
      std::lock_guard hold(lock_);
      writeMs_.push_back(now_.load());
    }
    ScriptPeer::HostToDevice(byte, baud);
  }
  // When the host wrote its `n`th byte (from 0), or ~0 if it did not.
  uint64_t WriteMs(size_t n) const {
    std::lock_guard hold(lock_);
    return n < writeMs_.size() ? writeMs_[n] : ~0ull;
  }

 private:
  std::atomic<uint64_t> now_{0};
  mutable std::mutex lock_;
  std::vector<uint64_t> writeMs_;
};

struct ThreadOnPeer {
  ThreadOnPeer() { chan.OpenPort(1, 57600); }
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<StampedPeer> peer = std::make_shared<StampedPeer>();
  std::shared_ptr<MemoryPortOpener> opener = std::make_shared<MemoryPortOpener>(peer, clock);
  CZAMchan chan{opener, clock};
};

TEST(ChannelWaits, BlocksOnTheLineAndKeepsTheProbeCadence) {
  ThreadOnPeer t;
  ASSERT_EQ(t.chan.StartComThread(), 0);
  // The first idle probe at once, two link checks at each speed; the next
  // after a thousand quiet polls.
  ASSERT_TRUE(WaitFor([&] { return t.peer->Written().size() >= 8; }));
  t.chan.StopComThread();
  EXPECT_LE(t.peer->WriteMs(0), 3u);
  // A thousand quiet polls of 2 ms each (a 1 ms pause and a 1 ms read),
  // counted from the first probe's end.
  const uint64_t secondProbe = t.peer->WriteMs(4) - t.peer->WriteMs(3);
  EXPECT_GE(secondProbe, 1990u);
  EXPECT_LE(secondProbe, 2250u);
  // Polled as before, that was a thousand reads between the probes;
  // blocked on, some forty, and as many for the two probes themselves.
  const MemoryPortStats& s = t.opener->stats;
  EXPECT_LT(s.readCalls + s.waits, 200) << s.readCalls << " reads, " << s.waits << " waits";
}

TEST(ChannelWaits, AnswersAPowerOnByteAtOnce) {
  ThreadOnPeer t;
  t.peer->QueueAt(437, {0xEF});
  ASSERT_EQ(t.chan.StartComThread(), 0);
  // The first four bytes are the probe at start; the fifth answers.
  ASSERT_TRUE(WaitFor([&] { return t.peer->Written().size() >= 5; }));
  t.chan.StopComThread();
  EXPECT_EQ(t.peer->Written()[4], BYTE_LINK_CHECK);
  EXPECT_GE(t.peer->WriteMs(4), 437u);
  EXPECT_LE(t.peer->WriteMs(4), 438u);
}

// Counts the sleeps of the link's clock.
class CountingClock : public VirtualClock {
 public:
  void SleepMs(int ms) override {
    ++sleeps;
    VirtualClock::SleepMs(ms);
  }
  std::atomic<int> sleeps{0};
};

TEST(ChannelWaits, SleepsUntilAJobIsPostedWhenConnected) {
  auto clock = std::make_shared<CountingClock>();
  auto device = std::make_shared<SimDevice>();
  CZAMchan chan(std::make_shared<MemoryPortOpener>(device, clock), clock);
  std::atomic<int> jobs{0};
  chan.SetJobEngine([&](CZAMchan& c) {
    ++jobs;
    c.result = 0;
    c.busy.store(0, std::memory_order_release);
  });
  ASSERT_EQ(chan.OpenPort(1, 57600), 0);
  ASSERT_EQ(chan.StartComThread(), 0);
  ASSERT_TRUE(WaitFor([&] { return chan.connected == 1; }));
  const int before = clock->sleeps.load();
  // Idle for a while: a thread that polls every millisecond sleeps here
  // some thousand times.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(clock->sleeps.load() - before, 3);
  // And a posted job still runs, and its end wakes the waiting request.
  int code = -1;
  EXPECT_EQ(chan.RunTest(0, code), 0);
  EXPECT_EQ(jobs, 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(chan.ClosePort(), 0);
}

struct AdapterCase {
  int deviceBaud;
  uint64_t latencyMs;
};

class IdleProbeThroughAnAdapter : public ::testing::TestWithParam<AdapterCase> {};

// A bootloader that already runs, behind a USB adapter that hands every
// byte on 16 ms late (its default latency timer) or on a loaded machine
// later still: the idle probe must wait for its answer.
TEST_P(IdleProbeThroughAnAdapter, FindsTheRunningBootloader) {
  auto clock = std::make_shared<VirtualClock>();
  auto device = std::make_shared<SimDevice>(SimConfig{.poweredOn = false, .baud = GetParam().deviceBaud});
  auto line = std::make_shared<PacedLine>(device, GetParam().latencyMs);
  CZAMchan chan(std::make_shared<MemoryPortOpener>(line, clock), clock);
  ASSERT_EQ(chan.OpenPort(1, 57600), 0);
  for (int i = 0; i < 1500 && !chan.connected; ++i) {
    clock->SleepMs(1);
    chan.ConnectStep();
  }
  ASSERT_EQ(chan.connected, 1);
  EXPECT_EQ(chan.connectPolls, 1);  // on the first probe, at once
  EXPECT_EQ(chan.SendCmd(NOP), LINK_OK);
}

INSTANTIATE_TEST_SUITE_P(Link, IdleProbeThroughAnAdapter,
                         ::testing::Values(AdapterCase{57600, 16}, AdapterCase{115200, 16},
                                           AdapterCase{57600, 40}));

TEST(AdapterLatency, LoweredWhereWritableElseExplained) {
  TempDir sys;
  const auto timer = sys.Path() / "class/tty/ttyUSB3/device/latency_timer";
  std::filesystem::create_directories(timer.parent_path());
  std::ofstream(timer) << "16\n";
  EXPECT_EQ(LowerAdapterLatency("ttyUSB3", sys.Path().string()), "");
  int now = 0;
  std::ifstream(timer) >> now;
  EXPECT_EQ(now, 1);
  EXPECT_EQ(AdapterLatencyMs("ttyUSB3", sys.Path().string()), 1);

  // No timer (a pseudo-terminal, a built-in UART): nothing to say.
  EXPECT_EQ(LowerAdapterLatency("pts/4", sys.Path().string()), "");
  EXPECT_EQ(AdapterLatencyMs("pts/4", sys.Path().string()), -1);

  // A timer that cannot be written: a file of /proc that reads as a number
  // (our process id) and refuses every write, also root's.
  const auto stuck = sys.Path() / "class/tty/ttyUSB4/device";
  std::filesystem::create_directories(stuck);
  std::filesystem::create_symlink("/proc/self/stat", stuck / "latency_timer");
  const std::string note = LowerAdapterLatency("ttyUSB4", sys.Path().string());
  EXPECT_NE(note.find("ttyUSB4"), std::string::npos) << note;
  EXPECT_NE(note.find("could not be set"), std::string::npos) << note;
  EXPECT_NE(note.find("60-pelmora.rules"), std::string::npos) << note;
}

// Whatever writes the other side of a pseudo-terminal may hold bytes (a
// network serial port bridged through one, a simulated adapter): its
// latency is unknown, so the power-on answer waits the full quiet line.
TEST_F(TermiosPort, APseudoTerminalsLatencyIsUnknown) { EXPECT_EQ(port->InputLatencyMs(), -1); }

// A pseudo-terminal has no modem lines: a reset through one is an error
// that says so, never a silent no-op.
TEST_F(TermiosPort, ModemLinesOfAPseudoTerminalAreRefusedAloud) {
  std::string error;
  EXPECT_FALSE(port->SetModemLine(ModemLine::dtr, true, error));
  EXPECT_NE(error.find("no modem control lines"), std::string::npos) << error;
  error.clear();
  int slept = 0;
  EXPECT_FALSE(PulseResetLine(*port, ResetLine::rtsInverted, 100, [&](int ms) { slept += ms; }, error));
  EXPECT_NE(error.find("no modem control lines"), std::string::npos) << error;
  EXPECT_EQ(slept, 0);  // nothing was pulsed, so nothing waited
}

}  // namespace
}  // namespace pelmora::test
