// Host-side cost of the link, measured without a wire: the check sum, one
// request frame with its acknowledgement, and a whole 32 KiB upload job
// against the in-process simulated device on a virtual clock (so only the
// CPU time of both ends counts, not baud rates or time-outs).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "device/Jobs.h"
#include "files/HexFile.h"
#include "link/Frame.h"
#include "link/MemoryPort.h"
#include "link/ZamChannel.h"
#include "sim/SimProfiles.h"

namespace pelmora {
namespace {

void BM_Crc16(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
  for (auto _ : state) benchmark::DoNotOptimize(Crc16(bytes.data(), bytes.size(), CRC_POLYNOMIAL));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(3)->Arg(260);

// A connected channel on a simulated device.
struct Bench {
  explicit Bench(const char* profile)
      : device(std::make_shared<SimDevice>(ReadyProfile(profile).value())),
        chan(std::make_shared<MemoryPortOpener>(device, clock), clock) {
    chan.OpenPort(1, CONNECT_BAUD);
    for (int i = 0; i < 1000 && !chan.connected; ++i) {
      clock->SleepMs(1);
      chan.ConnectStep();
    }
  }
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<SimDevice> device;
  CZAMchan chan;
};

void BM_PageWrite(benchmark::State& state) {
  Bench b("avr328");
  uint8_t page[128];
  for (int i = 0; i < 128; ++i) page[i] = static_cast<uint8_t>(i);
  for (auto _ : state) benchmark::DoNotOptimize(b.chan.WritePage(0x1000, 0x1000, page, 128));
  state.SetBytesProcessed(state.iterations() * 128);
}
BENCHMARK(BM_PageWrite);

void BM_UploadJob(benchmark::State& state) {
  Bench b("avr328");
  const auto path = std::filesystem::temp_directory_path() / ("pelmora-bench-" + std::to_string(getpid()) + ".hex");
  THexFile image(0x7000);
  for (uint32_t a = 0; a < image.size; ++a) image.data[a] = static_cast<uint8_t>(a * 7);
  image.StoreHex(path);
  for (auto _ : state) {
    CZAMchan& c = b.chan;
    c.jobKind = JOB_UPLOAD;
    c.jobFileName = path.string();
    c.stage = 0;
    c.busy = 1;
    while (c.busy == 1) RunJobPass(c);
    if (c.result != 0) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(state.iterations() * image.size);
  std::filesystem::remove(path);
}
BENCHMARK(BM_UploadJob)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmora

BENCHMARK_MAIN();
