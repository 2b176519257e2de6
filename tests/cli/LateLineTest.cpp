// A station behind a slow line: a USB adapter at its default latency timer
// hands the power-on bytes over late, and a board's firmware may chatter on
// the same UART. Every later board must still be taken, and Ctrl-C must end
// the station at once whatever the line does.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/CliTestUtil.h"
#include "device/DeviceTestUtil.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

class LateLine : public ::testing::TestWithParam<int> {
 protected:
  std::vector<std::string> Env() const { return {"PELMORA_STATION_DIR=" + station.Path().string()}; }
  TempDir station;
  TempDir work;
};

// Four boards after the first, each switched on once the last is done: all
// four are taken, at 16 ms (an FTDI adapter's default timer) and at 40 ms.
TEST_P(LateLine, LoopTakesEveryLaterBoard) {
  const fs::path log = work.Path() / "line.log";
  SimProcess sim(kSim, {"--profile", "avr328", "--paced", "--latency", std::to_string(GetParam())});
  ASSERT_TRUE(sim.ok());
  RunningProgram run(kCli, {"station", kExample.string(), "--port", sim.port(), "--loop", "--log", log.string()},
                     Env());
  ASSERT_TRUE(WaitForLogLines(log, 1, "record", 60)) << run.Err();
  for (size_t board = 2; board <= 5; ++board) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sim.PowerCycle();
    ASSERT_TRUE(WaitForLogLines(log, board, "record", 30)) << "board " << board << " not taken\n" << run.Err();
  }
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 130) << run.Err();
  for (const json& line : LogRecords(log)) EXPECT_EQ(line["result"], "programmed") << line.dump();
}

INSTANTIATE_TEST_SUITE_P(Latency, LateLine, ::testing::Values(16, 40),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// A board whose firmware chatters on the line (a byte every 10 ms after
// the power-on exchange): a command with a short --wait ends with the
// reason, and a station stopped with Ctrl-C twice ends at once.
TEST(ChattingLine, CommandsEndAndCtrlCEndsTheStation) {
  TempDir station;
  const std::vector<std::string> env{"PELMORA_STATION_DIR=" + station.Path().string()};
  {
    SimProcess sim(kSim, {"--profile", "avr328", "--chatter-ms", "10"});
    ASSERT_TRUE(sim.ok());
    const auto start = Clock::now();
    const auto run = RunProgram(kCli, {"--port", sim.port(), "--wait", "5", "info"}, env, 60);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("not quiet"), std::string::npos) << run.err;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
  }
  SimProcess sim(kSim, {"--profile", "avr328", "--chatter-ms", "10"});
  ASSERT_TRUE(sim.ok());
  RunningProgram run(kCli, {"station", kExample.string(), "--port", sim.port(), "--loop"}, env);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  run.Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run.Signal(SIGINT);
  const auto start = Clock::now();
  EXPECT_EQ(run.Wait(), 130) << run.Err();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0) << run.Err();
}

}  // namespace
}  // namespace pelmora::test
