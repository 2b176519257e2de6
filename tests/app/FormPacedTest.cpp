// The window on real time against the simulated device behind a paced wire
// whose adapter hands every byte on 16 ms late (a USB adapter's default
// latency timer): a head read or upload that takes longer than the
// time-out's 20 ticks but keeps talking must never be abandoned.
#include <cctype>
#include <chrono>
#include <thread>

#include "FormTestUtil.h"
#include "sim/SimProfiles.h"
#include "sim/SimWire.h"

namespace pelmora::app_test {
namespace {

constexpr std::uint64_t kAdapterLatencyMs = 16;

class PacedRig : public FirmwareReadReset {
 protected:
  // The device announces itself from the first moment the port is read,
  // as one powered on right after the connect.
  void Start(SimConfig config) {
    line = std::make_shared<PacedLine>(std::make_shared<SimDevice>(std::move(config)), kAdapterLatencyMs);
    const fs::path exe = dir.Path() / "250115a_pelmora";
    std::ofstream(exe, std::ios::binary) << ProgramHost();
    ui.ownPath = exe;
    FormServices s;
    s.opener = std::make_shared<MemoryPortOpener>(line, RealClock());
    s.linkClock = RealClock();
    s.wait = [](int) {};
    s.comPorts = std::make_shared<ScriptedPorts>();
    s.firmwareFiles = std::make_shared<ScriptedFiles>();
    s.database = FirmwareDatabase();
    form = std::make_unique<TForm1>(ui, std::move(s));
    int exitCode = -1;
    ASSERT_TRUE(form->CreateForm(exitCode));
  }
  void TearDown() override {
    form.reset();
    FirmwareReadReset::TearDown();
  }
  // The window's timer: a tick every 50 ms until `done`; false after two
  // minutes (a hang guard). Every tick that shows the time-out is counted.
  bool TickUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      form->Timer1Timer();
      if (ui.StatusText() == "Timeout operation") ++timeouts;
      std::this_thread::sleep_for(std::chrono::milliseconds(kTimerIntervalMs));
    }
    return true;
  }
  bool HeadRead() {
    const CZAMchan& c = form->chan;
    return c.hwTableStatus == 0 && c.busy == 0 && c.jobKind == JOB_NONE && !ui[Control::EditHWKey].text.empty();
  }

  TempDir dir;
  ScopedEnv config{"PELMORA_CONFIG_DIR", (dir.Path() / "config").c_str()};
  ScopedEnv station{kStationDirVariable, (dir.Path() / "station").c_str()};
  FakeUi ui;
  std::shared_ptr<PacedLine> line;
  std::unique_ptr<TForm1> form;
  int timeouts = 0;
};

class Paced : public PacedRig, public ::testing::WithParamInterface<std::string> {};
using PacedUpload = PacedRig;

TEST_P(Paced, TheHeadOfASlowLineIsReadWithoutATimeout) {
  Start(test::Profile(GetParam().c_str()));
  form->Connect(Control::ButtonConnect);
  ASSERT_TRUE(TickUntil([&] { return HeadRead() || timeouts > 0; })) << ui.StatusText();
  EXPECT_EQ(timeouts, 0);
  EXPECT_TRUE(HeadRead()) << ui.StatusText();
  EXPECT_NE(ui.StatusColour(), Colour::Red) << ui.StatusText();
}

INSTANTIATE_TEST_SUITE_P(EveryProfile, Paced, ::testing::ValuesIn(ReadyProfileNames()),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// F11 after the head read: the upload starts with a head read of its own,
// as slow, and must get through to its end.
TEST_F(PacedUpload, GetsThroughItsOwnSlowHeadRead) {
  Start(test::Profile("avr328"));
  const fs::path firmware = dir.Write("261216a_CD265.hex", SmallHex(1024));
  ui.Type(Control::EditFile, firmware.string());
  form->ChangeEdit();
  form->Connect(Control::ButtonConnect);
  ASSERT_TRUE(TickUntil([&] { return HeadRead() || timeouts > 0; })) << ui.StatusText();
  form->OnHotKey(kHotKeyId);
  ASSERT_TRUE(TickUntil([&] {
    return timeouts > 0 || ui.StatusColour() == Colour::Red || ui.StatusText() == "HEX succesfully uploaded";
  })) << ui.StatusText();
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(ui.StatusText(), "HEX succesfully uploaded");
  const auto flash = line->Device()->Flash();
  for (int a = 8; a < 1024; ++a) ASSERT_EQ(flash[static_cast<std::size_t>(a)], static_cast<std::uint8_t>(a)) << a;
}

}  // namespace
}  // namespace pelmora::app_test
