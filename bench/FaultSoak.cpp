// The fault soak: many uploads against the simulated device, each with its
// own seeded mix of faults (bytes lost or damaged both ways, dropped,
// refused, wrongly acknowledged, late and in-order delayed replies, a
// spoilt page write, page or fuse answers cut short, a merge write whose
// acknowledgement is lost, a line that goes dead), judged against the
// device's real memory afterwards.
//
// Each upload runs what `pelmora-cli upload` runs, the head read and then
// the upload job with its read-back of every page written (as the command
// line does unless --no-verify), on the in-process device and a virtual clock, in a child
// process of its own, so that a crash or a hang is counted rather than
// ending the soak. An upload whose job reports success (the command line
// then says "HEX succesfully uploaded" and exits 0) must have left the
// image in flash and the booting sign set; one that reports failure is an
// honest failure.
//
//   pelmora_fault_soak [--uploads N] [--seed S] [--profile NAME] [--loss R] [--verbose]
//                      [--trace I]   (upload number I alone, with a trace of stages and lost bytes)
//                      [--no-verify] (no read-back, as `pelmora-cli upload --no-verify`)
//                      [--hang-minutes M] (protocol time a job may take before it counts as hung)
//
// Prints one summary line and exits 1 when any upload was a false success,
// a hang or a crash.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "device/Jobs.h"
#include "files/HexFile.h"
#include "link/MemoryPort.h"
#include "link/ZamChannel.h"
#include "sim/SimProfiles.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// The line between host and device: loses or damages bytes both ways, and
// can go dead after a number of bytes.
class NoisyLine : public MemoryPeer {
 public:
  NoisyLine(std::shared_ptr<SimDevice> device, double loss, double damage, uint64_t deadAfter, uint32_t seed)
      : device_(std::move(device)), loss_(loss), damage_(damage), deadAfter_(deadAfter), rng_(seed) {}

  // With a trace, lost bytes go to standard error; with SOAK_BYTES set in
  // the environment, every byte that crosses too ('>' to the device).
  bool trace = false;
  std::shared_ptr<LinkClock> clock;

  void HostToDevice(uint8_t byte, int baud) override {
    if (Cross(byte, '>')) device_->HostToDevice(byte, baud);
  }
  void RunUntil(uint64_t nowMs) override { device_->RunUntil(nowMs); }
  bool DeviceToHost(uint8_t& byte, int baud) override {
    while (device_->DeviceToHost(byte, baud))
      if (Cross(byte, '<')) return true;
    return false;
  }
  void PurgeHostInput() override { device_->PurgeHostInput(); }

 private:
  // One byte on its way: false when the line loses it, else perhaps damaged.
  bool Cross(uint8_t& byte, char way) {
    if (Dead()) return false;
    if (Roll(loss_)) {
      if (trace) std::fprintf(stderr, "%8llu ms: %s byte %02x lost\n", Now(), way == '>' ? "host" : "device", byte);
      return false;
    }
    if (Roll(damage_)) byte ^= static_cast<uint8_t>(1u << (rng_() % 8));
    if (trace && std::getenv("SOAK_BYTES")) std::fprintf(stderr, "%c %02x\n", way, byte);
    return true;
  }
  unsigned long long Now() { return clock ? static_cast<unsigned long long>(clock->NowMs()) : 0; }
  bool Dead() { return deadAfter_ != 0 && ++bytes_ > deadAfter_; }
  bool Roll(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  std::shared_ptr<SimDevice> device_;
  double loss_, damage_;
  uint64_t deadAfter_;
  uint64_t bytes_ = 0;
  std::mt19937 rng_;
};

// What a clean head read tells about a profile's flash.
struct Layout {
  uint32_t erasePrefix = 0;
  uint32_t imageEnd = 0;
  uint32_t pageSize = 0;
  int64_t noteAddress = -1, infoAddress = -1;
};

// A job that takes longer hangs (--hang-minutes). With the read-back a job
// may carry two uploads and two read-backs (a page that differs earns one
// more of each), so it gets four times the time of a plain upload.
uint64_t gVirtualLimitMs = 0;
constexpr uint64_t kPlainLimitMs = 30ull * 60 * 1000;
int gWallLimitSeconds = 120;

// A page write that the device acknowledged but stored wrong is beyond what
// the host can see on devices whose command set has no read-back
// verification when the read-back is off (--no-verify): counted apart then,
// not as a false success of ours. With the read-back on it is one.
enum Verdict { kSuccess, kHonest, kFalseSuccess, kHang, kCrash, kUnseenSpoil, kVerdicts };
const char* const kVerdictNames[] = {"success", "honest failure", "FALSE SUCCESS", "HANG", "CRASH",
                                     "spoilt write unseen (no read-back)"};

// Runs one job the way the com thread does: one engine pass per turn until
// busy drops. False when it did not end within the virtual limit.
bool RunJob(CZAMchan& c, VirtualClock& clock, int kind, const std::string& file) {
  c.jobKind = kind;
  c.jobFileName = file;
  c.jobVersionText.reset();
  c.totalWeight = -1;
  c.stage = 0;
  c.stageCount = 0;
  c.busy.store(1, std::memory_order_release);
  const uint64_t end = clock.NowMs() + gVirtualLimitMs;
  while (c.busy.load(std::memory_order_acquire) == 1) {
    if (clock.NowMs() > end) return false;
    RunJobPass(c);
  }
  return true;
}

bool Connect(CZAMchan& c, VirtualClock& clock) {
  for (int i = 0; i < 20000 && c.connected == 0; ++i) {
    clock.SleepMs(1);
    c.ConnectStep();
  }
  return c.connected != 0;
}

Layout LearnLayout(const std::string& profile) {
  auto clock = std::make_shared<VirtualClock>();
  auto device = std::make_shared<SimDevice>(ReadyProfile(profile).value());
  CZAMchan c(std::make_shared<MemoryPortOpener>(device, clock), clock);
  c.SetJobEngine(RunJobPass);
  Layout l;
  if (c.OpenPort(1, CONNECT_BAUD) != 0 || !Connect(c, *clock) || !RunJob(c, *clock, JOB_RDHEAD, "") ||
      c.result != 0)
    return l;
  l.erasePrefix = c.hexImage.erasePrefix;
  l.imageEnd = static_cast<uint32_t>(c.head.imageEnd);
  l.pageSize = static_cast<uint32_t>(c.head.pageSize);
  l.noteAddress = c.head.noteAddress;
  l.infoAddress = c.head.infoAddress;
  return l;
}

struct Plan {
  std::string profile;
  double loss = 0, damage = 0;
  uint64_t deadAfter = 0;
  SimFaults faults;
  std::string Describe() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s loss %.1f%% damage %.2f%% dead %llu | drop %d crc %d nack %d ackidx %d late %d delayed %d/%dms "
                  "spoil %d on %d | cut %d of cmd %d to %d in %05x-%05x | merge acks lost %d",
                  profile.c_str(), loss * 100, damage * 100, static_cast<unsigned long long>(deadAfter),
                  faults.dropReplies, faults.corruptCrc, faults.nackFrames, faults.wrongAckIndex, faults.lateReplies,
                  faults.delayedReplies, faults.delayReplyMs, faults.corruptPageWrites, faults.onlyCommand,
                  faults.cutAnswers, faults.cutCommand, faults.cutTo, faults.cutFrom, faults.cutUntil,
                  faults.dropMergeAcks);
    return text;
  }
};

const double kLossRates[] = {0, 0.001, 0.005, 0.02};

Plan MakePlan(std::mt19937& rng, const std::vector<std::string>& profiles, const std::map<std::string, Layout>& layouts,
              double forcedLoss) {
  Plan p;
  p.profile = profiles[rng() % profiles.size()];
  p.loss = forcedLoss >= 0 ? forcedLoss : kLossRates[rng() % 4];
  const double damages[] = {0, 0, 0.0005, 0.002};
  p.damage = damages[rng() % 4];
  if (rng() % 20 == 0) p.deadAfter = 200 + rng() % 60000;
  if (rng() % 2 == 0) {
    const int commands[] = {-1, -1, SET_ADR, SND_DATA, GET_DATA, NOP, RD_FUSES, GET_HW_T, SND_SPEC, LK_FUSES};
    SimFaults& f = p.faults;
    f.onlyCommand = commands[rng() % 10];
    const int kinds = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < kinds; ++k) {
      const int n = 1 + static_cast<int>(rng() % 3);
      switch (rng() % 6) {
        case 0: f.dropReplies += n; break;
        case 1: f.corruptCrc += n; break;
        case 2: f.nackFrames += n; break;
        case 3: f.wrongAckIndex += n; break;
        case 4: f.lateReplies += n; f.lateReplyMs = 800 + static_cast<int>(rng() % 300); break;
        case 5: f.delayedReplies += n; f.delayReplyMs = 800 + static_cast<int>(rng() % 300); break;
      }
    }
  }
  if (rng() % 10 == 0) p.faults.corruptPageWrites = 1 + static_cast<int>(rng() % 2);
  // Answers cut short: page reads somewhere in the image, or the fuse
  // bytes; a few of them, or every one.
  SimFaults& f = p.faults;
  switch (rng() % 10) {
    case 0: {
      const Layout& l = layouts.at(p.profile);
      const uint32_t pages = (l.imageEnd - l.erasePrefix) / l.pageSize;
      f.cutCommand = GET_DATA;
      f.cutTo = 1 + static_cast<int>(rng() % (l.pageSize - 1));
      f.cutFrom = l.erasePrefix + static_cast<uint32_t>(rng() % pages) * l.pageSize;
      f.cutUntil = f.cutFrom + (1 + static_cast<uint32_t>(rng() % 8)) * l.pageSize;
      f.cutAnswers = rng() % 2 ? -1 : 1 + static_cast<int>(rng() % 3);
      break;
    }
    case 1:
      f.cutCommand = RD_FUSES;
      f.cutTo = 1 + static_cast<int>(rng() % 15);
      f.cutAnswers = rng() % 2 ? -1 : 1 + static_cast<int>(rng() % 3);
      break;
    default:
      break;
  }
  // A merge write (boot sign, last page, information block, note) served
  // but its acknowledgement lost.
  if (rng() % 10 == 0) f.dropMergeAcks = 1 + static_cast<int>(rng() % 2);
  return p;
}

// A firmware for the layout: random code from the image's start, a few
// empty pages, an end that may fall inside a page.
std::vector<uint8_t> MakeImage(const Layout& l, std::mt19937& rng) {
  std::vector<uint8_t> image(l.imageEnd, 0xFF);
  const uint32_t span = l.imageEnd - l.erasePrefix;
  const uint32_t end = l.erasePrefix + std::max<uint32_t>(2 * l.pageSize, static_cast<uint32_t>(rng() % span));
  for (uint32_t a = l.erasePrefix; a < std::min(end, l.imageEnd); ++a) image[a] = static_cast<uint8_t>(rng());
  for (int gap = 0; gap < 3; ++gap) {
    const uint32_t page = l.erasePrefix + static_cast<uint32_t>(rng() % (span / l.pageSize)) * l.pageSize;
    std::fill(image.begin() + page, image.begin() + std::min(page + l.pageSize, l.imageEnd), 0xFF);
  }
  return image;
}

// The first flash byte that differs from the image where the upload owns
// the flash, or -1.
int64_t FirstDifference(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image, const Layout& l,
                        const SimConfig& config) {
  const uint32_t from = std::max<uint32_t>(l.erasePrefix, config.keepResetVector ? 8 : 0);
  const auto in = [](uint32_t a, int64_t start, int64_t n) { return start >= 0 && a >= start && a < start + n; };
  for (uint32_t a = from; a < image.size(); ++a) {
    if (in(a, l.noteAddress, 128) || in(a, l.infoAddress, 48) || in(a, config.bootStart, config.bootSize)) continue;
    if (a >= flash.size() || flash[a] != image[a]) return a;
  }
  return -1;
}

// Whether the information block (from the version mark on: what every
// family keeps) and the note hold what the finish wrote; the name of the
// first that does not, or nullptr.
const char* FinishDifference(const SimDevice& device, const CZAMchan& c) {
  const auto info = device.InfoBlock();
  if (info.size() == 48 && !std::equal(info.begin() + 30, info.end(), c.head.infoBlock.begin() + 30))
    return "information block";
  const auto note = device.Note();
  if (c.head.family != FAMILY_DSPIC && note.size() == 128 && !std::equal(note.begin(), note.end(), c.head.newNote.begin()))
    return "note";
  return nullptr;
}

// One upload, in the child. Writes "verdict|text" to `out`.
void RunUpload(const Plan& plan, const Layout& layout, uint32_t seed, const fs::path& dir, int out, bool readBack,
               bool trace = false) {
  std::mt19937 rng(seed);
  const std::vector<uint8_t> image = MakeImage(layout, rng);
  const fs::path file = dir / ("261216a_SOAK" + std::to_string(seed) + ".hex");
  THexFile hex(static_cast<uint32_t>(image.size()));
  std::copy(image.begin(), image.end(), hex.data.get());
  std::string text;
  Verdict verdict = kHonest;
  std::shared_ptr<SimDevice> device;
  uint64_t tookMs = 0;
  if (hex.StoreHex(file) != 0) {
    text = "could not write the firmware: " + std::string(hex.message);
  } else {
    auto clock = std::make_shared<VirtualClock>();
    struct Took {
      std::shared_ptr<VirtualClock> clock;
      uint64_t& ms;
      ~Took() { ms = clock->NowMs(); }
    } took{clock, tookMs};
    device = std::make_shared<SimDevice>(ReadyProfile(plan.profile).value());
    device->SetFaults(plan.faults);
    auto line = std::make_shared<NoisyLine>(device, plan.loss, plan.damage, plan.deadAfter, seed * 7919u + 1);
    CZAMchan c(std::make_shared<MemoryPortOpener>(line, clock), clock);
    c.SetJobEngine(RunJobPass);
    // What `pelmora-cli upload` sets: every page written is read back.
    c.readBackAll = readBack;
    if (trace) {
      line->trace = true;
      line->clock = clock;
      c.SetStageObserver([&](const std::string& stage) {
        std::fprintf(stderr, "%8llu ms: stage %s (%s)\n", static_cast<unsigned long long>(clock->NowMs()),
                     stage.c_str(), c.diagText);
      });
    }
    if (c.OpenPort(1, CONNECT_BAUD) != 0 || !Connect(c, *clock)) {
      text = "No bootloader answered";
    } else if (!RunJob(c, *clock, JOB_RDHEAD, "")) {
      verdict = kHang;
      text = "head read did not end: " + c.StageText();
    } else if (c.result != 0) {
      text = c.ErrorText() + " / " + c.FailureDetail();
    } else if (!RunJob(c, *clock, JOB_UPLOAD, file.string())) {
      verdict = kHang;
      text = "upload did not end: " + c.StageText();
    } else if (c.result != 0) {
      text = c.ErrorText() + " / " + c.FailureDetail();
      if (device->BootingSign() == 0xA5) text += " (the device is marked bootable)";
    } else {
      const int64_t wrong = FirstDifference(device->Flash(), image, layout, device->Config());
      const bool spoilt = device->Faults().corruptPageWrites < plan.faults.corruptPageWrites;
      if (wrong >= 0 && spoilt && c.commandSetLevel != 0 && !c.readBackAll) {
        verdict = kUnseenSpoil;
        text = "flash differs where the device spoilt a page write it acknowledged";
      } else if (wrong >= 0) {
        verdict = kFalseSuccess;
        char detail[96];
        std::snprintf(detail, sizeof detail, "HEX succesfully uploaded, but flash differs at 0x%05llX",
                      static_cast<unsigned long long>(wrong));
        text = detail;
      } else if (device->BootingSign() != 0xA5) {
        verdict = kFalseSuccess;
        text = "HEX succesfully uploaded, but the booting sign is not set";
      } else if (const char* what = FinishDifference(*device, c)) {
        verdict = kFalseSuccess;
        text = std::string("HEX succesfully uploaded, but the ") + what + " differs from what was written";
      } else {
        verdict = kSuccess;
        text = "HEX succesfully uploaded";
      }
    }
  }
  if (trace && device) {
    // The frames the device received, with the address each SET_ADR named.
    for (const SimFrame& f : device->Frames()) {
      uint32_t value = 0;
      for (size_t i = 0; i < f.data.size() && i < 4; ++i) value |= static_cast<uint32_t>(f.data[i]) << (8 * i);
      std::fprintf(stderr, "frame %02x len %zu %s%05x\n", f.command, f.data.size(),
                   (f.command & 0x0F) == SET_ADR ? "addr " : "data ", value);
    }
  }
  const std::string line = std::to_string(verdict) + "|" + std::to_string(tookMs) + "|" + text + "\n";
  if (write(out, line.data(), line.size()) < 0) std::_Exit(3);
}

// Forks a child for the upload and judges how it ended.
Verdict Judge(const Plan& plan, const Layout& layout, uint32_t seed, const fs::path& dir, bool readBack,
              std::string& text, uint64_t& virtualMs) {
  int fds[2];
  if (pipe(fds) != 0) {
    text = "pipe failed";
    return kCrash;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    RunUpload(plan, layout, seed, dir, fds[1], readBack);
    close(fds[1]);
    std::_Exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  pollfd wait{fds[0], POLLIN, 0};
  bool timedOut = false;
  for (;;) {
    const int ready = poll(&wait, 1, gWallLimitSeconds * 1000);
    if (ready == 0) {
      timedOut = true;
      kill(child, SIGKILL);
      break;
    }
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (timedOut) {
    text = "no end within " + std::to_string(gWallLimitSeconds) + " s";
    return kHang;
  }
  if (WIFSIGNALED(status)) {
    text = std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return kCrash;
  }
  const size_t bar = got.find('|');
  const size_t bar2 = bar == std::string::npos ? bar : got.find('|', bar + 1);
  if (bar2 == std::string::npos || WEXITSTATUS(status) != 0) {
    text = "no report (exit " + std::to_string(WEXITSTATUS(status)) + ")";
    return kCrash;
  }
  virtualMs = std::strtoull(got.c_str() + bar + 1, nullptr, 10);
  text = got.substr(bar2 + 1);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return static_cast<Verdict>(std::atoi(got.c_str()));
}

int Main(int argc, char** argv) {
  int uploads = 100;
  uint32_t seed = 1;
  double forcedLoss = -1;
  bool verbose = false;
  bool readBack = true;
  int only = -1;
  std::vector<std::string> profiles = {"avr328", "avr128", "dspic4011", "sh7047", "samc21"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--uploads" && more) uploads = std::atoi(argv[++i]);
    else if (a == "--seed" && more) seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--profile" && more) profiles = {argv[++i]};
    else if (a == "--loss" && more) forcedLoss = std::atof(argv[++i]);
    else if (a == "--verbose") verbose = true;
    else if (a == "--trace" && more) only = std::atoi(argv[++i]);
    else if (a == "--no-verify") readBack = false;
    else if (a == "--hang-minutes" && more) gVirtualLimitMs = std::strtoull(argv[++i], nullptr, 10) * 60 * 1000;
    else {
      std::fprintf(stderr,
                   "usage: pelmora_fault_soak [--uploads N] [--seed S] [--profile NAME] [--loss R] [--verbose] [--trace I]"
                   " [--no-verify] [--hang-minutes M]\n");
      return 2;
    }
  }
  if (gVirtualLimitMs == 0) gVirtualLimitMs = readBack ? 4 * kPlainLimitMs : kPlainLimitMs;
  if (readBack) gWallLimitSeconds = 300;
  std::map<std::string, Layout> layouts;
  for (const std::string& p : profiles) {
    if (!ReadyProfile(p)) {
      std::fprintf(stderr, "unknown profile %s\n", p.c_str());
      return 2;
    }
    layouts[p] = LearnLayout(p);
    if (layouts[p].pageSize == 0) {
      std::fprintf(stderr, "%s: the clean head read failed\n", p.c_str());
      return 1;
    }
  }
  char pattern[] = "/tmp/pelmora-soak-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;

  std::mt19937 rng(seed);
  int counts[kVerdicts] = {};
  std::map<double, std::pair<int, int>> byLoss;  // loss rate -> successes, uploads
  std::map<double, double> lineSeconds;           // loss rate -> protocol time of the successes
  for (int i = 0; i < uploads; ++i) {
    const uint32_t uploadSeed = static_cast<uint32_t>(rng());
    const Plan plan = MakePlan(rng, profiles, layouts, forcedLoss);
    if (only >= 0) {
      // Upload number `only` alone, in this process, with a trace.
      if (i != only) continue;
      std::fprintf(stderr, "%s\n", plan.Describe().c_str());
      RunUpload(plan, layouts[plan.profile], uploadSeed, dir, STDOUT_FILENO, readBack, true);
      break;
    }
    std::string text;
    uint64_t virtualMs = 0;
    const Verdict v = Judge(plan, layouts[plan.profile], uploadSeed, dir, readBack, text, virtualMs);
    ++counts[v];
    auto& bucket = byLoss[plan.loss];
    bucket.first += v == kSuccess;
    ++bucket.second;
    if (v == kSuccess) lineSeconds[plan.loss] += static_cast<double>(virtualMs) / 1000;
    if (verbose || (v != kSuccess && v != kHonest && v != kUnseenSpoil))
      std::printf("#%d seed %u %s: %s: %s\n", i, uploadSeed, plan.Describe().c_str(), kVerdictNames[v], text.c_str());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  std::printf("soak seed %u, read-back %s: uploads %d, successes %d, honest failures %d, false successes %d, hangs %d, crashes %d,"
              " spoilt writes unseen without read-back %d; success by byte loss:",
              seed, readBack ? "on" : "off", uploads, counts[kSuccess], counts[kHonest], counts[kFalseSuccess], counts[kHang], counts[kCrash],
              counts[kUnseenSpoil]);
  for (const auto& [loss, sn] : byLoss) std::printf(" %.1f%% %d/%d", loss * 100, sn.first, sn.second);
  // Waits (time-outs, retry pauses) cost protocol time; the bytes themselves
  // cross in no time here.
  std::printf("; mean waiting time of a success:");
  for (const auto& [loss, sn] : byLoss)
    std::printf(" %.1f%% %.1fs", loss * 100, sn.first ? lineSeconds[loss] / sn.first : 0.0);
  std::printf("\n");
  return counts[kFalseSuccess] + counts[kHang] + counts[kCrash] == 0 ? 0 : 1;
}

}  // namespace
}  // namespace pelmora

int main(int argc, char** argv) { return pelmora::Main(argc, argv); }
