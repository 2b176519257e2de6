// Start-up: the program mode, build mark and caption from executables with
// hand-made archives behind them, the marker files, and how firmware reads
// follow the mode.
#include "app/Startup.h"

#include <cstdint>
#include <fstream>
#include <utility>

#include "AppTestUtil.h"
#include "device/Station.h"

namespace pelmora::app_test {
namespace {

// Kept as a plain run of bytes with no executable header, so each mode case is also tried against
// a host the start-up cannot read as ELF.
const std::string kHost(1000, 'H');  // not a multiple of 256

// A program image of the same length as the start-up finds it in an ELF
// executable: its header, code, and the section table that ends it. Its
// archive is looked for behind the table only.
std::string ElfHost() {
  // Starts as 1000 filler bytes, so the image stays exactly as long as kHost and the archive
  // behind it lands at the same offset for both hosts.
  std::string b(1000, '\x90');
  // Writes the low n bytes of v little-endian at offset at, matching the byte order declared in
  // the header.
  const auto put = [&](std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  // The section table takes the last 128 bytes, two 64-byte ELF64 section headers, so it starts at
  // 1000 - 128 = 872 and ends the image at byte 1000.
  const std::size_t table = 1000 - 2 * 64;
  b.replace(0, 64, 64, '\0');
  b.replace(0, 4, "\x7f" "ELF");
  put(4, 0x010102, 3);  // 64 bits, little-endian, version 1
  // e_type 2 marks an executable; 0x28, 0x34, 0x3A and 0x3C are the ELF64 offsets of the
  // section-table offset, header size, section-header size and section count.
  put(16, 2, 2);
  put(0x28, table, 8);
  put(0x34, 64, 2);
  put(0x3A, 64, 2);
  put(0x3C, 2, 2);
  // The first section header is left all zero, as the null entry of an ELF table is; only the
  // second describes a section.
  b.replace(table, 2 * 64, 2 * 64, '\0');
  put(table + 64 + 4, 1, 4);  // the code: from 64 up to the table
  // The second header's offset is 64 and its size is 872 - 64 = 808, so the section covers every
  // byte between the header and the table.
  put(table + 64 + 0x18, 64, 8);
  put(table + 64 + 0x20, table - 64, 8);
  return b;
}
// The updater caption is this prefix, then the included firmware's name, then ")", for example
// "(included: 250101a_CD100.hex)".
const std::string kUpdaterCaption = "Pelmora 2.2      /build:250115b/      (included: ";

// dir is declared before station so that it is built first; station's value is made from
// dir.Path(), and members are built in declaration order.
class Startup : public FirmwareReadReset {
 protected:
  TempDir dir;
  // Points kStationDirVariable at a station directory inside the scratch directory, so marker
  // files are looked for there; the marker-file test creates it.
  ScopedEnv station{kStationDirVariable, (dir.Path() / "station").c_str()};
  ScriptedUi ui;
  ProgramValues values;
  StartupInfo info;
};

// One start-up case: the executable's file name, the archive entries put behind the host, and what
// DecideProgramMode must leave in ProgramValues and StartupInfo.
struct ModeCase {
  const char* label;
  std::string exeName;
  std::vector<Entry> entries;
  // True puts the entries inside a VORAX directory; rootExtra then holds entries placed in the
  // root beside it.
  bool wrap;
  std::vector<Entry> rootExtra;
  int result;
  ProgramMode mode;
  std::string included;
  std::string buildMark;
  // Compared only when result is kStartOk; a corrupted start leaves no caption to check.
  std::string caption;
};

// Named in the firmware pattern: six digits, a lower-case letter and '_'; its text is a lone Intel
// HEX end-of-file record.
const Entry kHex{"250101a_CD100.hex", ":00000001FF\n"};
// An empty entry whose name carries the build mark: in the "updater" case the mark 250115b comes
// from it while the executable is just "pelmora".
const Entry kExe{"250115b_ZAM.exe", ""};
// A .tst entry; with kExe and no firmware the program starts as fuse tester, and a firmware entry
// beside it makes an updater instead.
const Entry kFuse{"test2.tst", ""};
const ProgramMode N = ProgramMode::normal;
const ProgramMode U = ProgramMode::updater;
const ProgramMode F = ProgramMode::fuseTester;

// The build mark from a file name needs six digits, any seventh character and '_' eighth:
// "250115A_pelmora" gives 250115A, while "250115ab_pelmora" has 'b' eighth and gives none. A
// corrupted case can still fill IncludedHexName or BuildMark, as "firmware without build mark"
// shows.
const ModeCase kModeCases[] = {
    {"no archive, marked name", "250115a_pelmora", {}, false, {}, kStartOk, N, "", "250115a",
     "Pelmora 2.2 REV       /build:250115a/"},
    {"no archive, plain name", "pelmora", {}, false, {}, kStartOk, N, "", "", "Pelmora 2.2 REV "},
    {"no archive, any seventh character", "250115A_pelmora", {}, false, {}, kStartOk, N, "",
     "250115A", "Pelmora 2.2 REV       /build:250115A/"},
    {"no archive, no '_' in eighth place", "250115ab_pelmora", {}, false, {}, kStartOk, N, "", "",
     "Pelmora 2.2 REV "},
    {"updater", "pelmora", {kHex, kExe}, false, {}, kStartOk, U, kHex.name, "250115b",
     kUpdaterCaption + kHex.name + ")"},
    {"updater, firmware without letter", "pelmora", {{"250101_CD100.mot", "x"}, kExe}, false, {},
     kStartOk, U, "250101_CD100.mot", "250115b", kUpdaterCaption + "250101_CD100.mot)"},
    {"updater wins over fuse tester", "pelmora", {kFuse, kHex, kExe}, false, {}, kStartOk, U,
     kHex.name, "250115b", kUpdaterCaption + kHex.name + ")"},
    {"fuse tester", "pelmora", {kFuse, kExe}, false, {}, kStartOk, F, "", "250115b",
     "Pelmora FUSE TESTER       /build:250115b/"},
    {"entries inside a lone VORAX directory", "pelmora", {kHex, kExe}, true, {}, kStartOk, U,
     kHex.name, "250115b", kUpdaterCaption + kHex.name + ")"},
    {"VORAX beside other entries is not looked into", "pelmora", {kHex}, true, {kExe},
     kStartCorrupted, N, "", "250115b", ""},
    {"firmware without build mark", "pelmora", {kHex}, false, {}, kStartCorrupted, N, kHex.name, "",
     ""},
    {"no '_' after the letter", "pelmora", {{"250101ax.hex", "x"}, kExe}, false, {},
     kStartCorrupted, N, "", "250115b", ""},
    {"five digits", "pelmora", {{"25010a_x.hex", "x"}, kExe}, false, {}, kStartCorrupted, N, "",
     "250115b", ""},
    {"upper-case firmware letter", "pelmora", {{"250101A_x.hex", "x"}, kExe}, false, {},
     kStartCorrupted, N, "", "250115b", ""},
    {"upper-case build letter", "pelmora", {kHex, {"250115B_ZAM.exe", ""}}, false, {},
     kStartCorrupted, N, kHex.name, "", ""},
};

TEST_F(Startup, ModeFromTheArchive) {
  // Every case runs once behind the plain host and once behind the ELF image, so both ways of
  // finding the archive meet the same expectations.
  for (const auto& [hostName, host] : {std::pair{"plain host", kHost}, std::pair{"ELF host", ElfHost()}}) {
    for (const ModeCase& c : kModeCases) {
      SCOPED_TRACE(std::string(hostName) + ": " + c.label);
      const fs::path exe = dir.Path() / c.exeName;
      // Cases share names such as "pelmora", so the previous case's executable is removed before
      // the new one is written.
      fs::remove(exe);
      MakeExecutable(exe, host, c.entries, c.wrap, c.rootExtra);
      // These locals hide the fixture's members, so no box, value or caption carries over from one
      // case to the next.
      ScriptedUi ui;
      ProgramValues values;
      StartupInfo info;
      EXPECT_EQ(DecideProgramMode(values, ui, exe, info), c.result);
      EXPECT_EQ(values.AppMode, c.mode);
      EXPECT_EQ(values.IncludedHexName, c.included);
      EXPECT_EQ(values.BuildMark, c.buildMark);
      if (c.result == kStartOk) {
        EXPECT_EQ(info.caption, c.caption);
        EXPECT_TRUE(ui.boxes.empty());
        // Only the updater and fuse tester modes force options; normal mode leaves forcedOptions
        // empty.
        EXPECT_EQ(info.forcedOptions.has_value(), c.mode != N);
        EXPECT_EQ(info.settingsFileName,
                  c.mode == N ? "Pelmora_v2.2.ini" : "Pelmora_v2.2_included.ini");
        EXPECT_FALSE(values.skipVerify);
        EXPECT_EQ(values.ServiceLevel, 0);
      } else {
        // A corrupted archive ends in exactly one error box and leaves exitCode at 0, unlike an
        // executable that cannot be opened at all.
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].text, "Application is corrupted !!!");
        EXPECT_EQ(ui.boxes[0].caption, "Error");
        EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Error);
        EXPECT_EQ(info.exitCode, 0);
      }
      // Nothing may keep pointing into this case's archive.
      SetIncludedHex(nullptr, {});
    }
  }
}

TEST_F(Startup, UnreadableExecutableEndsWithCodeOne) {
  // A path that does not exist must end with kStartCantOpenSelf, a system message instead of a
  // box, and exit code 1.
  EXPECT_EQ(DecideProgramMode(values, ui, dir.Path() / "missing", info), kStartCantOpenSelf);
  EXPECT_EQ(ui.systemMessages, std::vector<std::string>{"Error: Can't open myself !"});
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(info.exitCode, 1);
}

TEST_F(Startup, UpdaterReadsItsFirmwareFromTheArchiveAndNormalModeFromFiles) {
  // The file on disk counts from 0x10 and the included firmware from 0x80, so the bytes read back
  // show which of the two was used.
  const fs::path firmware = dir.Write("250101a_CD100.hex", SmallHex(40, 0x10));
  // Each pass ends by starting a plain program, so the next pass begins with firmware reads back
  // on files.
  for (bool wrap : {false, true}) {
    SCOPED_TRACE(wrap ? "wrapped in VORAX" : "in the root");
    const fs::path exe = dir.Path() / "updater";
    fs::remove(exe);
    MakeExecutable(exe, kHost, {{"250101a_CD100.hex", SmallHex(40, 0x80)}, kExe}, wrap);
    ProgramValues values;
    ASSERT_EQ(DecideProgramMode(values, ui, exe, info), kStartOk);
    ASSERT_EQ(values.AppMode, U);
    // VersionMarkFileDates is false while the updater runs and true again after the plain program
    // starts.
    EXPECT_FALSE(VersionMarkFileDates());
    // Whatever path is asked for, the included firmware comes back.
    EXPECT_EQ(ReadFirmware(firmware, 40), CountingBytes(40, 0x80));
    EXPECT_EQ(ReadFirmware(dir.Path() / "nowhere.hex", 40), CountingBytes(40, 0x80));
    // value() throws if no options were forced, so this also checks that updater mode sets them.
    const ModeOptions forced = info.forcedOptions.value();
    EXPECT_EQ(forced.AutoMode, 0u);
    EXPECT_EQ(forced.AutoDisconnect, 1);
    EXPECT_EQ(forced.AutoUpload, 1);
    EXPECT_TRUE(forced.clearHexFilePath);

    // A fresh ProgramValues keeps the updater's AppMode and IncludedHexName out of the second
    // start; ui and info are reused.
    ProgramValues plain;
    const fs::path tool = dir.Path() / "250115a_pelmora";
    MakeExecutable(tool, kHost, {});
    ASSERT_EQ(DecideProgramMode(plain, ui, tool, info), kStartOk);
    EXPECT_TRUE(VersionMarkFileDates());
    EXPECT_EQ(ReadFirmware(firmware, 40), CountingBytes(40, 0x10));
  }
}

TEST_F(Startup, MarkerFilesSwitchVerificationAndServiceLevel) {
  fs::create_directories(dir.Path() / "station");
  // The skip-verify marker only has to exist, so it is written empty.
  std::ofstream(dir.Path() / "station" / std::string(kSkipVerifyFile)) << "";
  // The test-mode marker holds "PC7" with a CRLF ending, and ServiceLevel must come out as 7
  // despite the "\r".
  std::ofstream(dir.Path() / "station" / std::string(kTestModeFile)) << "PC7\r\n";
  const fs::path exe = dir.Path() / "250115a_pelmora";
  MakeExecutable(exe, kHost, {});
  ASSERT_EQ(DecideProgramMode(values, ui, exe, info), kStartOk);
  // Skipping verification adds " <non verify>" to the normal caption.
  EXPECT_EQ(info.caption, "Pelmora 2.2 REV       /build:250115a/ <non verify>");
  EXPECT_TRUE(values.skipVerify);
  EXPECT_EQ(values.ServiceLevel, 7);
}

}  // namespace
}  // namespace pelmora::app_test
