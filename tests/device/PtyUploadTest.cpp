// An upload of every family over a real pseudo-terminal: the channel on the
// termios backend, its com thread running the job engine, and pelmora-sim
// with a ready profile, checked through the simulator's memory dump.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "device/DeviceTestUtil.h"
#include "device/Jobs.h"
#include "files/HexFile.h"
#include "link/ZamChannel.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

bool WaitUntil(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ChannelPtyUpload : public ::testing::TestWithParam<const char*> {};

TEST_P(ChannelPtyUpload, ProgramsTheDevice) {
  TempDir dir;
  const auto dump = dir.Path() / "dump.json";
  std::vector<uint8_t> firmware;
  uint32_t first = 0;
  {
    SimProcess sim(kSim, {"--profile", GetParam(), "--dump", dump.string()});
    ASSERT_TRUE(sim.ok());
    CZAMchan c;
    c.SetJobEngine(RunJobPass);
    ASSERT_EQ(c.OpenPortPath(sim.port(), CONNECT_BAUD), 0) << c.ErrorText();
    ASSERT_EQ(c.StartComThread(), 0);
    ASSERT_TRUE(WaitUntil([&] { return c.connected.load() == 1; }, 10000));
    ASSERT_EQ(c.RequestReadHead(), 0);
    ASSERT_TRUE(WaitUntil([&] { return c.busy.load() == 0; }, 20000));
    ASSERT_EQ(c.result, 0) << c.ErrorText() << " / " << c.FailureDetail();

    // Three pages of code where the family's firmware begins.
    first = c.hexImage.erasePrefix;
    THexFile image(static_cast<uint32_t>(c.head.imageEnd));
    for (uint32_t i = 0; i < 3u * static_cast<uint32_t>(c.head.pageSize); ++i)
      image.data[first + i] = static_cast<uint8_t>(i * 11 + 3);
    firmware.assign(image.data.get() + first, image.data.get() + first + 3 * c.head.pageSize);
    const auto path = dir.Path() / "261216a_FW.hex";
    ASSERT_EQ(image.StoreHex(path), 0);
    c.head.newNote.fill(0xFF);
    ASSERT_EQ(c.RequestUpload(path.string()), 0);
    ASSERT_TRUE(WaitUntil([&] { return c.busy.load() == 0; }, 60000));
    EXPECT_EQ(c.result, 0) << c.ErrorText() << " / " << c.FailureDetail();
    EXPECT_EQ(c.ClosePort(), 0);
  }
  std::ifstream in(dump);
  const auto d = nlohmann::json::parse(in);
  EXPECT_EQ(d["bootingSign"], 0xA5);
  // Find the firmware's bytes in the dumped flash runs (the reset vector of
  // dsPIC and SH-2 stays the bootloader's).
  std::vector<uint8_t> flash(first + firmware.size(), 0xFF);
  for (const auto& run : d["flash"]) {
    const uint32_t at = run["address"];
    const std::string hex = run["hex"];
    for (size_t i = 0; i + 1 < hex.size() && at + i / 2 < flash.size(); i += 2)
      flash[at + i / 2] = static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  const size_t skip = std::string(GetParam()) == "dspic4011" || std::string(GetParam()) == "sh7047" ? 8 : 0;
  EXPECT_TRUE(std::equal(firmware.begin() + static_cast<long>(skip), firmware.end(),
                         flash.begin() + first + static_cast<long>(skip)));
}

// The simulator killed in the middle of an upload: its side of the
// pseudo-terminal closes for good, the next write fails, and the job ends
// with the reason; the com thread leaves by itself and closing succeeds.
TEST(ChannelPtyLost, AKilledSimulatorEndsTheJobAndTheThread) {
  TempDir dir;
  SimProcess sim(kSim, {"--profile", "avr128"});
  ASSERT_TRUE(sim.ok());
  CZAMchan c;
  c.SetJobEngine(RunJobPass);
  int pages = 0;
  c.SetFrameObserver([&](const FrameEvent& e) {  // on the com thread, which alone touches `sim` meanwhile
    if (e.kind == FrameEvent::Request && (e.code & 0x0F) == SND_DATA && ++pages == 10) sim.Kill();
  });
  ASSERT_EQ(c.OpenPortPath(sim.port(), CONNECT_BAUD), 0) << c.ErrorText();
  ASSERT_EQ(c.StartComThread(), 0);
  ASSERT_TRUE(WaitUntil([&] { return c.connected.load() == 1; }, 10000));
  ASSERT_EQ(c.RequestReadHead(), 0);
  ASSERT_TRUE(WaitUntil([&] { return c.busy.load() == 0; }, 20000));
  ASSERT_EQ(c.result, 0) << c.ErrorText() << " / " << c.FailureDetail();
  THexFile image(static_cast<uint32_t>(c.head.imageEnd));
  for (uint32_t i = 0; i < 40u * static_cast<uint32_t>(c.head.pageSize); ++i) image.data[i] = static_cast<uint8_t>(i * 3);
  const auto path = dir.Path() / "261216a_FW.hex";
  ASSERT_EQ(image.StoreHex(path), 0);
  c.head.newNote.fill(0xFF);
  ASSERT_EQ(c.RequestUpload(path.string()), 0);
  ASSERT_TRUE(WaitUntil([&] { return c.busy.load() == 0; }, 60000));
  EXPECT_NE(c.result, 0);
  EXPECT_EQ(c.ErrorText(), kPortLostText);
  EXPECT_TRUE(c.PortLost());
  EXPECT_TRUE(WaitUntil([&] { return c.ThreadEnded(); }, 10000));
  EXPECT_EQ(c.ClosePort(), 0);
  EXPECT_FALSE(c.HasThread());
  EXPECT_FALSE(c.PortLost());
}

INSTANTIATE_TEST_SUITE_P(Device, ChannelPtyUpload, ::testing::Values("avr328", "dspic4011", "sh7047", "samc21"));

}  // namespace
}  // namespace pelmora::test
