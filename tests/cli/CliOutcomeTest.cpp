// pelmora-cli's outcomes: usage errors and strict numbers (status 2, one
// line and the hint, a JSON object with an error), the wait for a power
// cycle, --yes against --force, and the check and verify commands.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "device/DeviceTestUtil.h"
#include "files/HexFile.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kCliExe = PELMORA_CLI_EXE;
const fs::path kExampleHex = fs::path(PELMORA_EXAMPLE_DIR) / "261216a_CD265.hex";

class CliOutcome : public ::testing::Test {
 protected:
  ProgramRun Cmd(const std::vector<std::string>& args) {
    // Every run gets the test's own station directory, so markers written into it are seen and
    // nothing outside it is read.
    return RunProgram(kCliExe, args, {"PELMORA_STATION_DIR=" + station.Path().string()}, 60);
  }
  static json Json(const ProgramRun& run) {
    // With exceptions off, text that is no JSON gives a discarded value, flagged here instead of
    // throwing.
    const json j = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << run.out;
    return j;
  }
  TempDir station;
  TempDir work;
};

// Refused before any port is opened: the port named cannot be opened, so
// touching it would end with status 1.
TEST_F(CliOutcome, UsageErrorsAndBadNumbersAreStatus2) {
  // A path inside the scratch directory with no device behind it.
  const std::string port = (work.Path() / "ttyNone").string();
  const std::string empty = work.Write("empty.hex", "").string();
  const std::string garbage = work.Write("garbage.hex", "this is no hex file\n").string();
  const std::string bin = work.Write("ee.bin", "abc").string();
  const std::string out = (work.Path() / "out.hex").string();
  struct Case {
    std::vector<std::string> args;
    std::string text;  // in the message
    bool hint;         // the usage hint follows
  };
  // Number forms that must fail: negative, empty or "2s" waits; "0xZZ" and 256 as a scramble key;
  // "1O0" with a letter O; "-5"; and a TO below its FROM. HEX files that are empty or no HEX fail
  // without the usage hint.
  const Case cases[] = {
      {{}, "give a command", true},
      {{"--bogus", "info"}, "--bogus", true},
      {{"--port", port, "info", "extra"}, "extra", true},
      {{"--port", port, "--wait", "-1", "info"}, "--wait", true},
      {{"--port", port, "--wait", "", "info"}, "--wait", true},
      {{"--port", port, "--wait", "2s", "info"}, "--wait", true},
      {{"--port", port, "--scramble-key", "0xZZ", "info"}, "--scramble-key", true},
      {{"--port", port, "--scramble-key", "256", "info"}, "--scramble-key", true},
      {{"--port", port, "eeprom-write", bin, "1O0", "0x4F"}, "FROM must be an address", true},
      {{"--port", port, "eeprom-read", out, "0xZZ", "0x10"}, "FROM must be an address", true},
      {{"--port", port, "eeprom-read", out, "0", "-5"}, "TO must be an address", true},
      {{"--port", port, "eeprom-read", out, "0x100", "0x10"}, "TO (0x10) lies below FROM (0x100)", true},
      {{"convert", kExampleHex.string(), out, "--size", "1k"}, "--size", true},
      {{"convert", kExampleHex.string(), out, "--size", "0"}, "--size", true},
      {{"--port", port, "upload", empty}, "empty.hex", false},
      {{"--port", port, "upload", garbage}, "garbage.hex", false},
      {{"--port", port, "check", garbage}, "garbage.hex", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto run = Cmd(c.args);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    // The hint is recognised by "--help" in the error text.
    EXPECT_EQ(run.err.find("--help") != std::string::npos, c.hint) << run.err;
    // The same with --json, which may stand after the command.
    std::vector<std::string> args = c.args;
    // Added after the command, so --json is accepted in that position too.
    args.push_back("--json");
    run = Cmd(args);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    const json j = Json(run);
    EXPECT_EQ(j.value("exit", -1), 2);
    EXPECT_NE(j.value("error", std::string()), "");
  }
  // No case may write the output file.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(CliOutcome, VersionIsTheProjects) {
  const auto run = Cmd({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  // Exactly one line: "Pelmora" and three dotted numbers.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("^Pelmora [0-9]+\\.[0-9]+\\.[0-9]+\n$"))) << run.out;
}

// Nobody answers: a fractional wait, and the time-out asks for a power cycle.
TEST_F(CliOutcome, TimeOutAsksForAPowerCycle) {
  int master = -1, slave = -1;
  char name[128];
  // A pseudo-terminal that nobody answers on.
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  // A fractional wait of 0.4 seconds.
  auto run = Cmd({"info", "--port", name, "--wait", "0.4", "--json"});
  close(slave);
  close(master);
  // Status 3 is the time-out, and both the waiting line and the final error ask for a power cycle.
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_NE(run.err.find("Waiting for connection... (power the device off and on)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("within 0.4 s: power the device off and on"), std::string::npos) << run.err;
  const json j = Json(run);
  EXPECT_EQ(j.value("exit", -1), 3);
  EXPECT_NE(j.value("error", std::string()).find("power the device off and on"), std::string::npos);
}

// The example suits key 0x0109; the avr128 device has key 0x0048.
TEST_F(CliOutcome, YesDoesNotProgramTheWrongHardware) {
  // The avr128 profile reports key 0x0048, which differs from the file's.
  auto sim = std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile", "avr128"});
  ASSERT_TRUE(sim->ok());
  const std::string file = kExampleHex.string();

  // --yes does not answer the key mismatch: status 4, an error that names both keys and --force,
  // and no "-> Yes" in the log.
  auto run = Cmd({"upload", file, "--port", sim->port(), "--yes", "--json"});
  EXPECT_EQ(run.exitCode, 4) << run.err;
  json j = Json(run);
  const std::string error = j.value("error", std::string());
  EXPECT_NE(error.find("0x0048"), std::string::npos) << error;
  EXPECT_NE(error.find("0x0109"), std::string::npos) << error;
  EXPECT_NE(error.find("--force"), std::string::npos) << error;
  EXPECT_EQ(j["reasons"][0]["code"], "hw-key-mismatch");
  EXPECT_EQ(run.err.find("-> Yes"), std::string::npos) << run.err;

  // check reports the same refusal as JSON: verdict, hardware key, file keys and reason.
  run = Cmd({"check", file, "--port", sim->port(), "--yes", "--json"});
  EXPECT_EQ(run.exitCode, 4) << run.err;
  j = Json(run);
  EXPECT_EQ(j["verdict"], "refused");
  EXPECT_EQ(j["hwKey"], 0x48);
  EXPECT_EQ(j["fileKeys"], json::array({0x109}));
  EXPECT_EQ(j["reasons"][0]["code"], "hw-key-mismatch");
  EXPECT_EQ(j["reasons"][0]["kind"], "mismatch-question");

  // With --force and without --json, check prints the question as text.
  run = Cmd({"check", file, "--port", sim->port(), "--force"});
  EXPECT_NE(run.out.find("question hw-key-mismatch: Name of HEX doesn't correspond HW Key !!!"), std::string::npos)
      << run.out;

  // --force answers Yes; whatever the upload ends in, the JSON exit must match the status and a
  // failure must carry an error.
  run = Cmd({"upload", file, "--port", sim->port(), "--force", "--json"});
  EXPECT_NE(run.err.find("-> Yes (--force)"), std::string::npos) << run.err;
  j = Json(run);
  EXPECT_EQ(j.value("exit", -1), run.exitCode);
  if (run.exitCode != 0) {
    EXPECT_NE(j.value("error", std::string()), "");
  }
}

TEST_F(CliOutcome, CheckThenUploadThenVerify) {
  // The service marker; the test removes it again before verify.
  std::ofstream(station.Path() / "test_zelmor.txt") << "PC7\n";
  auto sim = std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile", "avr328"});
  ASSERT_TRUE(sim->ok());
  const std::string file = kExampleHex.string();

  // check only reports what it would do and ends with status 0.
  auto run = Cmd({"--port", sim->port(), "check", file});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("would upload"), std::string::npos) << run.out;
  // The head read leaves the device in its bootloader: the upload follows.
  sim->PowerCycle();
  ASSERT_EQ(Cmd({"--port", sim->port(), "upload", file}).exitCode, 0);

  // Comparing with a file is a line task: no service marker needed.
  std::filesystem::remove(station.Path() / "test_zelmor.txt");
  sim->PowerCycle();
  // --json given before the command.
  run = Cmd({"--port", sim->port(), "--json", "verify", file});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Json(run).value("ok", false), true);

  // One byte changed in the file: verify names its address.
  THexFile image(0x8000);
  ASSERT_EQ(image.LoadHex(kExampleHex), 0);
  // One byte is changed at 0x123, so verify finds exactly one difference there.
  image.data[0x123] ^= 0x5A;
  // Same file name as the example, in another directory.
  const fs::path changed = work.Path() / "261216a_CD265.hex";
  ASSERT_EQ(image.StoreHex(changed), 0);
  sim->PowerCycle();
  run = Cmd({"--port", sim->port(), "--json", "verify", changed.string()});
  // Status 1 for a mismatch.
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // The address is written with five hex digits: "0x00123".
  const json j = Json(run);
  EXPECT_EQ(j.value("differingBytes", 0), 1);
  ASSERT_EQ(j["differences"].size(), 1u);
  // Only where: the device's bytes are not shown.
  EXPECT_EQ(j["differences"][0], "0x00123");
}

}  // namespace
}  // namespace pelmora::test
