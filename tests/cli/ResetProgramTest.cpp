// A fixture's reset program cannot hang, flood or spin a station: it has a
// time-out that kills what it started, its output is bounded, a failing
// one in --loop is tried again after a pause with one record for the lot,
// and it inherits none of the station's files and no database target.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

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


std::string Slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Running (a zombie left to a parent that does not reap is dead enough).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

class ResetProgram : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const { return {"PELMORA_STATION_DIR=" + station.Path().string()}; }
  std::unique_ptr<SimProcess> RunningDevice() {
    auto sim = std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile", "avr328", "--firmware-running"});
    EXPECT_TRUE(sim->ok());
    return sim;
  }
  TempDir station;
  TempDir work;
};

// A relay program that hangs, with a child of its own: both are killed at
// the time-out, and the command fails with the reason in a second or two.
TEST_F(ResetProgram, AHangingProgramIsKilledWithEverythingItStarted) {
  auto sim = RunningDevice();
  const fs::path pids = work.Path() / "pids";
  const std::string hang = "sleep 300 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() +
                           "; echo relay stuck; wait";
  const auto start = Clock::now();
  const auto run = RunProgram(kCli, {"--port", sim->port(), "info", "--reset-cmd", hang, "--reset-timeout", "1"},
                              Env(), 30);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("did not end within 1 s"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("relay stuck"), std::string::npos) << run.err;  // its last words
  EXPECT_LT(seconds, 5.0);
  std::ifstream in(pids);
  pid_t child = 0, shell = 0;
  in >> child >> shell;
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Alive(child)) << "the background sleep lives on";
  EXPECT_FALSE(Alive(shell));
}

// A program that floods its output keeps no more than the last 64 KiB of
// it in the station's memory.
TEST_F(ResetProgram, AFloodingProgramCostsBoundedMemory) {
  auto sim = RunningDevice();
  const auto run = RunProgram(kCli, {"--port", sim->port(), "info", "--reset-cmd", "yes flooding", "--reset-timeout",
                                     "2"},
                              Env(), 30);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("flooding|flooding"), std::string::npos) << run.err.substr(0, 400);
  EXPECT_LT(run.err.size(), 4096u);
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 100 * 1024) << "KiB at most in any child so far";
}

// In --loop a reset that keeps failing is tried again after a pause and
// recorded once, not once per try; Ctrl-C during a hanging one ends the
// station at once with the attempt broken off.
TEST_F(ResetProgram, AFailingResetInALoopIsOneRecordAndCtrlCEndsAHangingOne) {
  auto sim = RunningDevice();
  const fs::path log = work.Path() / "line.log", tries = work.Path() / "tries";
  {
    RunningProgram station(kCli, {"station", kExample.string(), "--port", sim->port(), "--loop", "--log", log.string(),
                                  "--reset-cmd", "echo x >> " + tries.string() + "; exit 3"},
                           Env());
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(), 130) << station.Err();
  }
  const std::string tried = Slurp(tries);
  const auto count = std::count(tried.begin(), tried.end(), '\n');
  EXPECT_GE(count, 2);  // tried again ...
  EXPECT_LE(count, 3);  // ... after a pause, not hundreds of times
  auto records = LogRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "failed");
  EXPECT_NE(records[0]["reasonText"].get<std::string>().find("exited with status 3"), std::string::npos);
  EXPECT_EQ(records[0]["failedStage"], "Reset");

  fs::remove(log);
  RunningProgram hung(kCli, {"station", kExample.string(), "--port", sim->port(), "--log", log.string(),
                             "--reset-cmd", "sleep 300", "--reset-timeout", "600"},
                      Env());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto start = Clock::now();
  hung.Signal(SIGINT);
  EXPECT_EQ(hung.Wait(), 130) << hung.Err();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
  records = LogRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "broken off") << records[0].dump();
}

// The program sees its port and nothing else of the station: no open file
// beyond standard input, output and error (not the log, the database or
// another port), and no database target, which may hold a password.
TEST_F(ResetProgram, TheProgramInheritsNoFileAndNoDatabaseTarget) {
  auto sim = RunningDevice();
  const fs::path log = work.Path() / "line.log", db = work.Path() / "line.db", seen = work.Path() / "seen";
  const std::string look = "ls /proc/self/fd > " + seen.string() + "; env | grep -c '^PELMORA_DB=' >> " +
                           seen.string() + "; kill -USR1 " + std::to_string(sim->pid());
  std::vector<std::string> env = Env();
  env.push_back("PELMORA_DB=" + db.string());
  const auto run = RunProgram(kCli, {"--wait", "20", "station", kExample.string(), "--port", sim->port(), "--log",
                                     log.string(), "--reset-cmd", look},
                              env, 60);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::ifstream in(seen);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // ls itself opens its directory: 0, 1, 2 and that one.
  ASSERT_GE(lines.size(), 2u);
  const std::vector<std::string> fds(lines.begin(), lines.end() - 1);
  for (const std::string& fd : fds) EXPECT_LE(std::stoi(fd), 3) << Slurp(seen);
  EXPECT_EQ(lines.back(), "0");
  ASSERT_EQ(LogRecords(log).size(), 1u);
}

}  // namespace
}  // namespace pelmora::test
