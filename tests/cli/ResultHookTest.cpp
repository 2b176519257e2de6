// A hook for every result: the line's own program gets each record as it
// is kept (a label printer, a post to the MES); one that hangs is killed at
// its time-out and counted, and one that must pass fails the device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/CliTestUtil.h"
#include "device/DeviceTestUtil.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Fixture giving each test its own station directory, which Env passes to the CLI, and a scratch
// directory for scripts and output files.
class Hook : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const { return {"PELMORA_STATION_DIR=" + station.Path().string()}; }
  // A script the hook runs (a program, no shell line).
  fs::path Script(const std::string& name, const std::string& body) {
    const fs::path path = work.Path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // Replaces every permission bit with owner read, write and execute, so the hook can run the
    // script directly.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  TempDir station;
  TempDir work;
};

TEST_F(Hook, EveryRecordReachesTheHookAsHistoryKeepsIt) {
  const fs::path db = work.Path() / "line.db", seen = work.Path() / "seen";
  // The script appends the record it reads on standard input to seen, and one line of its
  // environment variables to seen.env.
  const fs::path hook = Script("label.sh", "cat >> " + seen.string() + "\necho \"$PELMORA_RESULT $PELMORA_PORT " +
                                               "$PELMORA_SERIAL\" >> " + seen.string() + ".env\n");
  std::vector<std::unique_ptr<SimProcess>> sims;
  std::vector<std::string> args{"--json", "--wait", "20", "station", kExample.string(), "--db", db.string(),
                                "--on-result", hook.string()};
  // Two devices that accept the example file and one with another hardware key, so the hook gets
  // both programmed and refused records.
  for (const char* profile : {"avr328", "avr328", "avr128"}) {
    sims.push_back(StartSim(profile));
    ASSERT_TRUE(sims.back()->ok());
    args.insert(args.end(), {"--port", sims.back()->port()});
  }
  const auto run = RunProgram(kCli, args, Env(), 90);
  EXPECT_EQ(run.exitCode, 1) << run.err;  // the avr128 is refused
  const auto history = RunProgram(kCli, {"--json", "history", "--db", db.string()}, Env(), 30);
  ASSERT_EQ(history.exitCode, 0) << history.err;
  std::map<std::string, json> kept;
  const json records = json::parse(history.out)["records"];
  // History records are indexed by uid so each record the hook got can be matched to the kept one.
  for (const json& r : records) kept[r["uid"].get<std::string>()] = r;
  std::ifstream in(seen);
  std::stringstream text;
  text << in.rdbuf();
  const auto given = JsonLines(text.str());
  ASSERT_EQ(given.size(), 3u);
  // g is a copy, so its fields can be dropped without touching given.
  for (json g : given) {
    const std::string uid = g["uid"].get<std::string>();
    ASSERT_TRUE(kept.count(uid)) << g.dump();
    json k = kept[uid];
    // The hook's copy carries schema and type fields, and history adds its own id; with those
    // removed, the two must match exactly.
    g.erase("schema");
    g.erase("type");
    k.erase("id");
    EXPECT_EQ(g, k);
  }
  std::ifstream env(seen.string() + ".env");
  int programmed = 0;
  // Only the two avr328 devices end programmed, and their ports are under /dev/, so each should
  // give one such line.
  for (std::string line; std::getline(env, line);) programmed += line.starts_with("programmed /dev/");
  EXPECT_EQ(programmed, 2);
}

TEST_F(Hook, AHangingHookIsKilledAndCountedAndOneThatMustPassFailsTheDevice) {
  auto sim = StartSim("avr328");
  ASSERT_TRUE(sim->ok());
  const fs::path hang = Script("hang.sh", "sleep 300\n");
  const auto start = Clock::now();
  auto run = RunProgram(kCli, {"--json", "station", kExample.string(), "--port", sim->port(), "--on-result",
                               hang.string(), "--on-result-timeout", "1"},
                        Env(), 60);
  // The hook sleeps 300 s, so finishing well under 20 s shows it was killed at its 1 s time-out.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 20.0);
  EXPECT_EQ(run.exitCode, 0) << run.err;  // a warning: the device stands
  EXPECT_NE(run.err.find("did not end within 1 s"), std::string::npos) << run.err;
  auto lines = JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["hookFailures"], 1);

  // The upload started the device's firmware; power cycling brings it back so it can be taken
  // again.
  sim->PowerCycle();
  const fs::path nack = Script("mes.sh", "echo MES refused: order closed\nexit 2\n");
  run = RunProgram(kCli, {"--json", "station", kExample.string(), "--port", sim->port(), "--on-result",
                          nack.string(), "--on-result-must-pass"},
                   Env(), 60);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  lines = JsonLines(run.out);
  // One result line for the device, then the summary line.
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0]["result"], "failed");
  // The hook's printed output is carried into the device's error text.
  EXPECT_NE(lines[0]["error"].get<std::string>().find("MES refused"), std::string::npos) << lines[0].dump();
  EXPECT_EQ(lines[1]["failed"], 1);
}

}  // namespace
}  // namespace pelmora::test
