// AUTO mode in the window: the newest fitting file of the device's firmware
// directory is shown and, when wanted, uploaded without a question.
#include "FormTestUtil.h"

namespace pelmora::app_test {
namespace {

// Fixture for the AUTO tests. It runs at service level, and its database maps key 265 to a fresh
// "fw" directory. Tests list that directory's files through the fake file system, in the order
// they give.
class Auto : public FormRig {
 protected:
  // ServiceLevel comes before each test's Start so AUTO is offered. A database load that reports
  // problems ends the test before any window exists.
  void SetUp() override {
    ServiceLevel();
    fw = dir.Path() / "fw";
    fs::create_directories(fw);
    const fs::path conf = dir.Write("firmware-dirs.conf", "265 = " + fw.string() + "\n");
    database = FirmwareDatabase::Load(conf);
    ASSERT_TRUE(database->Problems().empty());
  }
  // Files of the firmware directory, listed in this order; each holds
  // 1024 bytes counting up from `first`.
  void Files(const std::vector<std::pair<std::string, int>>& named) {
    // The fake listing is kept per directory string, apart from the bytes on disk. A name's place
    // in this vector is the order in which the search meets it.
    auto& names = files->dirs[fw.string()];
    for (const auto& [name, first] : named) {
      // The content counts up from `first`, so a later FlashHolds(1024, first) tells which file
      // reached the device.
      dir.Write("fw/" + name, SmallHex(1024, first));
      names.push_back(name);
    }
  }
  void PressAuto() { form->Automat(); }
  fs::path fw;
};

TEST_F(Auto, FindsTheNewestFileAndUploadsItOnlyWhileItIsNewer) {
  // Three names end in _CD265 or _EN265 and are named in the warning. The _CD100 and _CD2650 files
  // fit another key and are left out, though their dates are newer.
  Files({{"250101a_CD265.hex", 1}, {"261216b_CD265.hex", 3}, {"261216a_EN265.hex", 5},
         {"270101a_CD100.hex", 7}, {"270101a_CD2650.hex", 9}});
  Start();
  ui.Tick(Control::CheckBoxAutoUpload, true);
  // Ticking the box does not reach the form by itself. The click handler makes it take the
  // setting.
  form->CheckBoxUploadClick();
  PressAuto();
  EXPECT_EQ(form->AutoMode, kAutoConnected);
  EXPECT_EQ(ui[Control::EditFile].text, "...automatic detection of actual version...");
  EXPECT_EQ(ui[Control::EditFile].colour, Colour::Aqua);
  EXPECT_TRUE(ui[Control::EditFile].readOnly);
  EXPECT_FALSE(ui[Control::ButtonSetFile].enabled);
  EXPECT_EQ(ui[Control::ButtonAuto].fontSize, 15);

  const std::string several =
      "There is more valid HEX files in directory !\n\n              250101a\n              261216b\n"
      "              261216a\n\nVerify correct version manually !";
  // Once for the empty device, once for the head read after the upload.
  ui.ExpectBox(several);
  ui.ExpectBox(several);
  form->Connect(Control::ButtonConnect);
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == "HEX succesfully uploaded"; })) << ui.StatusText();
  EXPECT_EQ(ui.boxes.front().caption, "Warning");
  EXPECT_EQ(ui.boxes.front().buttons, BoxButtons::Ok);
  // Content starting at 3 is 261216b's, so that file is the one AUTO uploaded.
  EXPECT_TRUE(FlashHolds(1024, 3));
  // The device now holds that version: no second upload.
  ASSERT_TRUE(TickUntil([&] { return ui.boxes.size() == 2; }));
  EXPECT_EQ(ui[Control::EditFile].text, (fw / "261216b_CD265.hex").string());
  // Ten idle ticks give the timer every chance to request a second upload. Its staying idle shows
  // the device's version was matched against the file.
  for (int i = 0; i < 10; ++i) Tick();
  EXPECT_EQ(form->UploadRequest, kUploadIdle);
  EXPECT_EQ(chan().jobKind, JOB_NONE);
  EXPECT_EQ(form->AutoMode, kAutoConnected);
  // Disconnecting leaves AUTO waiting, kAutoDisconnected, rather than switching it off.
  form->Connect(Control::ButtonConnect);
  EXPECT_EQ(form->AutoMode, kAutoDisconnected);
}

TEST_F(Auto, WithoutAutomaticUploadTheFoundFileWaitsAndStaysChosenAfterAuto) {
  Files({{"261216b_CD265.hex", 3}});
  Start();
  PressAuto();
  ConnectDevice();
  const std::string found = (fw / "261216b_CD265.hex").string();
  EXPECT_EQ(ui[Control::EditFile].text, found);
  EXPECT_EQ(form->AutoFoundFile, found);
  // Without automatic upload, finding the file only fills EditFile and AutoFoundFile. No request
  // follows.
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(form->UploadRequest, kUploadIdle);
  // The operator's Upload takes AUTO's file.
  form->Upload(Control::ButtonUpload);
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == "HEX succesfully uploaded"; })) << ui.StatusText();
  EXPECT_TRUE(FlashHolds(1024, 3));
  // The head read after the upload searches again.
  EXPECT_EQ(form->AutoFoundFile, "");
  ASSERT_TRUE(TickUntil([&] { return form->AutoDetectDone; }));
  EXPECT_EQ(form->AutoFoundFile, found);
  // Leaving AUTO turns the found file into the ordinary chosen one, in a white, editable field.
  PressAuto();
  EXPECT_EQ(form->AutoMode, kAutoOff);
  EXPECT_EQ(form->HexFilePath, found);
  EXPECT_EQ(ui[Control::EditFile].text, found);
  EXPECT_EQ(ui[Control::EditFile].colour, Colour::White);
  EXPECT_FALSE(ui[Control::EditFile].readOnly);
}

TEST_F(Auto, UploadBeforeTheHeadIsReadChecksNoFile) {
  Files({{"261216b_CD265.hex", 3}});
  Start();
  PressAuto();
  form->Upload(Control::ButtonUpload);  // EditFile holds no file yet
  // In AUTO, a manual Upload skips the file check. The request waits for the head read to pick the
  // file.
  EXPECT_NE(ui.StatusText(), "Can't open file !");
  EXPECT_EQ(form->UploadRequest, kUploadWanted);
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == "HEX succesfully uploaded"; })) << ui.StatusText();
  EXPECT_TRUE(FlashHolds(1024, 3));
}

TEST_F(Auto, AnUnreachableDirectoryIsReportedUntilRestart) {
  files->unreachable = true;
  Start();
  ui.Tick(Control::CheckBoxAutoUpload, true);
  form->CheckBoxUploadClick();
  PressAuto();
  ConnectDevice();
  const std::string message =
      "...Directory " + fw.string() + std::string(1, fs::path::preferred_separator) + " not accesible, autodetection failed, reconnect network and restart application...";
  EXPECT_EQ(ui[Control::EditFile].text, message);
  EXPECT_TRUE(form->NetworkFailed);
  EXPECT_EQ(form->UploadRequest, kUploadIdle);
  // The drive comes back; this run does not look again.
  files->unreachable = false;
  form->Connect(Control::ButtonConnect);
  EXPECT_EQ(ui[Control::EditFile].text, message) << "shown until the next head read";
  ConnectDevice();
  EXPECT_EQ(ui[Control::EditFile].text, message);
  // Only one existence check over two connects: the failure is kept in NetworkFailed for the rest
  // of the run.
  EXPECT_EQ(files->existsAsked, 1);
}

TEST_F(Auto, ADeviceWithoutADirectoryIsNotInTheDatabase) {
  // Key 100 has no line in the conf, so the database has no directory for it.
  Start(Avr328WithKey(100));
  PressAuto();
  ConnectDevice();
  EXPECT_EQ(ui[Control::EditFile].text, "...ignition not in automatic database...");
  EXPECT_EQ(form->UploadRequest, kUploadIdle);
}

TEST_F(Auto, IsOffForAnOrdinaryOperatorWhateverTheSettingsSay) {
  // Without the station's test-mode file the window runs for an ordinary operator, so Auto=1 in
  // the settings is ignored.
  fs::remove(dir.Path() / "station" / std::string(kTestModeFile));
  fs::create_directories(dir.Path() / "config");
  std::ofstream(dir.Path() / "config" / "Pelmora_v2.2.ini") << "[BOOTLOADER]\nAuto=1\n";
  Start();
  EXPECT_EQ(form->AutoMode, kAutoOff);
  EXPECT_FALSE(chan().HasThread()) << "AUTO's connect at start needs the service level";
  EXPECT_FALSE(ui[Control::ButtonAuto].visible);
}

TEST_F(Auto, ConnectedAtTheLastCloseConnectsAtStart) {
  fs::create_directories(dir.Path() / "config");
  // Auto=1 saved at the last close makes Start enter AUTO connected and start the com thread at
  // once.
  std::ofstream(dir.Path() / "config" / "Pelmora_v2.2.ini") << "[BOOTLOADER]\nAuto=1\n";
  Start();
  EXPECT_EQ(form->AutoMode, kAutoConnected);
  EXPECT_TRUE(chan().HasThread());
}

}  // namespace
}  // namespace pelmora::app_test
