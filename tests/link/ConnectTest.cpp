// Finding the bootloader: the power-on burst, the idle probe at once and
// every 1000 quiet polls, and link speed changes.
#include <gtest/gtest.h>

#include "link/Frame.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

const std::vector<uint8_t> kAnswerAndNop = {0xBF, 0x00, 0x01, 0x00, 0xB3, 0x1B};

struct BurstCase {
  std::vector<uint8_t> burst;
  uint8_t nopReply;
  bool connects;
  int linkIndex;
  std::vector<uint8_t> written;
};

class PowerOnBurst : public ScriptedChannel, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(PowerOnBurst, OnlyTheLastByteCounts) {
  const BurstCase& c = GetParam();
  chan.SetReadTimeout(1);
  peer->Queue(c.burst);
  peer->QueueAfterWrites(kAnswerAndNop.size(), {c.nopReply});
  chan.ConnectStep();
  EXPECT_EQ(chan.connected != 0, c.connects);
  EXPECT_EQ(chan.linkIndex, c.linkIndex);
  EXPECT_EQ(peer->Written(), c.written);
  EXPECT_EQ(chan.readTimeoutMs, c.connects ? 800 : 100);
  EXPECT_EQ(chan.connectPolls, 0);  // a byte arrived: not an idle poll
}

INSTANTIATE_TEST_SUITE_P(
    Link, PowerOnBurst,
    ::testing::Values(BurstCase{{0x00, 0x00, 0xEF}, 0x91, true, 1, kAnswerAndNop},
                      BurstCase{{0xEF}, 0x91, true, 1, kAnswerAndNop},
                      // ACK 2 answers the NOP but the index must be 1.
                      BurstCase{{0xEF}, 0xF2, false, 2, kAnswerAndNop},
                      BurstCase{{0xEF}, AckByte(0, false), false, 0, kAnswerAndNop}));

TEST_F(ScriptedChannel, AnAnnouncementStillOnTheWireDoesNotSpoilTheNop) {
  // The device sent one more 0xEF just before our 0xBF reached it; it lands
  // a few milliseconds later. Read as the NOP's answer it would cost the
  // handshake, and the device, now quiet, would only be found by the idle
  // probe a second later.
  chan.SetReadTimeout(1);
  peer->Queue({0xEF});
  peer->QueueAt(clock->NowMs() + 2, {0xEF});
  peer->replyDelayMs = 3;  // the NOP's acknowledgement takes its time too
  peer->QueueAfterWrites(kAnswerAndNop.size(), {0x91});
  chan.ConnectStep();
  EXPECT_EQ(chan.connected, 1);
  EXPECT_EQ(peer->Written(), kAnswerAndNop);
}

// The quiet line after our answer lasts as long as a byte may hang in the
// port, plus a margin: an announcement that crossed our answer still lands
// in it, not in the NOP's acknowledgement; a port that cannot tell its
// latency waits the full 20 ms.
class QuietLine : public ScriptedChannel, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(QuietLine, LastsThePortsLatencyAndAMargin) {
  const auto [latency, quietMs] = GetParam();
  opener->stats.inputLatencyMs = latency;
  chan.SetReadTimeout(1);
  peer->Queue({0xEF});
  // The crossing announcement comes as late as the latency lets it.
  peer->QueueAt(clock->NowMs() + 1 + std::max(latency, 0) + 1, {0xEF});
  peer->QueueAfterWrites(kAnswerAndNop.size(), {0x91});
  const uint64_t start = clock->NowMs();
  chan.ConnectStep();
  EXPECT_EQ(chan.connected, 1);
  EXPECT_EQ(peer->Written(), kAnswerAndNop);
  // 1 ms pause, the quiet line after the late byte, then the NOP.
  EXPECT_EQ(clock->NowMs() - start, static_cast<uint64_t>(1 + std::max(latency, 0) + 1 + quietMs) + 5);
}

INSTANTIATE_TEST_SUITE_P(Link, QuietLine,
                         ::testing::Values(std::pair{0, 3}, std::pair{1, 4}, std::pair{16, 19},
                                           std::pair{-1, 20}));

TEST_F(ScriptedChannel, AnnouncementsThatGoOnEndTheStep) {
  // Our 0xBF was lost: the device keeps announcing. The step must end (the
  // next one answers again), not wait for a quiet line forever.
  chan.SetReadTimeout(1);
  peer->Queue({0xEF});
  for (uint64_t t = 1; t < 2000; t += 10) peer->QueueAt(clock->NowMs() + t, {0xEF});
  chan.ConnectStep();
  EXPECT_EQ(chan.connected, 0);
  EXPECT_LT(clock->NowMs(), 1000u);
}

TEST_F(ScriptedChannel, BurstEndingInAnotherByteIsIgnored) {
  chan.SetReadTimeout(1);
  peer->Queue({0xEF, 0x00});
  chan.ConnectStep();
  EXPECT_EQ(chan.connected, 0);
  EXPECT_TRUE(peer->Written().empty());
}

TEST_F(ScriptedChannel, IdleProbeRunsAtOnceThenOnEveryThousandthQuietPoll) {
  auto pollUntil = [&](int n) {
    while (chan.connectPolls < n) chan.ConnectStep();
    return peer->Written().size();
  };
  // Two link checks at 57600, two at 115200, then back to 57600.
  const int opensBefore = opener->stats.opens;
  EXPECT_EQ(pollUntil(1), 4u);
  EXPECT_EQ(peer->Written(), (std::vector<uint8_t>{0xBF, 0xBF, 0xBF, 0xBF}));
  EXPECT_EQ(opener->stats.opens, opensBefore + 2);
  PortSettings settings;
  chan.portHandle->GetSettings(settings);
  EXPECT_EQ(settings.baud, 57600);
  EXPECT_EQ(pollUntil(999), 4u);
  EXPECT_EQ(pollUntil(1000), 8u);
  EXPECT_EQ(pollUntil(1999), 8u);
  EXPECT_EQ(pollUntil(2000), 12u);
  EXPECT_EQ(chan.connected, 0);
}

struct IdleCase {
  int deviceBaud;
  int hostBaudAfter;
};

class IdleProbe : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleProbe, FindsARunningBootloader) {
  SimChannel sim({.poweredOn = false, .baud = GetParam().deviceBaud});
  ASSERT_TRUE(sim.Handshake(1500));
  EXPECT_EQ(sim.chan->connectPolls, 1);  // found by the first poll's probe
  EXPECT_GE(sim.device->LinkChecks(), 1);
  EXPECT_EQ(sim.chan->readTimeoutMs, 800);
  EXPECT_EQ(sim.chan->linkIndex, sim.device->FrameIndex());
  PortSettings settings;
  sim.chan->portHandle->GetSettings(settings);
  EXPECT_EQ(settings.baud, GetParam().hostBaudAfter);
  // And the link works: a page read answers.
  EXPECT_EQ(sim.chan->ReadPageData(0, 16), 0);
}

INSTANTIATE_TEST_SUITE_P(Link, IdleProbe, ::testing::Values(IdleCase{57600, 57600}, IdleCase{115200, 115200}));

TEST(PowerOn, HandshakeWithTheSimulatedDevice) {
  SimChannel sim;
  ASSERT_TRUE(sim.Handshake(200));
  EXPECT_EQ(sim.chan->linkIndex, 1);
  EXPECT_FALSE(sim.device->Announcing());
  // Frames then run 2..15 and wrap to 2.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(sim.chan->SendCmd(NOP), 0) << i;
  EXPECT_EQ(sim.chan->linkIndex, sim.device->FrameIndex());
  EXPECT_EQ(sim.chan->linkIndex, 7);  // 1, then 2..15 (14 frames), then 2..7
}

TEST(SpeedCodes, Table) {
  const std::pair<int, int> table[] = {{0, 57600},       {1, 115200},  {2, 250000},   {3, 500000},
                                       {4, 1000000},     {34, 345500}, {69, 691000},  {5, 57600},
                                       {0x81, 115200},   {0xA2, 345500}, {127, 57600}};
  for (auto [code, baud] : table) EXPECT_EQ(SpeedCodeBaud(code), baud) << code;
}

TEST_F(ScriptedChannel, HostOnlySpeedChangeSendsNothingAndKeepsTheTimeout) {
  const int timeoutCalls = opener->stats.setTimeoutCalls;
  chan.SetLinkSpeed(0x81);
  EXPECT_TRUE(peer->Written().empty());
  PortSettings settings;
  chan.portHandle->GetSettings(settings);
  EXPECT_EQ(settings.baud, 115200);
  EXPECT_EQ(chan.readTimeoutMs, 800);
  EXPECT_EQ(opener->stats.setTimeoutCalls, timeoutCalls + 1);  // applied to the new handle
  PortTimeouts t;
  chan.portHandle->GetTimeouts(t);
  EXPECT_EQ(t.readTotalConstant, 800u);
}

TEST_F(ScriptedChannel, SpeedChangeTellsTheDeviceFirst) {
  peer->Queue({0x91});
  chan.SetLinkSpeed(1);
  const auto w = peer->Written();
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0], SET_SPEED);
  EXPECT_EQ(w[2], 1);
  PortSettings settings;
  chan.portHandle->GetSettings(settings);
  EXPECT_EQ(settings.baud, 115200);
}

TEST(SpeedChange, BothEndsMoveTo115200) {
  SimChannel sim;
  ASSERT_TRUE(sim.Handshake());
  sim.chan->SetLinkSpeed(SPEED_115200);
  EXPECT_EQ(sim.device->Baud(), 115200);
  EXPECT_EQ(sim.chan->SendCmd(NOP), 0);
}

}  // namespace
}  // namespace pelmora::test
