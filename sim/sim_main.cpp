// pelmora-sim: a simulated device on a pseudo-terminal. The first line of
// standard output is "PORT <slave path>"; the host opens that path (or the
// COM<n> link made with --com) as if it were the device's serial port.
// docs/simulator.md describes the options, profile files and dumps.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "link/PortNames.h"
#include "link/PosixTty.h"
#include "sim/SimDevice.h"
#include "sim/SimJson.h"
#include "sim/SimProfiles.h"
#include "sim/SimWire.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }
// SIGUSR1 stands for the operator switching the device off and on.
volatile std::sig_atomic_t powerCycleRequested = 0;
void OnPowerCycle(int) { powerCycleRequested = 1; }

// "GET_DATA:64" or "9:64": a command (name or code 0-15) and a byte count.
bool ParseCut(const std::string& text, pelmora::SimFaults& f) {
  using namespace pelmora;
  static const std::pair<const char*, int> names[] = {{"GET_HW_T", GET_HW_T}, {"RD_FUSES", RD_FUSES},
                                                      {"GET_DEBUG", GET_DEBUG}, {"GET_DATA", GET_DATA},
                                                      {"LD", LD}};
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string command = text.substr(0, colon);
  int code = -1;
  for (const auto& [name, value] : names)
    if (command == name) code = value;
  char* end = nullptr;
  if (code < 0) {
    code = static_cast<int>(std::strtol(command.c_str(), &end, 0));
    if (command.empty() || *end != '\0' || code < 0 || code > 15) return false;
  }
  const std::string count = text.substr(colon + 1);
  const long n = std::strtol(count.c_str(), &end, 0);
  if (count.empty() || *end != '\0' || n < 1 || n > MAX_FRAME_DATA) return false;
  f.cutCommand = code;
  f.cutTo = static_cast<int>(n);
  f.cutAnswers = -1;
  return true;
}

// "0x7780-0x7800": reads from the first address up to (not including) the second.
bool ParseRange(const std::string& text, uint32_t& rangeFrom, uint32_t& rangeUntil) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  char* end = nullptr;
  const std::string from = text.substr(0, dash), until = text.substr(dash + 1);
  const unsigned long a = std::strtoul(from.c_str(), &end, 0);
  if (from.empty() || *end != '\0') return false;
  const unsigned long b = std::strtoul(until.c_str(), &end, 0);
  if (until.empty() || *end != '\0' || b <= a || b > 0xFFFFFFFFul) return false;
  rangeFrom = static_cast<uint32_t>(a);
  rangeUntil = static_cast<uint32_t>(b);
  return true;
}

uint64_t NowNs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelmora;
  CLI::App app{"Simulated bootloader device on a pseudo-terminal"};
  app.set_version_flag("--version", std::string("Pelmora ") + PELMORA_VERSION);
  SimConfig config;
  std::string linkPath;
  int comNumber = 0;
  bool running = false;
  int key = DEFAULT_SCRAMBLE_KEY;
  app.add_option("--link", linkPath, "Also reach the device through a symbolic link at this path");
  app.add_option("--com", comNumber, "Make the device COM<n> (a link in the ports directory)")
      ->check(CLI::Range(1, kMaxComPort));
  std::string profileName;
  std::string profileFile;
  std::string dumpPath;
  bool listProfiles = false;
  auto* profileOption = app.add_option("--profile", profileName, "Serve a ready profile (see --list-profiles)");
  auto* fileOption = app.add_option("--profile-file", profileFile, "Serve the profile in this JSON file")
                         ->excludes(profileOption);
  app.add_flag("--list-profiles", listProfiles, "List the ready profiles and end");
  app.add_option("--dump", dumpPath, "When ending, write the device's memories to this JSON file");
  auto* familyOption = app.add_option("--family", config.family, "Processor family: 0 AVR, 1 dsPIC, 2 SH-2, 3 SAM C21")
                           ->check(CLI::Range(0, 3));
  auto* flashOption =
      app.add_option("--flash-size", config.flashSize, "Program memory in bytes")->check(CLI::Range(256, 1 << 24));
  auto* pageOption =
      app.add_option("--page-size", config.pageSize, "Flash page size in bytes")->check(CLI::Range(8, 256));
  // A profile describes the whole device; these three describe a bare one.
  for (auto* bare : {familyOption, flashOption, pageOption}) bare->excludes(profileOption)->excludes(fileOption);
  app.add_option("--key", key, "Scrambling constant shared with the host")->check(CLI::Range(0, 255));
  app.add_flag("--running", running, "Start past the power-on handshake (no 0xEF), waiting for commands");
  bool off = false;
  app.add_flag("--off", off, "Start switched off: deaf and silent until SIGUSR1 switches it on");
  app.add_option("--baud", config.baud, "Line rate the device listens on at start");
  bool trace = false;
  bool strictRate = false;
  app.add_flag("--strict-rate", strictRate,
               "Ignore bytes the host sends at another rate than the device's (a pseudo-terminal "
               "carries no rate, so by default every byte arrives)");
  app.add_flag("--trace", trace, "Log every byte on the line to standard error");
  bool paced = false;
  app.add_flag("--paced", paced,
               "Carry bytes both ways no faster than the line rate the host set (10 bits a byte), "
               "as a real wire does; the speed switch changes it");
  int latencyMs = 0;
  app.add_option("--latency", latencyMs,
                 "Hand every byte to the host this many milliseconds late, as a USB adapter's latency timer does")
      ->check(CLI::Range(0, 10000));
  std::string cutText, cutRangeText;
  auto* cutOption = app.add_option("--cut-answers", cutText,
                                   "Cut every answer of a command to N data bytes: COMMAND:N, the command a "
                                   "name (GET_DATA, RD_FUSES, GET_HW_T, GET_DEBUG, LD) or a code 0-15");
  app.add_option("--cut-range", cutRangeText,
                 "Cut only answers to reads that start in FROM-TO (TO not included), e.g. 0x7780-0x7800")
      ->needs(cutOption);
  int dropMergeAcks = 0;
  app.add_option("--drop-merge-acks", dropMergeAcks,
                 "Store the first N merge writes (a page loaded, then written) but lose their acknowledgements")
      ->check(CLI::Range(0, 1000000));
  int spoilWrites = 0;
  auto* spoilOption = app.add_option("--spoil-page-writes", spoilWrites,
                                     "Store one byte wrong in each of the next N page writes, yet acknowledge "
                                     "them (-1: every write)")
                          ->check(CLI::Range(-1, 1000000));
  std::string spoilRangeText;
  app.add_option("--spoil-range", spoilRangeText,
                 "Spoil only writes of pages that reach into FROM-TO (TO not included), e.g. 0x0400-0x0480")
      ->needs(spoilOption);
  bool firmwareRunning = false;
  app.add_flag("--firmware-running", firmwareRunning,
               "Start with the firmware running, as a device in the field: silent until a power cycle (SIGUSR1, "
               "the signal a fixture's reset command sends)");
  app.add_option("--chatter-ms", config.chatterMs,
                 "From the first frame after power-on, send a byte every N ms besides the answers, as a firmware "
                 "printing on the same UART")
      ->check(CLI::Range(0, 100000));
  CLI11_PARSE(app, argc, argv);
  SimFaults faults;
  if (!cutText.empty() && !ParseCut(cutText, faults)) {
    std::fprintf(stderr, "pelmora-sim: --cut-answers wants COMMAND:N with N 1-256, not \"%s\"\n", cutText.c_str());
    return 2;
  }
  if (!cutRangeText.empty() && !ParseRange(cutRangeText, faults.cutFrom, faults.cutUntil)) {
    std::fprintf(stderr, "pelmora-sim: --cut-range wants FROM-TO with FROM < TO, not \"%s\"\n", cutRangeText.c_str());
    return 2;
  }
  faults.dropMergeAcks = dropMergeAcks;
  faults.corruptPageWrites = spoilWrites;
  if (!spoilRangeText.empty() && !ParseRange(spoilRangeText, faults.spoilFrom, faults.spoilUntil)) {
    std::fprintf(stderr, "pelmora-sim: --spoil-range wants FROM-TO with FROM < TO, not \"%s\"\n", spoilRangeText.c_str());
    return 2;
  }
  if (listProfiles) {
    for (const std::string& name : ReadyProfileNames())
      std::printf("%-14s %s\n", name.c_str(), ReadyProfileDescription(name).c_str());
    return 0;
  }
  if (!profileName.empty()) {
    auto ready = ReadyProfile(profileName);
    if (!ready) {
      std::fprintf(stderr, "pelmora-sim: no profile \"%s\" (see --list-profiles)\n", profileName.c_str());
      return 2;
    }
    const SimConfig bare = config;
    config = std::move(*ready);
    config.baud = bare.baud;
    config.chatterMs = bare.chatterMs;
  } else if (!profileFile.empty()) {
    std::string error;
    const SimConfig bare = config;
    if (!LoadProfileFile(profileFile, config, error)) {
      std::fprintf(stderr, "pelmora-sim: %s\n", error.c_str());
      return 2;
    }
    config.baud = bare.baud;
    config.chatterMs = bare.chatterMs;
  }
  if (app.count("--key")) config.scrambleKey = static_cast<uint8_t>(key);
  config.poweredOn = !running;
  config.firmwareRunning = firmwareRunning;

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("pelmora-sim: cannot create a pseudo-terminal");
    return 1;
  }
  const std::string slavePath = ptsname(master);
  // Holding the slave open keeps the line alive between host sessions and
  // lets us read the rate the host set.
  const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0 || !MakeRawTty(slave, config.baud)) {
    std::perror("pelmora-sim: cannot set up the pseudo-terminal");
    return 1;
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  std::vector<std::string> links;
  if (comNumber) {
    std::error_code ec;
    std::filesystem::create_directories(PortsDirectory(), ec);
    links.push_back(PortsDirectory() + "/COM" + std::to_string(comNumber));
  }
  if (!linkPath.empty()) links.push_back(linkPath);
  for (const std::string& link : links) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(slavePath, link, ec);
    if (ec) {
      std::fprintf(stderr, "pelmora-sim: cannot create the link %s: %s\n", link.c_str(), ec.message().c_str());
      return 1;
    }
  }

  std::printf("PORT %s\n", slavePath.c_str());
  for (const std::string& link : links) std::printf("LINK %s\n", link.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "pelmora-sim: %s listening on %s (%s); Ctrl-C ends it\n",
               config.name.empty() ? "device" : config.name.c_str(), slavePath.c_str(),
               off                ? "switched off; SIGUSR1 switches it on"
               : firmwareRunning ? "firmware running; SIGUSR1 power-cycles it"
               : running         ? "bootloader running"
                                 : "powered on, announcing");

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGUSR1, OnPowerCycle);
  // A wire's byte is due at its moment, not up to 50 µs later (the default
  // slack of timed waits): that slack would land on every frame's reply.
  if (paced) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  SimDevice device(config);
  device.SetFaults(faults);
  SimLine line(device, paced);
  line.toHost.latencyNs = static_cast<uint64_t>(latencyMs) * 1000000u;
  while (!stopRequested) {
    if (powerCycleRequested) {
      powerCycleRequested = 0;
      device.PowerOn();
      std::fprintf(stderr, "pelmora-sim: %s\n", off ? "power on" : "power cycle");
      off = false;
    }
    if (off) {
      // Switched off: what the host sends goes nowhere.
      pollfd p{master, POLLIN, 0};
      const timespec wait{0, 1000000};
      ppoll(&p, 1, &wait, nullptr);
      uint8_t lost[256];
      while (read(master, lost, sizeof lost) > 0) {
      }
      continue;
    }
    // Wake when the host writes, when a byte on the wire is through, or
    // after 1 ms for the device's own timers (announcements, late replies).
    uint64_t waitNs = 1000000;
    if (const auto next = line.NextEventNs()) {
      const uint64_t now = NowNs();
      waitNs = *next <= now ? 0 : std::min<uint64_t>(waitNs, *next - now);
    }
    pollfd p{master, POLLIN, 0};
    const timespec wait{0, static_cast<long>(waitNs)};
    ppoll(&p, 1, &wait, nullptr);
    // The rate as the bytes are taken, not before the sleep: a host that
    // switched rate while the loop slept wrote its next request at the new
    // rate, and that request is no noise.
    const int baudBefore = TtyBaud(slave);
    uint8_t in[256];
    const ssize_t got = read(master, in, sizeof in);
    const int hostBaud = TtyBaud(slave);
    const uint64_t now = NowNs();
    for (ssize_t i = 0; i < got; ++i) {
      // Bytes read across a change of the host's rate may have gone out at
      // either rate: on a wire they would be noise, so they are lost here.
      const int heardAs = !strictRate ? kAnyRate : hostBaud == baudBefore ? hostBaud : 0;
      if (trace) std::fprintf(stderr, "> %02x @%d\n", in[i], heardAs);
      line.FromHost(in[i], hostBaud, heardAs, now);
    }
    // The device takes the host's bytes at the moments they are through,
    // computed now: its reply then waits on the wire for its own moment
    // only, not for this loop to wake at the request's end first (a wake-up
    // per exchange that the simulation would add to the host's time).
    line.Run(std::max(now, line.toDevice.LastArrivalNs().value_or(0)));
    // What has reached the host goes to it in one write: a write per byte
    // would cost the host a wake-up per byte, which no wire asks of it.
    uint8_t out[512];
    size_t n = 0;
    int rate = 0;
    while (n < sizeof out && line.ToHost(now, out[n], rate)) {
      // At another rate than the host listens on, a byte is noise.
      if (strictRate && rate != hostBaud) continue;
      if (trace && out[n] != BYTE_POWER_ON) std::fprintf(stderr, "< %02x\n", out[n]);
      ++n;
    }
    // Nobody reads: what does not fit is lost, as on a wire.
    if (n > 0 && write(master, out, n) < 0) continue;
  }
  std::fprintf(stderr, "pelmora-sim: wire: %s\n", line.Summary().c_str());
  for (const std::string& link : links) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
  }
  int status = 0;
  if (!dumpPath.empty()) {
    std::string error;
    if (!WriteDump(device, dumpPath, error, line.SummaryJson())) {
      std::fprintf(stderr, "pelmora-sim: %s\n", error.c_str());
      status = 1;
    }
  }
  close(slave);
  close(master);
  return status;
}
