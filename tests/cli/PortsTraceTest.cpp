// pelmora-cli end to end, what the operator sees of ports and of the line:
// the `ports` listing and the choice without --port, ports that cannot be
// opened, --trace and -v, a device lost in the middle of an upload, and the
// live progress line on a terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "device/DeviceTestUtil.h"
#include "files/HexFile.h"
#include "link/PortNames.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kCli = PELMORA_CLI_EXE;
const fs::path kExample = fs::path(PELMORA_EXAMPLE_DIR) / "261216a_CD265.hex";

// A program whose standard error is a terminal: what it drew there (with
// the terminal's \r\n) and its exit status.
struct TerminalRun {
  int exitCode = -1;
  std::string screen;
};
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  TerminalRun run;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kCli.c_str(), argv.data());
    _exit(127);
  }
  close(slave);
  char buf[4096];
  ssize_t got;
  // The master reads EIO once the program (the last holder of the slave) ended.
  while ((got = read(master, buf, sizeof buf)) > 0) run.screen.append(buf, static_cast<size_t>(got));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class CliLine : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PELMORA_PORTS_DIR", ports.Path().c_str(), 1); }
  void TearDown() override { unsetenv("PELMORA_PORTS_DIR"); }
  std::vector<std::string> Env() {
    return {"PELMORA_STATION_DIR=" + station.Path().string(), "PELMORA_PORTS_DIR=" + ports.Path().string()};
  }
  ProgramRun Cmd(const std::vector<std::string>& args) { return RunProgram(kCli, args, Env(), 60); }
  std::unique_ptr<SimProcess> Sim(std::vector<std::string> args) {
    auto sim = std::make_unique<SimProcess>(kSim, args);
    EXPECT_TRUE(sim->ok());
    return sim;
  }
  static std::string Read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TempDir station, ports, work;
};

TEST_F(CliLine, PortsListsComLinksAsTextAndJson) {
  auto sim = Sim({"--profile", "avr328", "--com", "201"});
  const std::string link = (ports.Path() / "COM201").string();

  auto run = Cmd({"ports"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("COM201 +" + link + " .*link to " + sim->port()))) << run.out;

  run = Cmd({"--json", "ports"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json j = json::parse(run.out);
  EXPECT_EQ(j["exit"], 0);
  int found = 0;
  for (const json& p : j["ports"]) {
    for (const char* key : {"com", "number", "path", "byId", "usb", "serialNumber", "description"})
      EXPECT_TRUE(p.contains(key)) << key;
    if (p["number"] != 201) continue;
    ++found;
    EXPECT_EQ(p["com"], "COM201");
    EXPECT_EQ(p["path"], link);
    EXPECT_EQ(p["usb"], nullptr);
    EXPECT_EQ(p["description"], "link to " + sim->port());
  }
  EXPECT_EQ(found, 1);
}

// Without --port: the one USB serial port, else status 2 with the list.
TEST_F(CliLine, NoPortGivenAndNoSingleUsbPortListsThePorts) {
  int usb = 0;
  for (const PortInfo& p : ListPorts()) usb += p.usbVendor >= 0;
  if (usb == 1) GTEST_SKIP() << "this machine has exactly one USB serial port";
  auto sim = Sim({"--profile", "avr328", "--com", "201"});
  const auto run = Cmd({"--wait", "1", "info"});
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find(usb ? "more than one USB serial port" : "no USB serial port"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("COM201"), std::string::npos) << run.err;
}

// A port that cannot be opened: the system's text with the reason, and for
// a missing device the ports there are.
TEST_F(CliLine, APortThatCannotBeOpenedTellsWhy) {
  auto sim = Sim({"--profile", "avr328", "--com", "201"});
  struct Case {
    std::string port, text;
    bool listsPorts;
  };
  const Case cases[] = {
      {"COM202", "COM Open - port " + (ports.Path() / "COM202").string() + " cann't be opened: no such device", true},
      {"/dev/null", "COM Open - port /dev/null cann't be opened: not a serial port", false},
  };
  for (const Case& c : cases) {
    const auto run = Cmd({"--port", c.port, "info"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("COM201") != std::string::npos, c.listsPorts) << run.err;
  }
}

// Sum of the page data the device acknowledged, read from a trace.
int64_t AcknowledgedPageBytes(const std::string& trace) {
  std::istringstream lines(trace);
  std::string line, request;
  int64_t bytes = 0;
  const std::regex data("> SND_DATA[+A-Z]* len (\\d+)");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.find(" < ACK ") != std::string::npos && line.size() > 3 && line.compare(line.size() - 3, 3, " ok") == 0 &&
        std::regex_search(request, m, data))
      bytes += std::stoll(m[1]);
    if (line.find(" > ") != std::string::npos) request = line;
  }
  return bytes;
}

TEST_F(CliLine, TraceHoldsEveryFrameDecodedAndTheLiveLineEndsOnAFullFrame) {
  auto sim = Sim({"--profile", "avr328"});
  const fs::path trace = work.Path() / "trace.txt";
  const auto run = RunOnTerminal({"--port", sim->port(), "--trace", trace.string(), "upload", kExample.string()}, Env());
  ASSERT_EQ(run.exitCode, 0) << run.screen;

  const std::string text = Read(trace);
  for (const char* part : {"# stage Read Head", "# stage Uploading firmware", "> SET_ADR len", " addr 0x",
                           "> SND_DATA", "< ACK", "< ANSWER", "> RESET"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  // Every frame line starts with a time stamp; they never go back.
  std::istringstream lines(text);
  std::string line;
  double last = 0;
  int frames = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const double t = std::stod(line);
    EXPECT_GE(t, last) << line;
    last = t;
    ++frames;
  }
  EXPECT_GT(frames, 100);

  // The live line ends on 100 % with the bytes written and the time taken;
  // the bytes are the page data the device acknowledged.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.screen, m, std::regex("100% \\[#+\\] +[0-9.]+s - (\\d+) bytes written in [0-9.]+ s")))
      << run.screen;
  EXPECT_EQ(std::stoll(m[1]), AcknowledgedPageBytes(text));
  EXPECT_GT(std::stoll(m[1]), 0);
}

TEST_F(CliLine, WaitingCountsTheSecondsDownOnATerminal) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);  // a line nobody answers
  const auto run = RunOnTerminal({"--port", name, "--wait", "2", "info"}, Env());
  close(slave);
  close(master);
  EXPECT_EQ(run.exitCode, 3) << run.screen;
  const size_t two = run.screen.find("2 s left"), one = run.screen.find("1 s left");
  ASSERT_NE(two, std::string::npos) << run.screen;
  ASSERT_NE(one, std::string::npos) << run.screen;
  EXPECT_LT(two, one);
}

TEST_F(CliLine, AnUnwritableTraceIsAUsageError) {
  auto sim = Sim({"--profile", "avr328"});
  const auto run = Cmd({"--port", sim->port(), "--trace", (work.Path() / "no" / "t.txt").string(), "info"});
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("cannot write the trace file"), std::string::npos) << run.err;
}

// The device falls silent in the middle of an upload: told at the first
// reply that does not come, naming the stage, while the job keeps its own
// retries. Then its adapter is pulled: the job ends at once with the reason.
TEST_F(CliLine, ALostDeviceIsToldAtTheFirstMissingReply) {
  THexFile image(0x18000);
  for (uint32_t a = 0; a < image.size; ++a) image.data[a] = static_cast<uint8_t>(a * 7);
  const fs::path firmware = work.Path() / "261216a_CD72.hex";
  ASSERT_EQ(image.StoreHex(firmware), 0);
  const fs::path trace = work.Path() / "trace.txt";
  auto sim = Sim({"--profile", "avr128"});

  RunningProgram cli(kCli, {"-v", "--trace", trace.string(), "--port", sim->port(), "upload", firmware.string()},
                     Env());
  ASSERT_TRUE(cli.ReadUntil("Uploading firmware\n")) << cli.Err();
  ::kill(sim->pid(), SIGSTOP);  // silent, its line still there
  const auto lost = Clock::now();
  const std::string notice = "no answer from the device in stage Uploading firmware, retrying";
  cli.ReadUntil(notice);
  const double seconds = std::chrono::duration<double>(Clock::now() - lost).count();
  sim->Kill();  // the adapter is pulled
  const auto pulled = Clock::now();
  const int status = cli.Wait();
  const double ending = std::chrono::duration<double>(Clock::now() - pulled).count();
  const std::string& text = cli.Err();
  ASSERT_NE(text.find(notice), std::string::npos) << text;
  EXPECT_LT(seconds, 3.0) << text;
  // -v showed the failed exchanges as they happened.
  EXPECT_NE(text.find("failed exchange: > "), std::string::npos) << text;
  EXPECT_EQ(status, 1) << text;
  EXPECT_NE(text.find("COM port dismounted"), std::string::npos) << text;
  EXPECT_LT(ending, 3.0) << "a pulled adapter ends the job at once\n" << text;
  const std::string traced = Read(trace);
  EXPECT_NE(traced.find("no reply <NO ack/nack>"), std::string::npos);
  EXPECT_NE(traced.find("# " + notice), std::string::npos);
}

}  // namespace
}  // namespace pelmora::test
