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
  EXPECT_EQ(ui.StatusText(), "Read Head - comunication failed... HW table is empty");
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
        // A failed write stays until the operator acts; the detail goes
        // with the text unless a box shows it.
        ResultCase{"UploadFailed", JOB_UPLOAD, 2, false, "the error the detail", Colour::Red, 0, 11, false},
        ResultCase{"UploadFileBad", JOB_UPLOAD, 3, false, "the error", Colour::Red, 0, 11, true},
        ResultCase{"DownloadOk", JOB_DNLOAD, 0, false, "HEX succesfully stored", Colour::Lime, 80, 10, false},
        ResultCase{"DownloadFailed", JOB_DNLOAD, 2, false, "the error the detail", Colour::Red, 200, 11, false},
        ResultCase{"EepromWriteOk", JOB_EEWR, 0, false, "EE data (BIN) succesfully uploaded", Colour::Lime, 200, 10,
                   false},
        ResultCase{"EepromWriteFailed", JOB_EEWR, 2, false, "the error the detail", Colour::Red, 0, 11, false},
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
  EXPECT_EQ(ui.StatusText(), "COM port dismounted, UNFINISHED...");
  EXPECT_EQ(ui.StatusColour(), Colour::Red);
  // The device is half-programmed: that stays said until the operator acts.
  for (int i = 0; i < 200; ++i) Tick();
  EXPECT_EQ(ui.StatusText(), "COM port dismounted, UNFINISHED...");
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
  EXPECT_EQ(ui.StatusText(), "COM port dismounted, UNFINISHED...");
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


// Every page an upload wrote is read back, whatever the command set: a page
// the device acknowledged but stored wrong fails the upload with its
// address. "ReadBackAll=0" in the settings verifies only a BASIC
// bootloader's uploads, as the window did before.
struct ReadBackCase {
  const char* name;
  const char* settings;  // lines of [BOOTLOADER]
  bool caught;
};

class UploadReadBack : public FormRig, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(UploadReadBack, FindsAPageStoredWrongUnlessSwitchedOff) {
  const ReadBackCase& c = GetParam();
  fs::create_directories(dir.Path() / "config");
  std::ofstream(dir.Path() / "config" / "Pelmora_v2.2.ini") << "[BOOTLOADER]\n" << c.settings;
  Start();
  ChooseFile(Firmware("261216a_CD265.hex"));
  ConnectDevice();
  ASSERT_NE(chan().commandSetLevel, 0) << "a command set whose uploads are not verified otherwise";
  // Every write of the page at 0x100 is acknowledged and stores its byte at
  // 0x140 with a bit flipped.
  device->Device().SetFaults({.corruptPageWrites = -1, .spoilFrom = 0x100, .spoilUntil = 0x101});
  form->Upload(Control::ButtonUpload);
  ASSERT_TRUE(TickUntil([&] {
    return form->UploadRequest == kUploadIdle && chan().busy == 0 && chan().jobKind == JOB_NONE;
  })) << ui.StatusText();
  EXPECT_NE(device->Device().Flash()[0x140], 0x40) << "the fault did not bite";
  if (!c.caught) {
    EXPECT_EQ(ui.StatusText(), "HEX succesfully uploaded");
    return;
  }
  EXPECT_EQ(ui.StatusText(),
            "Verifying - doesn't match (repeatly), UNFINISHED... read back 0x50 at 0x00140, expected 0x40");
  EXPECT_EQ(ui.StatusColour(), Colour::Red);
  EXPECT_NE(device->Device().BootingSign(), kBootingSignStable) << "the bootloader keeps the device";
  // The device is half-programmed: the failure stays until the operator acts.
  for (int i = 0; i < 250; ++i) Tick();
  EXPECT_EQ(ui.StatusText().rfind("Verifying - doesn't match", 0), 0u) << ui.StatusText();
  form->Upload(Control::ButtonUpload);
  EXPECT_EQ(ui.StatusText(), "");
}

INSTANTIATE_TEST_SUITE_P(Flow, UploadReadBack,
                         ::testing::Values(ReadBackCase{"ByDefault", "", true},
                                           ReadBackCase{"SwitchedOn", "ReadBackAll=1\n", true},
                                           ReadBackCase{"SwitchedOff", "ReadBackAll=0\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A head read that cannot succeed ends with its reason, which stays; the
// device is read again only when it announces itself (powered off and on).
struct HeadFailureCase {
  const char* name;
  std::uint8_t scrambleKey;
  SimFaults faults;
  const char* status;
};

class HeadReadFailures : public FormRig, public ::testing::WithParamInterface<HeadFailureCase> {};

TEST_P(HeadReadFailures, EndWithTheirReasonUntilTheDeviceAnnouncesItselfAgain) {
  const HeadFailureCase& c = GetParam();
  SimConfig config = test::Profile("avr328");
  config.scrambleKey = c.scrambleKey;
  Start(config);
  device->Device().SetFaults(c.faults);
  form->Connect(Control::ButtonConnect);
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == c.status; })) << ui.StatusText();
  Tick();  // the restarted link is drawn
  EXPECT_EQ(ui.StatusColour(), Colour::Red);
  EXPECT_EQ(ui.StatusPriority(), kPriorityConnection);
  EXPECT_EQ(ui[Control::LabelInfo1].text, "Power off/on the ignition !");
  EXPECT_EQ(ui[Control::EditProcessor].text, "");
  EXPECT_EQ(ui.clientHeight, form->CompactHeight);

  // Ten seconds on, nothing more was asked of the device and the reason stands.
  device->Device().ClearFrames();
  for (int i = 0; i < 200; ++i) Tick();
  EXPECT_TRUE(device->Device().Frames().empty()) << "the head was read again";
  EXPECT_EQ(ui.StatusText(), c.status);

  // Powered off and on (a sound device this time), it is read at once.
  device->PowerOff();
  device->Replace(std::make_shared<SimDevice>(test::Profile("avr328")));
  device->PowerOn();
  ASSERT_TRUE(WaitFor([&] { return chan().connected.load() == 1; })) << "the announcement was not answered";
  ASSERT_TRUE(TickUntil([&] { return chan().hwTableStatus == 0 && chan().busy == 0 && chan().jobKind == 0; }))
      << ui.StatusText();
  EXPECT_EQ(ui.StatusText().rfind("Ignition connected", 0), 0u) << ui.StatusText();
  EXPECT_NE(ui[Control::EditProcessor].text, "");
}

INSTANTIATE_TEST_SUITE_P(
    Flow, HeadReadFailures,
    ::testing::Values(
        HeadFailureCase{"ShortAnswers", DEFAULT_SCRAMBLE_KEY, {.cutAnswers = -1, .cutCommand = GET_DATA, .cutTo = 4},
                        "Read Head - comunication failed... <short answer 4 of 6>"},
        HeadFailureCase{"WrongScramblingKey", DEFAULT_SCRAMBLE_KEY ^ 0x55, {}, "Read Head - comunication failed... HW table is corrupted"}),
    [](const auto& info) { return std::string(info.param.name); });

// Switched off and on while its head is read: the link answers the
// announcement, and that power-on is what a failed head read waits for,
// so the head is read again at once instead of waiting for another.
TEST_F(Flow, ADeviceRestartedDuringItsHeadReadIsReadAgain) {
  Start();
  std::atomic<bool> cycled{false};
  chan().SetStageObserver([&](const std::string& text) {
    if (text == "Read Head" && !cycled.exchange(true)) device->Device().PowerOn();
  });
  form->Connect(Control::ButtonConnect);
  device->PowerOn();
  bool failureShown = false;
  ASSERT_TRUE(TickUntil([&] {
    failureShown = failureShown || ui.StatusText().find("<device restarted") != std::string::npos;
    return chan().hwTableStatus == 0 && chan().busy == 0 && chan().jobKind == 0;
  })) << ui.StatusText();
  EXPECT_TRUE(cycled);
  EXPECT_TRUE(failureShown) << "the first head read was to fail by the restart";
  Tick();
  EXPECT_EQ(ui.StatusText().rfind("Ignition connected", 0), 0u) << ui.StatusText();
  EXPECT_EQ(ui.clientHeight, form->FullHeight);
}

// The operator's press is the other way out of a failed head read: the
// device that still sits in its bootloader is found and read again at
// once. Disconnecting meanwhile asks nothing, as no job runs.
TEST_F(Flow, AnOperatorsPressReadsAFailedHeadAgain) {
  Start();
  ChooseFile(Firmware("261216a_CD265.hex"));
  device->Device().SetFaults({.cutAnswers = -1, .cutCommand = GET_DATA, .cutTo = 4});
  form->Connect(Control::ButtonConnect);
  device->PowerOn();
  const std::string failed = "Read Head - comunication failed... <short answer 4 of 6>";
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == failed; })) << ui.StatusText();
  device->Device().ClearFrames();
  form->Upload(Control::ButtonUpload);
  EXPECT_EQ(ui.StatusText(), "") << "the press takes the old reason away";
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == failed; })) << ui.StatusText();
  EXPECT_FALSE(device->Device().Frames().empty()) << "read again without a power-on";
  EXPECT_EQ(form->UploadRequest, kUploadWanted) << "the upload waits for a head that reads";

  // The cable is fixed: powered off and on, the waiting upload goes ahead.
  device->Device().SetFaults({});
  device->PowerOff();
  device->PowerOn();
  ASSERT_TRUE(WaitFor([&] { return chan().connected.load() == 1; })) << "the announcement was not answered";
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == "HEX succesfully uploaded"; })) << ui.StatusText();
  EXPECT_TRUE(FlashHolds(1024));
  ASSERT_TRUE(TickUntil([&] { return chan().busy == 0 && chan().jobKind == JOB_NONE; }));

  device->Device().SetFaults({.cutAnswers = -1, .cutCommand = GET_DATA, .cutTo = 4});
  form->Connect(Control::ButtonConnect);
  form->Connect(Control::ButtonConnect);
  device->PowerOff();
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == failed; })) << ui.StatusText();
  form->Connect(Control::ButtonConnect);  // no box: FakeUi fails on one not scripted
  EXPECT_FALSE(chan().HasThread());
  EXPECT_EQ(ui.StatusText(), "");
  EXPECT_EQ(ui[Control::ButtonConnect].text, "Connect");
}

// The processor field shows lock and fuse bits only when they were read: a
// BASIC bootloader's are not, neither in a fresh window nor after another
// device whose were.
TEST_F(Flow, TheProcessorFieldShowsOnlyFusesThatWereRead) {
  const std::string atmega128 = "0x07 - (Atmel) ATMega128 /pagesize: 256/";
  Start(test::Profile("avr128"));
  ConnectDevice();
  ASSERT_EQ(chan().commandSetLevel, 0);
  EXPECT_EQ(ui[Control::EditProcessor].text, atmega128);
  const auto swapTo = [&](const char* profile) {
    form->Connect(Control::ButtonConnect);
    device->PowerOff();
    device->Replace(std::make_shared<SimDevice>(test::Profile(profile)));
    ConnectDevice();
  };
  swapTo("avr328");
  EXPECT_NE(ui[Control::EditProcessor].text.find("[1-Lock]1111_1100  "), std::string::npos)
      << ui[Control::EditProcessor].text;
  swapTo("avr128");
  EXPECT_EQ(ui[Control::EditProcessor].text, atmega128);
}

}  // namespace
}  // namespace pelmora::app_test
