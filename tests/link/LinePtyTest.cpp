// The link against pelmora-sim on a pseudo-terminal when the line is not
// what the handshake hopes for: an adapter that hands bytes on late, and a
// firmware that keeps printing on the bootloader's line.
#include <gtest/gtest.h>

#include <string>

#include "device/DeviceTestUtil.h"
#include "link/ZamChannel.h"
#include "support/LinkFixtures.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

// A station's later boards: the idle probe is off (a failed board left in
// its bootloader must not be taken again), so each board is found by its
// power-on announcement alone, through an adapter that holds every byte
// 16 ms (an FTDI bridge's default timer) or 40 ms.
class LateAdapterPty : public ::testing::TestWithParam<int> {};

TEST_P(LateAdapterPty, EveryPowerCycleIsTaken) {
  SimProcess sim(kSim, {"--profile", "avr328", "--paced", "--latency", std::to_string(GetParam()), "--off"});
  ASSERT_TRUE(sim.ok());
  CZAMchan chan;
  chan.idleProbe = false;
  chan.releaseOnClose = false;  // each board stays in its bootloader until the next power cycle
  int taken = 0;
  for (int board = 0; board < 4; ++board) {
    ASSERT_EQ(chan.OpenPortPath(sim.port(), CONNECT_BAUD), 0) << chan.ErrorText();
    ASSERT_EQ(chan.StartComThread(), 0);
    sim.PowerCycle();
    if (WaitFor([&] { return chan.connected == 1; }, 5000)) ++taken;
    ASSERT_EQ(chan.ClosePort(), 0);
  }
  EXPECT_EQ(taken, 4);
}

INSTANTIATE_TEST_SUITE_P(Link, LateAdapterPty, ::testing::Values(16, 40));

// A device that finishes the power-on exchange and then prints a byte every
// 10 ms: `info` fails with the reason within seconds, where every retry's
// wait for a quiet line once dropped 4096 bytes and kept it running for
// twenty minutes.
TEST(ChattingLinePty, InfoEndsWithTheReason) {
  SimProcess sim(kSim, {"--profile", "avr328", "--chatter-ms", "10"});
  ASSERT_TRUE(sim.ok());
  TempDir station;
  const ProgramRun run = RunProgram(PELMORA_CLI_EXE, {"--port", sim.port(), "--wait", "5", "info"},
                                    {"PELMORA_STATION_DIR=" + station.Path().string()}, 20);
  EXPECT_NE(run.exitCode, -1) << "still running after 20 s\n" << run.err;
  EXPECT_NE(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("line not quiet"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace pelmora::test
