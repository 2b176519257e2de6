// pelmora-cli end to end against pelmora-sim on pseudo-terminals: every
// command, the exit statuses, the questions and refusals, and the special
// updater made and run by the command line.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/Updater.h"
#include "device/DeviceTestUtil.h"
#include "files/HexFile.h"
#include "files/Sha256.h"
#include "files/Vorax.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kCli = PELMORA_CLI_EXE;
const std::string kMarkedCli = PELMORA_CLI_MARKED_EXE;
const fs::path kExample = fs::path(PELMORA_EXAMPLE_DIR) / "261216a_CD265.hex";

class Cli : public ::testing::Test {
 protected:
  // An empty station directory: no service level, verification on.
  ProgramRun Cmd(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("PELMORA_STATION_DIR=" + station.Path().string());
    return RunProgram(exe, args, env, 60);
  }
  std::unique_ptr<SimProcess> Sim(const std::string& profile, const fs::path& dump = {}) {
    auto sim = StartSim(profile, dump);
    EXPECT_TRUE(sim->ok());
    return sim;
  }
  void ServiceStation() { std::ofstream(station.Path() / "test_zelmor.txt") << "PC7\n"; }

  std::string exe = kCli;
  TempDir station;
  TempDir work;
};

TEST_F(Cli, InfoShowsTheHeadAsTextAndJson) {
  auto sim = Sim("avr328");
  auto run = Cmd({"--port", sim->port(), "--wait", "10", "info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Hardware informations"), std::string::npos);
  EXPECT_NE(run.out.find("0x0109 - CD265"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("---EMPTY---"), std::string::npos);
  EXPECT_NE(run.out.find("EE:16kB (TWI)"), std::string::npos);  // key 265 on an ATmega328

  run = Cmd({"--port", sim->port(), "--json", "info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json j = json::parse(run.out);
  EXPECT_EQ(j["hwKey"], 265);
  EXPECT_EQ(j["family"], "Atmel AVR");
  EXPECT_EQ(j["infoState"], "---EMPTY---");
  EXPECT_EQ(j["exit"], 0);
}

TEST_F(Cli, UploadProgramsTheDeviceAndKeepsItsNote) {
  const fs::path dump = work.Path() / "dump.json";
  {
    auto sim = Sim("avr328", dump);
    auto run = Cmd({"--port", sim->port(), "--wait", "10", "upload", kExample.string(), "--note", "bench~7"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("HEX succesfully uploaded"), std::string::npos) << run.err;
    // Every stage is reported, one line each, when standard error is no terminal.
    for (const char* stage : {"Read Head", "Load HEX", "Lock sign of BOOT", "Uploading firmware", "LOCK processor",
                              "Finish BOOT"})
      EXPECT_NE(run.err.find(std::string(stage) + "\n"), std::string::npos) << stage;
  }
  std::ifstream in(dump);
  const json d = json::parse(in);
  THexFile image(0x7000);
  ASSERT_EQ(image.LoadHex(kExample), 0);
  ASSERT_FALSE(d["flash"].empty());
  const std::string hex = d["flash"][0]["hex"];
  EXPECT_EQ(d["flash"][0]["address"], 0);
  for (uint32_t a = 0; a < 64; ++a) ASSERT_EQ(std::stoi(hex.substr(2 * a, 2), nullptr, 16), image.data[a]) << a;
  EXPECT_EQ(d["bootingSign"], 0xA5);
  EXPECT_EQ(d["firmwareRunning"], true);  // the closing RESET started it
  const std::string note = d["note"]["hex"];
  EXPECT_EQ(note.substr(0, 18), "62656e6368ff37ffff");  // "bench", gap, "7", then 0xFF
}

TEST_F(Cli, QuestionsAreAnsweredNoUnlessYes) {
  auto sim = Sim("avr128");  // key 72: the example's name does not suit it
  auto run = Cmd({"--port", sim->port(), "upload", kExample.string()});
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_NE(run.err.find("Name of HEX doesn't correspond HW Key !!!"), std::string::npos) << run.err;
  // A file that does not fit is refused without --force, naming both keys.
  EXPECT_NE(run.err.find("-> refused: the file does not fit this device (hw-key-mismatch)"), std::string::npos)
      << run.err;

  // The hardware-key question is answered Yes only by --force.
  run = Cmd({"--port", sim->port(), "--force", "--json", "upload", kExample.string()});
  const json j = json::parse(run.out);
  EXPECT_EQ(j["exit"], run.exitCode);
  EXPECT_NE(run.err.find("-> Yes"), std::string::npos) << run.err;
}

TEST_F(Cli, ExitStatuses) {
  // Usage errors: no port, unreadable file, service tools without a service level.
  EXPECT_EQ(Cmd({"info"}).exitCode, 2);
  EXPECT_EQ(Cmd({"--port", "/dev/null", "upload", (work.Path() / "none.hex").string()}).exitCode, 2);
  EXPECT_EQ(Cmd({"--port", "/dev/null", "download", "x.hex"}).exitCode, 2);
  EXPECT_EQ(Cmd({"--port", "COM0", "info"}).exitCode, 2);
  // No bootloader: a line nobody answers.
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const auto run = Cmd({"--port", name, "--wait", "1", "info"});
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_NE(run.err.find("No bootloader answered"), std::string::npos);
  close(slave);
  close(master);
  // A port that cannot be opened fails the job.
  EXPECT_EQ(Cmd({"--port", (work.Path() / "ttyNone").string(), "info"}).exitCode, 1);
}

TEST_F(Cli, ServiceToolsDownloadAndEeprom) {
  ServiceStation();
  auto sim = Sim("avr328");
  ASSERT_EQ(Cmd({"--port", sim->port(), "upload", kExample.string()}).exitCode, 0);
  // The programmed device runs its firmware now: switch it off and on.
  EXPECT_EQ(Cmd({"--port", sim->port(), "--wait", "1", "info"}).exitCode, 3);
  sim->PowerCycle();
  const fs::path flash = work.Path() / "flash.hex";
  auto run = Cmd({"--port", sim->port(), "download", flash.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  THexFile back(0x7000), example(0x7000);
  ASSERT_EQ(back.LoadHex(flash), 0) << back.message;
  ASSERT_EQ(example.LoadHex(kExample), 0);
  EXPECT_TRUE(std::equal(example.data.get(), example.data.get() + 0x7000, back.data.get()));

  const fs::path in = work.Write("ee.bin", "calibration table 1");
  sim->PowerCycle();
  run = Cmd({"--port", sim->port(), "eeprom-write", in.string(), "0x100", "0x3FFF"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const fs::path out = work.Path() / "ee-out.bin";
  sim->PowerCycle();
  run = Cmd({"--port", sim->port(), "eeprom-read", out.string(), "0x100", "0x112"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::ifstream f(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "calibration table 1");
}

TEST_F(Cli, ConvertWritesIntelHex) {
  const fs::path out = work.Path() / "out.hex";
  auto run = Cmd({"convert", kExample.string(), out.string(), "--size", "0x8000"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  THexFile a(0x8000), b(0x8000);
  ASSERT_EQ(a.LoadHex(kExample), 0);
  ASSERT_EQ(b.LoadHex(out), 0);
  EXPECT_TRUE(std::equal(a.data.get(), a.data.get() + 0x8000, b.data.get()));
  EXPECT_EQ(Cmd({"convert", (work.Path() / "none.hex").string(), out.string()}).exitCode, 2);
}

TEST_F(Cli, ConvertRefusesWhatIsNoFileAndSizesNoDeviceHas) {
  const fs::path out = work.Path() / "out.hex";
  auto run = Cmd({"convert", work.Path().string(), out.string()});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("is not a regular file"), std::string::npos) << run.err;
  run = Cmd({"convert", kExample.string(), out.string(), "--size", "2000000000"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("--size must be from 1 to 1048576"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(Cmd({"convert", kExample.string(), out.string(), "--size", "0x100000"}).exitCode, 0);
}

TEST_F(Cli, ConvertOverItsInputReplacesItWhole) {
  const fs::path file = work.Path() / "fw.hex";
  fs::copy_file(kExample, file);
  ASSERT_EQ(Cmd({"convert", file.string(), file.string(), "--size", "0x8000"}).exitCode, 0);
  THexFile a(0x8000), b(0x8000);
  ASSERT_EQ(a.LoadHex(kExample), 0);
  ASSERT_EQ(b.LoadHex(file), 0) << b.message;
  EXPECT_TRUE(std::equal(a.data.get(), a.data.get() + 0x8000, b.data.get()));
  EXPECT_EQ(std::distance(fs::directory_iterator(work.Path()), fs::directory_iterator()), 1);
}

TEST_F(Cli, MakeUpdaterRefusesDirectoriesAndForeignPrograms) {
  exe = kMarkedCli;
  const fs::path firmware = work.Path() / kExample.filename();
  fs::copy_file(kExample, firmware);
  const fs::path folder = work.Path() / "261216a_CD265.hex.d";
  fs::create_directory(folder);
  const fs::path foreign = work.Path() / "foreign";
  std::ofstream(foreign, std::ios::binary) << std::string(300000, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"make-updater", folder.string()}, "Hex file is not a regular file"},
      {{"make-updater", firmware.string(), "--from", work.Path().string()}, "Exe file is not a regular file"},
      {{"make-updater", firmware.string(), "--from", foreign.string()}, "Exe file is not a Pelmora program"},
  };
  for (const Case& c : cases) {
    const auto run = Cmd(c.args);
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(work.Path() / "261216a_CD265_uploader.exe"));
}

// Without --from the updater is copied from the window program beside
// pelmora-cli: the one named with our own build mark (as installed), else
// plain `pelmora` (as built), else pelmora-cli itself.
TEST_F(Cli, MakeUpdaterCopiesTheWindowProgramBesideIt) {
  const std::string mark = fs::path(kMarkedCli).filename().string().substr(0, 7);
  // Enough of a program of ours to be copied: an ELF header, the program
  // mark, and a tag that tells the copies apart.
  const auto fakeWindow = [](const std::string& tag) {
    std::string bytes(64, '\0');
    bytes.replace(0, 6, "\x7f" "ELF\x02\x01");
    bytes[16] = 2;  // ET_EXEC, little-endian
    return bytes + std::string(ProgramMark()) + tag;
  };
  struct Case {
    std::vector<std::string> beside;  // window programs beside pelmora-cli
    std::string copied;               // the file the updater must start with
  };
  const Case cases[] = {
      {{mark + "_pelmora", "pelmora"}, mark + "_pelmora"},
      {{"pelmora"}, "pelmora"},
      {{"991231z_pelmora"}, mark + "_pelmora-cli"},  // another build's window program
      {{}, mark + "_pelmora-cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copied);
    TempDir dir;
    const fs::path cli = dir.Path() / (mark + "_pelmora-cli");
    fs::copy_file(kMarkedCli, cli);
    for (const std::string& name : c.beside) dir.Write(name, fakeWindow(name));
    const fs::path firmware = dir.Path() / kExample.filename();
    fs::copy_file(kExample, firmware);

    exe = cli.string();
    const auto run = Cmd({"make-updater", firmware.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::ifstream hostIn(dir.Path() / c.copied, std::ios::binary);
    const std::string host{std::istreambuf_iterator<char>(hostIn), {}};
    std::ifstream updaterIn(dir.Path() / "261216a_CD265_uploader.exe", std::ios::binary);
    const std::string updater{std::istreambuf_iterator<char>(updaterIn), {}};
    ASSERT_GT(updater.size(), host.size());  // the archive follows
    EXPECT_TRUE(updater.compare(0, host.size(), host) == 0);
  }
}

// File tools read the files they are given, also inside an updater.
TEST_F(Cli, ConvertInsideAnUpdaterReadsItsInput) {
  const fs::path firmware = work.Path() / kExample.filename();
  fs::copy_file(kExample, firmware);
  exe = kMarkedCli;
  ASSERT_EQ(Cmd({"make-updater", firmware.string(), "--from", kCli}).exitCode, 0);
  exe = (work.Path() / "261216a_CD265_uploader.exe").string();

  THexFile other(0x100);
  for (uint32_t a = 0; a < other.size; ++a) other.data[a] = static_cast<uint8_t>(a ^ 0x5A);
  const fs::path in = work.Path() / "other.hex";
  ASSERT_EQ(other.StoreHex(in), 0);
  const fs::path out = work.Path() / "out.hex";
  auto run = Cmd({"convert", in.string(), out.string(), "--size", "0x8000"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  THexFile back(0x8000);
  ASSERT_EQ(back.LoadHex(out), 0);
  EXPECT_TRUE(std::equal(other.data.get(), other.data.get() + 0x100, back.data.get()));
  EXPECT_EQ(back.data[0x100], 0xFF);
  EXPECT_EQ(Cmd({"convert", (work.Path() / "none.hex").string(), out.string()}).exitCode, 2);
}

TEST_F(Cli, SpecialUpdaterProgramsOnlyMatchingHardware) {
  const fs::path firmware = work.Path() / kExample.filename();
  fs::copy_file(kExample, firmware);
  // Only a program whose name carries a build mark makes updaters.
  EXPECT_EQ(Cmd({"make-updater", firmware.string(), "--from", kCli}).exitCode, 4);
  exe = kMarkedCli;
  auto run = Cmd({"make-updater", firmware.string(), "--from", kCli});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const fs::path updater = work.Path() / "261216a_CD265_uploader.exe";
  ASSERT_TRUE(fs::exists(updater));

  exe = updater.string();
  auto sim = Sim("avr328");
  // Run headless, the updater leaves the record of what it programmed:
  // its own firmware, known by the SHA-256 of the bytes it carries.
  const fs::path log = work.Path() / "updater.log";
  run = Cmd({"--port", sim->port(), "upload", "--log", log.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("HEX succesfully uploaded"), std::string::npos);
  std::ifstream logIn(log);
  std::string line;
  bool recorded = false;
  while (std::getline(logIn, line)) {
    const json r = json::parse(line);
    if (r["type"] != "record") continue;
    recorded = true;
    EXPECT_EQ(r["result"], "programmed");
    EXPECT_EQ(r["firmwareFile"], kExample.filename().string());
    EXPECT_EQ(r["firmwareSha256"], *FileSha256Hex(kExample));
    EXPECT_EQ(r["firmwareVersion"], "261216a_");
  }
  EXPECT_TRUE(recorded);
  EXPECT_EQ(Cmd({"--port", sim->port(), "upload", firmware.string()}).exitCode, 2);  // only its own

  auto other = Sim("avr128");
  run = Cmd({"--port", other->port(), "upload"});
  EXPECT_EQ(run.exitCode, 4) << run.err;
}

TEST_F(Cli, AnArchiveThatMakesNoModeIsCorrupted) {
  const fs::path copy = work.Path() / "corrupt-cli";
  fs::copy_file(kCli, copy);
  CVorax archive;
  ASSERT_EQ(archive.Open(copy, false), CVorax::kOpenNoSignature);
  ASSERT_EQ(archive.AddEmpty("", "readme.txt"), 0);
  ASSERT_EQ(archive.Save(), 0);
  exe = copy.string();
  const auto run = Cmd({"info"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("Application is corrupted !!!"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace pelmora::test

namespace pelmora::test {
namespace {

// Ctrl-C in the middle of an upload: the com thread is stopped with its
// closing sequence, the job reports "Running process broken", status 130.
TEST_F(Cli, InterruptBreaksTheJobOff) {
  THexFile image(0x18000);
  for (uint32_t a = 0; a < image.size; ++a) image.data[a] = static_cast<uint8_t>(a * 3);
  const fs::path firmware = work.Path() / "261216a_CD72.hex";
  ASSERT_EQ(image.StoreHex(firmware), 0);
  auto sim = Sim("avr128");

  RunningProgram cli(kCli, {"--port", sim->port(), "upload", firmware.string()},
                     {"PELMORA_STATION_DIR=" + station.Path().string()});
  ASSERT_TRUE(cli.ReadUntil("Uploading firmware")) << cli.Err();
  cli.Signal(SIGINT);
  const int status = cli.Wait();
  const std::string& text = cli.Err();
  EXPECT_EQ(status, 130) << text;
  EXPECT_NE(text.find("Running process broken"), std::string::npos) << text;
  EXPECT_EQ(text.find("HEX succesfully uploaded"), std::string::npos);
}

}  // namespace
}  // namespace pelmora::test
