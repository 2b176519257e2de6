/*
 * Tests that the settings layer keeps the program's options under a [BOOTLOADER] section of an
 * INI-style profile, reads them back, and leaves every other line of the file as it was. Most
 * tests build a file in a TempDir and go through ProfileFile, which reads and writes single keys
 * and writes to disk only on Save, or through the typed ReadSettings/WriteSettings pair on top of
 * it. They then compare the exact bytes on disk, with Eol supplying the expected system line ends.
 * Other tests pin which environment variables choose the settings directory, the Windows fallback
 * to earlier files, and how FitToMonitor puts a window rectangle back onto a monitor.
 */
#include "app/Settings.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <sstream>

#include "app/AppTestUtil.h"

namespace pelmora::app_test {
namespace {

// Settings files are written with the system's line ends: CRLF on Windows,
// where Notepad and the profile functions expect them.
#ifdef _WIN32
constexpr const char* kEol = "\r\n";
#else
constexpr const char* kEol = "\n";
#endif

// `text` with every "\n" written as kEol.
std::string Eol(std::string_view text) {
  std::string out;
  // Only LF is expanded and a CR is copied unchanged, so callers pass LF-only text: "\r\n" would
  // become "\r\r\n" on Windows.
  for (char c : text) {
    if (c == '\n') out += kEol;
    else out += c;
  }
  return out;
}

std::string ReadAll(const fs::path& path) {
  // Binary mode keeps CRLF from being translated on Windows, so the comparisons see the bytes Save
  // actually wrote.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SettingsTest, RoundTripWritesTheKeysInOrderAndReadsThemBack) {
  TempDir dir;
  // Neither "new" nor "deeper" exists yet, so the successful Save shows that it creates the
  // missing parent directories.
  const fs::path file = dir.Path() / "new" / "deeper" / "Pelmora_v2.2.ini";
  StoredSettings out;
  out.left = -20;
  out.top = 35;
  out.height = 412;
  out.width = 640;
  out.comPort = 17;
  out.autoMode = 2;
  out.autoDisconnect = 1;
  out.autoUpload = 1;
  // These are written in decimal, 0x100 as 256 and 0x1FF as 511, as the expected text below shows.
  out.eeFrom = 0x100;
  out.eeTo = 0x1FF;
  out.dir = "/srv/firmware/250115a_CD265.hex";
  out.noteCodePage = "iso-8859-2";
  out.readBackAll = 0;
  ProfileFile profile(file);
  WriteSettings(profile, out);
  std::string error;
  ASSERT_TRUE(profile.Save(error)) << error;

  // The keys come out in this fixed order after the section header, each as Key=value with no
  // spaces.
  EXPECT_EQ(ReadAll(file),
            Eol("[BOOTLOADER]\nLeft=-20\nTop=35\nHeight=412\nWidth=640\nComPort=17\nAuto=2\n"
                "AutoDisconnect=1\nAutoUpload=1\nEEfromAdr=256\nEEtoAdr=511\n"
                "Dir=/srv/firmware/250115a_CD265.hex\nNoteCodePage=iso-8859-2\nReadBackAll=0\n"));
  const StoredSettings in = ReadSettings(ProfileFile(file));
  EXPECT_EQ(in.left, -20);
  EXPECT_EQ(in.top, 35);
  EXPECT_EQ(in.comPort, 17u);
  EXPECT_EQ(in.autoMode, 2u);
  EXPECT_EQ(in.autoDisconnect, 1);
  EXPECT_EQ(in.autoUpload, 1);
  EXPECT_EQ(in.eeFrom, 0x100);
  EXPECT_EQ(in.eeTo, 0x1FF);
  EXPECT_EQ(in.dir, out.dir);
  EXPECT_EQ(in.noteCodePage, "iso-8859-2");
  EXPECT_EQ(in.readBackAll, 0);
  // The window's size is written for the Windows program but never taken.
  EXPECT_EQ(in.height, 0);
  EXPECT_EQ(in.width, 0);

  // Saving again replaces the values in place; no duplicate keys.
  out.comPort = 3;
  // A fresh ProfileFile loads what was just saved, so the replacement is checked against the file
  // on disk and not against state in memory.
  ProfileFile again(file);
  WriteSettings(again, out);
  ASSERT_TRUE(again.Save(error)) << error;
  const std::string text = ReadAll(file);
  EXPECT_NE(text.find(Eol("\nComPort=3\n")), std::string::npos);
  // The old value is gone, so the key was rewritten where it stood rather than appended a second
  // time.
  EXPECT_EQ(text.find("ComPort=17"), std::string::npos);
}

TEST(SettingsTest, MissingFileGivesDefaultsAndLeavesThePlaceAlone) {
  TempDir dir;
  const StoredSettings s = ReadSettings(ProfileFile(dir.Path() / "none.ini"));
  // With no file, left and top stay empty optionals instead of taking a number.
  EXPECT_FALSE(s.left.has_value());
  EXPECT_FALSE(s.top.has_value());
  EXPECT_EQ(s.comPort, 1u);
  EXPECT_EQ(s.autoMode, 0u);
  EXPECT_EQ(s.eeFrom, 0);
  // The default range is 0 to 0x3FFF.
  EXPECT_EQ(s.eeTo, 0x3FFF);
  EXPECT_EQ(s.dir, "");
  EXPECT_EQ(s.noteCodePage, "windows-1250");
  EXPECT_EQ(s.readBackAll, 1) << "every upload is read back unless switched off";
}

TEST(SettingsTest, NoteCodePageIsOneWeKnowElseTheDefault) {
  TempDir dir;
  const struct {
    const char* value;
    const char* page;
  } cases[] = {{"windows-1252", "windows-1252"}, {"Latin2", "iso-8859-2"}, {"cp1250", "windows-1250"},
               {"cp852", "windows-1250"},        {"", "windows-1250"}};
  for (const auto& c : cases) {
    // Each case rewrites the same p.ini with LF line ends, so no case sees the previous one's
    // value.
    const fs::path file = dir.Write("p.ini", std::string("[BOOTLOADER]\nNoteCodePage=") + c.value + "\n");
    EXPECT_EQ(ReadSettings(ProfileFile(file)).noteCodePage, c.page) << c.value;
  }
}

// A value with a line break would split its line into a second key (or a
// section); it is refused and the old value stays.
TEST(SettingsTest, AValueWithALineBreakIsNotSaved) {
  TempDir dir;
  const fs::path file = dir.Write("p.ini", "[BOOTLOADER]\nDir=/fw/old.hex\nComPort=3\n");
  ProfileFile profile(file);
  // LF, CRLF and a lone CR are each refused, and WriteString reports this by returning false.
  for (const char* value : {"/fw/a.hex\nComPort=9", "/fw/a.hex\r\n[Other]", "/fw/a\r.hex"})
    EXPECT_FALSE(profile.WriteString(kSettingsSection, "Dir", value)) << value;
  // The refusal also holds for a key that is not in the file yet, so no new key is added.
  EXPECT_FALSE(profile.WriteString(kSettingsSection, "Fresh", "a\nb"));
  EXPECT_TRUE(profile.WriteString(kSettingsSection, "Dir", "/fw/new.hex"));
  std::string error;
  ASSERT_TRUE(profile.Save(error)) << error;
  // An LF file comes back with the system's line ends.
  EXPECT_EQ(ReadAll(file), Eol("[BOOTLOADER]\nDir=/fw/new.hex\nComPort=3\n"));

  // The same refusal through the typed layer: WriteSettings gets a Dir with a line break and still
  // writes the other keys.
  StoredSettings typed = ReadSettings(ProfileFile(file));
  typed.dir = "/fw/x.hex\nAuto=1";
  ProfileFile again(file);
  WriteSettings(again, typed);
  ASSERT_TRUE(again.Save(error)) << error;
  const StoredSettings back = ReadSettings(ProfileFile(file));
  // Dir keeps the value saved above, and Auto stays at its default 0, so the injected "Auto=1"
  // never became a line of its own.
  EXPECT_EQ(back.dir, "/fw/new.hex");
  EXPECT_EQ(back.autoMode, 0u);
}

// A file as the Windows program leaves it, with a hand edit or two: CRLF,
// other sections around ours, odd spacing and letter case, and values
// that are damaged or out of range.
TEST(SettingsTest, WindowsFileLoadsWithDefaultsWhereValuesAreBad) {
  TempDir dir;
  // Our section appears here in lower case and is still found; the ComPort=9 in [Other] must not
  // be read as ours.
  const std::string original =
      "; workshop PC 3\r\n"
      "[Other]\r\n"
      "ComPort=9\r\n"
      "\r\n"
      "[bootloader]\r\n"
      "left = 120\r\n"
      "TOP=abc\r\n"
      "Height=400\r\n"
      "ComPort=300\r\n"
      "Auto=  1xyz\r\n"
      "AutoDisconnect=7\r\n"
      "AutoUpload=\r\n"
      "EEfromAdr=-5\r\n"
      "EEtoAdr=99999999999\r\n"
      "Dir = C:\\Firmware\\250115a_CD265.hex \r\n"
      "some line without an equals sign\r\n"
      "\r\n"
      "[Later]\r\n"
      "x=1\r\n";
  const fs::path file = dir.Write("Pelmora_v2.2.ini", original);
  const ProfileFile profile(file);
  const StoredSettings s = ReadSettings(profile);
  // Spaces around the key and the value are skipped.
  EXPECT_EQ(s.left, 120);
  // The key matches despite its case, but "abc" is no number, so top stays empty.
  EXPECT_FALSE(s.top.has_value());
  EXPECT_EQ(s.comPort, 1u);   // 300 is no COM port; [Other]'s 9 is not ours
  EXPECT_EQ(s.autoMode, 1u);  // digits up to the first other character
  // The stored 7 is not taken as it stands; the read gives 1.
  EXPECT_EQ(s.autoDisconnect, 1);
  // An empty value gives 0.
  EXPECT_EQ(s.autoUpload, 0);
  // The negative -5 gives the default start address of 0.
  EXPECT_EQ(s.eeFrom, 0);
  EXPECT_EQ(s.eeTo, 0x3FFF);  // does not fit 32 bits
  // The trailing space is trimmed, and the backslashes are kept as they are.
  EXPECT_EQ(s.dir, "C:\\Firmware\\250115a_CD265.hex");

  // Saving keeps everything it does not own, and the CRLF line ends.
  ProfileFile edit(file);
  // Both the constant and the spelling "BootLoader" reach the existing [bootloader] section, so no
  // second section is made.
  edit.WriteInteger(kSettingsSection, "ComPort", 4);
  edit.WriteInteger("BootLoader", "EEtoAdr", 255);
  // A new key in an existing section goes straight after that section's last key line, ahead of
  // the line without '=' and the blank line.
  edit.WriteString(kSettingsSection, "NewKey", "v");
  // A section that does not exist yet is appended at the end of the file, after a blank line and
  // with the file's CRLF.
  edit.WriteString("Fresh", "k", "1");
  std::string error;
  ASSERT_TRUE(edit.Save(error)) << error;
  std::string expected = original;
  // The assert fails the test when a piece is missing, so a mistyped expectation cannot match an
  // unchanged file by accident.
  auto replace = [&](const std::string& from, const std::string& to) {
    const std::size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("ComPort=300\r\n", "ComPort=4\r\n");
  replace("EEtoAdr=99999999999\r\n", "EEtoAdr=255\r\n");
  // The "Dir = ..." line was not written, so its odd spacing survives unchanged, and NewKey
  // follows it.
  replace("Dir = C:\\Firmware\\250115a_CD265.hex \r\n",
          "Dir = C:\\Firmware\\250115a_CD265.hex \r\nNewKey=v\r\n");
  expected += "\r\n[Fresh]\r\nk=1\r\n";
  EXPECT_EQ(ReadAll(file), expected);
}

TEST(SettingsTest, ReadIntegerFollowsTheProfileRules) {
  TempDir dir;
  const fs::path file = dir.Write("p.ini",
                                  "[s]\na=  -42\nb=12abc\nc=x1\nd=2147483647\ne=-2147483648\n"
                                  "f=2147483648\ng=\"quoted text\"\n");
  const ProfileFile p(file);
  // Section and key names match without regard to case, leading spaces are skipped, and a minus
  // sign is read.
  EXPECT_EQ(p.ReadInteger("S", "A", 7), -42);
  // Digits are read up to the first other character, so "12abc" gives 12.
  EXPECT_EQ(p.ReadInteger("s", "b", 7), 12);
  EXPECT_EQ(p.ReadInteger("s", "c", 7), 7);
  EXPECT_EQ(p.ReadInteger("s", "d", 7), 2147483647);
  // The literal is written as -2147483647 - 1 because 2147483648 does not fit an int.
  EXPECT_EQ(p.ReadInteger("s", "e", 7), -2147483647 - 1);
  // One past the 32-bit maximum gives the default instead of a wrapped value.
  EXPECT_EQ(p.ReadInteger("s", "f", 7), 7);
  EXPECT_EQ(p.ReadInteger("s", "missing", 7), 7);
  EXPECT_EQ(p.ReadInteger("other", "a", 7), 7);
  // Double quotes around a value are removed.
  EXPECT_EQ(p.ReadString("s", "g", ""), "quoted text");
}

TEST(SettingsTest, SaveFailsWithAReasonAndLeavesTheOldFile) {
  TempDir dir;
  const fs::path blocker = dir.Write("plain-file", "x");
  // The parent path runs through a plain file, so "sub" cannot be created; the error names the
  // blocking path.
  ProfileFile p(blocker / "sub" / "a.ini");
  p.WriteInteger(kSettingsSection, "ComPort", 2);
  std::string error;
  EXPECT_FALSE(p.Save(error));
  EXPECT_NE(error.find("plain-file"), std::string::npos) << error;

  // A directory where the file should be: the write is refused.
  fs::create_directory(dir.Path() / "taken.ini");
  // A directory already stands at the file's path, and the test checks that Save fails and leaves
  // that directory in place.
  ProfileFile q(dir.Path() / "taken.ini");
  error.clear();
  EXPECT_FALSE(q.Save(error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(fs::is_directory(dir.Path() / "taken.ini"));
}

TEST(SettingsTest, DirectoryComesFromTheEnvironment) {
  ScopedEnv config("PELMORA_CONFIG_DIR", "/tmp/pelmora-cfg");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/xdg");
  ScopedEnv home("HOME", "/home/op");
  // PELMORA_CONFIG_DIR wins over XDG_CONFIG_HOME and HOME when it is set.
  EXPECT_EQ(SettingsPath("Pelmora_v2.2.ini"), fs::path("/tmp/pelmora-cfg/Pelmora_v2.2.ini"));
  {
    ScopedEnv empty("PELMORA_CONFIG_DIR", "");
    // An empty PELMORA_CONFIG_DIR counts as unset, and this holds on every platform, Windows
    // included.
    EXPECT_EQ(SettingsDirectory(), fs::path("/tmp/xdg/pelmora"));
    // With XDG_CONFIG_HOME unset as well, Windows uses APPDATA and other systems use HOME/.config.
    ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
#ifdef _WIN32
    // Windows programs keep theirs in the user's roaming application data.
    ScopedEnv appData("APPDATA", "C:\\Users\\op\\AppData\\Roaming");
    EXPECT_EQ(SettingsDirectory(), fs::path("C:\\Users\\op\\AppData\\Roaming") / "Pelmora");
#else
    EXPECT_EQ(SettingsDirectory(), fs::path("/home/op/.config/pelmora"));
#endif
  }
}

#ifdef _WIN32
// A workshop PC carries its settings in the Windows directory, where the
// profile functions kept them (or in the VirtualStore copy Windows made of
// an older program's write there). They load while %APPDATA%\Pelmora has
// none, and saving writes ours, leaving those files as they were.
TEST(SettingsTest, WindowsReadsEarlierSettingsUntilItsOwnDirectoryHasSome) {
  TempDir appData, localAppData;
  // Clearing both overrides leaves APPDATA as the source of the settings directory.
  ScopedEnv config("PELMORA_CONFIG_DIR", nullptr);
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv roaming("APPDATA", appData.Path());
  ScopedEnv local("LOCALAPPDATA", localAppData.Path());
  // The process ID keeps parallel runs apart, since the Windows directory is shared.
  const std::string name = "PelmoraTest_" + std::to_string(GetCurrentProcessId()) + ".ini";
  const std::vector<fs::path> earlier = EarlierSettingsPaths(name);
  ASSERT_EQ(earlier.size(), 2u);
  wchar_t windows[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  EXPECT_EQ(earlier[1], fs::path(windows) / name);
  // The VirtualStore copy comes first: LOCALAPPDATA\VirtualStore, then the Windows directory
  // without its drive root, so C:\Windows gives VirtualStore\Windows\name.
  EXPECT_EQ(earlier[0], localAppData.Path() / "VirtualStore" / fs::path(windows).relative_path() / name);

  const std::string windowsText = "[BOOTLOADER]\r\nComPort=7\r\nDir=C:\\fw\\a.hex\r\n\r\n[Other]\r\nx=1\r\n";
  {
    std::ofstream out(earlier[1], std::ios::binary);
    out << windowsText;
    // Writing into the Windows directory needs rights that a test account may lack.
    if (!out.flush()) GTEST_SKIP() << "the Windows directory cannot be written here";
  }
  // The destructor removes the file even when an assert ends the test early; a failed removal is
  // ignored.
  struct Remove {
    fs::path file;
    ~Remove() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } removeLater{earlier[1]};

  const fs::path own = appData.Path() / "Pelmora" / name;
  ASSERT_EQ(SettingsPath(name), own);
  ProfileFile profile(SettingsPath(name));
  // The content came from the Windows directory, yet Path() already names our own file.
  EXPECT_EQ(profile.Path(), own) << "saved to our own directory";
  StoredSettings s = ReadSettings(profile);
  EXPECT_EQ(s.comPort, 7u);
  EXPECT_EQ(s.dir, "C:\\fw\\a.hex");

  // The VirtualStore copy is the newer one.
  fs::create_directories(earlier[0].parent_path());
  std::ofstream(earlier[0], std::ios::binary) << "[BOOTLOADER]\r\nComPort=5\r\n";
  // With both earlier files present, the VirtualStore one is read.
  EXPECT_EQ(ReadSettings(ProfileFile(SettingsPath(name))).comPort, 5u);
  // Removing it leaves only the Windows-directory file for the checks below.
  fs::remove(earlier[0]);

  s.comPort = 9;
  // The profile still holds the text loaded from the Windows directory, so the save carries
  // [Other] into our file.
  WriteSettings(profile, s);
  std::string error;
  ASSERT_TRUE(profile.Save(error)) << error;
  const std::string saved = ReadAll(own);
  EXPECT_NE(saved.find("ComPort=9\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\r\n[Other]\r\nx=1\r\n"), std::string::npos) << "the rest of the file comes along";
  EXPECT_EQ(ReadAll(earlier[1]), windowsText);
  // Ours, once there, wins.
  EXPECT_EQ(ReadSettings(ProfileFile(SettingsPath(name))).comPort, 9u);
  // Only files of the settings directory look elsewhere.
  EXPECT_EQ(ReadSettings(ProfileFile(localAppData.Path() / name)).comPort, 1u);
}
#endif

// The rectangles hold left, top, right and bottom edges.
struct FitCase {
  const char* what;
  WindowRect rect;
  std::vector<MonitorArea> monitors;
  WindowRect expected;
};

// gtest prints this description in failure messages instead of the raw bytes of the struct.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.what; }

class FitToMonitorTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitToMonitorTest, MovesAndCuts) {
  const FitCase& c = GetParam();
  WindowRect r = c.rect;
  FitToMonitor(r, c.monitors);
  EXPECT_EQ(r.left, c.expected.left) << c.what;
  EXPECT_EQ(r.top, c.expected.top) << c.what;
  EXPECT_EQ(r.right, c.expected.right) << c.what;
  EXPECT_EQ(r.bottom, c.expected.bottom) << c.what;
}

// A MonitorArea reads as left, top, width and height, so kRightHd starts at x 1920, just right of
// kFullHd.
const MonitorArea kFullHd{0, 0, 1920, 1080};
const MonitorArea kRightHd{1920, 0, 1920, 1080};

// Names are "case" plus the index, because the descriptions contain spaces, which gtest does not
// allow in names. The window moves to the monitor it overlaps most, the first one on a tie or when
// it overlaps none: 1500..2100 overlaps the left monitor by 420 and the right one by 180, so it
// shifts left to 1320..1920.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitToMonitorTest,
    ::testing::Values(
        FitCase{"wholly on the monitor", {100, 100, 900, 500}, {kFullHd}, {100, 100, 900, 500}},
        FitCase{"no monitors", {-5000, 0, -4000, 300}, {}, {-5000, 0, -4000, 300}},
        FitCase{"left -300 comes back at 0, same width", {-300, 200, 500, 600}, {kFullHd},
                {0, 200, 800, 600}},
        FitCase{"off the bottom right", {1800, 1000, 2600, 1400}, {kFullHd},
                {1120, 680, 1920, 1080}},
        FitCase{"larger than the monitor: to the top left, then cut", {-100, -50, 2100, 1200},
                {kFullHd}, {0, 0, 1920, 1080}},
        FitCase{"across two monitors, mostly on the right one", {1820, 100, 2620, 500},
                {kFullHd, kRightHd}, {1920, 100, 2720, 500}},
        FitCase{"across two monitors, mostly on the left one", {1500, 100, 2100, 500},
                {kFullHd, kRightHd}, {1320, 100, 1920, 500}},
        FitCase{"equally across two: the first wins", {1620, 100, 2220, 500},
                {kFullHd, kRightHd}, {1320, 100, 1920, 500}},
        FitCase{"a monitor above the other, negative top", {100, -900, 900, -400},
                {kFullHd, {0, -1080, 1920, 1080}}, {100, -900, 900, -400}},
        FitCase{"far beyond every monitor: the first", {2000000000, 0, 2000000800, 400},
                {kFullHd, kRightHd}, {1120, 0, 1920, 400}}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace pelmora::app_test
