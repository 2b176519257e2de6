// pelmora-cli station end to end: several simulated devices on their own
// pseudo-terminals programmed by one process, a failing device beside good
// ones, one device after another with --loop, and Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cli/CliTestUtil.h"
#include "device/DeviceTestUtil.h"
#include "files/HexFile.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


class Station : public ::testing::Test {
 protected:
  std::unique_ptr<SimProcess> Sim(const std::string& profile, const fs::path& dump = {}) {
    auto sim = StartSim(profile, dump);
    EXPECT_TRUE(sim->ok());
    return sim;
  }
  std::vector<std::string> Env() const { return {"PELMORA_STATION_DIR=" + station.Path().string()}; }
  TempDir station;
  TempDir work;
};

TEST_F(Station, ProgramsSeveralDevicesAtOnceAndAFailingOneDisturbsNoOther) {
  const fs::path dumpA = work.Path() / "a.json", dumpB = work.Path() / "b.json", log = work.Path() / "day.log";
  std::string portA, portB, portBad;
  ProgramRun run;
  {
    auto a = Sim("avr328", dumpA);
    auto b = Sim("avr328", dumpB);
    auto bad = Sim("avr128");  // another hardware key: the file does not fit
    portA = a->port();
    portB = b->port();
    portBad = bad->port();
    run = RunProgram(kCli,
                     {"--json", "--wait", "20", "station", kExample.string(), "--port", portA, "--port", portBad,
                      "--port", portB, "--log", log.string()},
                     Env(), 90);
  }
  ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;  // three devices, then the summary
  std::map<std::string, json> byPort;
  for (size_t i = 0; i < 3; ++i) byPort[lines[i]["port"]] = lines[i];
  for (const std::string& port : {portA, portB}) {
    const json& r = byPort.at(port);
    EXPECT_EQ(r["result"], "programmed") << r;
    EXPECT_EQ(r["versionMark"], "261216a_");
    EXPECT_TRUE(r["serialNumber"].is_string());
  }
  // Devices finished in the same second by one process never share a
  // serial number.
  EXPECT_NE(byPort.at(portA)["serialNumber"], byPort.at(portB)["serialNumber"]);
  EXPECT_EQ(byPort.at(portBad)["result"], "refused");
  EXPECT_NE(byPort.at(portBad)["error"].get<std::string>().find("does not fit"), std::string::npos);

  const json& summary = lines[3];
  EXPECT_EQ(summary["programmed"], 2);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_EQ(summary["exit"], 1);
  EXPECT_EQ(LogRecords(log).size(), 3u);  // the result lines, for the day's audit

  // Both good devices hold the firmware and were let go to start it.
  for (const fs::path& dump : {dumpA, dumpB}) {
    std::ifstream in(dump);
    const json d = json::parse(in);
    EXPECT_EQ(d["bootingSign"], 0xA5) << dump;
    EXPECT_EQ(d["firmwareRunning"], true) << dump;
  }
}

TEST_F(Station, LoopTakesTheNextDeviceUntilCtrlC) {
  const fs::path log = work.Path() / "loop.log";
  auto good = Sim("avr328");
  auto bad = Sim("avr128");
  RunningProgram station(kCli,
                         {"--json", "station", kExample.string(), "--port", good->port(), "--port", bad->port(),
                          "--loop", "--log", log.string()},
                         Env());
  ASSERT_TRUE(WaitForLogLines(log, 2)) << station.Err();
  // The next board on the good port: switched on, it announces itself.
  good->PowerCycle();
  ASSERT_TRUE(WaitForLogLines(log, 3)) << station.Err();
  // The refused board stays on its port, quiet in its bootloader; it is not
  // taken again until it is switched off and on.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 130) << station.Err();

  const auto lines = LogRecords(log);
  ASSERT_EQ(lines.size(), 3u);
  int programmed = 0, refused = 0;
  for (const json& r : lines) {
    if (r["port"] == good->port()) programmed += r["result"] == "programmed";
    if (r["port"] == bad->port()) refused += r["result"] == "refused";
  }
  EXPECT_EQ(programmed, 2);
  EXPECT_EQ(refused, 1);
}

// An adapter pulled in the middle of an upload: that device fails at once
// with the reason, and with --loop the port is waited for until it comes
// back with the next device.
TEST_F(Station, APortThatVanishesFailsItsDeviceAndIsWaitedFor) {
  THexFile image(0x18000);
  for (uint32_t a = 0; a < image.size; ++a) image.data[a] = static_cast<uint8_t>(a * 3);
  const fs::path firmware = work.Path() / "261216a_CD72.hex";
  ASSERT_EQ(image.StoreHex(firmware), 0);
  const fs::path log = work.Path() / "vanish.log";
  const fs::path line = work.Path() / "ttyLINE1";
  // A paced line: the upload takes many seconds, so it is surely running.
  auto sim = std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile", "avr128", "--paced",
                                                                         "--link", line.string()});
  ASSERT_TRUE(sim->ok());
  RunningProgram station(kCli, {"--json", "station", firmware.string(), "--port", line.string(), "--loop", "--log",
                                log.string()},
                         Env());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  sim.reset();  // the adapter is pulled
  ASSERT_TRUE(WaitForLogLines(log, 1)) << station.Err();
  json r = LogRecords(log)[0];
  EXPECT_EQ(r["result"], "failed");
  EXPECT_NE(r["reasonText"].get<std::string>().find("COM port dismounted"), std::string::npos) << r.dump();
  EXPECT_LT(r["seconds"].get<double>(), 8.0) << r.dump();

  // Plugged back with the next device on it.
  sim = std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile", "avr128", "--link", line.string()});
  ASSERT_TRUE(sim->ok());
  ASSERT_TRUE(WaitForLogLines(log, 2)) << station.Err();
  r = LogRecords(log)[1];
  EXPECT_EQ(r["result"], "programmed") << r.dump();
  station.Signal(SIGINT);
  EXPECT_EQ(station.Wait(), 130) << station.Err();
}

TEST_F(Station, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"station", kExample.string()}, "needs its ports"},
      {{"station", kExample.string(), "--port", "COM3", "--port", "com3"}, "given twice"},
      {{"station", "--port", "COM3"}, "needs a FILE"},
      {{"-v", "station", kExample.string(), "--port", "COM3"}, "-v and --trace"},
      {{"station", kExample.string(), "--port", "COM3", "--log", "/nonexistent-dir/x.log"}, "cannot open the log"},
  };
  for (const Case& c : cases) {
    const auto run = RunProgram(kCli, c.args, Env(), 30);
    EXPECT_EQ(run.exitCode, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace pelmora::test
