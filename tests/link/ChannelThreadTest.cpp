// The channel's com thread and the hand-over between the window's thread and
// it: requests, progress, stopping (also in the middle of a job, and when the
// thread will not stop), and the closing sequence.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "link/PortNames.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

// A started com thread on the simulated device, connected by power-on.
class ChannelThread : public ::testing::Test {
 protected:
  void Start() {
    ASSERT_EQ(chan().StartComThread(), 0);
    ASSERT_TRUE(WaitFor([&] { return chan().connected == 1; }));
  }
  void TearDown() override {
    release = true;
    chan().ClosePort();
  }
  CZAMchan& chan() { return *sim.chan; }
  // Ends the posted job with `code`, as an engine does: result first, busy last.
  static void Finish(CZAMchan& c, int code) {
    c.result = code;
    c.busy.store(0, std::memory_order_release);
  }
  SimChannel sim;
  std::atomic<bool> release{false};
};

TEST_F(ChannelThread, RequestsNeedAThreadAndARestingChannel) {
  EXPECT_EQ(chan().RequestReadHead(), 2);
  uint8_t byte = 0;
  EXPECT_EQ(chan().WriteDirect(0, &byte, 1), 2);
  chan().SetJobEngine([this](CZAMchan& c) {
    if (release) Finish(c, 0);
  });
  Start();
  ASSERT_EQ(chan().RequestUpload("/tmp/a.hex", "230101A+"), 0);
  int total = -1, share = -1;
  EXPECT_EQ(chan().GetProgress(total, share), 0);  // weights not set yet
  EXPECT_EQ(total, 0);
  EXPECT_EQ(share, 0);
  EXPECT_EQ(chan().RequestDownload("/tmp/b.hex"), 1);
  EXPECT_EQ(chan().RequestEepromWrite(1, 2, "/tmp/c.bin"), 1);
  EXPECT_EQ(chan().jobKind, JOB_UPLOAD);
  EXPECT_EQ(chan().jobFileName.value(), "/tmp/a.hex");
  EXPECT_EQ(chan().jobVersionText.value(), "230101A+");
  release = true;
  ASSERT_TRUE(WaitFor([&] { return chan().busy == 0; }));
  EXPECT_EQ(chan().result, 0);
  EXPECT_EQ(chan().jobKind, JOB_UPLOAD);  // the window clears it after handling
  EXPECT_EQ(chan().GetProgress(total, share), 1);
}

TEST_F(ChannelThread, WaitingRequestsReturnTheirOutcome) {
  chan().SetJobEngine([](CZAMchan& c) {
    if (c.jobKind == JOB_WRDIRECT) Finish(c, c.jobData[0] == 0x42 ? 0 : 5);
    if (c.jobKind == JOB_TEST) Finish(c, c.jobValue == 255 ? 7 : 0);
  });
  Start();
  const uint8_t good = 0x42, bad = 0x00;
  EXPECT_EQ(chan().WriteDirect(0x10, &good, 1), 0);
  EXPECT_EQ(chan().jobStart, 0x10);
  EXPECT_EQ(chan().WriteDirect(0x10, &bad, 1), 3);
  int code = 0;
  EXPECT_EQ(chan().RunTest(255, code), 0);
  EXPECT_EQ(code, 7);
}

TEST_F(ChannelThread, DirectWriteLengthsOutsideOneFrameAreRefused) {
  int jobs = 0;
  chan().SetJobEngine([&](CZAMchan& c) {
    ++jobs;
    Finish(c, 0);
  });
  Start();
  std::vector<uint8_t> bytes(256, 0x5A);
  // Nothing to write is no job at all (not a frame padded with a 0 byte).
  EXPECT_EQ(chan().WriteDirect(0x10, bytes.data(), 0), 0);
  for (int length : {-1, 256, 1000}) EXPECT_EQ(chan().WriteDirect(0x10, bytes.data(), length), 3) << length;
  EXPECT_EQ(jobs, 0);
  EXPECT_EQ(chan().busy, 0);
  EXPECT_EQ(chan().WriteDirect(0x10, bytes.data(), 255), 0);
  EXPECT_EQ(jobs, 1);
  EXPECT_EQ(chan().jobLength, 255);
}

// A channel on a device that stays switched off until `on` is set.
class SwitchedDevice : public MemoryPeer {
 public:
  explicit SwitchedDevice(std::shared_ptr<SimDevice> d) : device(std::move(d)) {}
  void HostToDevice(uint8_t byte, int baud) override {
    if (on) device->HostToDevice(byte, baud);
  }
  void RunUntil(uint64_t now) override {
    if (on) device->RunUntil(now);
  }
  bool DeviceToHost(uint8_t& byte, int baud) override { return on && device->DeviceToHost(byte, baud); }
  void PurgeHostInput() override { device->PurgeHostInput(); }
  std::shared_ptr<SimDevice> device;
  std::atomic<bool> on{false};
};

TEST(ChannelWaiting, ARequestThatGaveUpLeavesNoJobBehind) {
  // Before the bootloader answers, the waiting requests return 4 at once.
  // Their job must go with them: left posted, it would run once the device
  // answers, on bytes the caller no longer owns.
  auto clock = std::make_shared<VirtualClock>();
  auto peer = std::make_shared<SwitchedDevice>(std::make_shared<SimDevice>());
  CZAMchan chan(std::make_shared<MemoryPortOpener>(peer, clock), clock);
  std::atomic<int> jobs{0};
  chan.SetJobEngine([&](CZAMchan& c) {
    ++jobs;
    c.result = 0;
    c.busy.store(0, std::memory_order_release);
  });
  ASSERT_EQ(chan.OpenPort(1, 57600), 0);
  ASSERT_EQ(chan.StartComThread(), 0);
  {
    uint8_t bytes[2] = {0x66, 0x66};
    EXPECT_EQ(chan.WriteDirect(0x100, bytes, 2), 4);
  }
  EXPECT_EQ(chan.busy, 0);
  EXPECT_EQ(chan.jobKind, JOB_NONE);
  int code = 0;
  EXPECT_EQ(chan.RunTest(0, code), 4);
  EXPECT_EQ(chan.busy, 0);
  peer->on = true;
  ASSERT_TRUE(WaitFor([&] { return chan.connected == 1; }));
  // The next job posted is the first to run: a withdrawn one left posted
  // would have run on the turn the device answered, or kept this one out.
  ASSERT_EQ(chan.RequestReadHead(), 0);
  ASSERT_TRUE(WaitFor([&] { return chan.busy == 0; }));
  EXPECT_EQ(jobs, 1);
  EXPECT_EQ(chan.ClosePort(), 0);
}

TEST_F(ChannelThread, AStartOnARunningThreadKeepsItsPort) {
  Start();
  const SerialPort* inUse = chan().portHandle.get();
  std::string error;
  EXPECT_EQ(chan().StartComThread(sim.opener->Open("COM1", error)), 2);
  EXPECT_EQ(chan().portHandle.get(), inUse);
  EXPECT_EQ(chan().RequestReadHead(), 0);  // the thread still works on its port
}

TEST_F(ChannelThread, WaitingRequestNoticesALostLink) {
  chan().SetJobEngine([](CZAMchan& c) { c.connected = 0; });
  Start();
  const uint8_t byte = 1;
  EXPECT_EQ(chan().WriteDirect(0, &byte, 1), 4);
}

TEST_F(ChannelThread, StopDuringAJobBreaksItOffAndClosesTheLink) {
  std::atomic<bool> running{false};
  chan().SetJobEngine([&](CZAMchan& c) {
    // A long job at double speed that keeps checking the quit flag.
    c.SetLinkSpeed(SPEED_115200);
    running = true;
    while (c.quitRequested == 0) c.Sleep(1);
  });
  Start();
  ASSERT_EQ(chan().RequestReadHead(), 0);
  ASSERT_TRUE(WaitFor([&] { return running.load(); }));
  const int resetsBefore = sim.device->Resets();
  EXPECT_EQ(chan().StopComThread(), 0);
  EXPECT_FALSE(chan().HasThread());
  EXPECT_EQ(chan().result, -1);
  EXPECT_EQ(chan().FailureDetail(), "Running process broken");
  EXPECT_EQ(chan().ErrorText(), "");
  EXPECT_EQ(chan().busy, 0);
  EXPECT_EQ(chan().jobKind, JOB_NONE);
  EXPECT_EQ(chan().connected, 0);
  EXPECT_FALSE(chan().jobFileName.has_value());
  EXPECT_EQ(chan().linkIndex, 0);
  // The closing RESET reached the device at the job's speed, and the port
  // is back at the speed it had when the thread started.
  EXPECT_EQ(sim.device->Resets(), resetsBefore + 1);
  PortSettings settings;
  chan().portHandle->GetSettings(settings);
  EXPECT_EQ(settings.baud, 57600);
  // The device announces itself again and a new thread finds it.
  Start();
}

TEST_F(ScriptedChannel, ATunnelIsClosedBeforeTheReset) {
  chan.SetJobEngine([](CZAMchan& c) {
    c.extendedBoot = true;
    c.result = 0;
    c.busy.store(0, std::memory_order_release);
  });
  peer->Queue({0xEF});
  peer->QueueAfterWrites(6, {0x91});  // 0xBF and the NOP
  ASSERT_EQ(chan.StartComThread(), 0);
  ASSERT_TRUE(WaitFor([&] { return chan.connected == 1; }));
  ASSERT_EQ(chan.RequestReadHead(), 0);
  ASSERT_TRUE(WaitFor([&] { return chan.busy == 0; }));
  peer->ClearWritten();
  ASSERT_EQ(chan.StopComThread(), 0);
  const auto w = peer->Written();
  ASSERT_EQ(w.size(), 4u * 5);
  const uint8_t expected[][3] = {{RESET, 1, 0}, {SND_SPEC, 1, 0x29}, {SND_SPEC, 1, 0x20}, {RESET, 1, 0}};
  for (int f = 0; f < 4; ++f)
    EXPECT_TRUE(std::equal(expected[f], expected[f] + 3, w.begin() + 5 * f)) << f;
}

TEST_F(ChannelThread, AThreadThatWillNotStopIsReportedAndKept) {
  std::atomic<bool> entered{false};
  chan().SetJobEngine([&](CZAMchan& c) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Finish(c, 0);
  });
  Start();
  chan().stopWaitMs = 50;
  ASSERT_EQ(chan().RequestReadHead(), 0);
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  EXPECT_EQ(chan().StopComThread(), 1);
  EXPECT_EQ(chan().ErrorText(), "Deathlock - com thread closing failed");
  EXPECT_TRUE(chan().HasThread());
  EXPECT_EQ(chan().ClosePort(), 1);  // the port stays open while the thread lives
  EXPECT_TRUE(chan().HasPort());
  release = true;
  EXPECT_EQ(chan().StopComThread(), 0);
  EXPECT_FALSE(chan().HasThread());
  EXPECT_EQ(chan().ClosePort(), 0);
  EXPECT_FALSE(chan().HasPort());
}

// The thread can lose its port on its own: a reopen at a speed switch that
// fails. Closing must still stop it, whatever the port's state.
TEST_F(ChannelThread, CloseStopsAThreadThatLostItsPort) {
  chan().SetJobEngine([](CZAMchan& c) {
    c.portHandle.reset();  // as a failed reopen leaves it
    Finish(c, 0);
  });
  Start();
  ASSERT_EQ(chan().RequestReadHead(), 0);
  ASSERT_TRUE(WaitFor([&] { return chan().busy == 0; }));
  ASSERT_FALSE(chan().HasPort());
  EXPECT_EQ(chan().ClosePort(), 0);
  EXPECT_FALSE(chan().HasThread());
}

// A port that says it is gone in the middle of a job that an engine of its
// own does not end: the channel ends it with the reason and the thread
// leaves; closing afterwards sends nothing and clears the flag.
TEST_F(ChannelThread, AVanishedPortEndsTheJobAndTheThread) {
  chan().SetJobEngine([&](CZAMchan& c) {
    sim.opener->Vanish();
    // The engine keeps trying, as a stage's attempts would.
    for (int i = 0; i < 4; ++i) c.SendCmd(NOP);
  });
  Start();
  const int resets = sim.device->Resets();
  ASSERT_EQ(chan().RequestReadHead(), 0);
  ASSERT_TRUE(WaitFor([&] { return chan().busy == 0; }));
  EXPECT_EQ(chan().result, 2);
  EXPECT_EQ(chan().ErrorText(), kPortLostText);
  EXPECT_EQ(chan().FailureDetail(), kPortLostText);
  EXPECT_TRUE(chan().PortLost());
  ASSERT_TRUE(WaitFor([&] { return chan().ThreadEnded(); }));
  EXPECT_EQ(chan().connected, 0);
  EXPECT_EQ(chan().ClosePort(), 0);
  EXPECT_FALSE(chan().HasThread());
  EXPECT_FALSE(chan().HasPort());
  EXPECT_FALSE(chan().PortLost());
  EXPECT_EQ(sim.device->Resets(), resets);
  // Plugged in again, the port opens and a new thread finds the device.
  sim.opener->Replug();
  sim.device->PowerOn();
  ASSERT_EQ(chan().OpenPort(1, 57600), 0);
  Start();
}

// A speed switch whose reopen fails leaves the thread nothing to talk
// through: that counts as a lost port too.
TEST_F(ChannelThread, AFailedReopenAtASpeedSwitchLosesThePort) {
  chan().SetJobEngine([&](CZAMchan& c) {
    sim.opener->failOpen = true;
    c.SetLinkSpeed(SPEED_115200);
  });
  Start();
  ASSERT_EQ(chan().RequestReadHead(), 0);
  ASSERT_TRUE(WaitFor([&] { return chan().ThreadEnded(); }));
  EXPECT_TRUE(chan().PortLost());
  EXPECT_EQ(chan().ErrorText(), kPortLostText);
  EXPECT_EQ(chan().ClosePort(), 0);
  EXPECT_FALSE(chan().HasThread());
}

// Closing restores the port's old settings, which may change the rate: it
// first lets the driver send what it still holds, but waits no longer than
// the line needs, and not for ever on a driver that never empties.
TEST_F(ScriptedChannel, ClosingWaitsForTheDriverToEmptyItsQueue) {
  chan.releaseOnClose = false;  // no closing commands: only the drain
  // Looks at the queue until it is empty, one a millisecond, at most 30.
  for (const auto& [queued, looks] : {std::pair{0, 1}, {3, 4}, {-1, 30}}) {
    SCOPED_TRACE(queued);
    ASSERT_EQ(chan.StartComThread(), 0);
    opener->stats.queuedOutputLooks = queued;
    opener->stats.outputLooks = 0;
    ASSERT_EQ(chan.StopComThread(), 0);
    EXPECT_EQ(opener->stats.outputLooks, looks);
    opener->stats.queuedOutputLooks = 0;
  }
}

TEST_F(ScriptedChannel, StopAndCloseWithoutAThread) {
  EXPECT_EQ(chan.StopComThread(), 0);
  EXPECT_TRUE(peer->Written().empty());
  const int purges = opener->stats.purges;
  EXPECT_EQ(chan.ClosePort(), 0);
  EXPECT_EQ(opener->stats.purges, purges + 1);
  EXPECT_FALSE(chan.HasPort());
  EXPECT_EQ(chan.ClosePort(), 0);
}

TEST_F(ScriptedChannel, ReadTimeoutAlreadyInForceMakesNoDriverCall) {
  const int calls = opener->stats.setTimeoutCalls;
  chan.SetReadTimeout(800);
  EXPECT_EQ(opener->stats.setTimeoutCalls, calls);
  chan.SetReadTimeout(0);
  EXPECT_EQ(opener->stats.setTimeoutCalls, calls + 1);
  PortTimeouts t;
  chan.portHandle->GetTimeouts(t);
  EXPECT_EQ(t.readInterval, kReadReturnAtOnce);
  EXPECT_EQ(t.readTotalConstant, 0u);
}

TEST_F(ScriptedChannel, OpenFailureNamesTheDevicePath) {
  opener->failOpen = true;
  EXPECT_EQ(chan.OpenPort(3, 57600), 1);
  // The system's text, then the opener's reason.
  EXPECT_EQ(chan.ErrorText(), "COM Open - port " + ComPortPath(3) + " cann't be opened: no such device");
  EXPECT_EQ(chan.portNumber, 3);
  EXPECT_EQ(chan.StartComThread(), 1);
}

TEST_F(ScriptedChannel, OpenAppliesEightNOne) {
  ASSERT_EQ(chan.OpenPort(2, 115200), 0);
  PortSettings s;
  chan.portHandle->GetSettings(s);
  EXPECT_EQ(s.baud, 115200);
  EXPECT_EQ(s.dataBits, 8);
  EXPECT_EQ(s.parity, 'N');
  EXPECT_EQ(s.stopBits, 1);
}

TEST(ChannelProgress, PerMilleOfJobAndStage) {
  auto clock = std::make_shared<VirtualClock>();
  CZAMchan c(std::make_shared<MemoryPortOpener>(std::make_shared<ScriptPeer>(), clock), clock);
  int total = -1, share = -1;
  EXPECT_EQ(c.GetProgress(total, share), 1);  // not busy
  c.busy = 1;
  EXPECT_EQ(c.GetProgress(total, share), 2);  // not connected
  c.connected = 1;
  const int weights[] = {20, 10, 10, 200, 100, 1};
  int base = 0;
  for (int k = 0; k < 6; ++k) {
    c.stageWeight[k] = weights[k];
    if (k > 0) c.stageBase[k] = base;
    base += weights[k];
  }
  c.stageBase[6] = base;
  c.stageCount = 6;
  c.totalWeight = base;  // 341
  c.stage = 7;           // segment 3
  c.stageUnits = 50;
  EXPECT_EQ(c.GetProgress(total, share), 0);
  EXPECT_EQ(total, (40 + 50) * 1000 / 341);
  EXPECT_EQ(share, 250);
  c.stage = 1;  // segment 0 has no base
  c.stageUnits = 10;
  c.GetProgress(total, share);
  EXPECT_EQ(total, 10 * 1000 / 341);
  EXPECT_EQ(share, 500);
}

}  // namespace
}  // namespace pelmora::test
