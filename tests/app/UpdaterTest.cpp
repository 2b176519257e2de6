// Making a special updater: what the file holds, what it is called, when it
// is refused, and that the updater it makes starts as one.
#include "app/Updater.h"

#include <sys/stat.h>

#include <fstream>

#include "AppTestUtil.h"
#include "files/FilesTestUtil.h"
#include "app/Startup.h"

namespace pelmora::app_test {
namespace {

// Passed as CreateUpdater's last argument; it does nothing with its int.
void NoSleep(int) {}

// 1000 bytes of filler, behind `head` when given.
std::string Filler(std::string head = {}) {
  // Byte i is i * 7 cut to a char, counted from head.size(), so a head keeps its bytes and the
  // total stays 1000; a head of 1000 bytes or more gets nothing added.
  for (int i = static_cast<int>(head.size()); i < 1000; ++i) head += static_cast<char>(i * 7);
  return head;
}

std::string ElfHeader() {
  // The ELF ident: magic, class 2 (64-bit), data 1 (little-endian) and version 1, padded with
  // zeros to its 16 bytes.
  std::string elf("\x7f" "ELF\x02\x01\x01", 7);
  elf.resize(16, '\0');
  // e_type 2 as two little-endian bytes, making an 18-byte header.
  return elf + std::string("\x02\x00", 2);  // an executable
}

// A stand-in for our program: an ELF executable that carries our mark.
std::string HostBytes() { return Filler(ElfHeader() + std::string(ProgramMark())); }

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every test starts with a real, executable program file behind exe and a build mark in values.
class MakeUpdater : public FirmwareReadReset {
 protected:
  void SetUp() override {
    std::ofstream(exe, std::ios::binary) << host;
    // 0755 makes the host runnable by its owner.
    fs::permissions(exe, fs::perms(0755));
    // The build mark is taken from values and not from exe's name: the host is "250201b_pelmora",
    // yet the updater's entry is "150201b_ZAM.exe".
    values.BuildMark = "150201b";
  }
  fs::path Firmware(const std::string& name, const std::string& text) {
    return dir.Write(name, text);
  }

  TempDir dir;
  ScopedEnv station{kStationDirVariable, (dir.Path() / "station").c_str()};
  const std::string host = HostBytes();
  const fs::path exe = dir.Path() / "250201b_pelmora";
  ScriptedUi ui;
  ProgramValues values;
  UpdaterResult result;
};

// The accepted-list item for a firmware named CD100: the key in hex, its name and a description,
// ending in a space.
const std::string kCd100 = "0x0064(CD100 moped CDI, 1 cylinder) ";

TEST_F(MakeUpdater, HoldsTheFirmwareAndTheBuildMarkAndStartsAsAnUpdater) {
  const std::string hex = SmallHex(64, 0x20);
  const fs::path firmware = Firmware("150101a_CD100.hex", hex);
  ASSERT_EQ(CreateUpdater(ui, values, exe, firmware.string(), result, NoSleep), kUpdaterCreated);

  // The output sits beside the firmware and takes its name: "150101a_CD100.hex" becomes
  // "150101a_CD100_uploader.exe".
  const fs::path output = dir.Path() / "150101a_CD100_uploader.exe";
  EXPECT_EQ(result.outputPath, output);
  // The updater begins with the host's bytes unchanged.
  EXPECT_EQ(ReadText(output).substr(0, host.size()), host);
  // The owner's execute bit must be set on the output.
  EXPECT_NE(fs::status(output).permissions() & fs::perms::owner_exec, fs::perms::none);

  CVorax archive;
  ASSERT_EQ(archive.Open(output, false), CVorax::kOpenOk);
  // The 1000-byte host is followed by padding, and the archive starts at 1024.
  EXPECT_EQ(archive.archiveOffset, 1024);
  // Two root entries: the firmware, stored with a nonzero packed size, and an empty entry named
  // from the build mark.
  ASSERT_EQ(archive.root.children.size(), 2u);
  EXPECT_STREQ(archive.root.children[0].name, "150101a_CD100.hex");
  EXPECT_NE(archive.root.children[0].packedSize, 0u);
  const auto stored = archive.Extract("\\", "150101a_CD100.hex");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::string(stored->begin(), stored->end()), hex);
  EXPECT_STREQ(archive.root.children[1].name, "150201b_ZAM.exe");
  EXPECT_EQ(archive.root.children[1].size, 0u);

  // Key 100 stands twice in the list of keys tried.
  EXPECT_EQ(result.acceptedList, kCd100 + kCd100);
  EXPECT_EQ(ui.StatusText(), "UPLOADER succesfully created");
  EXPECT_EQ(ui.StatusColour(), Colour::Lime);
  EXPECT_EQ(ui.StatusPriority(), kPriorityUpdater);
  EXPECT_TRUE(ui.createListVisible);
  EXPECT_EQ(ui.createList, result.acceptedList);
  EXPECT_TRUE(ui.boxes.empty());

  // The new file, started as a program, must come up as an updater with its included firmware and
  // the build mark from its entry.
  ProgramValues started;
  StartupInfo info;
  ASSERT_EQ(DecideProgramMode(started, ui, output, info), kStartOk);
  EXPECT_EQ(started.AppMode, ProgramMode::updater);
  EXPECT_EQ(started.IncludedHexName, "150101a_CD100.hex");
  EXPECT_EQ(started.BuildMark, "150201b");
  // The path asked for does not exist; the included firmware's bytes come back anyway.
  EXPECT_EQ(ReadFirmware(dir.Path() / "any.hex", 64), CountingBytes(64, 0x20));
}

TEST(UpdaterOutputPath, FollowsTheFirmwareName) {
  // Only a lower-case ".hex" or ".mot" in the file name, and anything behind it, is dropped:
  // ".hex.bak" goes, ".HEX" and ".txt" stay. "_HW1" becomes "_Al_box" and "_HW2" becomes
  // "_plastic_box". The ".hex" in the directory "fw.hex.d" is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"/d/150101a_abc.hex", "/d/150101a_abc_uploader.exe"},
      {"/d/150101a_abc_HW1.mot", "/d/150101a_abc_Al_box_uploader.exe"},
      {"/d/150101a_abc_HW2.mot", "/d/150101a_abc_plastic_box_uploader.exe"},
      {"/d/150101a_abc.mot", "/d/150101a_abc_uploader.exe"},
      {"/d/150101a_abc", "/d/150101a_abc_uploader.exe"},
      {"/d/150101a_abc.hex.bak", "/d/150101a_abc_uploader.exe"},
      {"/d/150101a_abc.HEX", "/d/150101a_abc.HEX_uploader.exe"},
      {"/d/150101a_abc_HW1.mot.hex", "/d/150101a_abc_Al_box_uploader.exe"},
      {"/fw.hex.d/150101a_abc.txt", "/fw.hex.d/150101a_abc.txt_uploader.exe"},
      {"150101a_abc.hex", "150101a_abc_uploader.exe"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UpdaterOutputPath(in), out) << in;
}

struct RefusalCase {
  const char* label;
  std::string name;      // firmware file name in the scratch directory
  std::string text;      // its content; empty: the file is not made
  std::string buildMark;
  // True moves the program path into a directory that does not exist.
  bool missingExe;
  std::string expected;  // "%d" stands for the scratch directory
};

std::string Overflowing() {
  // One byte at 250000, just past the image the firmware is tested in.
  return files_test::Ihex("020000040003") + files_test::Ihex("01D0900042") + ":00000001FF\n";
}

// '{' follows 'z' in ASCII, so "150101{" has no lower-case version letter. The "no build mark"
// case has a good firmware name and fails only on the empty values.BuildMark.
const RefusalCase kRefusals[] = {
    {"no version mark", "firmware.hex", "x", "150201b", false,
     "Hex name missing version mark - yymmddx-\nfirmware.hex"},
    {"letter beyond 'z'", "150101{_CD100.hex", "x", "150201b", false,
     "Hex name missing version mark - yymmddx-\n150101{_CD100.hex"},
    {"fits no key", "150101a_XYZ.hex", "x", "150201b", false, "Hex name not accepted\n150101a_XYZ.hex"},
    {"carries a customer code", "150101a_CD100_3.hex", "x", "150201b", false,
     "Hex name not accepted\n150101a_CD100_3.hex"},
    {"no build mark", "150101a_CD100.hex", "x", "", false,
     "Exe name missing version mark - yymmddx\n%d/250201b_pelmora"},
    {"program missing", "150101a_CD100.hex", "x", "150201b", true,
     "Exe file can't be open ! \n%d/missing/250201b_pelmora"},
    {"firmware missing", "150101a_CD100.hex", "", "150201b", false,
     "Hex file can't be open ! \n%d/150101a_CD100.hex"},
    {"firmware beyond the image", "150101a_CD100.hex", Overflowing(), "150201b", false,
     "HEX load error\nLoadHex: Address space overflow (line:2) !"},
    {"firmware that is no HEX", "150101a_CD100.hex", "hello\n", "150201b", false,
     "HEX load error\nLoadHex: Unexpected end of file !"},
};

// Each refusal must show one error box, leave the earlier updater's text as it was, and write no
// status.
TEST_F(MakeUpdater, RefusalsSayWhyAndLeaveAnEarlierUpdaterAlone) {
  const fs::path earlier = dir.Path() / "150101a_CD100_uploader.exe";
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.label);
    // Rewritten in every case, so a case that damaged it cannot hide behind an earlier one.
    std::ofstream(earlier) << "earlier updater";
    fs::path firmware = dir.Path() / c.name;
    // Removed first, so a case with empty text finds no firmware left by the case before it.
    fs::remove(firmware);
    if (!c.text.empty()) Firmware(c.name, c.text);
    values.BuildMark = c.buildMark;
    // Only the program's path changes; the host file at exe stays in place for the other cases.
    const fs::path program = c.missingExe ? dir.Path() / "missing" / exe.filename() : exe;
    ScriptedUi ui;
    UpdaterResult r;
    EXPECT_EQ(CreateUpdater(ui, values, program, firmware.string(), r, NoSleep), kUpdaterRefused);

    std::string expected = c.expected;
    // For example "%d/250201b_pelmora" becomes the scratch directory followed by
    // "/250201b_pelmora" in the system's separators.
    if (const auto at = expected.find("%d"); at != std::string::npos) {
      // The case's path, written with '/', in the system's own separators.
      const std::string rest = fs::path(expected.substr(at + 2)).make_preferred().string();
      expected = expected.substr(0, at) + (dir.Path().string() + rest);
    }
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, expected);
    EXPECT_EQ(ui.boxes[0].caption, "Error");
    EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Error);
    EXPECT_EQ(ReadText(earlier), "earlier updater");
    EXPECT_EQ(ui.StatusText(), "");
  }
}

TEST_F(MakeUpdater, NeverWritesOverItsOwnProgram) {
  // A program that happens to carry the output's name would be emptied
  // before it was read.
  const fs::path program = dir.Path() / "150101a_CD100_uploader.exe";
  std::ofstream(program, std::ios::binary) << host;
  const fs::path firmware = Firmware("150101a_CD100.hex", SmallHex(32));
  EXPECT_EQ(CreateUpdater(ui, values, program, firmware.string(), result, NoSleep), kUpdaterRefused);
  // The output path equals the program's own path, so the refusal names that path.
  EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{"Output file can't be open ! \n" + program.string()});
  // The program file must still hold the host bytes.
  EXPECT_EQ(ReadText(program), host);
}

TEST_F(MakeUpdater, FirmwareTheArchiveRefusesIsAFailure) {
  // Loads fine (lines before the first record are skipped) but is longer
  // than the archive takes.
  const std::string filler(6 * 1024 * 1024, '\n');
  // 6 MiB of empty lines before a small HEX file.
  const fs::path firmware = Firmware("150101a_CD100.hex", filler + SmallHex(32));
  // kUpdaterNotCreated, not kUpdaterRefused: the firmware passed its checks and storing it failed.
  EXPECT_EQ(CreateUpdater(ui, values, exe, firmware.string(), result, NoSleep), kUpdaterNotCreated);
  // No output file may be left behind.
  EXPECT_FALSE(fs::exists(dir.Path() / "150101a_CD100_uploader.exe"));
  EXPECT_EQ(ui.StatusText(), "UPLOADER wasn't succesfully created !!!");
  EXPECT_EQ(ui.StatusColour(), Colour::Red);
  // The create list stays hidden on failure, while success shows it.
  EXPECT_FALSE(ui.createListVisible);
}

TEST_F(MakeUpdater, AnUpdaterMakesUpdatersFromTheGivenFirmwareOnly) {
  const fs::path first = Firmware("150101a_CD100.hex", SmallHex(32, 0x40));
  ASSERT_EQ(CreateUpdater(ui, values, exe, first.string(), result, NoSleep), kUpdaterCreated);
  const fs::path updater = result.outputPath;

  // Now run as that updater: firmware reads give its included firmware.
  ProgramValues running;
  StartupInfo info;
  // Starting the new file as a program switches firmware reads to its included firmware, counting
  // from 0x40.
  ASSERT_EQ(DecideProgramMode(running, ui, updater, info), kStartOk);
  ASSERT_EQ(running.AppMode, ProgramMode::updater);

  // The given file is tested, not the included one.
  const fs::path broken = Firmware("150301c_TC4215.hex", Overflowing());
  UpdaterResult r;
  // The given file is loaded and refused even though the running updater's own firmware is fine.
  EXPECT_EQ(CreateUpdater(ui, running, updater, broken.string(), r, NoSleep), kUpdaterRefused);
  EXPECT_EQ(ui.BoxTexts().back(), "HEX load error\nLoadHex: Address space overflow (line:2) !");

  const std::string secondHex = SmallHex(32, 0x60);
  // Same name as the broken file, so this write replaces it.
  const fs::path second = Firmware("150301c_TC4215.hex", secondHex);
  ASSERT_EQ(CreateUpdater(ui, running, updater, second.string(), r, NoSleep), kUpdaterCreated);
  // TC4215 fits one key, so the list holds one item, unlike CD100's two.
  EXPECT_EQ(r.acceptedList, "0x1077(TC4215 transistor ignition, 2 cylinders) ");

  CVorax made;
  ASSERT_EQ(made.Open(r.outputPath, false), CVorax::kOpenOk);
  // Still at 1024 with two entries, so the running updater's own archive is not carried into the
  // new file.
  EXPECT_EQ(made.archiveOffset, 1024);
  ASSERT_EQ(made.root.children.size(), 2u);
  EXPECT_STREQ(made.root.children[0].name, "150301c_TC4215.hex");
  const auto stored = made.Extract("\\", "150301c_TC4215.hex");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::string(stored->begin(), stored->end()), secondHex);
  // The build-mark entry is named from running.BuildMark, which the updater took from its own
  // entry.
  EXPECT_STREQ(made.root.children[1].name, "150201b_ZAM.exe");
  EXPECT_EQ(ReadText(r.outputPath).substr(0, host.size()), host);

  // The running updater still reads its own firmware.
  EXPECT_EQ(ReadFirmware(dir.Path() / "any.hex", 32), CountingBytes(32, 0x40));
}

struct HostCase {
  const char* label;
  // A directory stands in for the program when host is empty.
  std::string host;    // the program's bytes; empty: the program is a directory
  // True makes the firmware path a directory.
  bool hexIsDir;
  std::string expected;  // "%p" stands for the program's path, "%f" for the firmware's
};

std::string DamagedArchive() {
  // Padded to 1024, the offset at which created updaters put their archive.
  std::string b = HostBytes();
  b.resize(1024, '\0');
  const CVorax::Signature sig = CVorax::MakeSignature();
  // A real signature followed by a cut-off record, so an archive is found but cannot be read.
  return b + std::string(sig.begin(), sig.end()) + "half a record";
}

TEST_F(MakeUpdater, RefusesWhatIsNoProgramOfOursOrNoFile) {
  const HostCase cases[] = {
      {"random bytes", Filler(), false,
       "Exe file is not a Pelmora program, give pelmora or pelmora-cli ! \n%p"},
      {"an executable without our mark", Filler(ElfHeader()), false,
       "Exe file is not a Pelmora program, give pelmora or pelmora-cli ! \n%p"},
      {"our mark in no executable", Filler(std::string(ProgramMark())), false,
       "Exe file is not a Pelmora program, give pelmora or pelmora-cli ! \n%p"},
      {"an archive that cannot be read", DamagedArchive(), false,
       "Exe file carries a damaged archive, make updaters from a plain program ! \n%p"},
      {"a directory as program", "", false,
       "Exe file is not a regular file, give the program file ! \n%p"},
      {"a directory as firmware", HostBytes(), true,
       "Hex file is not a regular file, give the firmware file ! \n%f"},
  };
  // Rewritten in every case and checked afterwards, so no refusal may touch an earlier updater.
  const fs::path earlier = dir.Path() / "150101a_CD100_uploader.exe";
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path program = dir.Path() / "250201b_program";
    const fs::path firmware = dir.Path() / "150101a_CD100.hex";
    // remove_all, because a previous case may have left a directory at either path.
    fs::remove_all(program);
    fs::remove_all(firmware);
    if (c.host.empty())
      fs::create_directory(program);
    else
      std::ofstream(program, std::ios::binary) << c.host;
    if (c.hexIsDir)
      fs::create_directory(firmware);
    else
      Firmware(firmware.filename().string(), SmallHex(32));
    std::ofstream(earlier) << "earlier updater";

    ScriptedUi ui;
    UpdaterResult r;
    EXPECT_EQ(CreateUpdater(ui, values, program, firmware.string(), r, NoSleep), kUpdaterRefused);
    std::string expected = c.expected;
    // "%p" and "%f" are replaced with the actual paths, so the message must name exactly the file
    // that was refused.
    if (const auto at = expected.find("%p"); at != std::string::npos) expected.replace(at, 2, program.string());
    if (const auto at = expected.find("%f"); at != std::string::npos) expected.replace(at, 2, firmware.string());
    EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{expected});
    EXPECT_EQ(ReadText(earlier), "earlier updater");
  }
}

// The finished file is judged as its start-up judges it: one that would
// end in "Application is corrupted !!!" is no updater.
TEST_F(MakeUpdater, AnUpdaterThatCouldNotStartIsNotMade) {
  struct Case {
    const char* label;
    std::string name;
    std::string buildMark;
  };
  // Each case passes CreateUpdater's own checks but would make a file that DecideProgramMode
  // rejects, as the start-up cases show for an upper-case build letter.
  const Case cases[] = {
      {"entry name cut before .hex", "150101a_CD100_" + std::string(40, 'x') + ".hex", "150201b"},
      {"no .hex or .mot in the name", "150101a_CD100.txt", "150201b"},
      {"upper-case version letter", "150101A_CD100.hex", "150201b"},
      {"build mark with an upper-case letter", "150101a_CD100.hex", "150201B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path firmware = Firmware(c.name, SmallHex(32));
    // The earlier updater sits where the new one would go, for example
    // "150101a_CD100.txt_uploader.exe" for the ".txt" case.
    const fs::path output = UpdaterOutputPath(firmware.string());
    std::ofstream(output) << "earlier updater";
    values.BuildMark = c.buildMark;
    ScriptedUi ui;
    UpdaterResult r;
    EXPECT_EQ(CreateUpdater(ui, values, exe, firmware.string(), r, NoSleep), kUpdaterNotCreated);
    EXPECT_EQ(ReadText(output), "earlier updater");
    EXPECT_EQ(ui.StatusText(), "UPLOADER wasn't succesfully created !!!");
    EXPECT_FALSE(ui.createListVisible);
    ASSERT_EQ(ui.boxes.size(), 1u);
    // rfind with position 0 equal to 0 means the text starts with this phrase; more may follow.
    EXPECT_EQ(ui.boxes[0].text.rfind("The updater would not start (Application is corrupted !!!)", 0), 0u)
        << ui.boxes[0].text;
    // Both files go, so the next case's firmware and output do not meet them.
    fs::remove(firmware);
    fs::remove(output);
  }
}

TEST_F(MakeUpdater, AFailedWriteKeepsAnEarlierUpdater) {
  // The test is skipped where no file-size limit is available.
  SKIP_WITHOUT_FILE_SIZE_LIMIT();
  const fs::path firmware = Firmware("150101a_CD100.hex", SmallHex(32));
  const fs::path earlier = dir.Path() / "150101a_CD100_uploader.exe";
  std::ofstream(earlier) << "earlier updater";
  const auto before = files_test::Names(dir.Path());
  {
    // 512 bytes is less than the 1000-byte host, so writing the updater fails partway.
    files_test::FileSizeLimit limit(512);  // less than the program
    // The limit holds only for this block, so the checks after it write and read normally.
    EXPECT_EQ(CreateUpdater(ui, values, exe, firmware.string(), result, NoSleep), kUpdaterRefused);
  }
  EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{"EXE store error"});
  EXPECT_EQ(ReadText(earlier), "earlier updater");
  // The same directory listing as before, so the failed write leaves neither a partial output nor
  // any extra file.
  EXPECT_EQ(files_test::Names(dir.Path()), before);
}

TEST(UploaderCreateArgument, OnlyTheExactFirstArgument) {
  // Only an exact "/UPLOADER_CREATE" as first argument counts, and the argument after it is
  // returned.
  EXPECT_EQ(UploaderCreateArgument({"/UPLOADER_CREATE", "/fw/150101a_x.hex"}), "/fw/150101a_x.hex");
  // With nothing after it the result is an empty string, not nullopt.
  EXPECT_EQ(UploaderCreateArgument({"/UPLOADER_CREATE"}), "");
  // The match is case-sensitive.
  EXPECT_EQ(UploaderCreateArgument({"/uploader_create", "/fw/x.hex"}), std::nullopt);
  EXPECT_EQ(UploaderCreateArgument({"/EXEDIR", "/UPLOADER_CREATE"}), std::nullopt);
  EXPECT_EQ(UploaderCreateArgument({}), std::nullopt);
}

}  // namespace
}  // namespace pelmora::app_test
