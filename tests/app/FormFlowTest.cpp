// The window as an operator lives through it, driven by timer ticks against
// the in-process simulated device: uploads, downloads, the job results on
// the status line, the hanging job's time-out and the automatic disconnect.
#include "FormTestUtil.h"

namespace pelmora::app_test {
namespace {

using Flow = FormRig;

TEST_F(Flow, UploadPressedBeforePowerOnProgramsTheDeviceWhenItAppears) {
  Start();
  const fs::path file = Firmware("261216a_CD265.hex");
  ChooseFile(file);
  form->Upload(Control::ButtonUpload);
  EXPECT_EQ(form->UploadRequest, kUploadWanted);
  ASSERT_TRUE(chan().HasThread());
  for (int i = 0; i < 5; ++i) Tick();
  // Nothing answers yet: the window waits and says so.
  EXPECT_EQ(ui.StatusText(), "Waiting for connection...");
  EXPECT_EQ(ui[Control::LabelInfo1].text, "Power off/on the ignition !");
  EXPECT_EQ(ui[Control::ButtonConnect].text, "Disconnect");
  EXPECT_FALSE(ui[Control::ComboBoxComPort].enabled);
  // A second press changes nothing while the request waits.
  form->Upload(Control::ButtonUpload);
  EXPECT_EQ(form->UploadRequest, kUploadWanted);

  device->PowerOn();
  bool sawStage = false;
  ASSERT_TRUE(TickUntil([&] {
    sawStage = sawStage || ui.StatusPriority() == kPriorityStage;
    return ui.StatusText() == "HEX succesfully uploaded";
  })) << ui.StatusText();
  EXPECT_TRUE(sawStage);
  EXPECT_EQ(ui.StatusColour(), Colour::Lime);
  EXPECT_EQ(ui[Control::LabelInfo].colour, Colour::Lime);
  EXPECT_EQ(form->UploadRequest, kUploadIdle);
  EXPECT_TRUE(FlashHolds(1024));
  EXPECT_EQ(device->Device().BootingSign(), kBootingSignStable);
  // The head is read again; its "Ignition connected" does not hide the result.
  ASSERT_TRUE(TickUntil([&] { return chan().busy == 0 && chan().jobKind == 0 && chan().infoStatus == 0; }));
  Tick();
  EXPECT_EQ(ui.StatusText(), "HEX succesfully uploaded");
  EXPECT_EQ(ui[Control::LabelSetInfo].text, "---CORRECT---");
  EXPECT_EQ(ui[Control::EditVerHex].text, "261216a_");
  EXPECT_EQ(ui.clientHeight, form->FullHeight);
  EXPECT_TRUE(chan().HasThread()) << "no automatic disconnect unless ticked";
}

TEST_F(Flow, UploadOfAFileThatCannotBeOpenedRequestsNothing) {
  Start();
  ChooseFile(dir.Path() / "missing.hex");
  form->Upload(Control::ButtonUpload);
  EXPECT_EQ(ui.StatusText(), "Can't open file !");
  EXPECT_EQ(ui.StatusPriority(), kPriorityConnection);
  EXPECT_EQ(form->UploadRequest, kUploadIdle);
  EXPECT_FALSE(chan().HasThread());
}

TEST_F(Flow, AutomaticDisconnectAfterAnUploadKeepsTheResult) {
  Start();
  ui.Tick(Control::CheckBoxAutoDisconnect, true);
  form->CheckBoxAutoDisconnectClick();
  ChooseFile(Firmware("261216a_CD265.hex"));
  ConnectDevice();
  form->Upload(Control::ButtonUpload);
  ASSERT_TRUE(TickUntil([&] { return !chan().HasThread(); })) << ui.StatusText();
  EXPECT_EQ(ui.StatusText(), "HEX succesfully uploaded");
  EXPECT_TRUE(FlashHolds(1024));
  EXPECT_EQ(ui[Control::ButtonConnect].text, "Connect");
  EXPECT_TRUE(ui[Control::ComboBoxComPort].enabled);
  EXPECT_EQ(chan().hwTableStatus, -1);
  const PostedMessage released{"TMainForm", kCompanionMessage, 1, kPortReleased};
  EXPECT_EQ(ui.posted.back(), released);
}

TEST_F(Flow, TheOperatorsDisconnectClearsTheStatusLine) {
  Start();
  ConnectDevice();
  EXPECT_EQ(ui.StatusText(), "Ignition connected");
  form->Connect(Control::ButtonConnect);
  EXPECT_FALSE(chan().HasThread());
  EXPECT_EQ(ui.StatusText(), "");
  Tick();
  EXPECT_EQ(ui[Control::EditHWKey].text, "");
  // The firmware group keeps showing the last device.
  EXPECT_NE(ui[Control::LabelSetInfo].text, "Firmware info");
}

// Refusals and questions of the checks before an upload come when the head
// is read, in their order, and the answer decides.
TEST_F(Flow, NormalModeAsksAboutAForeignFileThenRefusesAnOpenDevice) {
  SimConfig open = test::Profile("avr328");
  open.fuses[1] = 0xFF;  // lock bits free: not locked
  Start(open);
  ChooseFile(Firmware("261216a_CD100.hex"));
  ConnectDevice();
  EXPECT_EQ(ui.StatusText(), "Ignition connected - NOT LOCKED");

  ui.ExpectBox("Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???", BoxAnswer::No);
  form->Upload(Control::ButtonUpload);
  Tick();
  EXPECT_EQ(form->UploadRequest, kUploadIdle);
  EXPECT_TRUE(chan().HasThread());
  // Yes to the question still meets the lock.
  ui.ExpectBox("Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???", BoxAnswer::Yes);
  ui.ExpectBox("Ignition NOT Locked, programming disabled !");
  form->Upload(Control::ButtonUpload);
  Tick();
  EXPECT_EQ(form->UploadRequest, kUploadIdle);
  EXPECT_EQ(ui.boxes.back().caption, "Error");
  EXPECT_EQ(ui.boxes.back().icon, BoxIcon::Error);
  Tick();
  EXPECT_EQ(chan().jobKind, JOB_NONE) << "no upload was posted";
  EXPECT_FALSE(FlashHolds(1024));
  EXPECT_TRUE(chan().HasThread()) << "a normal window stays connected";
}

TEST_F(Flow, TheTimerDoesNothingWhileABoxIsOpen) {
  Start();
  ChooseFile(Firmware("261216a_CD100.hex"));
  ConnectDevice();
  int ticksSeen = -1;
  // The platform's timer keeps firing while the question is open.
  ui.ExpectBox("Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???", BoxAnswer::No);
  form->Upload(Control::ButtonUpload);
  const int before = form->TickCount;
  ui.onBox = [&] {
    form->Timer1Timer();
    form->Timer1Timer();
    ticksSeen = form->TickCount;
  };
  Tick();
  EXPECT_EQ(ticksSeen, before + 1) << "ticks during the box are ignored";
  EXPECT_EQ(ui.boxes.size(), 1u) << "the question is not asked twice";
}

// A job that does not leave its first stages is abandoned on the 21st tick
// after the one that requested it, and the engine stops touching the device.
TEST_F(Flow, AHangingJobTimesOutAndTheEngineLetsItGo) {
  Start();
  ChooseFile(Firmware("261216a_CD265.hex"));
  ConnectDevice();
  ui.ClearStatus(kClearAll);
  // The upload's head read loses its first reply and hangs in its wait for
  // it until the test lets the clock go on.
  device->Device().SetFaults({.dropReplies = 1});
  clock->CloseWhen([&] { return chan().jobKind == JOB_UPLOAD && chan().stage == 1; });
  form->Upload(Control::ButtonUpload);
  Tick();
  ASSERT_EQ(chan().jobKind, JOB_UPLOAD);
  const int requested = form->JobStartTick;
  ASSERT_TRUE(WaitFor([&] { return clock->Holding(); }));
  EXPECT_EQ(chan().stage, 1);
  while (form->TickCount < requested + kJobStartTicks) {
    form->Timer1Timer();
    ASSERT_EQ(chan().busy, 1) << "abandoned too early, tick " << form->TickCount;
  }
  form->Timer1Timer();
  EXPECT_EQ(form->TickCount, requested + kJobStartTicks + 1);
  EXPECT_EQ(chan().busy, 0);
  EXPECT_EQ(ui.StatusText(), "Timeout operation");
  EXPECT_EQ(ui.StatusColour(), Colour::Red);
  EXPECT_EQ(ui.StatusTicks(), 80 - 1);
  EXPECT_EQ(ui.StatusPriority(), kPriorityJobError);

  // The abandoned pass wakes up on a device that answers again and must
  // leave it alone: nothing of the firmware is written.
  device->Device().ClearFrames();
  const uint64_t seen = chan().NewsCount();
  clock->Open();
  // The com thread tells when the abandoned pass has ended.
  ASSERT_TRUE(WaitFor([&] { return chan().NewsCount() != seen; }));
  for (const SimFrame& f : device->Device().Frames()) {
    EXPECT_EQ(f.command & (FLAG_WRPG | FLAG_ERPG), 0) << "a page written after the job was abandoned";
    EXPECT_NE(f.command & 0x0F, SND_DATA) << "data sent after the job was abandoned";
  }
  EXPECT_FALSE(FlashHolds(1024));
  EXPECT_EQ(chan().busy, 0);
  EXPECT_EQ(ui.StatusText(), "Timeout operation");
}

TEST_F(Flow, AnEmptyHardwareTableShowsWhyAndKeepsTheWindowCompact) {
  SimConfig blank = test::Profile("avr328");
  blank.avrTable = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Start(blank);
  form->Connect(Control::ButtonConnect);
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return ui.StatusColour() == Colour::Red; })) << ui.StatusText();
  EXPECT_EQ(ui.StatusText(), chan().ErrorText());
  EXPECT_FALSE(ui.StatusText().empty());
  EXPECT_EQ(ui.StatusPriority(), kPriorityConnection);
  EXPECT_EQ(ui.clientHeight, form->CompactHeight);
  EXPECT_EQ(ui[Control::EditProcessor].text, "");
  // The head is not asked for again and nothing is uploaded.
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(chan().jobKind, JOB_NONE);
  EXPECT_TRUE(chan().HasThread());
}

struct ResultCase {
  const char* name;
  int kind;
  int result;
  bool unlocked;
  const char* status;
  Colour colour;
  int ticks;
  int priority;
  bool box;  // failureDetail shown in a box
};

class JobResults : public FormRig, public ::testing::WithParamInterface<ResultCase> {
 protected:
  std::atomic<int> finishedKind{0};  // outlives the test body with the com thread
};

// The job ends as the scripted engine says; the display shows it.
TEST_P(JobResults, ShowTheirStatus) {
  const ResultCase& c = GetParam();
  engine = [this, &c](CZAMchan& ch) {
    if (ch.jobKind == JOB_RDHEAD) return RunJobPass(ch);
    finishedKind = ch.jobKind.load();
    ch.SetFailure("the detail", "the error");
    ch.result = c.result;
    ch.busy = 0;
  };
  Start();
  ConnectDevice();
  if (c.unlocked) chan().head.locked = 0;
  form->UploadRequest = c.kind == JOB_UPLOAD || c.kind == JOB_EEWR ? kUploadDecided : kUploadIdle;
  form->DownloadRequest = c.kind == JOB_DNLOAD ? kDownloadStarted : kDownloadIdle;
  switch (c.kind) {
    case JOB_UPLOAD: ASSERT_EQ(chan().RequestUpload("x.hex"), 0); break;
    case JOB_DNLOAD: ASSERT_EQ(chan().RequestDownload("x.hex"), 0); break;
    case JOB_EEWR: ASSERT_EQ(chan().RequestEepromWrite(0, 16, "x.bin"), 0); break;
    case JOB_EERD: ASSERT_EQ(chan().RequestEepromRead(0, 16, "x.bin"), 0); break;
  }
  if (c.box) ui.ExpectBox("the detail");
  Tick();
  EXPECT_EQ(finishedKind, c.kind);
  EXPECT_EQ(ui.StatusText(), c.status);
  EXPECT_EQ(ui.StatusColour(), c.colour);
  // The tick that showed the result has counted once already.
  EXPECT_EQ(ui.StatusTicks(), c.ticks > 0 ? c.ticks - 1 : 0);
  EXPECT_EQ(ui.StatusPriority(), c.priority);
  EXPECT_EQ(ui[Control::LabelInfo].text, c.status);
  if (c.result == 0) {
    // Success gives the request back and reads the head again (an upload
    // in normal mode too), without "Ignition connected" over the result.
    EXPECT_EQ(form->UploadRequest, kUploadIdle);
    EXPECT_EQ(form->DownloadRequest, kDownloadIdle);
    EXPECT_EQ(chan().jobKind, JOB_RDHEAD);
    ASSERT_TRUE(TickUntil([&] { return chan().jobKind == JOB_NONE; }, 5));
    EXPECT_EQ(ui.StatusText(), c.status);
    EXPECT_EQ(form->AutoDisconnectArmed, false) << "consumed by the timer";
  } else {
    EXPECT_EQ(chan().jobKind, JOB_NONE);
    // A failed download gives its request back; a failed upload's returns
    // on the next idle tick.
    EXPECT_EQ(form->DownloadRequest, kDownloadIdle);
    Tick();
    EXPECT_EQ(form->UploadRequest, kUploadIdle);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Display, JobResults,
    ::testing::Values(
        ResultCase{"UploadOk", JOB_UPLOAD, 0, false, "HEX succesfully uploaded", Colour::Lime, 200, 10, false},
        ResultCase{"UploadOkUnlocked", JOB_UPLOAD, 0, true, "Ignition connected - NOT LOCKED", Colour::Yellow, 0, 10,
                   false},
        ResultCase{"UploadFailed", JOB_UPLOAD, 2, false, "the error", Colour::Red, 200, 11, false},
        ResultCase{"UploadFileBad", JOB_UPLOAD, 3, false, "the error", Colour::Red, 200, 11, true},
        ResultCase{"DownloadOk", JOB_DNLOAD, 0, false, "HEX succesfully stored", Colour::Lime, 80, 10, false},
        ResultCase{"DownloadFailed", JOB_DNLOAD, 2, false, "the error", Colour::Red, 200, 11, false},
        ResultCase{"EepromWriteOk", JOB_EEWR, 0, false, "EE data (BIN) succesfully uploaded", Colour::Lime, 200, 10,
                   false},
        ResultCase{"EepromReadOk", JOB_EERD, 0, false, "EE data (BIN) succesfully stored", Colour::Lime, 80, 10,
                   false},
        ResultCase{"EepromReadFailed", JOB_EERD, 3, false, "the error", Colour::Red, 200, 11, true}),
    [](const auto& info) { return std::string(info.param.name); });


// The adapter is pulled out while the firmware is written: the job and the
// connection end at once, nobody is asked about the port that is gone, and
// after it is back and connected again the device is programmed as usual.
TEST_F(Flow, APortThatVanishesDuringAnUploadEndsTheConnectionWithoutAQuestion) {
  Start();
  ChooseFile(Firmware("261216a_CD265.hex", 8192));
  ConnectDevice();
  clock->CloseWhen([&] { return chan().jobKind == JOB_UPLOAD && chan().stage >= 3; });
  form->Upload(Control::ButtonUpload);
  Tick();
  ASSERT_TRUE(WaitFor([&] { return clock->Holding(); }));
  opener->Vanish();
  clock->Open();
  ASSERT_TRUE(WaitFor([&] { return chan().PortLost() && chan().busy == 0; }));
  form->Timer1Timer();
  EXPECT_TRUE(ui.boxes.empty()) << ui.boxes.front().text;
  EXPECT_FALSE(chan().HasThread());
  EXPECT_FALSE(chan().PortLost());
  EXPECT_EQ(ui.StatusText(), "COM port dismounted");
  EXPECT_EQ(ui.StatusColour(), Colour::Red);
  EXPECT_EQ(ui[Control::ButtonConnect].text, "Connect");
  EXPECT_TRUE(ui[Control::ComboBoxComPort].enabled);
  EXPECT_EQ(ui[Control::EditHWKey].text, "") << "the device's head is gone with its port";
  EXPECT_EQ(ui[Control::EditProcessor].text, "");
  EXPECT_EQ(form->UploadRequest, kUploadIdle);
  EXPECT_EQ(ui.posted.back(), (PostedMessage{"TMainForm", kCompanionMessage, 1, kPortReleased}));

  opener->Replug();
  device->PowerOff();
  ConnectDevice();
  form->OnHotKey(kHotKeyId);
  ASSERT_TRUE(TickUntil([&] { return chan().busy == 0 && form->UploadRequest == kUploadIdle; })) << ui.StatusText();
  EXPECT_EQ(ui.StatusText(), "HEX succesfully uploaded");
  EXPECT_TRUE(FlashHolds(8192));
}

// The port list no longer shows the port while a job runs on it (and the
// link has not noticed yet): the window lets it go without a question.
TEST_F(Flow, APortThatLeavesThePortListDuringAJobIsLetGoWithoutAQuestion) {
  Start();
  ChooseFile(Firmware("261216a_CD265.hex", 8192));
  ConnectDevice();
  clock->CloseWhen([&] { return chan().jobKind == JOB_UPLOAD && chan().stage >= 3; });
  form->Upload(Control::ButtonUpload);
  Tick();
  ASSERT_TRUE(WaitFor([&] { return clock->Holding(); }));
  ports->ports = {};
  ASSERT_TRUE(form->ScanComPorts());
  // The held job is let go once the window breaks it off.
  std::thread release([&] {
    WaitFor([&] { return chan().quitRequested.load() == 1; });
    clock->Open();
  });
  form->FillComPortList();
  clock->Open();
  release.join();
  EXPECT_TRUE(ui.boxes.empty()) << ui.boxes.front().text;
  EXPECT_FALSE(chan().HasThread());
  EXPECT_EQ(ui.StatusText(), "COM port dismounted");
  EXPECT_EQ(ui.ItemTexts(Control::ComboBoxComPort), std::vector<std::string>{"(COM1-n/a)"});
}

// Whatever the platform throws while drawing, the handlers finish their
// work and the next tick draws again.
TEST_F(Flow, ADrawingThatFailsNeitherEndsAHandlerNorStopsTheWindow) {
  Start();
  ChooseFile(Firmware("261216a_CD265.hex"));
  ui.failingControl = Control::ButtonConnect;
  EXPECT_NO_THROW(form->Connect(Control::ButtonConnect));
  EXPECT_TRUE(chan().HasThread());
  EXPECT_FALSE(ui[Control::ComboBoxComPort].enabled);
  ui.failingControl.reset();
  Tick();
  EXPECT_EQ(ui[Control::ButtonConnect].text, "Disconnect") << "the change of link state is drawn again";

  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return chan().hwTableStatus == 0 && chan().busy == 0 && chan().jobKind == 0; }));
  // Every redraw of the hardware group fails from now on; the upload's
  // own redraw before its checks must not end the tick.
  ui.failingControl = Control::EditProcessor;
  form->Upload(Control::ButtonUpload);
  bool threw = false;
  for (int i = 0; i < 400 && ui.StatusText() != "HEX succesfully uploaded"; ++i) {
    Settle();
    try {
      form->Timer1Timer();
    } catch (...) {
      threw = true;
      break;
    }
  }
  EXPECT_FALSE(threw);
  EXPECT_EQ(ui.StatusText(), "HEX succesfully uploaded");
}

TEST_F(Flow, ABoxThatThrowsLeavesTheTimerRunning) {
  Start();
  ChooseFile(Firmware("261216a_CD100.hex"));
  ConnectDevice();
  ui.ExpectBox("Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???");
  ui.boxThrows = true;
  form->Upload(Control::ButtonUpload);
  Tick();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_FALSE(ui.MessageBoxOpen());
  EXPECT_EQ(form->UploadRequest, kUploadIdle) << "a box that failed answers No";
  const int before = form->TickCount;
  Tick();
  EXPECT_EQ(form->TickCount, before + 1);
}

}  // namespace
}  // namespace pelmora::app_test
