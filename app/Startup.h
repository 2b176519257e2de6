// Start-up: which program this executable is. The archive behind the
// executable decides the mode (normal tool, special updater, fuse tester);
// the program's own file name gives the build mark of a normal start; two
// marker files in the station directory switch verification off and set
// the service level. Both front ends call DecideProgramMode first, before
// they start any thread, and lay themselves out from what it returns.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/ProgramValues.h"
#include "app/Ui.h"

namespace pelmora {

// DecideProgramMode results.
// The window program's --help, up to what each platform adds (hot key,
// companion messages, environment).
inline constexpr char kWindowUsage[] =
    "Usage: pelmora [/EXEDIR DIR] [/UPLOADER_CREATE FIRMWARE] [--connect]\n"
    "\n"
    "Programs firmware (Intel HEX or Motorola S-record) into a device through its\n"
    "serial bootloader. Choose the COM port and the firmware file, press\n"
    "\"Upload (F11)\" and power the device on.\n"
    "\n"
    "Options:\n"
    "  /EXEDIR DIR                 start the file dialogs in DIR\n"
    "  /UPLOADER_CREATE FIRMWARE   make a special updater carrying FIRMWARE, then close\n"
    "  --connect                   connect to the port of the settings at once\n"
    "  --help                      show this text and exit\n"
    "  --version                   show the version and exit\n"
    "\n";

inline constexpr int kStartOk = 0;
inline constexpr int kStartCantOpenSelf = 1;  // "Can't open myself !"; exit code 1
inline constexpr int kStartCorrupted = 2;     // "Application is corrupted !!!"; exit code 0

// Operator options that the updater and fuse-tester modes force after the
// settings are loaded, whatever the settings file says.
struct ModeOptions {
  unsigned AutoMode = 0;
  int AutoDisconnect = 1;
  int AutoUpload = 1;
  bool clearHexFilePath = true;  // HexFilePath becomes empty
};

struct StartupInfo {
  // Window caption (also fine as a banner line for the command line).
  std::string caption;
  // "Pelmora_v2.2.ini", or "Pelmora_v2.2_included.ini" in the updater and
  // fuse-tester modes. A bare name; where it lives is the front end's choice.
  std::string settingsFileName;
  // Set in the updater and fuse-tester modes.
  std::optional<ModeOptions> forcedOptions;
  // For a result other than kStartOk: the code the process ends with.
  int exitCode = 0;
};

// Label1 to Label4: the operator's instructions in the updater window.
inline constexpr std::array<std::string_view, 4> kUpdaterInstructions = {
    "1) Connect ignition (serial cable) & Power off",
    "2) Set used COM port",
    "3) Press upload button",
    "4) Power on",
};

// The file this process runs from (/proc/self/exe resolved, so its name is
// the installed file's name). Empty when it cannot be resolved.
std::filesystem::path OwnExecutablePath();

// Fills `values` and `info` for the executable `exePath`:
//  - reads the archive behind it into values.OwnArchive (payloads loaded)
//    and scans its root, or the single root directory "VORAX", for a
//    firmware entry, a build-mark (".exe") entry and a fuse-tester marker;
//  - AppMode, IncludedHexName, includedHexEntry, BuildMark (from the
//    archive, or in normal mode from exePath's file name), skipVerify,
//    ServiceLevel, and the caption and settings file name in `info`;
//  - in the updater and fuse-tester modes switches version marks from file
//    dates off and points every firmware read at the included firmware
//    (SetIncludedHex); in normal mode switches both back to plain files.
// Returns kStartOk. kStartCantOpenSelf when exePath cannot be read: shown
// with ShowSystemMessage. kStartCorrupted when the archive holds entries
// but makes no mode: shown with ShowMessageBox. After a failure the caller
// ends the process with info.exitCode; `values` is then partly filled and
// the firmware reading switches are untouched.
int DecideProgramMode(ProgramValues& values, Ui& ui, const std::filesystem::path& exePath,
                      StartupInfo& info);

// What the start-up makes of an archive (the rules of DecideProgramMode):
// the root is scanned, or the single root directory "VORAX"; file entries
// only. A name with ".hex" or ".mot" is the firmware when it starts with
// six digits, an optional '@' or lower-case letter, then '_'; a name with
// ".exe" gives the build mark when it starts with six digits and '@' or a
// lower-case letter; "test2.tst" makes the fuse tester. Firmware and build
// mark together make the updater.
struct ArchiveVerdict {
  ProgramMode mode = ProgramMode::normal;
  std::string includedHexName;   // IncludedHexName
  std::string includedHexEntry;  // its path in the archive (see ProgramValues)
  std::string buildMark;         // from the ".exe" entry
  std::size_t scannedEntries = 0;
  // The start-up would end with "Application is corrupted !!!".
  bool Corrupted() const { return scannedEntries != 0 && mode == ProgramMode::normal; }
};
ArchiveVerdict JudgeArchive(const CVorax& archive);

// The settings file name of a mode (see StartupInfo::settingsFileName).
std::string SettingsFileName(ProgramMode mode);

}  // namespace pelmora
