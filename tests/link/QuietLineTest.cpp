// The waits between two tries of a command: bounded by time as well as by
// bytes on a line that keeps talking, answering a device that restarted
// meanwhile, and cut short by a stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "link/Frame.h"
#include "sim/SimWire.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

// A connected channel on an ATmega328 whose line carries one byte of
// chatter every `chatterMs` from the first frame on.
std::unique_ptr<SimChannel> Chatting(int chatterMs) {
  SimConfig config = Profile("avr328");
  config.chatterMs = chatterMs;
  auto sim = std::make_unique<SimChannel>(config);
  EXPECT_TRUE(sim->Handshake());
  return sim;
}

// A firmware printing on the bootloader's UART: every wait for a quiet line
// gives up after a bounded time, not after 4096 bytes (41 s at 10 ms a byte,
// 400 s at 99 ms), and no further try follows.
class ChattingLine : public ::testing::TestWithParam<int> {};

TEST_P(ChattingLine, EndsTheRetriesWithinTheQuietLimit) {
  auto sim = Chatting(GetParam());
  CZAMchan& chan = *sim->chan;
  ASSERT_TRUE(sim->device->Chattering());
  // The first try's acknowledgement is lost, so the pause before the retry
  // has to wait for a quiet line.
  sim->device->SetFaults({.dropReplies = 1});
  const uint64_t start = sim->clock->NowMs();
  EXPECT_EQ(chan.SetAddress(0x100, 0), 1);
  const uint64_t took = sim->clock->NowMs() - start;
  EXPECT_EQ(chan.lineTrouble.load(), CZAMchan::LINE_KEPT_TALKING);
  EXPECT_NE(std::string(chan.lineTroubleText).find("line not quiet"), std::string::npos) << chan.lineTroubleText;
  // One try, its time-out, one bounded quiet wait (and the read under way).
  EXPECT_LE(took, static_cast<uint64_t>(TIMEOUT_CONNECTED_MS + QUIET_WAIT_LIMIT_MS + QUIET_BEFORE_RETRY_MS));
  EXPECT_EQ(sim->device->Frames().size(), 2u);  // the handshake's NOP and the one SET_ADR
}

INSTANTIATE_TEST_SUITE_P(Link, ChattingLine, ::testing::Values(10, 99));

// A power cycle in the middle of the work: the device's announcements are
// answered as at power-on, not dropped as noise until the job gives up.
TEST(Restart, BetweenTriesIsAnsweredAndTheLinkIsUpAgain) {
  SimChannel sim(Profile("avr328"));
  ASSERT_TRUE(sim.Handshake());
  CZAMchan& chan = *sim.chan;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(chan.SendCmd(NOP), 0);
  sim.device->PowerOn();
  const uint64_t start = sim.clock->NowMs();
  EXPECT_EQ(chan.SetAddress(0x100, 0), 1);  // the job's command is lost with the restart
  EXPECT_LT(sim.clock->NowMs() - start, 3000u);
  EXPECT_EQ(chan.lineTrouble.load(), CZAMchan::LINE_DEVICE_RESTARTED);
  EXPECT_NE(std::string(chan.lineTroubleText).find("restarted"), std::string::npos) << chan.lineTroubleText;
  EXPECT_FALSE(sim.device->Announcing());
  EXPECT_EQ(chan.connected, 1);
  EXPECT_EQ(chan.linkIndex, 1);
  EXPECT_EQ(sim.device->FrameIndex(), 1);
  EXPECT_EQ(chan.readTimeoutMs, TIMEOUT_CONNECTED_MS);
  // The link works at once.
  EXPECT_EQ(chan.ReadPageData(0, 16), 0);
  EXPECT_EQ(chan.linkIndex, sim.device->FrameIndex());
}

// Power-on bytes inside a late answer are no restart: only a run of them
// while the line should fall quiet is.
TEST_F(ScriptedChannel, PowerOnBytesInALateAnswerAreNoRestart) {
  const uint64_t t = clock->NowMs();
  // The SET_ADR's reply comes late, an answer with two 0xEF in it ...
  peer->QueueAt(t + 900, {0x00, 0x02, 0x02, BYTE_POWER_ON, BYTE_POWER_ON, 0x12, 0x34});
  // ... then the link check and the retry are answered.
  peer->QueueAfterWrites(7, {AckByte(1, true)});
  peer->QueueAfterWrites(13, {AckByte(2, true)});
  EXPECT_EQ(chan.SetAddress(0x100, 0), 0);
  EXPECT_EQ(chan.lineTrouble.load(), CZAMchan::LINE_FINE);
  const auto w = peer->Written();
  EXPECT_EQ(std::count(w.begin(), w.end(), BYTE_LINK_CHECK), 1);  // the link check only, no power-on answer
}

// A stop reaches the com thread in every wait: a job caught on a chatting
// line ends, and the thread with it, well within the stop's 1250 ms.
TEST(Stop, ReachesAJobWaitingOnAChattingLine) {
  SimConfig config = Profile("avr328");
  config.chatterMs = 10;
  auto device = std::make_shared<SimDevice>(config);
  auto clock = RealClock();
  CZAMchan chan(std::make_shared<MemoryPortOpener>(device, clock), clock);
  ASSERT_EQ(chan.OpenPortPath("sim", 57600), 0);
  std::atomic<bool> running{false};
  chan.SetJobEngine([&](CZAMchan& c) {
    // Reads that fail and are retried, until the job is broken off.
    running = true;
    while (c.busy.load() == 1) c.ReadPageData(0, 256);
  });
  ASSERT_EQ(chan.StartComThread(), 0);
  ASSERT_TRUE(WaitFor([&] { return chan.connected == 1; }));
  ASSERT_EQ(chan.RequestReadHead(), 0);
  ASSERT_TRUE(WaitFor([&] { return running.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the retries
  EXPECT_EQ(chan.StopComThread(), 0) << chan.ErrorText();
  EXPECT_FALSE(chan.HasThread());
  EXPECT_EQ(chan.ClosePort(), 0);
}

// A late adapter: the announcement that crossed our power-on answer lands
// in the NOP's acknowledgement. The device heard us and waits quietly; it
// is probed at once, even where the idle probe is off (a station waiting
// for its next board).
struct LateCase {
  int latencyMs;
  bool probed;  // the NOP's acknowledgement was spoilt, the probe found the device
};

class LateAdapter : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateAdapter, PowerOnAnswerStillConnectsWithoutTheIdleProbe) {
  auto clock = std::make_shared<VirtualClock>();
  auto device = std::make_shared<SimDevice>(Profile("avr328"));
  auto line = std::make_shared<PacedLine>(device, static_cast<uint64_t>(GetParam().latencyMs));
  CZAMchan chan(std::make_shared<MemoryPortOpener>(line, clock), clock);
  ASSERT_EQ(chan.OpenPortPath("sim", 57600), 0);
  chan.idleProbe = false;
  chan.SetReadTimeout(TIMEOUT_CONNECT_POLL_MS);
  // As the com thread polls, for at most 3 s of its time.
  while (!chan.connected && clock->NowMs() < 3000) {
    chan.AwaitLine();
    chan.ConnectStep();
  }
  ASSERT_EQ(chan.connected, 1);
  EXPECT_FALSE(device->Announcing());
  EXPECT_EQ(device->LinkChecks() > 0, GetParam().probed) << device->LinkChecks();
  EXPECT_EQ(chan.ReadPageData(0, 16), 0);
  EXPECT_EQ(chan.linkIndex, device->FrameIndex());
}

// Up to about 40 ms the quiet line after the answer outlasts the
// announcements still in flight; beyond, they spoil the NOP.
INSTANTIATE_TEST_SUITE_P(Link, LateAdapter,
                         ::testing::Values(LateCase{16, false}, LateCase{45, true}, LateCase{60, true}));

}  // namespace
}  // namespace pelmora::test
