// The line connected: every record says which board (its own ID), for
// which work order and by whom; a board tried twice is one board in the
// yield; an attempt is kept from before its first page write, so a program
// killed mid-upload leaves the record of the board it left half-written.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

class LineConnected : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const { return {"PELMORA_STATION_DIR=" + station.Path().string()}; }
  ProgramRun Cli(const std::vector<std::string>& args) { return RunProgram(kCli, args, Env(), 60); }
  fs::path Script(const std::string& name, const std::string& body) {
    const fs::path path = work.Path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  TempDir station;
  TempDir work;
};

// Three ports, board IDs from the fixture's program, an order and an
// operator: the board whose pages are spoilt twice fails, is power-cycled
// and passes, and counts as one board that did not pass the first time.
TEST_F(LineConnected, ABoardIsKnownByItsIdAcrossAttemptsWithItsOrderAndOperator) {
  const fs::path db = work.Path() / "line.db", log = work.Path() / "line.log", seen = work.Path() / "seen";
  // The fixture's reader: one ID per port, as a label on each board.
  const fs::path reader = Script("board-id.sh", "echo \"  B-${PELMORA_PORT##*/}  \"\necho ignored\n");
  const fs::path hook = Script("hook.sh", "echo \"$PELMORA_UNIT_ID $PELMORA_ORDER $PELMORA_REASON\" >> " +
                                              seen.string() + "\n");
  std::vector<std::unique_ptr<SimProcess>> sims;
  sims.push_back(std::make_unique<SimProcess>(
      kSim, std::vector<std::string>{"--profile", "avr328", "--spoil-page-writes", "2", "--spoil-range", "0x0000-0x0080"}));
  sims.push_back(StartSim("avr328"));
  sims.push_back(StartSim("avr328"));
  std::vector<std::string> args{"--json",      "station",       kExample.string(), "--loop", "--db",  db.string(),
                                "--log",       log.string(),    "--unit-id-cmd",   reader.string(), "--order",
                                "WO-7",        "--operator",    "Ann",             "--on-result",   hook.string()};
  for (const auto& sim : sims) {
    ASSERT_TRUE(sim->ok());
    args.insert(args.end(), {"--port", sim->port()});
  }
  RunningProgram run(kCli, args, Env());
  ASSERT_TRUE(WaitForLogLines(log, 3)) << run.Err();
  // The failed board, switched off and on once its port listens again (a
  // board left failed in its bootloader is not probed for): until the
  // station has taken it, a power-on it missed is given again.
  for (int tries = 0; tries < 10 && LogLines(log, "record-begun").size() < 4; ++tries) {
    sims[0]->PowerCycle();
    for (int i = 0; i < 80 && LogLines(log, "record-begun").size() < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(WaitForLogLines(log, 4)) << run.Err();
  run.Signal(SIGINT);
  run.Wait();

  const std::string spoilt = "B-" + fs::path(sims[0]->port()).filename().string();
  const auto history = Cli({"--json", "history", "--db", db.string()});
  ASSERT_EQ(history.exitCode, 0) << history.err;
  const json records = json::parse(history.out)["records"];
  ASSERT_EQ(records.size(), 4u) << history.out;
  std::map<std::string, std::vector<std::string>> story;  // board ID: results in order
  for (const json& r : records) {
    EXPECT_EQ(r["order"], "WO-7");
    EXPECT_EQ(r["operator"], "Ann");
    ASSERT_TRUE(r["unitId"].is_string()) << r.dump();
    story[r["unitId"].get<std::string>()].push_back(r["result"].get<std::string>() + "/" + r["reason"].get<std::string>());
  }
  ASSERT_EQ(story.size(), 3u);
  EXPECT_EQ(story[spoilt], (std::vector<std::string>{"failed/verify-mismatch", "programmed/ok"}));

  // The board's whole story by its ID.
  const auto board = Cli({"--json", "history", "--db", db.string(), "--unit", spoilt});
  ASSERT_EQ(board.exitCode, 0) << board.err;
  EXPECT_EQ(json::parse(board.out)["records"].size(), 2u);

  const auto yield = Cli({"--json", "yield", "--db", db.string(), "--by", "order"});
  ASSERT_EQ(yield.exitCode, 0) << yield.err;
  const json y = json::parse(yield.out);
  EXPECT_EQ(y["countedBy"], "board");
  ASSERT_EQ(y["groups"].size(), 1u);
  const json& wo = y["groups"][0];
  EXPECT_EQ(wo["key"], "WO-7");
  EXPECT_EQ(wo["attempts"], 4);
  EXPECT_EQ(wo["devices"], 3) << "the board tried twice is one board";
  EXPECT_EQ(wo["firstPass"], 2) << "and it did not pass the first time";
  // Only the spoilt board's port: one board, 0 % first pass.
  const auto one = Cli({"--json", "yield", "--db", db.string(), "--by", "order", "--port", sims[0]->port()});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  const json oneGroup = json::parse(one.out)["groups"][0];
  EXPECT_EQ(oneGroup["devices"], 1);
  EXPECT_EQ(oneGroup["firstPassYield"], 0.0);

  // Failures by reason, for the line's breakdown.
  const auto reasons = Cli({"--json", "yield", "--db", db.string(), "--by", "reason"});
  ASSERT_EQ(reasons.exitCode, 0) << reasons.err;
  std::map<std::string, int> byReason;
  const json groups = json::parse(reasons.out)["groups"];
  for (const json& g : groups) byReason[g["key"].get<std::string>()] = g["attempts"];
  EXPECT_EQ(byReason, (std::map<std::string, int>{{"ok", 3}, {"verify-mismatch", 1}}));

  // Each attempt was kept before its first page write, and the hook heard
  // every result with its board, order and reason code.
  EXPECT_EQ(LogLines(log, "record-begun").size(), 4u);
  std::ifstream heard(seen);
  std::stringstream text;
  text << heard.rdbuf();
  EXPECT_NE(text.str().find(spoilt + " WO-7 verify-mismatch\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(spoilt + " WO-7 ok\n"), std::string::npos) << text.str();
}

// A board-ID program that fails or says nothing fails the device before
// anything is written to it.
TEST_F(LineConnected, NoBoardIdFailsTheDeviceUntouched) {
  struct Case {
    const char* what;
    const char* body;
    const char* why;
  };
  const Case cases[] = {
      {"the reader fails", "echo 'no label under the scanner' >&2\nexit 3\n", "exited with status 3"},
      {"the reader says nothing", "echo '   '\n", "printed no ID"},
  };
  for (const Case& c : cases) {
    const fs::path db = work.Path() / (std::string(c.what) + ".db"), log = work.Path() / (std::string(c.what) + ".log");
    auto sim = StartSim("avr328");
    ASSERT_TRUE(sim->ok());
    const fs::path reader = Script("reader.sh", c.body);
    const auto run = Cli({"--json", "station", kExample.string(), "--port", sim->port(), "--db", db.string(), "--log",
                          log.string(), "--unit-id-cmd", reader.string()});
    EXPECT_EQ(run.exitCode, 1) << c.what << run.err;
    const auto records = LogRecords(log);
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0]["result"], "failed") << c.what;
    EXPECT_EQ(records[0]["reason"], "no-board-id") << c.what;
    EXPECT_EQ(records[0]["failedStage"], "Board ID") << c.what;
    EXPECT_NE(records[0]["reasonText"].get<std::string>().find(c.why), std::string::npos) << records[0].dump();
    EXPECT_TRUE(LogLines(log, "record-begun").empty()) << c.what << ": nothing may be written";
    EXPECT_TRUE(records[0]["serialAfter"].is_null()) << c.what;
  }
}

// upload or a station killed while it writes: the record kept before the
// first page write says which board was left half-written; history shows
// it as broken off without an end.
TEST_F(LineConnected, AnUploadKilledMidwayLeavesItsRecordInProgress) {
  const fs::path db = work.Path() / "line.db", log = work.Path() / "line.log";
  // A slow adapter gives the test time to kill the upload while it writes.
  auto sim = std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile", "avr328", "--latency", "20"});
  ASSERT_TRUE(sim->ok());
  RunningProgram run(kCli, {"--port", sim->port(), "--yes", "upload", kExample.string(), "--db", db.string(), "--log",
                            log.string(), "--unit-id", "PCB-9", "--order", "WO-8", "--lot", "L3"},
                     Env());
  ASSERT_TRUE(WaitForLogLines(log, 1, "record-begun")) << run.Err();
  run.Signal(SIGKILL);
  run.Wait();
  EXPECT_TRUE(LogRecords(log).empty()) << "killed before its end";
  // A station killed so leaves its board's record the same way.
  {
    sim->PowerCycle();
    const fs::path stationLog = work.Path() / "station.log";
    RunningProgram line(kCli, {"station", kExample.string(), "--port", sim->port(), "--db", db.string(), "--log",
                               stationLog.string(), "--order", "WO-8"},
                        Env());
    ASSERT_TRUE(WaitForLogLines(stationLog, 1, "record-begun")) << line.Err();
    line.Signal(SIGKILL);
    line.Wait();
  }
  const auto both = Cli({"--json", "history", "--db", db.string(), "--order", "WO-8"});
  ASSERT_EQ(both.exitCode, 0) << both.err;
  const json unfinished = json::parse(both.out)["records"];
  ASSERT_EQ(unfinished.size(), 2u) << both.out;
  EXPECT_EQ(unfinished[1]["result"], "broken off (no end)");
  EXPECT_TRUE(unfinished[1]["unitId"].is_null());

  const auto history = Cli({"--json", "history", "--db", db.string(), "--result", "broken off"});
  ASSERT_EQ(history.exitCode, 0) << history.err;
  const json records = json::parse(history.out)["records"];
  ASSERT_EQ(records.size(), 2u) << history.out;
  EXPECT_EQ(records[0]["result"], "broken off (no end)");
  EXPECT_EQ(records[0]["reason"], "no-end");
  EXPECT_EQ(records[0]["unitId"], "PCB-9");
  EXPECT_EQ(records[0]["order"], "WO-8");
  EXPECT_EQ(records[0]["lot"], "L3");
  EXPECT_TRUE(records[0]["processor"].is_string()) << "the device was read before the first write";
  const auto text = Cli({"history", "--db", db.string(), "--unit", "PCB-9"});
  EXPECT_NE(text.out.find("broken off (no end) (no-end)"), std::string::npos) << text.out;

  // The same upload run to its end replaces nothing of the record killed:
  // it is an attempt of its own.
  sim->PowerCycle();
  const auto again = Cli({"--port", sim->port(), "--yes", "upload", kExample.string(), "--db", db.string(), "--unit-id",
                          "PCB-9"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  const auto storyRun = Cli({"--json", "history", "--db", db.string(), "--unit", "PCB-9"});
  const json story = json::parse(storyRun.out)["records"];
  ASSERT_EQ(story.size(), 2u);
  EXPECT_EQ(story[1]["result"], "programmed");
}

}  // namespace
}  // namespace pelmora::test
