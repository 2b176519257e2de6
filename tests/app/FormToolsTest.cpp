// The window's settings, its port list, the companion applications, the
// service tools and the file choice, against the simulated device.
#include <sstream>

#include "FormTestUtil.h"

namespace pelmora::app_test {
namespace {

using Tools = FormRig;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(Tools, SettingsComeBackOntoTheMonitorAndAreSavedOnClose) {
  fs::create_directories(dir.Path() / "config");
  std::ofstream(dir.Path() / "config" / "Pelmora_v2.2.ini")
      << "[BOOTLOADER]\nLeft=-300\nTop=100\nHeight=5000\nWidth=7\nComPort=3\nAuto=1\nAutoDisconnect=1\n"
         "AutoUpload=1\nEEfromAdr=256\nDir=/fw/261216a_CD265.hex\n";
  Start();
  const WindowRect w = ui.window;
  EXPECT_EQ(w.left, 0) << "moved back onto the monitor";
  EXPECT_EQ(w.top, 100);
  EXPECT_EQ(w.right - w.left, form->FullWidth + FakeUi::kFrameWidth) << "the size is the design's";
  EXPECT_EQ(ui.clientHeight, form->CompactHeight);
  EXPECT_EQ(form->ComPort, 3u);
  EXPECT_EQ(form->AutoMode, kAutoOff) << "no AUTO without a service level";
  EXPECT_TRUE(ui[Control::CheckBoxAutoDisconnect].checked);
  EXPECT_TRUE(ui[Control::CheckBoxAutoUpload].checked);
  EXPECT_EQ(form->AutoUpload, 1);
  EXPECT_EQ(ui[Control::EditEEfrom].text, "0x0100");
  EXPECT_EQ(ui[Control::EditEEto].text, "0x3fff");
  EXPECT_EQ(ui[Control::EditFile].text, "/fw/261216a_CD265.hex");

  // The operator moves the window and changes things; closing saves them.
  ui.SetWindowRect({40, 50, 40 + w.right - w.left, 50 + w.bottom - w.top});
  ui.Type(Control::EditEEto, "no digits");
  ui.Tick(Control::CheckBoxAutoUpload, false);
  form->CheckBoxUploadClick();
  ASSERT_TRUE(form->CloseForm());
  const std::string saved = ReadAll(dir.Path() / "config" / "Pelmora_v2.2.ini");
  for (const char* line : {"Left=40", "Top=50", "ComPort=3", "Auto=0", "AutoDisconnect=1", "AutoUpload=0",
                           "EEfromAdr=256", "EEtoAdr=0", "Dir=/fw/261216a_CD265.hex"})
    EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
}

TEST_F(Tools, AStartThatEndedEarlySavesNothing) {
  Build();
  EXPECT_TRUE(form->CloseForm());
  EXPECT_FALSE(fs::exists(dir.Path() / "config" / "Pelmora_v2.2.ini"));
}

TEST_F(Tools, ClosingDuringAJobAsksFirst) {
  Start();
  ChooseFile(Firmware("261216a_CD265.hex"));
  ConnectDevice();
  chan().RequestReadHead();
  ui.ExpectBox("Connection is in procces...\nAre you sure to disconnect now ?", BoxAnswer::No);
  EXPECT_FALSE(form->CloseForm());
  EXPECT_EQ(ui.boxes.back().caption, "Warning");
}

TEST_F(Tools, ThePortListFollowsThePortsAndLetsGoOfAVanishedOne) {
  ports->ports = {1, 3};
  fs::create_directories(dir.Path() / "config");
  std::ofstream(dir.Path() / "config" / "Pelmora_v2.2.ini") << "[BOOTLOADER]\nComPort=5\n";
  Start();
  Tick();  // the first tick scans
  EXPECT_EQ(ui.ItemTexts(Control::ComboBoxComPort), (std::vector<std::string>{"COM1", "COM3", "(COM5-n/a)"}));
  EXPECT_EQ(ui[Control::ComboBoxComPort].selected, 2);
  EXPECT_TRUE(ui[Control::ComboBoxComPort].visible);

  // The operator picks COM3 and connects.
  ui.Pick(Control::ComboBoxComPort, 1);
  form->ComChange();
  EXPECT_EQ(form->ComPort, 3u);
  ConnectDevice();
  // COM12 comes within a second; the list keeps its choice.
  ports->ports = {1, 3, 12};
  for (int i = 0; i < 20; ++i) Tick();
  EXPECT_EQ(ui.ItemTexts(Control::ComboBoxComPort), (std::vector<std::string>{"COM1", "COM3", "COM12"}));
  EXPECT_EQ(ui[Control::ComboBoxComPort].selected, 1);
  // The adapter in use is pulled out.
  ports->ports = {1, 12};
  ASSERT_TRUE(TickUntil([&] { return !chan().HasThread(); }, 20));
  EXPECT_EQ(ui.StatusText(), "COM port dismounted");
  EXPECT_EQ(ui.StatusColour(), Colour::Red);
  EXPECT_EQ(ui.ItemTexts(Control::ComboBoxComPort), (std::vector<std::string>{"COM1", "(COM3-n/a)", "COM12"}));
  EXPECT_EQ(ui[Control::ComboBoxComPort].selected, 1);
  EXPECT_EQ(ui.posted.back(), (PostedMessage{"TMainForm", kCompanionMessage, 3, kPortReleased}));
}

TEST_F(Tools, AHeldPortIsAskedForOnceAndTriedAgain) {
  Start();
  opener->failOpen = true;
  onWait = [&](int) { opener->failOpen = false; };  // the companion lets go meanwhile
  form->Connect(Control::ButtonConnect);
  EXPECT_TRUE(chan().HasThread());
  EXPECT_EQ(waits, std::vector<int>{800});
  const std::vector<PostedMessage> asked = {{"TFormHlav", kCompanionMessage, 1, kPortWanted},
                                            {"TMainForm", kCompanionMessage, 1, kPortWanted}};
  EXPECT_EQ(ui.posted, asked);
  form->Connect(Control::ButtonConnect);

  // Held for good: the reason stays on the status line.
  onWait = nullptr;
  opener->failOpen = true;
  ui.posted.clear();
  form->Connect(Control::ButtonConnect);
  EXPECT_FALSE(chan().HasThread());
  EXPECT_EQ(ui.posted, asked);
  EXPECT_NE(ui.StatusText().find("cann't be opened"), std::string::npos) << ui.StatusText();
  EXPECT_EQ(ui.StatusColour(), Colour::Red);
  EXPECT_EQ(ui.StatusPriority(), kPriorityConnection);
}

// A companion's calibration value: the window connects, writes the value
// and its complement into a 0x1088 device's information block and lets the
// port go again.
TEST_F(Tools, CalibrationIsWrittenIntoItsDeviceOnlyAndThePortGivenBack) {
  Start(Avr328WithKey(0x1088));
  form->OnCompanionMessage(0x1237, 0x1234);  // not the calibration code
  EXPECT_FALSE(chan().HasThread());
  form->OnCompanionMessage(0x1237, kCalibrationCode);
  EXPECT_TRUE(chan().HasThread());
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return !chan().HasThread(); })) << ui.StatusText();
  EXPECT_EQ(form->PendingCalibration, 0);
  const auto info = device->Device().InfoBlock();
  ASSERT_EQ(info.size(), 48u);
  EXPECT_EQ(info[29], 0x37);
  EXPECT_EQ(info[27], 0xC8);
  EXPECT_EQ(ui.posted.back(), (PostedMessage{"TMainForm", kCompanionMessage, 1, kPortReleased}));
  // Disconnected, the window no longer says the device is connected.
  EXPECT_EQ(ui[Control::ButtonConnect].text, "Connect");
  EXPECT_EQ(ui.StatusText(), "");
  // Read again, the key shows the value.
  form->Connect(Control::ButtonConnect);
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return chan().hwTableStatus == 0 && chan().jobKind == 0; }))
      << ui.StatusText() << " / " << chan().StageText();
  Tick();
  EXPECT_NE(ui[Control::EditHWKey].text.find("(calib=55)"), std::string::npos) << ui[Control::EditHWKey].text;
}

TEST_F(Tools, CalibrationForAnotherDeviceOnlyDisconnectsAndStaysPending) {
  Start();
  form->OnCompanionMessage(0x37, kCalibrationCode);
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return !chan().HasThread(); })) << ui.StatusText();
  EXPECT_EQ(form->PendingCalibration, 0x37);
  EXPECT_EQ(device->Device().InfoBlock()[29], 0xFF);
}

TEST_F(Tools, ServiceLevelOffersTheEepromAndReadsItIntoAFile) {
  ServiceLevel();
  Start();
  for (Control c : {Control::ButtonDownload, Control::ButtonAuto, Control::ButtonER, Control::EditEEfrom})
    EXPECT_TRUE(ui[c].visible) << ControlName(c);
  EXPECT_FALSE(ui[Control::ButtonER].enabled) << "no device, no EEPROM";
  EXPECT_FALSE(ui[Control::LabelEEinfo].visible);
  ConnectDevice();
  EXPECT_TRUE(ui[Control::ButtonER].enabled);
  EXPECT_TRUE(ui[Control::LabelEEinfo].visible);
  EXPECT_EQ(ui[Control::LabelEEinfo].text, "EE:16kB (TWI)");

  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
  device->Device().SetEeprom(0x100, bytes);
  ui.Type(Control::EditEEfrom, "0x100");
  ui.Type(Control::EditEEto, "0x1FF");
  ui.AnswerDialog((dir.Path() / "eeprom").string());
  form->ButtonERClick();
  EXPECT_EQ(ui.dialogs.back().dialog, FileDialog::SaveDialog2);
  EXPECT_EQ(ui.dialogs.back().request.filter, "Binary (*.bin)|*.BIN");
  EXPECT_EQ(ui.dialogs.back().request.initialDirectory, dir.Path().string());
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == "EE data (BIN) succesfully stored"; })) << ui.StatusText();
  EXPECT_EQ(ReadAll(dir.Path() / "eeprom.bin"), std::string(bytes.begin(), bytes.end()));

  // A range that ends before it starts asks for no file.
  ui.Type(Control::EditEEfrom, "0x1FF");
  ui.Type(Control::EditEEto, "0x100");
  ui.ExpectBox("EEPROM range: the last address 0x0100 is below the first 0x01FF");
  form->ButtonERClick();
  EXPECT_EQ(ui.dialogs.size(), 1u);
}

TEST_F(Tools, DownloadNamesTheFileAfterTheDeviceAndGivesTheRequestBack) {
  ServiceLevel();
  Start();
  ui.commandLine = {"/EXEDIR", (dir.Path() / "out").string()};
  fs::create_directories(dir.Path() / "out");
  ui.AnswerDialog((dir.Path() / "out" / "dump").string());
  form->Download(Control::ButtonDownload);
  EXPECT_EQ(ui.dialogs.back().request.initialDirectory, (dir.Path() / "out").string());
  EXPECT_EQ(ui.dialogs.back().request.filter, "Intel hex (*.hex)|*.HEX");
  EXPECT_EQ(form->DownloadRequest, kDownloadWanted);
  device->PowerOn();
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == "HEX succesfully stored"; })) << ui.StatusText();
  // A fresh device shows no version: the prefix is the folder and the
  // hardware's name.
  const fs::path stored = dir.Path() / "out" / "CD265 enduro CDI, EEPROM map_dump.hex";
  EXPECT_EQ(form->HexFilePath, stored.string());
  EXPECT_EQ(ui[Control::EditFile].text, stored.string());
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_EQ(form->DownloadRequest, kDownloadIdle);
}

TEST_F(Tools, ADownloadIntoAFileAlreadyNamedAfterTheDeviceKeepsItsName) {
  ServiceLevel();
  SimConfig programmed = test::Profile("avr328");
  programmed.infoBlock = SampleInfoBlock();  // version 240315B+
  Start(programmed);
  ConnectDevice();
  ASSERT_EQ(ui[Control::EditVerHex].text, "240315B+");
  const std::string prefix = (dir.Path() / "240315B+CD265 enduro CDI, EEPROM map").string();
  ui.AnswerDialog((dir.Path() / "dump.hex").string());
  form->Download(Control::ButtonDownload);
  ASSERT_TRUE(TickUntil([&] { return form->DownloadRequest == kDownloadIdle; })) << ui.StatusText();
  EXPECT_EQ(form->HexFilePath, prefix + "_dump.hex");
  // Choosing that file again downloads into it as it is named.
  ui.AnswerDialog(prefix + "_dump.hex");
  form->Download(Control::ButtonDownload);
  ASSERT_TRUE(TickUntil([&] { return form->DownloadRequest == kDownloadIdle; })) << ui.StatusText();
  EXPECT_EQ(form->HexFilePath, prefix + "_dump.hex");
  EXPECT_EQ(ui.StatusText(), "HEX succesfully stored");
}

TEST_F(Tools, WithoutServiceLevelDownloadDoesNothing) {
  Start();
  form->Download(Control::ButtonDownload);
  EXPECT_TRUE(ui.dialogs.empty());
  EXPECT_EQ(form->DownloadRequest, kDownloadIdle);
}

TEST_F(Tools, ChoosingAFileAsksAboutABootloaderAndJudgesAgainstTheDevice) {
  Start();
  const fs::path bootloader = dir.Path() / "BOOTLOADER_x.hex";
  std::ofstream(bootloader) << SmallHex(16);
  ui.AnswerDialog(bootloader.string());
  ui.ExpectBox("Bootloader HEX choosen...\nAre you sure to use it ?", BoxAnswer::No);
  form->SetFile(Control::ButtonSetFile);
  EXPECT_EQ(form->HexFilePath, "");
  EXPECT_EQ(ui.dialogs.back().dialog, FileDialog::OpenDialog1);
  EXPECT_EQ(ui.dialogs.back().request.filterIndex, 1);

  // From EXE: the program's folder, no name; against a device that holds
  // a newer firmware.
  ConnectDevice();
  const fs::path older = Firmware("200101a_CD265.hex");
  ASSERT_EQ(form->HexFilePath, "");
  ui.AnswerDialog(older.string());
  form->SetFile(Control::ButtonSetFileExe);
  EXPECT_EQ(form->HexFilePath, older.string()) << "an empty block asks nothing";
  EXPECT_EQ(ui.dialogs.back().request.fileName, "");
  EXPECT_EQ(ui.dialogs.back().request.initialDirectory, dir.Path().string());
  ui.AnswerDialog(std::nullopt);
  form->SetFile(Control::ButtonSetFile);
  EXPECT_EQ(ui.dialogs.back().request.fileName, older.string());
  EXPECT_EQ(ui[Control::EditFile].text, older.string());
}

TEST_F(Tools, TheNoteIsLoadedOnceAndItsEditsGoIntoTheNextUpload) {
  Start();
  ChooseFile(Firmware("261216a_CD265.hex"));
  ConnectDevice();
  EXPECT_FALSE(ui[Control::EditNote].readOnly);
  ui.Type(Control::EditNote, "line 4~bench 2");
  form->OnNoteChange();
  Tick();
  EXPECT_EQ(ui[Control::EditNote].text, "line 4~bench 2") << "typing is not overwritten";
  EXPECT_EQ(ui[Control::EditNote].colour, Colour::White);
  form->Upload(Control::ButtonUpload);
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == "HEX succesfully uploaded"; }));
  const auto note = device->Device().Note();
  ASSERT_EQ(note.size(), 128u);
  EXPECT_EQ(std::string(note.begin(), note.begin() + 6), "line 4");
  EXPECT_EQ(note[6], 0xFF);
  EXPECT_EQ(std::string(note.begin() + 7, note.begin() + 14), "bench 2");
  // The head read after the upload loads the device's note again.
  ASSERT_TRUE(TickUntil([&] { return chan().jobKind == 0 && chan().infoStatus == 0; }));
  Tick();
  EXPECT_EQ(ui[Control::EditNote].text, "line 4~bench 2");
  EXPECT_EQ(ui[Control::EditNote].colour, Colour::Silver);
}

}  // namespace
}  // namespace pelmora::app_test

namespace pelmora::app_test {
namespace {

TEST_F(Tools, EepromWriteTakesABinFileIntoTheDevice) {
  ServiceLevel();
  Start();
  ConnectDevice();
  const std::string bytes = "0123456789abcdef";
  dir.Write("cal.bin", bytes);
  ui.Type(Control::EditEEfrom, "0x0010");
  ui.Type(Control::EditEEto, "0x001F");
  ui.AnswerDialog((dir.Path() / "cal").string());  // ".bin" is added
  form->ButtonEWClick();
  EXPECT_EQ(ui.dialogs.back().dialog, FileDialog::OpenDialog2);
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == "EE data (BIN) succesfully uploaded"; })) << ui.StatusText();
  const auto eeprom = device->Device().Eeprom();
  EXPECT_EQ(std::string(eeprom.begin() + 0x10, eeprom.begin() + 0x20), bytes);
  // A start at the EEPROM's end writes nothing and asks for no file.
  ui.Type(Control::EditEEfrom, "0x4000");
  ui.ExpectBox("EEPROM range: the last address 0x001F is below the first 0x4000");
  form->ButtonEWClick();
  EXPECT_EQ(ui.dialogs.size(), 1u);
}

TEST_F(Tools, TheTunnelButtonOpensAndClosesTheWayToTheDeviceBehind) {
  ServiceLevel();
  Start(test::Profile("samc21-tunnel"));
  ConnectDevice();
  Tick();
  ASSERT_TRUE(ui[Control::ButtonSpecTunnel].visible);
  EXPECT_EQ(ui[Control::ButtonSpecTunnel].text, "TUNNEL");
  EXPECT_EQ(ui[Control::EditBLver].colour, Colour::SkyBlue);
  form->ButtonSpecClick(Control::ButtonConnect);  // only the tunnel button counts
  EXPECT_FALSE(chan().extendedBoot);
  form->ButtonSpecClick(Control::ButtonSpecTunnel);
  ASSERT_TRUE(chan().extendedBoot);
  ASSERT_TRUE(TickUntil([&] { return chan().jobKind == JOB_NONE; }, 5));
  EXPECT_NE(ui[Control::EditBLlen].text.find("(CONNECTED VIA TUNNEL)"), std::string::npos);
  EXPECT_EQ(ui[Control::EditBLlen].colour, Colour::Lime);
  EXPECT_EQ(ui[Control::ButtonSpecTunnel].text, "END TUNNEL");
  EXPECT_EQ(ui[Control::EditHWKey].text.rfind("0x0109 - ", 0), 0u) << ui[Control::EditHWKey].text;
  form->ButtonSpecClick(Control::ButtonSpecTunnel);
  EXPECT_FALSE(chan().extendedBoot);
  ASSERT_TRUE(TickUntil([&] { return chan().jobKind == JOB_NONE; }, 5));
  EXPECT_EQ(ui[Control::ButtonSpecTunnel].text, "TUNNEL");
  EXPECT_EQ(ui[Control::EditBLlen].colour, Colour::ButtonFace);
}


// A refused EEPROM range is said in an Error box, before any file is asked
// for, and no job is posted.
// TUNNEL that reaches no device it can read: the window says why nothing
// changed, the way is closed again (also when the head read behind it
// failed) and the device in front is read again.
struct TunnelCase {
  const char* name;
  const char* profile;
  bool brokenBehind;  // a device behind whose head cannot be read
  const char* status;  // how the status line begins
};

class EmptyTunnel : public FormRig, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(EmptyTunnel, SaysSoAndLeavesTheDeviceInFront) {
  const TunnelCase& c = GetParam();
  ServiceLevel();
  SimConfig config = test::Profile(c.profile);
  if (c.brokenBehind) {
    auto behind = std::make_shared<SimConfig>(*config.tunnel);
    behind->scrambleKey ^= 0x55;  // its answers read as garbage
    config.tunnel = behind;
  }
  Start(config);
  ConnectDevice();
  Tick();
  ASSERT_TRUE(ui[Control::ButtonSpecTunnel].visible);
  const std::string front = ui[Control::EditHWKey].text;
  form->ButtonSpecClick(Control::ButtonSpecTunnel);
  EXPECT_FALSE(chan().extendedBoot);
  EXPECT_FALSE(device->Device().TunnelOpen());
  ASSERT_TRUE(TickUntil([&] { return chan().jobKind == JOB_NONE && chan().hwTableStatus == 0; }, 5));
  for (int i = 0; i < 100; ++i) Tick();
  EXPECT_EQ(ui.StatusText().rfind(c.status, 0), 0u) << ui.StatusText();
  EXPECT_EQ(ui.StatusColour(), Colour::Red);
  EXPECT_EQ(ui[Control::EditHWKey].text, front);
  EXPECT_EQ(ui[Control::ButtonSpecTunnel].text, "TUNNEL");
  EXPECT_EQ(ui[Control::EditBLlen].text.find("TUNNEL"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, EmptyTunnel,
    ::testing::Values(TunnelCase{"NothingBehind", "samc21", false, "TUNNEL - no device behind"},
                      TunnelCase{"UnreadableDeviceBehind", "samc21-tunnel", true,
                                 "TUNNEL - failed: Read Head - comunication failed..."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tools, ARefusedEepromRangeIsShownAndPostsNothing) {
  ServiceLevel();
  Start();
  ConnectDevice();
  const struct {
    const char* from;
    const char* to;
    const char* refusal;
  } cases[] = {
      {"0x0020", "0x0010", "EEPROM range: the last address 0x0010 is below the first 0x0020"},
      {"0xFFFFB1E0", "0x0010", "EEPROM range: the first address -20000 is below 0"},
  };
  for (const auto& c : cases) {
    for (const bool write : {false, true}) {
      SCOPED_TRACE(std::string(c.from) + (write ? " EEW" : " EER"));
      ui.Type(Control::EditEEfrom, c.from);
      ui.Type(Control::EditEEto, c.to);
      ui.ExpectBox(c.refusal);
      write ? form->ButtonEWClick() : form->ButtonERClick();
      ASSERT_FALSE(ui.boxes.empty());
      EXPECT_EQ(ui.boxes.back().caption, "Error");
      EXPECT_EQ(ui.boxes.back().icon, BoxIcon::Error);
      EXPECT_TRUE(ui.dialogs.empty());
      EXPECT_EQ(chan().jobKind, JOB_NONE);
      EXPECT_EQ(chan().busy, 0);
    }
  }
}

// A BIN file with nothing in it (or none at all) would end as a success
// with nothing written: it is refused once chosen.
TEST_F(Tools, AnEmptyOrMissingBinFileIsRefusedBeforeTheWrite) {
  ServiceLevel();
  Start();
  ConnectDevice();
  dir.Write("empty.bin", "");
  const struct {
    std::string chosen;
    std::string refusal;
  } cases[] = {
      {(dir.Path() / "empty.bin").string(), "BIN file is empty !\n" + (dir.Path() / "empty.bin").string()},
      {(dir.Path() / "gone").string(), "Can't open BIN file !\n" + (dir.Path() / "gone.bin").string()},
  };
  ui.Type(Control::EditEEfrom, "0x0010");
  ui.Type(Control::EditEEto, "0x001F");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    ui.AnswerDialog(c.chosen);
    ui.ExpectBox(c.refusal);
    form->ButtonEWClick();
    ASSERT_FALSE(ui.boxes.empty());
    EXPECT_EQ(ui.boxes.back().caption, "Error");
    EXPECT_EQ(chan().jobKind, JOB_NONE);
    Tick();
    EXPECT_NE(ui.StatusText(), "EE data (BIN) succesfully uploaded");
  }
}

// A device's note holds bytes of a code page; one the operator left alone
// goes back byte for byte, gaps and all, and the field stays silver.
TEST_F(Tools, AnUntouchedNoteIsWrittenBackAsItWasRead) {
  SimConfig programmed = test::Profile("avr328");
  programmed.infoBlock = SampleInfoBlock();
  programmed.note = {0x41, 0xE9, 0x42, 0x80, 0x43, 0x00, 0x44};
  programmed.note.resize(128, 0xFF);
  const std::vector<std::uint8_t> before = programmed.note;
  Start(programmed);
  ChooseFile(Firmware("261216a_CD265.hex"));
  ConnectDevice();
  Tick();
  EXPECT_EQ(ui[Control::EditNote].text, "A\xC3\xA9" "B\xE2\x82\xAC" "C~D");
  EXPECT_EQ(ui[Control::EditNote].colour, Colour::Silver);
  form->Upload(Control::ButtonUpload);
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == "HEX succesfully uploaded"; })) << ui.StatusText();
  EXPECT_EQ(device->Device().Note(), before);
  ASSERT_TRUE(TickUntil([&] { return chan().jobKind == 0 && chan().infoStatus == 0; }));
  Tick();
  EXPECT_EQ(ui[Control::EditNote].colour, Colour::Silver);
}

struct NoteCase {
  const char* setting;  // NoteCodePage in the settings file; nullptr: none
  const char* typed;    // UTF-8
  std::uint8_t written;
};

class NoteCodePages : public FormRig, public ::testing::WithParamInterface<NoteCase> {};

// A typed note is written in the code page of the settings (windows-1250
// when none or an unknown one is named).
TEST_P(NoteCodePages, TypedTextIsWrittenInTheSettingsCodePage) {
  const NoteCase& c = GetParam();
  fs::create_directories(dir.Path() / "config");
  std::ofstream ini(dir.Path() / "config" / "Pelmora_v2.2.ini");
  ini << "[BOOTLOADER]\n";
  if (c.setting) ini << "NoteCodePage=" << c.setting << "\n";
  ini.close();
  Start();
  ChooseFile(Firmware("261216a_CD265.hex"));
  ConnectDevice();
  ui.Type(Control::EditNote, c.typed);
  form->OnNoteChange();
  Tick();
  EXPECT_EQ(ui[Control::EditNote].colour, Colour::White);
  form->Upload(Control::ButtonUpload);
  ASSERT_TRUE(TickUntil([&] { return ui.StatusText() == "HEX succesfully uploaded"; })) << ui.StatusText();
  const auto note = device->Device().Note();
  ASSERT_EQ(note.size(), 128u);
  EXPECT_EQ(note[0], c.written);
  EXPECT_EQ(note[1], 0xFF);
  // The head read after the upload shows the same text again.
  ASSERT_TRUE(TickUntil([&] { return chan().jobKind == 0 && chan().infoStatus == 0; }));
  Tick();
  EXPECT_EQ(ui[Control::EditNote].text, c.typed);
}

INSTANTIATE_TEST_SUITE_P(Tools, NoteCodePages,
                         ::testing::Values(NoteCase{nullptr, "\xC3\xBC", 0xFC},              // u umlaut
                                           NoteCase{"iso-8859-2", "\xC4\x84", 0xA1},         // A ogonek
                                           NoteCase{"windows-1250", "\xC4\x84", 0xA5},
                                           NoteCase{"cp852", "\xC4\x84", 0xA5},              // unknown: default
                                           NoteCase{"windows-1252", "\xE2\x82\xAC", 0x80}));  // euro

// A window restored far off the monitor is fitted at its connected height,
// so it stays on the monitor when a device makes it grow.
TEST_F(Tools, ARestoredWindowStaysOnTheMonitorWhenItGrows) {
  fs::create_directories(dir.Path() / "config");
  std::ofstream(dir.Path() / "config" / "Pelmora_v2.2.ini") << "[BOOTLOADER]\nLeft=3000\nTop=2000\n";
  Start();
  EXPECT_EQ(ui.clientHeight, form->CompactHeight);
  ConnectDevice();
  ASSERT_EQ(ui.clientHeight, form->FullHeight);
  EXPECT_LE(ui.window.right, 1920);
  EXPECT_LE(ui.window.bottom, 1080);
  EXPECT_EQ(ui.window.bottom, 1080) << "no further up than it must";
}

// AUTO's texts for an unreachable directory or no match are never a file:
// switching AUTO off keeps the file chosen before, and that is saved.
TEST_F(Tools, AutoTextsThatAreNoFileNeverBecomeTheChosenFile) {
  ServiceLevel();
  const fs::path fw = dir.Path() / "fw";
  database = FirmwareDatabase::Load(dir.Write("firmware-dirs.conf", "265 = " + fw.string() + "\n"));
  for (const bool reachable : {false, true}) {
    SCOPED_TRACE(reachable ? "no file found" : "unreachable");
    files->unreachable = !reachable;
    files->dirs[fw.string()] = {};
    Start();
    const fs::path chosen = Firmware("261216a_CD265.hex");
    ChooseFile(chosen);
    form->Automat();
    ConnectDevice();
    EXPECT_NE(ui[Control::EditFile].text, chosen.string());
    EXPECT_EQ(form->AutoFoundFile, "");
    form->Automat();  // off, still connected
    EXPECT_EQ(form->HexFilePath, chosen.string());
    EXPECT_EQ(ui[Control::EditFile].text, chosen.string());
    ASSERT_TRUE(form->CloseForm());
    const std::string saved = ReadAll(dir.Path() / "config" / "Pelmora_v2.2.ini");
#ifdef _WIN32
    const char* eol = "\r\n";  // settings files have CRLF on Windows
#else
    const char* eol = "\n";
#endif
    EXPECT_NE(saved.find("Dir=" + chosen.string() + eol), std::string::npos) << saved;
    form.reset();
  }
}

}  // namespace
}  // namespace pelmora::app_test
