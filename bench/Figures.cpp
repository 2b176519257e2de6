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
//   command  the whole of `pelmora-cli upload` and `info`, process start to
//            exit, on pelmora-sim --paced switched on at the start, ÷ the
//            simulator's count of every byte of the session × 10 / baud;
//            with the time beyond the wire part by part, from the command's
//            own time-stamped trace (--trace)
//   station  `pelmora-cli station` with 1, 4 and 8 such devices: wall ÷
//            one device's bound, wall ÷ the wall of one, CPU ÷ wall
//   start    `pelmora-cli --version` ÷ `true`, best of many
//
// Times are wall-clock times of this machine; nothing here is a test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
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
#include <optional>
#include <random>
#include <sstream>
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
// The upload figures' ratios by "profile baud", for the whole command's plot.
std::map<std::string, double> jobRatios;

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
// Standard error goes to `errorFile`, or nowhere.
Child Spawn(const std::vector<std::string>& argv, bool readPort, const std::string& errorFile = "") {
  int fds[2];
  Child c;
  if (pipe(fds) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], 1);
    const int err = errorFile.empty() ? open("/dev/null", O_WRONLY)
                                      : open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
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
long Reap(Child& c, bool terminate);

// pelmora-sim with `args`. A pseudo-terminal whose number was freed just
// before sometimes loses its name in /dev/pts a moment after it was made
// (seen on this machine's stacked devpts mounts): the name is looked at
// after that moment, and such a simulator is kept until the next one has
// a number of its own, then ended.
Child SpawnSim(const std::vector<std::string>& args) {
  std::vector<Child> unreachable;
  Child c;
  for (int attempt = 0; attempt < 5; ++attempt) {
    c = Spawn(args, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    if (c.port.empty() || fs::exists(c.port, ec)) break;
    unreachable.push_back(c);
    c = Child{};
  }
  for (Child& u : unreachable) Reap(u, true);
  return c;
}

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
  Child child = SpawnSim(args);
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
        if (fraction == 1.0) {
          Figure("upload", inputs, r.seconds, r.bound, 1.03);
          jobRatios[profile + " " + std::to_string(baud)] = r.seconds / r.bound;
        }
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

  // The program's own footprint, to tell the image's share of its memory,
  // and its start alone: a convert of a file that is not there ends right
  // after the start-up.
  const long baseKiB = Time({cli, "--version"}, 3).second;
  const double start = Time({cli, "convert", (dir / "missing.hex").string(), (dir / "none.hex").string()}, 10).first;
  std::printf("         the program's start alone (convert of a missing file): %.4f s\n", start);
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
    Child child = SpawnSim({sim, "--profile", "avr328"});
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

// ---- the whole command ----

// The application area of a profile's device, as a head read finds it.
struct Layout {
  uint32_t from = 0, end = 0;
};

std::optional<Layout> ReadLayout(const std::string& sim, const std::string& profile) {
  Child child = SpawnSim({sim, "--profile", profile});
  std::optional<Layout> layout;
  if (!child.port.empty()) {
    CZAMchan c;
    c.SetJobEngine(RunJobPass);
    if (c.OpenPortPath(child.port, CONNECT_BAUD) == 0 && Connect(c, 10) && RunJob(c, JOB_RDHEAD) == 0)
      layout = Layout{c.hexImage.erasePrefix, static_cast<uint32_t>(c.head.imageEnd)};
    c.ClosePort();
  }
  Reap(child, true);
  return layout;
}

// A random image over the whole application area, named so that no
// firmware rule finds it (the command is given --yes --force).
std::string RandomImage(const fs::path& dir, const std::string& profile, const Layout& layout) {
  THexFile image(layout.end);
  std::mt19937 rng(7);
  for (uint32_t a = layout.from; a < layout.end; ++a) image.data[a] = static_cast<uint8_t>(rng() | 1);
  const fs::path hex = dir / ("image-" + profile + ".hex");
  image.StoreHex(hex);
  return hex.string();
}

// One line of a `pelmora-cli --trace` file.
struct TraceEvent {
  enum Kind { Stage, Note, Request, Ack, Answer, NoReply, RawOut, RawIn };
  double t = 0;  // seconds from the trace's start
  Kind kind = Note;
  std::string name;  // a request's command ("SND_DATA+ERPG+WRPG"), a stage's text
  int length = 0;    // data bytes of a request or an answer
  int code = -1;     // the code of SND_SPEC, RESET, GET_HW_T and SET_SPEED
  bool ok = true;    // a reply that came and passed its checks

  bool Reply() const { return kind == Ack || kind == Answer || kind == NoReply; }
  // Bytes on the wire: request command, length, data, check sum; answer
  // what, index, length, data, check sum; an acknowledgement or a raw byte.
  int WireBytes() const {
    switch (kind) {
      case Request: return length + 4;
      case Answer: return length + 5;
      case Ack: case RawOut: case RawIn: return 1;
      default: return 0;
    }
  }
  bool Is(const char* command, int withCode = -1) const {
    return kind == Request && name == command && (withCode < 0 || code == withCode);
  }
};

std::vector<TraceEvent> ReadTrace(const fs::path& file) {
  std::vector<TraceEvent> events;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    TraceEvent e;
    std::string arrow, word;
    if (!(words >> e.t >> arrow)) continue;  // the header lines
    if (arrow == "#") {
      std::getline(words, word);
      word.erase(0, word.find_first_not_of(' '));
      e.kind = word.rfind("stage ", 0) == 0 ? TraceEvent::Stage : TraceEvent::Note;
      e.name = e.kind == TraceEvent::Stage ? word.substr(6) : word;
    } else if (arrow == ">") {
      words >> word;
      if (word == "byte") {
        e.kind = TraceEvent::RawOut;
      } else {
        e.kind = TraceEvent::Request;
        e.name = word;
        words >> word >> e.length;
        if (const auto at = line.find(" code "); at != std::string::npos)
          e.code = static_cast<int>(std::strtol(line.c_str() + at + 6, nullptr, 0));
      }
    } else if (arrow == "<") {
      words >> word;
      if (word == "byte") {
        e.kind = TraceEvent::RawIn;
      } else if (word == "ANSWER") {
        e.kind = TraceEvent::Answer;
        words >> word >> word >> e.length >> word;
        e.ok = word.rfind("ok", 0) == 0;
      } else if (word == "ACK" || word == "NACK") {
        e.kind = TraceEvent::Ack;
        e.ok = word == "ACK" && line.size() >= 3 && line.compare(line.size() - 3, 3, " ok") == 0;
      } else {
        e.kind = TraceEvent::NoReply;
        e.ok = false;
      }
    } else {
      continue;
    }
    events.push_back(std::move(e));
  }
  return events;
}

// Where the time of one command went. Every moment from the process's
// start to its exit falls in exactly one part; each part's wire time is
// what its bytes need at the rate they crossed at.
enum Part {
  kStartUp, kPortOpen, kFirstWord, kHandshakeWait, kHandshakeExchanges, kConnectedToJob, kProbe, kTurnaround,
  kHostBetween, kSpeedSwitch, kFusePause, kBetweenJobs, kJobEndToClose, kClosingExchanges, kAfterClose, kParts
};
const char* const kPartNames[kParts] = {
    "start-up: exec, libraries, command line, archive",
    "the command's checks, port open, com thread",
    "until the device's first word (or idle probe)",
    "power-on answer: pause and quiet line",
    "power-on answer / idle probe: exchanges",
    "found -> the job's first request",
    "tunnel probe (0x2F) of each head read",
    "other exchanges: turnaround beyond bytes",
    "host between exchanges (Load HEX, stages)",
    "speed switch: port closed and reopened",
    "pause after locking the fuses",
    "between the two jobs (command's checks)",
    "job's end -> closing sequence",
    "closing sequence: exchanges",
    "after it: pause, port restore, exit",
};

struct Timeline {
  double elapsed[kParts] = {};
  double wire[kParts] = {};
  int exchanges[kParts] = {};
  int failed = 0;                  // replies that did not come or failed their checks
  // The head reads' steps, by request: exchanges, time to the next request, wire.
  struct Step {
    int exchanges = 0;
    double time = 0, wire = 0;
  };
  std::map<std::string, Step> headSteps;
  // The upload job's own head read, after the command's: time and wire.
  double secondHead = 0, secondHeadWire = 0;
  double Sum(const double* a) const {
    double s = 0;
    for (int p = 0; p < kParts; ++p) s += a[p];
    return s;
  }
};

std::string StepName(const TraceEvent& request) {
  char code[16] = "";
  if (request.Is("SND_SPEC")) std::snprintf(code, sizeof code, " 0x%02X", request.code);
  return request.name + code;
}

// Lays the trace over the process's life: start-up until the trace's
// first moment, then every interval between two of its lines.
Timeline Analyse(const std::vector<TraceEvent>& events, double startUp, double wall, int startBaud) {
  Timeline tl;
  tl.elapsed[kStartUp] = startUp;
  enum { Starting, Finding, Handshake, Connected, Jobs, Closing } phase = Starting;
  double rate = startBaud;  // host-only switches of the idle probe are not in the trace
  double prevT = 0;
  const TraceEvent* prev = nullptr;  // the last line on the line (not a stage or note)
  const TraceEvent* lastRequest = nullptr;
  double requestT = 0;
  int hardwareReads = 0;
  bool inHead = false, afterStage = false;
  double secondHeadFrom = -1, secondHeadWireFrom = 0;
  const auto add = [&](Part p, double dt, double wire) {
    tl.elapsed[p] += dt;
    tl.wire[p] += wire;
  };
  for (const TraceEvent& e : events) {
    if (e.kind == TraceEvent::Note) continue;
    const double dt = e.t - prevT;
    if (e.kind == TraceEvent::Stage) {
      if (secondHeadFrom >= 0 && tl.secondHead == 0 && e.name != "Read Head") {
        tl.secondHead = e.t - secondHeadFrom;
        tl.secondHeadWire = tl.Sum(tl.wire) - secondHeadWireFrom;
      }
      if (phase == Starting) {
        add(kPortOpen, dt, 0);
        phase = Finding;
      } else if (phase == Jobs && prev && prev->Reply()) {
        // A stage splits the host's gap: what comes after it is the stage's work.
        add(!afterStage && lastRequest && lastRequest->Is("SET_SPEED") ? kSpeedSwitch : kHostBetween, dt, 0);
        afterStage = true;
      } else {
        continue;
      }
      if (e.name != "Read Head" && e.name != "Connecting ZAM") inHead = false;
      prevT = e.t;
      continue;
    }
    const double wire = (e.Reply() || e.kind == TraceEvent::RawIn ? e.WireBytes() : 0) * 10.0 / rate;
    if (phase == Starting || phase == Finding) {
      // Announcements crossed while the program started: not the host's wait.
      add(kFirstWord, dt, 0);
      phase = Handshake;
    } else if (e.Reply() && prev && (prev->kind == TraceEvent::Request || prev->kind == TraceEvent::RawOut)) {
      const double both = wire + prev->WireBytes() * 10.0 / rate;
      Part p = kTurnaround;
      if (phase == Handshake) p = kHandshakeExchanges;
      else if (phase == Closing) p = kClosingExchanges;
      else if (prev->Is("SND_SPEC", 0x2F)) p = kProbe;
      add(p, dt, both);
      ++tl.exchanges[p];
      if (!e.ok && phase == Jobs) ++tl.failed;  // the idle probe's silent tries are no failure
      if (inHead && prev->kind == TraceEvent::Request) {
        Timeline::Step& step = tl.headSteps[StepName(*prev)];
        ++step.exchanges;
        step.wire += both;
        step.time += e.t - requestT;
      }
      if (prev->Is("SET_SPEED") && e.ok) rate = SpeedCodeBaud(prev->code);
      if (phase == Handshake && prev->Is("NOP") && e.ok) phase = Connected;
    } else {
      // A gap: the host's own time, or a pause, before its next byte.
      const bool request = e.kind == TraceEvent::Request;
      Part p = kHostBetween;
      if (phase == Handshake) {
        p = kHandshakeWait;
      } else if (phase == Connected) {
        p = kConnectedToJob;
      } else if (phase == Closing) {
        p = kClosingExchanges;
      } else if (request && e.Is("RESET")) {
        p = kJobEndToClose;
        phase = Closing;
        inHead = false;
      } else if (request && e.Is("GET_HW_T") && hardwareReads > 0 && prev && prev->ok) {
        p = kBetweenJobs;
      } else if (!afterStage && lastRequest && lastRequest->Is("SET_SPEED")) {
        p = kSpeedSwitch;
      } else if (!afterStage && lastRequest && lastRequest->Is("LK_FUSES")) {
        p = kFusePause;
      }
      // Bytes that go out in a gap (the power-on answer's 0xBF) count here.
      add(p, dt, wire + (prev && prev->kind == TraceEvent::RawOut ? 10.0 / rate : 0));
      if (inHead && lastRequest && request && (p == kHostBetween || p == kSpeedSwitch))
        tl.headSteps[StepName(*lastRequest)].time += dt;
      if (phase == Connected && request) phase = Jobs;
    }
    if (e.kind == TraceEvent::Request) {
      if (e.Is("GET_HW_T")) {
        if (++hardwareReads == 2) {
          secondHeadFrom = e.t;
          secondHeadWireFrom = tl.Sum(tl.wire);
        }
        inHead = true;
      }
      lastRequest = &e;
      requestT = e.t;
    }
    afterStage = false;
    prev = &e;
    prevT = e.t;
  }
  tl.elapsed[kAfterClose] += std::max(0.0, wall - startUp - prevT);
  return tl;
}

void PrintTimeline(const Timeline& tl, double simBound) {
  std::printf("         %-46s %9s %9s %9s %6s\n", "part", "time ms", "wire ms", "beyond ms", "count");
  for (int p = 0; p < kParts; ++p) {
    if (tl.elapsed[p] == 0 && tl.wire[p] == 0) continue;
    char count[16] = "";
    if (tl.exchanges[p] > 0) std::snprintf(count, sizeof count, "%d", tl.exchanges[p]);
    std::printf("         %-46s %9.1f %9.1f %9.1f %6s\n", kPartNames[p], tl.elapsed[p] * 1e3, tl.wire[p] * 1e3,
                (tl.elapsed[p] - tl.wire[p]) * 1e3, count);
  }
  const double elapsed = tl.Sum(tl.elapsed), wire = tl.Sum(tl.wire);
  std::printf("         %-46s %9.1f %9.1f %9.1f\n", "all", elapsed * 1e3, wire * 1e3, (elapsed - wire) * 1e3);
  if (const int n = tl.exchanges[kTurnaround]; n > 0)
    std::printf("         turnaround beyond the bytes, mean per exchange: %.3f ms (the trace counts in 1 ms steps)\n",
                (tl.elapsed[kTurnaround] - tl.wire[kTurnaround]) / n * 1e3);
  std::printf("         the simulator counted %.1f ms on the wire, the trace %.1f ms (the rest: announcements "
              "nobody read)%s\n",
              simBound * 1e3, wire * 1e3, tl.failed ? "; FAILED EXCHANGES in this run" : "");
  if (tl.secondHead > 0)
    std::printf("         the upload job's own head read, after the command's: %.1f ms, of it %.1f ms on the wire\n",
                tl.secondHead * 1e3, tl.secondHeadWire * 1e3);
  if (!tl.headSteps.empty()) {
    std::printf("         head read steps, both reads: %-25s %6s %9s %9s %9s\n", "request", "count", "time ms",
                "wire ms", "beyond ms");
    for (const auto& [name, step] : tl.headSteps)
      std::printf("         %-54s %6d %9.1f %9.1f %9.1f\n", name.c_str(), step.exchanges, step.time * 1e3,
                  step.wire * 1e3, (step.time - step.wire) * 1e3);
  }
}

struct CommandRun {
  bool ok = false;
  std::string error;
  double wall = 0, cpu = 0, startUp = 0;
  double bound = 0;  // the simulator's, one device
  double boundMax = 0;  // of the slowest device (a station)
  Timeline timeline;
};

double CpuOf(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs pelmora-cli (`before` the port, `after` it) against `devices`
// simulators started switched off and switched on the moment the command
// starts, as an operator powers the device when pressing the key; with
// "--running" among `simArgs` the bootloader already runs and is not
// switched. A single device's command writes its trace, which lays the run
// out part by part; a station gets every port. Simulators of a try whose
// port could not be opened go to `stale`, to be ended once the next try's
// have numbers of their own.
CommandRun RunCommandOnce(const std::string& sim, const std::string& cli, const fs::path& dir,
                          const std::vector<std::string>& simArgs, int devices, const std::vector<std::string>& before,
                          const std::vector<std::string>& after, bool station, int startBaud, std::vector<Child>& stale,
                          bool& portTrouble) {
  const bool trace = !station;
  const bool powerOn = std::find(simArgs.begin(), simArgs.end(), "--running") == simArgs.end();
  static int serial = 0;
  CommandRun r;
  std::vector<Child> sims;
  std::vector<fs::path> dumps;
  std::vector<std::string> ports;
  for (int i = 0; i < devices; ++i) {
    dumps.push_back(dir / ("dump-" + std::to_string(++serial) + ".json"));
    std::vector<std::string> args = {sim};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    // A bootloader found by the idle probe hears only bytes at its own rate,
    // as on a wire. After power-on host and device always agree on the
    // rate; there the simulator's strict rule would only drop the first
    // request after a speed switch whenever it comes within the simulator's
    // 1 ms sleep (it cannot tell on which side of the switch the bytes went
    // out), which no wire does.
    if (powerOn)
      args.push_back("--off");
    else
      args.push_back("--strict-rate");
    for (const std::string& a : {std::string("--paced"), std::string("--dump"), dumps.back().string()})
      args.push_back(a);
    sims.push_back(SpawnSim(args));
    ports.push_back(sims.back().port);
    if (ports.back().empty()) r.error = "pelmora-sim did not start";
  }
  const fs::path traceFile = dir / ("trace-" + std::to_string(++serial) + ".txt");
  std::vector<std::string> argv = {cli};
  argv.insert(argv.end(), before.begin(), before.end());
  if (!station) {
    argv.push_back("--port");
    argv.push_back(ports.front());
    if (trace)
      for (const std::string& a : {std::string("--trace"), traceFile.string(), std::string("-v")}) argv.push_back(a);
  }
  argv.insert(argv.end(), after.begin(), after.end());
  if (station)
    for (const std::string& p : ports) argv.insert(argv.end(), {"--port", p});

  // The trace's first moment is when its file is made: seen from here.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (trace) inotify_add_watch(watch, dir.c_str(), IN_CREATE);
  std::string output, errors;
  if (r.error.empty()) {
    const auto start = Clock::now();
    Child cli = Spawn(argv, false, (dir / "cli-stderr.txt").string());
    if (powerOn)
      for (const Child& s : sims) kill(s.pid, SIGUSR1);
    if (trace) {
      pollfd p{watch, POLLIN, 0};
      while (r.startUp == 0 && poll(&p, 1, 10000) == 1) {
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
          if (ev->len > 0 && traceFile.filename() == ev->name) r.startUp = Since(start);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
    rusage usage{};
    int status = 0;
    wait4(cli.pid, &status, 0, &usage);
    r.wall = Since(start);
    r.cpu = CpuOf(usage);
    char chunk[4096];
    for (ssize_t n; (n = read(cli.out, chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<size_t>(n));
    close(cli.out);
    std::ifstream err(dir / "cli-stderr.txt");
    errors.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok) {
      const std::string said = errors + output;
      r.error = "pelmora-cli ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                ": " + said.substr(said.size() > 800 ? said.size() - 800 : 0);
    }
  }
  close(watch);
  portTrouble = !r.ok && (errors + output).find("cann't be opened") != std::string::npos;
  if (portTrouble) {
    stale.insert(stale.end(), sims.begin(), sims.end());
    return r;
  }
  for (Child& s : sims) Reap(s, true);
  for (const fs::path& d : dumps) {
    std::ifstream in(d);
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    const double b = j.is_object() && j.contains("wire") ? j["wire"].value("boundSeconds", 0.0) : 0.0;
    if (r.bound == 0) r.bound = b;
    r.boundMax = std::max(r.boundMax, b);
  }
  if (r.ok && station && output.find("\"programmed\":" + std::to_string(devices)) == std::string::npos) {
    r.ok = false;
    r.error = "not every device was programmed: " + output;
  }
  if (r.ok && trace) r.timeline = Analyse(ReadTrace(traceFile), r.startUp, r.wall, startBaud);
  return r;
}

CommandRun RunCommand(const std::string& sim, const std::string& cli, const fs::path& dir,
                      const std::vector<std::string>& simArgs, int devices, const std::vector<std::string>& before,
                      const std::vector<std::string>& after, bool station, int startBaud) {
  std::vector<Child> stale;
  CommandRun r;
  bool portTrouble = true;
  for (int attempt = 0; attempt < 3 && portTrouble; ++attempt) {
    if (attempt > 0) std::printf("         (the pseudo-terminal's name was gone; again with a new simulator)\n");
    r = RunCommandOnce(sim, cli, dir, simArgs, devices, before, after, station, startBaud, stale, portTrouble);
  }
  for (Child& s : stale) Reap(s, true);
  return r;
}

std::vector<std::string> kCommandProfiles = {"avr328", "avr128"};

// The whole command against its wire, and the plot's bars: per case the
// upload job alone (the upload figure, when it ran) and the whole command.
void CommandFigures(const std::string& sim, const std::string& cli, const fs::path& dir, const std::string& plotData) {
  std::FILE* plot = plotData.empty() ? nullptr : std::fopen(plotData.c_str(), "w");
  if (plot) std::fprintf(plot, "# case upload_job_ratio whole_upload_ratio whole_info_ratio\n");
  for (const std::string& profile : kCommandProfiles) {
    const auto layout = ReadLayout(sim, profile);
    if (!layout) {
      ++failures;
      std::printf("command  %s: the head read for the image's layout failed\n", profile.c_str());
      continue;
    }
    const std::string image = RandomImage(dir, profile, *layout);
    for (int baud : {57600, 115200}) {
      const bool highSpeed = baud != 57600;
      std::vector<std::string> simArgs = {"--profile-file", ProfileFile(dir, profile, highSpeed)};
      // A bootloader without the speed switch talks at 115200 only when it
      // was started so, and is found by the idle probe; one that powers on
      // talks at 57600.
      int startBaud = CONNECT_BAUD;
      if (highSpeed && !HasHighSpeed(ReadyProfile(profile).value())) {
        simArgs.insert(simArgs.end(), {"--running", "--baud", "115200"});
        startBaud = 115200;
      }
      double ratios[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const bool upload = k == 0;
        const std::vector<std::string> after =
            upload ? std::vector<std::string>{"upload", image} : std::vector<std::string>{"info"};
        const CommandRun r = RunCommand(sim, cli, dir, simArgs, 1, {"--yes", "--force", "--wait", "30"}, after,
                                        false, startBaud);
        char inputs[96];
        std::snprintf(inputs, sizeof inputs, "%s %s %d baud%s", upload ? "upload" : "info", profile.c_str(), baud,
                      upload ? (", " + std::to_string(layout->end - layout->from) + " B").c_str() : "");
        if (!r.ok) {
          ++failures;
          std::printf("command  %-46s FAILED: %s\n", inputs, r.error.c_str());
          continue;
        }
        Figure("command", inputs, r.wall, r.bound, highSpeed ? 1.05 : 1.03);
        std::printf("         host CPU %.3f s (%.1f %% of the wall)\n", r.cpu, r.cpu / r.wall * 100);
        PrintTimeline(r.timeline, r.bound);
        ratios[k] = r.wall / r.bound;
      }
      if (plot) {
        const std::string key = profile + " " + std::to_string(baud);
        const auto job = jobRatios.find(key);
        std::fprintf(plot, "\"%s\" %.4f %.4f %.4f\n", key.c_str(), job == jobRatios.end() ? 0.0 : job->second,
                     ratios[0], ratios[1]);
      }
    }
  }
  if (plot) std::fclose(plot);
}

// A station of 1, 4 and 8 devices (avr328, 115200 after the speed switch).
void StationFigures(const std::string& sim, const std::string& cli, const fs::path& dir) {
  const auto layout = ReadLayout(sim, "avr328");
  if (!layout) {
    ++failures;
    std::printf("station  the head read for the image's layout failed\n");
    return;
  }
  const std::string image = RandomImage(dir, "avr328", *layout);
  double one = 0;
  for (int devices : {1, 4, 8}) {
    const CommandRun r = RunCommand(sim, cli, dir, {"--profile", "avr328"}, devices,
                                    {"--json", "--yes", "--force", "--wait", "30"}, {"station", image}, true,
                                    CONNECT_BAUD);
    char inputs[96];
    std::snprintf(inputs, sizeof inputs, "%d device(s), avr328 115200, %u B", devices, layout->end - layout->from);
    if (!r.ok) {
      ++failures;
      std::printf("station  %-46s FAILED: %s\n", inputs, r.error.c_str());
      continue;
    }
    if (devices == 1) one = r.wall;
    // Against the wire of the slowest device, and against one device alone.
    Figure("station", inputs, r.wall, r.boundMax, 1.05);
    if (devices > 1 && one > 0) {
      std::snprintf(inputs, sizeof inputs, "%d device(s): wall ÷ one device's wall", devices);
      Figure("station", inputs, r.wall, one, 1.05);
    }
    std::printf("         station CPU %.3f s, %.1f %% of the wall\n", r.cpu, r.cpu / r.wall * 100);
  }
}

// ---- start-up ----

void StartFigures(const std::string& sim, const std::string& cli, const std::string& cliUnstripped,
                  const fs::path& dir) {
  const std::string yes = fs::exists("/bin/true") ? "/bin/true" : "/usr/bin/true";
  // Interleaved, so that both see the same machine.
  constexpr int kRuns = 40;
  double bestTrue = 1e9, bestCli = 1e9, bestSim = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    bestTrue = std::min(bestTrue, Time({yes}, 1).first);
    bestCli = std::min(bestCli, Time({cli, "--version"}, 1).first);
    bestSim = std::min(bestSim, Time({sim, "--version"}, 1).first);
  }
  char inputs[96];
  std::snprintf(inputs, sizeof inputs, "pelmora-cli --version ÷ true, best of %d", kRuns);
  Figure("start", inputs, bestCli, bestTrue, 3.0);
  std::printf("         pelmora-sim --version (fewer libraries) %.4f s, %.2f × true\n", bestSim, bestSim / bestTrue);
  // A command's start-up with the look for an appended archive: convert of
  // a file that is not there ends right after it.
  if (!cliUnstripped.empty()) {
    const std::string missing = (dir / "missing.hex").string(), out = (dir / "out.hex").string();
    double stripped = 1e9, unstripped = 1e9;
    for (int i = 0; i < kRuns / 4; ++i) {
      stripped = std::min(stripped, Time({cli, "convert", missing, out}, 1).first);
      unstripped = std::min(unstripped, Time({cliUnstripped, "convert", missing, out}, 1).first);
    }
    std::printf("         start-up with the archive look-up (convert of a missing file): stripped %.4f s, "
                "with debug information (%.0f MB) %.4f s\n",
                stripped, static_cast<double>(fs::file_size(cliUnstripped)) / 1e6, unstripped);
  }
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string sim, cli, cliUnstripped, plot, commandPlot;
  std::vector<std::string> which;
  double idleSeconds = 5;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--sim" && i + 1 < args.size()) sim = args[++i];
    else if (args[i] == "--cli" && i + 1 < args.size()) cli = args[++i];
    else if (args[i] == "--plot-data" && i + 1 < args.size()) plot = args[++i];
    else if (args[i] == "--command-plot-data" && i + 1 < args.size()) commandPlot = args[++i];
    else if (args[i] == "--cli-unstripped" && i + 1 < args.size()) cliUnstripped = args[++i];
    else if (args[i] == "--idle-seconds" && i + 1 < args.size()) idleSeconds = std::atof(args[++i].c_str());
    else if (args[i] == "--profile" && i + 1 < args.size()) kFamilies = kCommandProfiles = {args[++i]};
    else which.push_back(args[i]);
  }
  if (which.empty() || sim.empty() || cli.empty()) {
    std::fprintf(stderr,
                 "usage: pelmora_figures --sim PELMORA-SIM --cli PELMORA-CLI [--cli-unstripped PELMORA-CLI] "
                 "[--plot-data FILE] [--command-plot-data FILE] [--idle-seconds S] [--profile NAME] "
                 "upload|unpaced|convert|idle|command|station|start...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/pelmora-figures-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const auto load = [] {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
  };
  // The machine is shared: its load says how far a figure can be trusted.
  std::printf("load average (1 and 5 min) at the start: %s\n", load().c_str());
  for (const std::string& w : which) {
    if (w == "upload") UploadFigures(sim, dir, plot);
    else if (w == "unpaced") UnpacedFigures(sim, dir);
    else if (w == "convert") ConvertFigures(cli, dir);
    else if (w == "idle") IdleFigures(sim, cli, idleSeconds);
    else if (w == "command") CommandFigures(sim, cli, dir, commandPlot);
    else if (w == "station") StationFigures(sim, cli, dir);
    else if (w == "start") StartFigures(sim, cli, cliUnstripped, dir);
    else std::fprintf(stderr, "unknown figure %s\n", w.c_str());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("load average at the end: %s\n%d figure(s) over target or failed\n", load().c_str(), failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace pelmora

int main(int argc, char** argv) { return pelmora::Main(argc, argv); }
