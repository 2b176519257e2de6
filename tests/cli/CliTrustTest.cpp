// pelmora-cli where a line engineer has to trust it: JSON that stays valid
// whatever bytes a note or a file name holds, notes kept byte for byte, the
// head reported as programmed, no read-back silently skipped, checks that
// agree with upload, temporary files nobody else can steer, one device
// never taken twice, and a Ctrl-C with a silent device.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "device/DeviceTestUtil.h"
#include "files/HexFile.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"
#include "cli/CliTestUtil.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kCliExe = PELMORA_CLI_EXE;
const fs::path kExampleHex = fs::path(PELMORA_EXAMPLE_DIR) / "261216a_CD265.hex";

// An ATmega328 programmed before: a correct information block and a note
// written by another tool in an 8-bit code page ("AéB€C" in windows-1250).
constexpr const char* kNotedProfile = R"({
  "base": "avr328",
  "name": "328 with a note in windows-1250",
  "infoBlock": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffc20f0318a028f4653c0714350a0f0311ffa5",
  "note": "41e9428043"
})";

class CliTrust : public ::testing::Test {
 protected:
  ProgramRun Cmd(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("PELMORA_STATION_DIR=" + station.Path().string());
    return RunProgram(kCliExe, args, env, 60);
  }
  static json Json(const ProgramRun& run) {
    const json j = json::parse(run.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << run.out;
    return j;
  }
  std::unique_ptr<SimProcess> NotedSim(const fs::path& dump) {
    const fs::path profile = work.Write("noted.json", kNotedProfile);
    auto sim = std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile-file", profile.string(),
                                                                           "--dump", dump.string()});
    EXPECT_TRUE(sim->ok());
    return sim;
  }
  static std::string NoteHex(const fs::path& dump) {
    std::ifstream f(dump);
    const json j = json::parse(f, nullptr, false);
    return j.is_discarded() ? "" : j["note"]["hex"].get<std::string>();
  }
  TempDir station;
  TempDir work;
};

TEST_F(CliTrust, JsonStaysValidAndAnUntouchedNoteKeepsItsBytes) {
  const fs::path dump = work.Path() / "dump.json";
  // A folder whose name is no UTF-8 (a Latin-1 'é').
  const fs::path odd = work.Path() / "firmware\xE9";
  fs::create_directory(odd);
  const fs::path firmware = odd / kExampleHex.filename();
  fs::copy_file(kExampleHex, firmware);
  std::string serial;
  {
    auto sim = NotedSim(dump);
    auto run = Cmd({"--port", sim->port(), "--json", "info"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Json(run)["note"], "A\xC3\xA9" "B\xE2\x82\xAC" "C");
    sim->PowerCycle();  // its booting sign let the firmware start

    run = Cmd({"--port", sim->port(), "--wait", "10", "--json", "upload", firmware.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    const json j = Json(run);
    EXPECT_EQ(j["ok"], true);
    EXPECT_NE(j["file"].get<std::string>().find("firmware\xEF\xBF\xBD"), std::string::npos) << j["file"];
    // The head as programmed, not as it was before.
    EXPECT_EQ(j["infoState"], "---CORRECT---");
    EXPECT_EQ(j["versionMark"], "261216a_");
    ASSERT_TRUE(j["serialNumber"].is_string()) << j.dump();
    serial = j["serialNumber"];
    EXPECT_EQ(j["note"], "A\xC3\xA9" "B\xE2\x82\xAC" "C");
    EXPECT_EQ(j["verified"], true);

    sim->PowerCycle();
    run = Cmd({"--port", sim->port(), "--json", "info"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Json(run)["serialNumber"], serial);
  }
  EXPECT_EQ(NoteHex(dump).substr(0, 12), "41e9428043ff");
}

TEST_F(CliTrust, AGivenNoteIsWrittenInTheNotesCodePage) {
  const fs::path dump = work.Path() / "dump.json";
  {
    auto sim = NotedSim(dump);
    // Refused before the port is touched: a character the page cannot hold,
    // and a code page nobody knows.
    auto run = Cmd({"--port", sim->port(), "upload", kExampleHex.string(), "--note", "\xE6\x97\xA5"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("cannot hold"), std::string::npos) << run.err;
    run = Cmd({"--port", sim->port(), "--code-page", "klingon", "info"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("windows-1250"), std::string::npos) << run.err;

    run = Cmd({"--port", sim->port(), "upload", kExampleHex.string(), "--note", "\xC3\xBC~\xC5\xBE"});  // ü~ž
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  EXPECT_EQ(NoteHex(dump).substr(0, 8), "fcff9eff");
}

TEST_F(CliTrust, TheSkipVerificationMarkerIsNeverSilent) {
  std::ofstream(station.Path() / "Test_Zelmor_zam.txt") << "\n";
  auto sim = StartSim("avr328");
  auto run = Cmd({"--port", sim->port(), "--json", "upload", kExampleHex.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("verification is off"), std::string::npos) << run.err;
  EXPECT_EQ(Json(run)["verified"], false);

  sim->PowerCycle();
  const fs::path log = work.Path() / "station.log";
  run = Cmd({"station", kExampleHex.string(), "--port", sim->port(), "--log", log.string(), "--json", "--wait", "10"});
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  EXPECT_NE(run.err.find("verification is off"), std::string::npos) << run.err;
  const auto records = LogRecords(log);
  ASSERT_EQ(records.size(), 1u);
  const json& j = records[0];
  EXPECT_EQ(j["result"], "programmed");
  EXPECT_EQ(j["verified"], false);
}

// check judges whether upload could load the file at all: data inside the
// bootloader's area is refused, with where the application area ends.
TEST_F(CliTrust, CheckRefusesAFileUploadCannotLoad) {
  THexFile image(0x8000);
  for (uint32_t a = 0; a < 0x100; ++a) image.data[a] = static_cast<uint8_t>(a);
  for (uint32_t a = 0x7900; a < 0x7910; ++a) image.data[a] = 0x11;  // the bootloader's area
  const fs::path firmware = work.Path() / "261216a_CD265.hex";
  ASSERT_EQ(image.StoreHex(firmware), 0);
  auto sim = StartSim("avr328");
  auto run = Cmd({"--port", sim->port(), "--json", "check", firmware.string()});
  EXPECT_EQ(run.exitCode, 4) << run.err << run.out;
  const json j = Json(run);
  EXPECT_EQ(j["verdict"], "refused");
  EXPECT_NE(j["error"].get<std::string>().find("Address space overflow"), std::string::npos) << j["error"];
  EXPECT_NE(j["error"].get<std::string>().find("application area"), std::string::npos) << j["error"];
  // And upload agrees.
  run = Cmd({"--port", sim->port(), "upload", firmware.string()});
  EXPECT_NE(run.exitCode, 0);
  // A file that fits is still "would upload".
  run = Cmd({"--port", sim->port(), "check", kExampleHex.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
}

// verify reads the flash through a file; a link planted at a name it could
// predict must not make it write elsewhere.
TEST_F(CliTrust, VerifyWritesNoFileSomeoneElseCanSteer) {
  std::ofstream(station.Path() / "test_zelmor.txt") << "PC7\n";
  const fs::path tmp = work.Path() / "tmp";
  fs::create_directory(tmp);
  const fs::path victim = work.Write("victim.txt", "precious");
  // The names a verify keyed by its process number would use next.
  int last = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  for (int pid = last + 1; pid < last + 400; ++pid)
    fs::create_symlink(victim, tmp / ("pelmora-verify-" + std::to_string(pid) + ".hex"));
  auto sim = StartSim("avr328");
  ASSERT_EQ(Cmd({"--port", sim->port(), "upload", kExampleHex.string()}).exitCode, 0);
  sim->PowerCycle();
  auto run = Cmd({"--port", sim->port(), "--wait", "10", "verify", kExampleHex.string()}, {"TMPDIR=" + tmp.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("The device holds"), std::string::npos) << run.err;
  std::ifstream f(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "precious");
  // Nothing left behind but the planted links.
  for (const auto& entry : fs::directory_iterator(tmp)) EXPECT_TRUE(entry.is_symlink()) << entry.path();
}

TEST_F(CliTrust, OneDeviceUnderTwoNamesIsRefusedBeforeAnythingIsSent) {
  auto sim = StartSim("avr328");
  const fs::path link = work.Path() / "ttyLINE1";
  fs::create_symlink(sim->port(), link);
  auto run = Cmd({"station", kExampleHex.string(), "--port", sim->port(), "--port", link.string()});
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("same device"), std::string::npos) << run.err;
  // The device was not touched: it still waits fresh in its bootloader.
  run = Cmd({"--port", sim->port(), "--json", "info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Json(run)["infoState"], "---EMPTY---");
}

TEST_F(CliTrust, EepromWritesRefuseEmptyFilesAndRangesOutsideTheEeprom) {
  std::ofstream(station.Path() / "test_zelmor.txt") << "PC7\n";
  auto sim = StartSim("avr328");
  const fs::path empty = work.Write("empty.bin", "");
  auto run = Cmd({"--port", sim->port(), "eeprom-write", empty.string(), "0", "0x10"});
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("is empty"), std::string::npos) << run.err;
  const fs::path data = work.Write("data.bin", "0123456789");
  run = Cmd({"--port", sim->port(), "eeprom-write", data.string(), "0x4000", "0x4010"});  // 16 KiB EEPROM
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("past the EEPROM"), std::string::npos) << run.err;
}

// Ctrl-C while the device has gone silent in the middle of a job: the com
// thread may miss the first stop's deadline; the program still ends it
// before taking its observers away (ThreadSanitizer builds check that).
TEST_F(CliTrust, InterruptWithASilentDeviceEndsCleanly) {
  THexFile image(0x18000);
  for (uint32_t a = 0; a < image.size; ++a) image.data[a] = static_cast<uint8_t>(a * 5);
  const fs::path firmware = work.Path() / "261216a_CD72.hex";
  ASSERT_EQ(image.StoreHex(firmware), 0);
  auto sim = StartSim("avr128");
  RunningProgram cli(kCliExe, {"--port", sim->port(), "upload", firmware.string()},
                     {"PELMORA_STATION_DIR=" + station.Path().string()});
  ASSERT_TRUE(cli.ReadUntil("Uploading firmware")) << cli.Err();
  ::kill(sim->pid(), SIGSTOP);  // silent, the line still open
  usleep(300 * 1000);
  cli.Signal(SIGINT);
  const int status = cli.Wait();
  ::kill(sim->pid(), SIGCONT);
  EXPECT_EQ(status, 130) << cli.Err();
  EXPECT_EQ(cli.Err().find("ThreadSanitizer"), std::string::npos) << cli.Err();
}

}  // namespace
}  // namespace pelmora::test
