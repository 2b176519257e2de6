// A production line end to end: devices whose firmware runs are reset by a
// fixture's command and programmed with nobody touching them, every page
// written is read back, and every attempt leaves a record in the database
// and the log that `history` and `yield` read back, also from a station
// killed in the middle.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/CliTestUtil.h"
#include "device/DeviceTestUtil.h"
#include "files/HexFile.h"
#include "files/Sha256.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> FileLines(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return JsonLines(text.str());
}

class Line : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const { return {"PELMORA_STATION_DIR=" + station.Path().string()}; }
  ProgramRun Cli(const std::vector<std::string>& args, int seconds = 60) { return RunProgram(kCli, args, Env(), seconds); }
  // A device in the field: its firmware runs, and only a power cycle
  // (SIGUSR1, what the fixture's relay command sends) brings the
  // bootloader up.
  std::unique_ptr<SimProcess> RunningDevice(const std::string& profile, const fs::path& dump,
                                            std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--profile", profile, "--firmware-running", "--dump", dump.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<SimProcess>(kSim, args);
    EXPECT_TRUE(sim->ok());
    return sim;
  }

  TempDir station;
  TempDir work;
};

// Three running devices, one reset command that knows which relay belongs
// to which port (through PELMORA_PORT), three records.
TEST_F(Line, AStationResetsReadsBackAndRecordsEveryDevice) {
  std::ofstream(station.Path() / "test_zelmor.txt") << "PC12\n";
  const fs::path db = work.Path() / "line.db", log = work.Path() / "line.log";
  std::vector<std::unique_ptr<SimProcess>> devices;
  std::vector<fs::path> dumps;
  std::string relay = "case \"$PELMORA_PORT\" in";
  std::vector<std::string> args{"--json", "--wait", "20", "station", kExample.string(), "--db", db.string(),
                                "--log", log.string()};
  for (int i = 0; i < 3; ++i) {
    dumps.push_back(work.Path() / ("dev" + std::to_string(i) + ".json"));
    devices.push_back(RunningDevice("avr328", dumps.back()));
    relay += " " + devices.back()->port() + ") kill -USR1 " + std::to_string(devices.back()->pid()) + ";;";
    args.insert(args.end(), {"--port", devices.back()->port()});
  }
  relay += " *) exit 3;; esac";
  args.insert(args.end(), {"--reset-cmd", relay});
  const ProgramRun run = Cli(args, 90);
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  devices.clear();  // the simulators write their dumps

  const std::string sha = *FileSha256Hex(kExample);
  std::map<std::string, json> bySerial;
  for (const json& line : FileLines(log)) {
    if (line["type"] != "record") continue;
    EXPECT_EQ(line["schema"], 1);
    EXPECT_EQ(line["result"], "programmed") << line;
    EXPECT_EQ(line["verified"], true);
    EXPECT_EQ(line["station"], "12");
    EXPECT_EQ(line["firmwareSha256"], sha);
    EXPECT_EQ(line["versionAfter"], "261216a_");
    EXPECT_EQ(line["commandSet"], "ADVANCED HS");
    EXPECT_TRUE(std::string(line["time"]).ends_with("Z")) << line;
    bySerial[line["serialAfter"]] = line;
  }
  ASSERT_EQ(bySerial.size(), 3u);
  const auto all = FileLines(log);
  EXPECT_EQ(all.front()["type"], "session-start");
  EXPECT_EQ(all.back()["type"], "session-end");
  EXPECT_EQ(all.back()["exit"], 0);

  // Each device holds the firmware, started by the closing RESET.
  for (const fs::path& dump : dumps) {
    std::ifstream in(dump);
    const json d = json::parse(in);
    EXPECT_EQ(d["bootingSign"], 0xA5) << dump;
    EXPECT_EQ(d["powerCycles"], 1) << dump;  // the reset command, once
  }

  // Which firmware did serial number X get, when, where, and was it checked?
  for (const auto& [serial, line] : bySerial) {
    const ProgramRun history = Cli({"--json", "history", "--db", db.string(), "--serial", serial});
    ASSERT_EQ(history.exitCode, 0) << history.err;
    const json h = json::parse(history.out);
    ASSERT_EQ(h["records"].size(), 1u) << history.out;
    const json& r = h["records"][0];
    EXPECT_EQ(r["firmwareSha256"], sha);
    EXPECT_EQ(r["port"], line["port"]);
    EXPECT_EQ(r["verified"], true);
    EXPECT_EQ(r["time"], line["time"]);
  }
  const ProgramRun yield = Cli({"--json", "yield", "--db", db.string(), "--by", "station"});
  ASSERT_EQ(yield.exitCode, 0) << yield.err;
  const json y = json::parse(yield.out);
  ASSERT_EQ(y["groups"].size(), 1u);
  EXPECT_EQ(y["groups"][0]["key"], "12");
  EXPECT_EQ(y["groups"][0]["programmed"], 3);
  EXPECT_EQ(y["groups"][0]["firstPassYield"], 1.0);
}

// A reset that cannot be given is an error that says why, before anything
// is waited for: a pseudo-terminal has no modem lines, a failing relay
// command is named with its status.
TEST_F(Line, AResetThatCannotBeGivenSaysWhy) {
  auto sim = RunningDevice("avr328", work.Path() / "d.json");
  ProgramRun run = Cli({"info", "--port", sim->port(), "--reset", "dtr", "--wait", "5"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("cannot reset the device through dtr"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("no modem control lines"), std::string::npos) << run.err;

  run = Cli({"--json", "info", "--port", sim->port(), "--reset-cmd", "echo relay stuck; exit 7", "--wait", "5"});
  EXPECT_EQ(run.exitCode, 1);
  const json j = json::parse(run.out);
  EXPECT_NE(std::string(j["error"]).find("exited with status 7"), std::string::npos) << run.out;

  // Given right, the same device answers.
  run = Cli({"--json", "info", "--port", sim->port(), "--reset-cmd", "kill -USR1 " + std::to_string(sim->pid()),
             "--wait", "10"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

// Every page an ADVANCED device acknowledged is read back: a page the
// device keeps spoiling fails the upload with its address; a page spoilt
// once is written again and the upload ends well; --no-verify sees nothing.
TEST_F(Line, UploadReadsBackWhatAnAdvancedDeviceStored) {
  struct Case {
    std::vector<std::string> spoil;
    std::vector<std::string> options;
    int exit;
    bool deviceRight;
  };
  const Case cases[] = {
      {{"--spoil-page-writes", "-1", "--spoil-range", "0x0000-0x0080"}, {}, 1, false},
      {{"--spoil-page-writes", "1", "--spoil-range", "0x0000-0x0080"}, {}, 0, true},
      {{"--spoil-page-writes", "-1", "--spoil-range", "0x0000-0x0080"}, {"--no-verify"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spoil[1] + (c.options.empty() ? "" : " " + c.options[0]));
    const fs::path dump = work.Path() / "spoil.json";
    std::vector<std::string> simArgs{"--profile", "avr328", "--dump", dump.string()};
    simArgs.insert(simArgs.end(), c.spoil.begin(), c.spoil.end());
    auto sim = std::make_unique<SimProcess>(kSim, simArgs);
    ASSERT_TRUE(sim->ok());
    std::vector<std::string> args{"--json", "upload", kExample.string(), "--port", sim->port()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramRun run = Cli(args);
    EXPECT_EQ(run.exitCode, c.exit) << run.err;
    const json j = json::parse(run.out);
    if (c.exit != 0) {
      EXPECT_NE(std::string(j["error"]).find("read back 0x"), std::string::npos) << run.out;
      EXPECT_NE(std::string(j["error"]).find(" at 0x000"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(j["verified"], c.options.empty());
    }
    sim.reset();
    std::ifstream in(dump);
    const json d = json::parse(in);
    // The firmware's first bytes as the example holds them.
    ASSERT_EQ(d["flash"][0]["address"], 0);
    const std::string flash = d["flash"][0]["hex"].get<std::string>().substr(0, 0xA2 * 2);
    THexFile image(0x8000);
    ASSERT_EQ(image.LoadHex(kExample), 0);
    std::string expected;
    for (int a = 0; a < 0xA2; ++a) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", image.data[a]);
      expected += two;
    }
    EXPECT_EQ(flash == expected, c.deviceRight);
  }
}

// A station killed (SIGKILL, no chance to tidy up) keeps in the database
// every record whose line it printed.
TEST_F(Line, AKilledStationKeepsEveryRecordItPrinted) {
  const fs::path db = work.Path() / "kill.db";
  auto good = std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile", "avr328"});
  auto slow = std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile", "avr128", "--paced"});
  ASSERT_TRUE(good->ok() && slow->ok());
  const fs::path out = work.Path() / "station.out";
  // The station's lines go to a file, so what it printed is there whatever
  // happens to it.
  const std::string command = "exec " + kCli + " --json station " + kExample.string() + " --port " + good->port() +
                              " --port " + slow->port() + " --force --db " + db.string() + " --loop >" + out.string();
  RunningProgram station("/bin/sh", {"-c", command}, Env());
  // The good device's line is printed while the slow one still uploads.
  std::vector<json> printed;
  for (int i = 0; i < 600 && printed.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    if (all.find('\n') != std::string::npos) printed = JsonLines(all.substr(0, all.rfind('\n') + 1));
  }
  ASSERT_FALSE(printed.empty()) << station.Err();
  station.Signal(SIGKILL);
  station.Wait();
  const ProgramRun history = Cli({"--json", "history", "--db", db.string()});
  ASSERT_EQ(history.exitCode, 0) << history.err;
  const json records = json::parse(history.out)["records"];
  for (const json& line : printed) {
    bool found = false;
    for (const json& r : records) found = found || (r["port"] == line["port"] && r["time"] == line["utc"]);
    EXPECT_TRUE(found) << line << "\nnot in\n" << records;
  }
}

// A line of many stations shares one PostgreSQL database: two stations
// write at once, and history and yield see both. Runs where
// scripts/postgres-test.sh started a server and gave its address.
TEST_F(Line, PostgresTwoStationsWriteOneDatabaseAtOnce) {
  const char* target = std::getenv("PELMORA_TEST_PG");
  if (!target || !*target) GTEST_SKIP() << "no PostgreSQL server (scripts/postgres-test.sh starts one)";
  const std::string db = target;
  std::vector<std::unique_ptr<SimProcess>> devices;
  std::vector<std::unique_ptr<RunningProgram>> stations;
  for (int s = 0; s < 2; ++s) {
    // Each station has its own station number in its own directory.
    const fs::path dir = work.Path() / ("station" + std::to_string(s));
    fs::create_directories(dir);
    std::ofstream(dir / "test_zelmor.txt") << "PC" << (40 + s) << "\n";
    std::vector<std::string> args{"--json", "--wait", "20", "station", kExample.string(), "--db", db};
    for (int d = 0; d < 2; ++d) {
      devices.push_back(std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile", "avr328"}));
      ASSERT_TRUE(devices.back()->ok());
      args.insert(args.end(), {"--port", devices.back()->port()});
    }
    stations.push_back(std::make_unique<RunningProgram>(kCli, args,
                                                        std::vector<std::string>{"PELMORA_STATION_DIR=" + dir.string()}));
  }
  for (auto& s : stations) EXPECT_EQ(s->Wait(), 0) << s->Err();

  const ProgramRun yield = Cli({"--json", "yield", "--db", db, "--by", "station"});
  ASSERT_EQ(yield.exitCode, 0) << yield.err;
  std::map<std::string, json> groups;
  const json y = json::parse(yield.out);
  for (const json& g : y["groups"])
    if (g["key"].is_string()) groups[g["key"].get<std::string>()] = g;
  for (const char* station : {"40", "41"}) {
    ASSERT_TRUE(groups.count(station)) << yield.out;
    EXPECT_GE(groups[station]["programmed"].get<int>(), 2) << yield.out;
  }
  const ProgramRun history = Cli({"--json", "history", "--db", db, "--firmware", *FileSha256Hex(kExample)});
  ASSERT_EQ(history.exitCode, 0) << history.err;
  std::map<std::string, int> perStation;
  const json h = json::parse(history.out);
  for (const json& r : h["records"])
    if (r["station"].is_string()) ++perStation[r["station"].get<std::string>()];
  EXPECT_GE(perStation["40"], 2);
  EXPECT_GE(perStation["41"], 2);
}

}  // namespace
}  // namespace pelmora::test
