// The window's start in each program mode, from real executables with
// archives behind them: caption, layout, sizes, the hot key, and a special
// updater made by the window and then started to program only the
// hardware it was made for.
#include "FormTestUtil.h"

namespace pelmora::app_test {
namespace {

class FormStart : public FormRig {
 protected:
  // Starts a second window on `exe` as if the program had been run again.
  void Restart(const fs::path& exe, SimConfig config = test::Profile("avr328")) {
    // Destroying the old window first stops its com thread, so that thread never touches the fake
    // UI or the device after they are reset or replaced by the new Start.
    form.reset();
    ui.Reset();
    Start(std::move(config), exe);
  }
  // A program with an archive of `entries` behind it.
  fs::path Program(const std::string& name, const std::vector<Entry>& entries) {
    // The file begins with the same ELF host that a plain program gets, and the entries follow it
    // as the archive from which the window reads its mode.
    const fs::path exe = dir.Path() / name;
    MakeExecutable(exe, ProgramHost(), entries);
    return exe;
  }
};

TEST_F(FormStart, NormalProgramShowsTheWholeToolCompact) {
  Start();
  // With no path given, Build names the program 250115a_pelmora, and that name's leading mark is
  // what the caption shows as the build.
  EXPECT_EQ(ui.caption, "Pelmora 2.2 REV       /build:250115a/");
  EXPECT_EQ(form->values.AppMode, ProgramMode::normal);
  EXPECT_EQ(form->FullWidth, 862);
  EXPECT_EQ(form->CompactHeight, 121);
  EXPECT_EQ(form->FullHeight, 438);
  // At start the window takes its full width but only its compact height; it grows to FullHeight
  // once a device is connected.
  EXPECT_EQ(ui.clientWidth, form->FullWidth);
  EXPECT_EQ(ui.clientHeight, form->CompactHeight);
  for (Control c : {Control::Label1, Control::Label4, Control::Bevel1, Control::Bevel4})
    EXPECT_FALSE(ui[c].visible) << ControlName(c);
  EXPECT_TRUE(ui[Control::EditFile].visible);
  EXPECT_TRUE(ui[Control::GroupHW].visible);
  // An ordinary operator gets no service tools.
  for (Control c : {Control::ButtonDownload, Control::ButtonAuto, Control::CheckBoxAutoUpload, Control::ButtonER,
                    Control::EditEEfrom, Control::LabelEEinfo})
    EXPECT_FALSE(ui[c].visible) << ControlName(c);
  EXPECT_EQ(ui[Control::EditCustomer].colour, Colour::Yellow);
  EXPECT_EQ(ui[Control::EditBLver].colour, Colour::ButtonFace);
  EXPECT_FALSE(ui[Control::ProgressBarTotal].visible);
  ASSERT_EQ(ui.hotKeys.size(), 1u);
  // The check covers the only hot key registered, as an id and key-name pair;
  // HotKeyUploadsFromAnywhere drives that same id through kHotKeyId.
  EXPECT_EQ(ui.hotKeys[0], (std::pair<int, std::string>{0xB005, "F11"}));
  EXPECT_EQ(ui.timerInterval, 50);
  EXPECT_TRUE(form->Initialised);
  EXPECT_FALSE(chan().skipVerify);
}

TEST_F(FormStart, TheSkipVerifyMarkerShowsInTheCaption) {
  // The marker is empty, so only its presence in the station directory counts. It is written
  // before Start because CreateForm is where the window looks for it.
  fs::create_directories(dir.Path() / "station");
  std::ofstream(dir.Path() / "station" / std::string(kSkipVerifyFile)) << "";
  Start();
  EXPECT_EQ(ui.caption, "Pelmora 2.2 REV       /build:250115a/ <non verify>");
  EXPECT_TRUE(chan().skipVerify);
}

TEST_F(FormStart, FailedStartsEndTheProcessWithTheirCodes) {
  // Build is used instead of Start because Start asserts success, and this program path lies in a
  // directory that does not exist, so CreateForm cannot open its own file.
  Build(test::Profile("avr328"), dir.Path() / "missing" / "250115a_pelmora");
  int exitCode = -1;
  EXPECT_FALSE(form->CreateForm(exitCode));
  EXPECT_EQ(exitCode, 1);
  EXPECT_EQ(ui.systemMessages, std::vector<std::string>{"Error: Can't open myself !"});

  // A firmware entry without a build-mark entry makes no mode.
  const fs::path corrupt = Program("250115a_pelmora", {{"250115a_CD265.hex", SmallHex(64)}});
  // The window and the UI are cleared before the second start, so the boxes, exit code and hot
  // keys checked below come from this start alone.
  form.reset();
  ui.Reset();
  Build(test::Profile("avr328"), corrupt);
  // The answer is queued before the call that shows the box.
  ui.ExpectBox("Application is corrupted !!!");
  EXPECT_FALSE(form->CreateForm(exitCode));
  // A corrupt archive ends with code 0, while an unreadable program file ends with code 1.
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(ui.boxes.back().caption, "Error");
  EXPECT_FALSE(form->Initialised);
  EXPECT_TRUE(ui.hotKeys.empty());
}

TEST_F(FormStart, FuseTesterConnectsAndReportsWithoutUploading) {
  // The build mark in the caption comes from the archive's executable entry (250115b), not from
  // the program's own name (250115a).
  const fs::path tester = Program("250115a_pelmora", {{"250115b_ZAM.exe", ""}, {"test2.tst", ""}});
  Start(test::Profile("avr328"), tester);
  EXPECT_EQ(ui.caption, "Pelmora FUSE TESTER       /build:250115b/");
  EXPECT_EQ(form->values.AppMode, ProgramMode::fuseTester);
  // The button and label texts are set by the timer, so one tick is needed before they can be
  // checked.
  Tick();
  EXPECT_EQ(ui[Control::ButtonUpload].text, "Test");
  EXPECT_EQ(ui[Control::Label3].text, "3)Press Test button");
  EXPECT_FALSE(ui[Control::GroupHW].visible);
  EXPECT_EQ(ui.clientWidth, 800);
  EXPECT_EQ(ui.clientHeight, form->UpdaterHeight);

  // The press comes before power-on, so the link is already listening when the device first
  // speaks.
  form->Upload(Control::ButtonUpload);
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == "Ignition connected - OK"; })) << ui.StatusText();
  EXPECT_EQ(ui.StatusColour(), Colour::Lime);
  EXPECT_EQ(ui[Control::ButtonUpload].text, "Disconnect");
  // Five more ticks after the connection show that no upload begins on its own.
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(form->UploadRequest, kUploadIdle);
  EXPECT_EQ(chan().jobKind, JOB_NONE) << "a fuse tester never uploads";
  // Its big button disconnects.
  form->Upload(Control::ButtonUpload);
  EXPECT_FALSE(chan().HasThread());
}

// The window makes an updater from the chosen firmware; started, that file
// is an updater that programs the CD265 and refuses a CD100.
TEST_F(FormStart, AnUpdaterMadeByTheWindowProgramsOnlyItsHardware) {
  const fs::path tool = dir.Path() / "250201b_pelmora";
  std::ofstream(tool, std::ios::binary) << ProgramHost();
  // Executable permission bits are set on the host from which the updater is made.
  fs::permissions(tool, fs::perms(0755));
  Start(test::Profile("avr328"), tool);
  ChooseFile(Firmware("261216a_CD265.hex"));
  form->CreateUpdater();
  // The updater is placed next to the firmware and named after it: 261216a_CD265 becomes
  // 261216a_CD265_uploader.exe.
  const fs::path updater = dir.Path() / "261216a_CD265_uploader.exe";
  ASSERT_TRUE(fs::exists(updater)) << ui.StatusText();
  EXPECT_EQ(ui.StatusText(), "UPLOADER succesfully created");
  EXPECT_TRUE(ui[Control::LabelCreateList].visible);
  EXPECT_EQ(ui[Control::LabelCreateList].text, "0x0109(CD265 enduro CDI, EEPROM map) ");
  // The window's wait service only records each delay, so the updater's two waits show up here in
  // order without any sleeping.
  EXPECT_EQ(waits, (std::vector<int>{2500, 100})) << "the updater's waits are the window's";

  // The updater keeps settings of its own, and its mode overrides them.
  ServiceLevel();
  fs::create_directories(dir.Path() / "config");
  std::ofstream(dir.Path() / "config" / "Pelmora_v2.2_included.ini")
      << "[BOOTLOADER]\nAuto=1\nAutoDisconnect=0\nAutoUpload=0\nDir=/fw/x.hex\n";
  Restart(updater);
  EXPECT_EQ(ui.caption, "Pelmora 2.2      /build:250201b/      (included: 261216a_CD265.hex)");
  EXPECT_EQ(form->values.AppMode, ProgramMode::updater);
  EXPECT_EQ(form->settingsPath, dir.Path() / "config" / "Pelmora_v2.2_included.ini");
  EXPECT_EQ(form->AutoMode, kAutoOff);
  EXPECT_EQ(form->AutoDisconnect, 1);
  EXPECT_EQ(form->AutoUpload, 1);
  EXPECT_EQ(form->HexFilePath, "");
  EXPECT_FALSE(ui[Control::ButtonAuto].visible) << "no service tools in an updater";
  for (Control c : {Control::EditFile, Control::ButtonConnect, Control::GroupHW, Control::GroupSet,
                    Control::ButtonSpecial, Control::CheckBoxAutoDisconnect})
    EXPECT_FALSE(ui[c].visible) << ControlName(c);
  EXPECT_TRUE(ui[Control::Label4].visible);
  // The geometry below is derived from Label4's bottom edge. For example, a bottom of 100 puts
  // both bars at 160 and makes the client height 205.
  EXPECT_EQ(ui[Control::ComboBoxComPort].place, (Geometry{20, 15, 120, 21}));
  EXPECT_EQ(ui[Control::ButtonUpload].place, (Geometry{170, 13, 600, 25}));
  const int label4Bottom = ui[Control::Label4].place.Bottom();
  EXPECT_EQ(ui[Control::ProgressBarTotal].place, (Geometry{50, label4Bottom + 60, 700, 20}));
  EXPECT_EQ(ui[Control::ProgressBarPart].place, (Geometry{50, label4Bottom + 60, 700, 8}));
  // The info label starts at the bars' left edge plus half their 700-pixel width.
  EXPECT_EQ(ui[Control::LabelInfo1].place.left, 50 + 350);
  EXPECT_EQ(ui.clientWidth, 800);
  EXPECT_EQ(ui.clientHeight, label4Bottom + 105);
  Tick();
  EXPECT_EQ(ui[Control::ButtonUpload].text, "Upload");

  // Power on after the press: the included firmware goes in and the
  // updater lets go of the port.
  EXPECT_EQ(ui[Control::Label1].fontColour, Colour::Black);
  form->Upload(Control::ButtonUpload);
  // Label1 is greyed as soon as the upload is pressed.
  EXPECT_EQ(ui[Control::Label1].fontColour, Colour::Gray);
  EXPECT_EQ(ui[Control::ButtonUpload].text, "Disconnect");
  device->PowerOn();
  // The test waits for the thread to end because the updater lets go of the port itself after the
  // upload.
  ASSERT_TRUE(TickUntil([&] { return !chan().HasThread(); })) << ui.StatusText();
  EXPECT_EQ(ui.StatusText(), "HEX succesfully uploaded");
  EXPECT_TRUE(FlashHolds(1024));

  // Other hardware is refused outright and let go.
  Restart(updater, Avr328WithKey(100));
  form->Upload(Control::ButtonUpload);
  device->PowerOn();
  ui.ExpectBox("Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!");
  ASSERT_TRUE(TickUntil([&] { return !chan().HasThread(); })) << ui.StatusText();
  EXPECT_EQ(ui[Control::LabelInfo].text, "");
  EXPECT_EQ(ui[Control::LabelInfo1].text, "");
  EXPECT_FALSE(FlashHolds(1024));
}

// An updater asks before it puts an older firmware into a device: No lets
// the device go, Yes programs it.
TEST_F(FormStart, AnUpdaterAsksBeforeAnOlderVersion) {
  const fs::path tool = dir.Path() / "250201b_pelmora";
  std::ofstream(tool, std::ios::binary) << ProgramHost();
  ProgramValues maker;
  maker.BuildMark = "250201b";
  UpdaterResult made;
  // The updater is made directly, with an older firmware (200101a) and a wait service that does
  // nothing, without any window running.
  ASSERT_EQ(pelmora::CreateUpdater(ui, maker, tool, Firmware("200101a_CD265.hex").string(), made, [](int) {}),
            kUpdaterCreated);
  SimConfig programmed = test::Profile("avr328");
  programmed.infoBlock = SampleInfoBlock();  // holds 240315B+
  // Clearing the UI here drops anything the making left behind before the updater starts.
  ui.Reset();
  Start(programmed, made.outputPath);
  const std::string question = "You tray to upload an older version of HEX !!!\nProgram anyway ???";
  // The first answer is No; the same window is then pressed again after its thread has ended and
  // answers Yes.
  ui.ExpectBox(question, BoxAnswer::No);
  form->Upload(Control::ButtonUpload);
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return !chan().HasThread(); })) << ui.StatusText();
  EXPECT_FALSE(FlashHolds(1024));
  EXPECT_EQ(ui.boxes.back().caption, "Warning");

  ui.ExpectBox(question, BoxAnswer::Yes);
  form->Upload(Control::ButtonUpload);
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return !chan().HasThread(); })) << ui.StatusText();
  EXPECT_EQ(ui.StatusText(), "HEX succesfully uploaded");
  EXPECT_TRUE(FlashHolds(1024));
}

TEST_F(FormStart, UploaderCreateOnTheCommandLineMakesTheUpdaterAndCloses) {
  const fs::path tool = dir.Path() / "250201b_pelmora";
  std::ofstream(tool, std::ios::binary) << ProgramHost();
  // The hex written by Firmware is overwritten with S-record text right away, and only the file's
  // name and content matter.
  const fs::path firmware = Firmware("261216a_CD265_HW1.mot", 0);
  std::ofstream(firmware) << "S00600004844521B\nS1130000000102030405060708090A0B0C0D0E0F74\nS9030000FC\n";
  ui.commandLine = {"/UPLOADER_CREATE", firmware.string()};
  Start(test::Profile("avr328"), tool);
  // The command line is acted on at the first tick, not inside CreateForm, which is why the window
  // is still open here.
  EXPECT_FALSE(ui.closed);
  Tick();
  EXPECT_TRUE(ui.closed);
  EXPECT_TRUE(fs::exists(dir.Path() / "261216a_CD265_Al_box_uploader.exe")) << ui.StatusText();
  EXPECT_EQ(form->HexFilePath, firmware.string());

  // Without the firmware's path the name has no mark.
  ui.commandLine = {"/UPLOADER_CREATE"};
  ui.ExpectBox("Hex name missing version mark - yymmddx-\n");
  Restart(tool);
  Tick();
  EXPECT_TRUE(ui.closed);
  Tick();
  // A second tick shows no second box, so the command line is not run again.
  EXPECT_EQ(ui.boxes.size(), 1u) << "the command line runs once";
}

TEST_F(FormStart, HotKeyUploadsFromAnywhere) {
  Start();
  ChooseFile(Firmware("261216a_CD265.hex"));
  // An unknown hot-key id is ignored, while kHotKeyId starts an upload thread without any Connect
  // press.
  form->OnHotKey(0x1234);
  EXPECT_FALSE(chan().HasThread());
  form->OnHotKey(kHotKeyId);
  EXPECT_TRUE(chan().HasThread());
  EXPECT_EQ(form->UploadRequest, kUploadWanted);
}

}  // namespace
}  // namespace pelmora::app_test
