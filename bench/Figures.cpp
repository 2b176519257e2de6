// The figures of the speed targets, each printed as measured ÷ bound with
// its inputs named (docs/PERFORMANCE.md; scripts/bench.sh runs them all):
//
//   upload   upload + verify on pelmora-sim --paced, per family and line
//            rate, ÷ the bytes both ways × 10 / baud
//   unpaced  the same uploads on the unpaced simulator ÷ frames × the
//            pseudo-terminal round trip (a link check) measured in the session
//   convert  pelmora-cli convert of three 1 MiB files ÷ objcopy to binary
//            (srec_cat alongside), peak memory ÷ 3 × image
//   idle     CPU of the link while waiting for power-on and while
//            connected and idle, ÷ 1 % of one core
//
// Times are wall-clock times of this machine; nothing here is a test.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/Jobs.h"
#include "files/HexFile.h"
#include "link/ZamChannel.h"
#include "sim/SimProfiles.h"

namespace fs = std::filesystem;

namespace pelmora {
namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
// CPU time of the calling thread: the host's own share of an upload.
double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int failures = 0;  // figures over their target

void Figure(const std::string& name, const std::string& inputs, double measured, double bound, double target,
            const char* unit = "s") {
  const double ratio = bound > 0 ? measured / bound : 0;
  const bool over = ratio > target;
  if (over) ++failures;
  std::printf("%-8s %-46s measured %9.4f %s  bound %9.4f %s  ratio %6.3f  target <= %.2f  %s\n", name.c_str(),
              inputs.c_str(), measured, unit, bound, unit, ratio, target, over ? "OVER" : "ok");
  std::fflush(stdout);
}

// ---- a child process ----

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string port;
};

// Starts `argv` with its standard output on a pipe; for pelmora-sim, reads
// the PORT line.
Child Spawn(const std::vector<std::string>& argv, bool readPort) {
  int fds[2];
  Child c;
  if (pipe(fds) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  c.out = fds[0];
  if (readPort) {
    std::string line;
    char ch;
    while (read(c.out, &ch, 1) == 1 && ch != '\n') line += ch;
    if (line.rfind("PORT ", 0) == 0) c.port = line.substr(5);
  }
  return c;
}

// Waits for the child; its peak resident memory in KiB.
long Reap(Child& c, bool terminate) {
  if (terminate) kill(c.pid, SIGTERM);
  int status = 0;
  rusage usage{};
  wait4(c.pid, &status, 0, &usage);
  close(c.out);
  return usage.ru_maxrss;
}

// ---- bytes on the host's side of the line ----

struct WireCount {
  std::map<int, uint64_t> out, in;
  double BoundSeconds() const {
    double s = 0;
    for (const auto* m : {&out, &in})
      for (const auto& [rate, n] : *m)
        if (rate > 0) s += 10.0 * static_cast<double>(n) / rate;
    return s;
  }
  uint64_t Bytes() const {
    uint64_t n = 0;
    for (const auto* m : {&out, &in})
      for (const auto& [rate, k] : *m) n += k;
    return n;
  }
};

// A port that counts what crosses it at the rate set on it.
class CountingPort : public SerialPort {
 public:
  CountingPort(std::unique_ptr<SerialPort> inner, WireCount& count) : inner_(std::move(inner)), count_(count) {
    PortSettings s;
    if (inner_->GetSettings(s)) baud_ = s.baud;
  }
  int ReadByte(uint8_t& byte) override {
    const int got = inner_->ReadByte(byte);
    if (got == 1) ++count_.in[baud_];
    return got;
  }
  int WriteByte(uint8_t byte) override { return Write(&byte, 1); }
  int Write(const uint8_t* bytes, int n) override {
    const int put = inner_->Write(bytes, n);
    count_.out[baud_] += static_cast<uint64_t>(put);
    return put;
  }
  bool WaitForInput(int ms) override { return inner_->WaitForInput(ms); }
  bool CanWaitForInput() const override { return inner_->CanWaitForInput(); }
  bool GetSettings(PortSettings& s) override { return inner_->GetSettings(s); }
  bool SetSettings(const PortSettings& s) override {
    if (s.baud > 0) baud_ = s.baud;
    return inner_->SetSettings(s);
  }
  bool GetTimeouts(PortTimeouts& t) override { return inner_->GetTimeouts(t); }
  bool SetTimeouts(const PortTimeouts& t) override { return inner_->SetTimeouts(t); }
  void PurgeInput() override { inner_->PurgeInput(); }

 private:
  std::unique_ptr<SerialPort> inner_;
  WireCount& count_;
  int baud_ = 0;
};

class CountingOpener : public PortOpener {
 public:
  std::unique_ptr<SerialPort> Open(const std::string& path, std::string& error) override {
    auto port = SystemPortOpener()->Open(path, error);
    if (!port) return nullptr;
    return std::make_unique<CountingPort>(std::move(port), count);
  }
  WireCount count;
};

// Runs the posted job on this thread to its end.
int RunJob(CZAMchan& c, int kind, const std::string& file = "") {
  c.jobKind = kind;
  if (!file.empty()) c.jobFileName = file;
  c.stage = 0;
  c.busy = 1;
  while (c.busy == 1) RunJobPass(c);
  return c.result;
}

bool Connect(CZAMchan& c, double seconds) {
  const auto start = Clock::now();
  while (!c.connected && Since(start) < seconds) {
    c.AwaitLine();
    c.ConnectStep();
  }
  return c.connected != 0;
}

// ---- upload figures ----

struct UploadRun {
  bool ok = false;
  std::string error;
  double seconds = 0;      // upload job, from "Uploading firmware" to its end
  double bound = 0;        // its bytes both ways × 10 / baud
  uint64_t bytes = 0;
  int frames = 0;          // request frames in that span
  uint32_t imageBytes = 0;
  double sessionBound = 0;  // the simulator's count of the whole session
  double roundTrip = 0;     // median link check of the session
  double hostCpu = 0;       // the host's CPU time in the span
};

bool HasHighSpeed(const SimConfig& c) { return ((c.family == 0 ? c.avrTable[0] : c.hwTypeAnswer[2]) & 8) != 0; }

// A profile file for pelmora-sim: the ready profile, for a run at 57600
// baud without the high-speed bit of its command set (the head read then
// stays at 57600; with it, it switches to 115200 as the real device does).
std::string ProfileFile(const fs::path& dir, const std::string& profile, bool highSpeed) {
  nlohmann::json j;
  j["base"] = profile;
  SimConfig c = ReadyProfile(profile).value();
  auto hex = [](const std::vector<uint8_t>& v) {
    std::string s;
    char b[3];
    for (uint8_t x : v) {
      std::snprintf(b, sizeof b, "%02x", x);
      s += b;
    }
    return s;
  };
  if (!highSpeed && HasHighSpeed(c)) {
    if (c.family == 0) {
      c.avrTable[0] = static_cast<uint8_t>(c.avrTable[0] & ~8);
      j["avrTable"] = hex(c.avrTable);
    } else {
      c.hwTypeAnswer[2] = static_cast<uint8_t>(c.hwTypeAnswer[2] & ~8);
      j["hwTypeAnswer"] = hex(c.hwTypeAnswer);
    }
  }
  const fs::path file = dir / (profile + "-" + (highSpeed ? "115200" : "57600") + ".json");
  std::ofstream(file) << j.dump();
  return file.string();
}

UploadRun Upload(const std::string& sim, const fs::path& dir, const std::string& profile, int baud, bool paced,
                 double fraction) {
  UploadRun r;
  const bool highSpeed = baud != 57600;
  const fs::path dump = dir / "dump.json";
  std::vector<std::string> args = {sim, "--profile-file", ProfileFile(dir, profile, highSpeed), "--dump",
                                   dump.string()};
  // A bootloader without the speed switch runs at 115200 only when it was
  // started so: the host finds it there with its idle probe.
  if (highSpeed && !HasHighSpeed(ReadyProfile(profile).value()))
    for (const char* a : {"--running", "--baud", "115200"}) args.push_back(a);
  // A real line: bytes at another rate than the device's are noise to it.
  if (paced) {
    args.push_back("--paced");
    args.push_back("--strict-rate");
  }
  Child child = Spawn(args, true);
  if (child.port.empty()) {
    r.error = "pelmora-sim did not start";
    return r;
  }
  auto opener = std::make_shared<CountingOpener>();
  {
    CZAMchan c(opener);
    c.SetJobEngine(RunJobPass);
    int frames = 0;
    // Where the time goes (PELMORA_FIGURES_GAPS=1): waiting for replies,
    // and the host's own time between a reply and the next request.
    static const bool gaps = std::getenv("PELMORA_FIGURES_GAPS") != nullptr;
    double thinking = 0;
    std::vector<double> excess;  // per exchange: the wait beyond its bytes' time
    int requestBytes = 0;
    Clock::time_point last = Clock::now();
    c.SetFrameObserver([&](const FrameEvent& e) {
      frames += e.kind == FrameEvent::Request;
      if (!gaps) return;
      const double d = Since(last);
      last = Clock::now();
      PortSettings ps;
      const double byteTime = c.portHandle && c.portHandle->GetSettings(ps) && ps.baud > 0 ? 10.0 / ps.baud : 0;
      if (e.kind == FrameEvent::Request) {
        thinking += d;
        requestBytes = e.length + 4;
      } else {
        const int replyBytes = e.kind == FrameEvent::Answer ? e.length + 5 : 1;
        excess.push_back(d - (requestBytes + replyBytes) * byteTime);
      }
    });
    if (c.OpenPortPath(child.port, CONNECT_BAUD) != 0 || !Connect(c, 10)) {
      r.error = "no bootloader found";
    } else if (RunJob(c, JOB_RDHEAD) != 0) {
      r.error = "head read failed: " + c.FailureDetail();
    } else {
      // A random image over the part of the flash the upload owns.
      const uint32_t from = c.hexImage.erasePrefix;
      const auto end = static_cast<uint32_t>(c.head.imageEnd);
      const uint32_t until = from + static_cast<uint32_t>((end - from) * fraction);
      THexFile image(end);
      std::mt19937 rng(7);
      for (uint32_t a = from; a < until; ++a) image.data[a] = static_cast<uint8_t>(rng() | 1);
      const fs::path hex = dir / "image.hex";
      image.StoreHex(hex);
      r.imageBytes = until - from;
      // The round trip of this line: a link check, one byte each way, the
      // median of many (on a paced line it includes the two bytes' time).
      std::vector<double> trips;
      for (int i = 0; i < 200; ++i) {
        const auto t = Clock::now();
        if (c.CheckLink() == 0) trips.push_back(Since(t));
      }
      std::sort(trips.begin(), trips.end());
      r.roundTrip = trips.empty() ? 0 : trips[trips.size() / 2];
      WireCount before;
      Clock::time_point start;
      int framesBefore = 0;
      double cpuBefore = 0;
      bool started = false;
      c.SetStageObserver([&](const std::string& stage) {
        if (!started && stage == "Uploading firmware") {
          started = true;
          start = Clock::now();
          cpuBefore = ThreadCpu();
          before = opener->count;
          framesBefore = frames;
          thinking = 0;
          excess.clear();
        }
      });
      const int result = RunJob(c, JOB_UPLOAD, hex.string());
      r.seconds = started ? Since(start) : 0;
      r.hostCpu = ThreadCpu() - cpuBefore;
      c.SetStageObserver(nullptr);
      if (result != 0 || !started) {
        r.error = "upload failed: " + c.ErrorText() + " " + c.FailureDetail();
      } else {
        WireCount span;
        for (auto [rate, n] : opener->count.out) span.out[rate] = n - before.out[rate];
        for (auto [rate, n] : opener->count.in) span.in[rate] = n - before.in[rate];
        r.bound = span.BoundSeconds();
        r.bytes = span.Bytes();
        r.frames = frames - framesBefore;
        r.ok = true;
        if (gaps && !excess.empty()) {
          std::sort(excess.begin(), excess.end());
          double sum = 0;
          for (double x : excess) sum += x;
          const auto at = [&](double q) { return excess[static_cast<size_t>(q * (excess.size() - 1))] * 1e3; };
          std::printf("         beyond the bytes' time per exchange (ms): median %.3f, 90%% %.3f, 99%% %.3f, max %.3f, "
                      "sum %.3f s; host between reply and request %.3f s\n",
                      at(0.5), at(0.9), at(0.99), at(1.0), sum, thinking);
        }
      }
    }
    c.ClosePort();
  }
  Reap(child, true);
  std::ifstream in(dump);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_object() && j.contains("wire")) r.sessionBound = j["wire"].value("boundSeconds", 0.0);
  return r;
}

std::vector<std::string> kFamilies = {"avr328", "avr128", "dspic4011", "sh7047", "samc21"};

void UploadFigures(const std::string& sim, const fs::path& dir, const std::string& plotData) {
  std::FILE* plot = plotData.empty() ? nullptr : std::fopen(plotData.c_str(), "w");
  if (plot) std::fprintf(plot, "# baud image_bytes measured_s bound_s\n");
  for (const std::string& profile : kFamilies) {
    for (int baud : {57600, 115200}) {
      // The plot's points: the first family at a quarter, half and three
      // quarters of its image as well.
      std::vector<double> fractions = {1.0};
      if (plot && profile == kFamilies.front()) fractions = {0.25, 0.5, 0.75, 1.0};
      for (double fraction : fractions) {
        const UploadRun r = Upload(sim, dir, profile, baud, true, fraction);
        char inputs[96];
        std::snprintf(inputs, sizeof inputs, "%s %d baud %u bytes %d frames", profile.c_str(), baud, r.imageBytes,
                      r.frames);
        if (!r.ok) {
          ++failures;
          std::printf("upload   %-44s FAILED: %s\n", inputs, r.error.c_str());
          continue;
        }
        if (fraction == 1.0) Figure("upload", inputs, r.seconds, r.bound, 1.03);
        if (plot && profile == kFamilies.front())
          std::fprintf(plot, "%d %u %.4f %.4f\n", baud, r.imageBytes, r.seconds, r.bound);
      }
    }
  }
  if (plot) std::fclose(plot);
}

void UnpacedFigures(const std::string& sim, const fs::path& dir) {
  for (const std::string& profile : kFamilies) {
    const UploadRun r = Upload(sim, dir, profile, 115200, false, 1.0);
    char inputs[96];
    std::snprintf(inputs, sizeof inputs, "%s %u bytes %d frames, trip %.0f us", profile.c_str(), r.imageBytes,
                  r.frames, r.roundTrip * 1e6);
    if (!r.ok) {
      ++failures;
      std::printf("unpaced  %-44s FAILED: %s\n", inputs, r.error.c_str());
      continue;
    }
    Figure("unpaced", inputs, r.seconds, r.frames * r.roundTrip, 3.0);
    std::printf("         %-46s host CPU %.4f s of it (%.1f us a frame)\n", "", r.hostCpu, r.hostCpu / r.frames * 1e6);
  }
}

// ---- convert ----

bool Run(const std::vector<std::string>& argv) {
  Child c = Spawn(argv, false);
  rusage usage{};
  int status = 0;
  wait4(c.pid, &status, 0, &usage);
  close(c.out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Best wall time of `runs` runs, and the largest peak memory (KiB).
std::pair<double, long> Time(const std::vector<std::string>& argv, int runs) {
  double best = 1e9;
  long peak = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    Child c = Spawn(argv, false);
    peak = std::max(peak, Reap(c, false));
    best = std::min(best, Since(t));
  }
  return {best, peak};
}

void ConvertFigures(const std::string& cli, const fs::path& dir) {
  constexpr uint32_t kImage = 1 << 20;
  // Inputs made by binutils and srecord, not by us: a dense image of
  // random bytes as Intel HEX and as S-records, and a sparse one (32
  // blocks of 2 KiB spread over the 1 MiB) as Intel HEX.
  std::vector<uint8_t> bytes(kImage);
  std::mt19937 rng(11);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const fs::path bin = dir / "dense.bin";
  std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kImage);
  const std::string dense = (dir / "dense.hex").string(), sparse = (dir / "sparse.hex").string(),
                    srec = (dir / "dense.s37").string();
  Run({"/usr/bin/objcopy", "-I", "binary", "-O", "ihex", bin.string(), dense});
  Run({"/usr/bin/objcopy", "-I", "binary", "-O", "srec", "--srec-forceS3", bin.string(), srec});
  std::vector<std::string> crop = {"/usr/bin/srec_cat", bin.string(), "-binary", "-crop"};
  for (uint32_t k = 0; k < 32; ++k) {
    crop.push_back(std::to_string(k * (kImage / 32)));
    crop.push_back(std::to_string(k * (kImage / 32) + 2048));
  }
  for (const std::string& a : {std::string("-o"), sparse, std::string("-intel")}) crop.push_back(a);
  Run(crop);

  // The program's own footprint, to tell the image's share of its memory.
  const long baseKiB = Time({cli, "--version"}, 3).second;
  const fs::path out = dir / "out.hex", outBin = dir / "out.bin";
  struct Input {
    const char* name;
    std::string path;
    const char* objcopyFormat;
    const char* srecFormat;
  };
  for (const Input& in : {Input{"dense Intel HEX", dense, "ihex", "-intel"},
                          Input{"sparse Intel HEX", sparse, "ihex", "-intel"},
                          Input{"dense S-records (S3)", srec, "srec", "-motorola"}}) {
    const auto ours = Time({cli, "convert", in.path, out.string()}, 5);
    const auto objcopy = Time({"/usr/bin/objcopy", "-I", in.objcopyFormat, "-O", "binary", in.path, outBin.string()}, 5);
    const auto srecCat = Time({"/usr/bin/srec_cat", in.path, in.srecFormat, "-o", outBin.string(), "-binary"}, 3);
    char inputs[96];
    std::snprintf(inputs, sizeof inputs, "%s, 1 MiB (%.1f MB text)", in.name,
                  static_cast<double>(fs::file_size(in.path)) / 1e6);
    Figure("convert", inputs, ours.first, objcopy.first, 1.0);
    std::printf("         %-44s srec_cat %.4f s (ours ÷ srec_cat %.3f)\n", "", srecCat.first, ours.first / srecCat.first);
    Figure("memory", std::string(in.name) + ", above the program's own",
           static_cast<double>(std::max(0L, ours.second - baseKiB)) / 1024.0, 3.0 * kImage / (1 << 20) / 1.0, 1.0,
           "MiB");
  }
}

// ---- CPU while idle ----

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double CpuShare(const std::function<void()>& idle, double seconds) {
  const double cpu = CpuSeconds();
  const auto t = Clock::now();
  idle();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return (CpuSeconds() - cpu) / Since(t);
}

void IdleFigures(const std::string& sim, const std::string& cli, double seconds) {
  // Waiting for power-on: a line on which nobody speaks (a switched-off
  // device), with the com thread looking for a bootloader.
  {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    CZAMchan c;
    c.OpenPortPath(ptsname(master), CONNECT_BAUD);
    c.StartComThread();
    const double share = CpuShare([] {}, seconds);
    c.ClosePort();
    close(master);
    char inputs[96];
    std::snprintf(inputs, sizeof inputs, "waiting for power-on, %.0f s", seconds);
    Figure("idle", inputs, share * 100, 1.0, 1.0, "%");
  }
  // The same wait in pelmora-cli, seen from outside: the engine's wait and
  // the command line's own loop around it.
  {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    char wait[32];
    std::snprintf(wait, sizeof wait, "%g", seconds);
    const auto t = Clock::now();
    Child child = Spawn({cli, "--port", ptsname(master), "--wait", wait, "info"}, false);
    rusage usage{};
    int status = 0;
    wait4(child.pid, &status, 0, &usage);
    close(child.out);
    const double wall = Since(t);
    close(master);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    char inputs[96];
    std::snprintf(inputs, sizeof inputs, "pelmora-cli info waiting for power-on, %.0f s", seconds);
    Figure("idle", inputs, cpu / wall * 100, 1.0, 1.0, "%");
  }
  // Connected and idle: found at power-on, no job posted.
  {
    Child child = Spawn({sim, "--profile", "avr328"}, true);
    CZAMchan c;
    c.OpenPortPath(child.port, CONNECT_BAUD);
    c.StartComThread();
    const auto t = Clock::now();
    while (!c.connected && Since(t) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double share = CpuShare([] {}, seconds);
    const bool found = c.connected != 0;
    c.ClosePort();
    Reap(child, true);
    char inputs[96];
    std::snprintf(inputs, sizeof inputs, "connected and idle, %.0f s%s", seconds, found ? "" : " (NOT FOUND)");
    Figure("idle", inputs, share * 100, 1.0, 1.0, "%");
  }
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string sim, cli, plot;
  std::vector<std::string> which;
  double idleSeconds = 5;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--sim" && i + 1 < args.size()) sim = args[++i];
    else if (args[i] == "--cli" && i + 1 < args.size()) cli = args[++i];
    else if (args[i] == "--plot-data" && i + 1 < args.size()) plot = args[++i];
    else if (args[i] == "--idle-seconds" && i + 1 < args.size()) idleSeconds = std::atof(args[++i].c_str());
    else if (args[i] == "--profile" && i + 1 < args.size()) kFamilies = {args[++i]};
    else which.push_back(args[i]);
  }
  if (which.empty() || sim.empty() || cli.empty()) {
    std::fprintf(stderr,
                 "usage: pelmora_figures --sim PELMORA-SIM --cli PELMORA-CLI [--plot-data FILE] "
                 "[--idle-seconds S] [--profile NAME] upload|unpaced|convert|idle...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/pelmora-figures-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  for (const std::string& w : which) {
    if (w == "upload") UploadFigures(sim, dir, plot);
    else if (w == "unpaced") UnpacedFigures(sim, dir);
    else if (w == "convert") ConvertFigures(cli, dir);
    else if (w == "idle") IdleFigures(sim, cli, idleSeconds);
    else std::fprintf(stderr, "unknown figure %s\n", w.c_str());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("%d figure(s) over target or failed\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace pelmora

int main(int argc, char** argv) { return pelmora::Main(argc, argv); }
