// End to end: pelmora-sim serves a ready profile on a pseudo-terminal, the
// channel reads its head through the termios backend (switching to 115200
// baud where the device allows it), writes a note, and the simulator's
// dump at its end shows the note.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "device/DeviceTestUtil.h"
#include "device/HeadReader.h"
#include "link/ZamChannel.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A small job engine: the head read with the engine's four attempts, then
// the note, then the end of the job.
void HeadAndNoteEngine(CZAMchan& c) {
  int code = kHeadFailed;
  for (int attempt = 0; attempt < 4 && code == kHeadFailed; ++attempt) code = ReadHead(c);
  static const char kNote[] = "written end to end";
  bool ok = false;
  for (int attempt = 0; code == kHeadDone && attempt < 4 && !ok; ++attempt)
    ok = c.MergeWrite(static_cast<uint32_t>(c.head.noteAddress), reinterpret_cast<const uint8_t*>(kNote),
                      sizeof kNote) == 0;
  if (!ok) c.SetFailure(c.diagText, "head or note failed");
  c.result = ok ? 0 : 2;
  c.busy.store(0, std::memory_order_release);
}

struct PtyCase {
  const char* profile;
  int family;
  uint16_t hwKey;
  int baud;
};

class SimOnPty : public ::testing::TestWithParam<PtyCase> {};

TEST_P(SimOnPty, HeadReadNoteWrittenAndDumped) {
  const PtyCase& p = GetParam();
  TempDir dir;
  SetExecutableDirectory(dir.Path());  // no reference bootloaders
  const auto dumpPath = dir.Path() / "dump.json";
  {
    SimProcess sim(kSim, {"--profile", p.profile, "--dump", dumpPath.string()});
    ASSERT_TRUE(sim.ok());
    CZAMchan c;
    ASSERT_EQ(c.OpenPortPath(sim.port(), 57600), 0) << c.ErrorText();
    c.SetJobEngine(HeadAndNoteEngine);
    ASSERT_EQ(c.StartComThread(), 0);
    ASSERT_TRUE(WaitFor([&] { return c.connected == 1; }, 5000));
    ASSERT_EQ(c.RequestReadHead(), 0);
    ASSERT_TRUE(WaitFor([&] { return c.busy == 0; }, 30000));
    EXPECT_EQ(c.result, 0) << c.FailureDetail();
    EXPECT_EQ(c.head.family, p.family);
    EXPECT_EQ(c.head.HardwareKey(), p.hwKey);
    EXPECT_EQ(c.hwTableStatus, 0);
    PortSettings settings;
    c.portHandle->GetSettings(settings);
    EXPECT_EQ(settings.baud, p.baud);
    EXPECT_EQ(c.ClosePort(), 0);
  }  // the simulator ends here and writes its dump
  SetExecutableDirectory(std::nullopt);
  std::ifstream in(dumpPath);
  ASSERT_TRUE(in.good());
  const auto dump = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(dump.is_discarded());
  EXPECT_EQ(dump["profile"], p.profile);
  const std::string note = dump["note"]["hex"];
  // "written" in hex.
  EXPECT_EQ(note.substr(0, 14), "7772697474656e");
}

INSTANTIATE_TEST_SUITE_P(Profiles, SimOnPty,
                         ::testing::Values(PtyCase{"avr328", 0, 265, 115200},
                                           PtyCase{"avr128", 0, 72, 57600},
                                           PtyCase{"samc21", 3, 28672, 115200}),
                         [](const auto& info) { return std::string(info.param.profile); });

// The fault options of pelmora-sim reach the device: page reads in the
// range answer short, those outside it whole; a lost merge acknowledgement
// is retried and the page holds what was written.
TEST(SimFaultOptions, CutAnswersInARangeAndLostMergeAcks) {
  SimProcess sim(kSim, {"--profile", "avr328", "--cut-answers", "GET_DATA:64", "--cut-range", "0x1000-0x1080",
                        "--drop-merge-acks", "1"});
  ASSERT_TRUE(sim.ok());
  CZAMchan c;
  std::string outcome;
  c.SetJobEngine([&](CZAMchan& ch) {
    const uint8_t bytes[] = {0x12, 0x34, 0x56};
    char text[160];
    const int inRange = ch.ReadPageData(0x1000, 128);
    const std::string shortText = ch.diagText;
    const int outside = ch.ReadPageData(0x1080, 128);
    const int merged = ch.MergeWrite(0x2010, bytes, 3);
    const int back = ch.ReadPageData(0x2000, 128);
    std::snprintf(text, sizeof text, "%d %s | %d %d | %d %d %02x%02x%02x", inRange, shortText.c_str(), outside,
                  ch.answerLength, merged, back, ch.answerData[0x10], ch.answerData[0x11], ch.answerData[0x12]);
    outcome = text;
    ch.result = 0;
    ch.busy.store(0, std::memory_order_release);
  });
  ASSERT_EQ(c.OpenPortPath(sim.port(), CONNECT_BAUD), 0) << c.ErrorText();
  ASSERT_EQ(c.StartComThread(), 0);
  ASSERT_TRUE(WaitFor([&] { return c.connected.load() == 1; }, 10000));
  ASSERT_EQ(c.RequestReadHead(), 0);
  ASSERT_TRUE(WaitFor([&] { return c.busy.load() == 0; }, 20000));
  EXPECT_EQ(outcome, "1 <short answer 64 of 128> | 0 128 | 0 0 123456");
  EXPECT_EQ(c.ClosePort(), 0);
}

}  // namespace
}  // namespace pelmora::test
