// What people type without thinking: short options, -q, --dry-run, a
// mistyped command or a long option with one dash, a missing file; and a
// JSON result a program can read without special cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/CliTestUtil.h"
#include "device/DeviceTestUtil.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Habits : public ::testing::Test {
 protected:
  ProgramRun Cmd(const std::vector<std::string>& args) {
    return RunProgram(kCli, args, {"PELMORA_STATION_DIR=" + station.Path().string()}, 60);
  }
  TempDir station;
};

TEST_F(Habits, MistakesGetAHintAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"ifno"}, "unknown command 'ifno': did you mean 'info'?"},
      {{"-p", "COM3", "uplaod", "x.hex"}, "did you mean 'upload'?"},
      {{"--port", "COM3", "stations"}, "did you mean 'station'?"},
      {{"-port", "COM3", "info"}, "long options take two dashes, --port"},
      {{"info", "-wait", "3"}, "long options take two dashes, --wait"},
      {{"--port", "/dev/null", "upload", "nothere.hex"}, "cannot open nothere.hex: No such file or directory"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Cmd(c.args);
    EXPECT_EQ(run.exitCode, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST_F(Habits, EachCommandsHelpNamesItsValuesAndTheOptionsOfEveryCommand) {
  const ProgramRun run = Cmd({"eeprom-read", "--help"});
  ASSERT_EQ(run.exitCode, 0);
  for (const char* part : {"FROM ADDRESS", "TO ADDRESS", "BIN file to write", "--reset LINE", "--reset-cmd PROGRAM",
                           "Options of every command", "-p,--port PORT", "--wait SECONDS", "-q,--quiet"})
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
  EXPECT_EQ(run.out.find("TEXT"), std::string::npos) << run.out;  // no value left unnamed
}

TEST_F(Habits, ShortOptionsQuietAndDryRun) {
  auto sim = StartSim("avr328");
  ASSERT_TRUE(sim->ok());
  // -q: the result and nothing else on standard error; -j: the JSON.
  ProgramRun run = Cmd({"-q", "-j", "-p", sim->port(), "upload", "--dry-run", kExample.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "") << run.err;
  const json j = json::parse(run.out);
  EXPECT_EQ(j["verdict"], "upload");
  EXPECT_TRUE(j["error"].is_null());

  // Nothing was written: the device still has no information block.
  sim->PowerCycle();
  run = Cmd({"-j", "-p", sim->port(), "info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json head = json::parse(run.out);
  EXPECT_EQ(head["infoState"], "---EMPTY---");
  // Absent values are null, yes-or-no values booleans.
  for (const char* field : {"serialNumber", "lastProgrammed", "lastProgrammedUtc", "versionMark", "booting", "note"})
    EXPECT_TRUE(head[field].is_null()) << field << ": " << head[field];
  EXPECT_TRUE(head["locked"].is_boolean());

  sim->PowerCycle();
  run = Cmd({"-q", "-y", "-p", sim->port(), "upload", kExample.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "HEX succesfully uploaded\n");

  sim->PowerCycle();
  run = Cmd({"-j", "-p", sim->port(), "info"});
  head = json::parse(run.out);
  EXPECT_TRUE(head["serialNumber"].is_string());
  const std::string utc = head["lastProgrammedUtc"];
  EXPECT_EQ(utc.size(), 20u);
  EXPECT_EQ(utc.back(), 'Z');
  EXPECT_EQ(head["versionMark"], "261216a_");
}

}  // namespace
}  // namespace pelmora::test
