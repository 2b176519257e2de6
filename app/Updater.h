// Making a special updater: a copy of the program's executable with an
// archive behind it that holds one firmware file and an empty entry naming
// the build mark of the program that made it. Started, such a copy runs in
// updater mode (Startup.h) and programs that firmware only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ProgramValues.h"
#include "app/Ui.h"

namespace pelmora {

// Hardware keys tried, in this order, when an updater is made; a firmware
// is listed for every key it fits (100 appears twice, so twice). 4359 has
// no row in the hardware table and is judged like any unknown key.
inline constexpr std::array<std::uint16_t, 39> UpdaterHwKeys = {
    17,    100,   103,   265,   272,   153,   133,   261,   134,   4359,  4215,  72,    100,
    4356,  4224,  4232,  4243,  4244,  4245,  16515, 16771, 17027, 17283, 17539, 16516, 17795,
    16489, 16521, 16451, 16522, 21253, 21254, 21255, 21257, 21256, 21264, 21267, 24578, 28672};
static_assert(UpdaterHwKeys.back() == 28672, "a key of the list is missing");

// Longest list of accepted hardware, in bytes.
inline constexpr std::size_t kCreateListMax = 1023;

// CreateUpdater results.
inline constexpr int kUpdaterCreated = 0;
inline constexpr int kUpdaterRefused = 1;     // a box said why; no output file was made
inline constexpr int kUpdaterNotCreated = 2;  // the finished file failed its check and was deleted

// Waits between the file steps; the window passes a real sleep, tests none.
using SleepFn = std::function<void(int ms)>;
void SleepMilliseconds(int ms);

struct UpdaterResult {
  std::filesystem::path outputPath;
  // "0x%04x(%s) " for every key of UpdaterHwKeys the firmware fits.
  std::string acceptedList;
};

// Makes a special updater from the executable `exePath` and the firmware
// file `hexPath` (the window passes EditFile's text while AUTO is on, else
// HexFilePath; the command line its second argument). The updater is
// written beside the firmware (UpdaterOutputPath). The firmware's name must
// carry a version mark and fit at least one key of UpdaterHwKeys with
// customer code 255, and values.BuildMark must be set; both inputs must be
// regular files, and `exePath` a program of ours (see ProgramMark); else,
// and when a file cannot be read, written or loaded as HEX, an "Error" box
// says why. If `exePath` itself carries an archive, only the bytes before
// it are copied; a program whose archive cannot be read is refused.
// Window's thread, while no job runs (in the updater and fuse-tester modes
// the firmware test briefly switches the included firmware off).
// The updater is built in a temporary file beside the output and renamed
// into place only when it passed its check, so an existing file of the
// output's name stays as it was on every failure.
// Returns kUpdaterCreated: status "UPLOADER succesfully created" (lime,
// priority 80) and the list of accepted hardware shown in LabelCreateList;
// kUpdaterRefused: nothing written; kUpdaterNotCreated: the finished file
// failed its check (the archive could not be saved, does not hold the
// firmware, or its start-up would end in "Application is corrupted !!!"),
// an "Error" box says why and the status "UPLOADER wasn't succesfully
// created !!!" (red, priority 80).
int CreateUpdater(Ui& ui, ProgramValues& values, const std::filesystem::path& exePath,
                  const std::string& hexPath, UpdaterResult& result,
                  const SleepFn& sleep = SleepMilliseconds);

// A text that every program of ours carries in its executable. A host for
// an updater must be an executable image (ELF executable or shared object,
// or PE) that holds this text before any archive: a program that cannot
// make or run updaters, or any other file, would give an "updater" that
// never starts.
std::string_view ProgramMark();

// The updater's path for a firmware path: in the file name, the first
// "_HW1.mot" and all after it becomes "_Al_box_uploader.exe", else the
// first "_HW2.mot" "_plastic_box_uploader.exe", else the first ".hex" or
// ".mot" "_uploader.exe"; a name with none of them gets "_uploader.exe"
// appended. The directory stays.
std::string UpdaterOutputPath(const std::string& hexPath);

// The "/UPLOADER_CREATE" command line. `args` are the arguments without
// the program name. When the first is exactly "/UPLOADER_CREATE": the
// firmware path to make an updater from (the second, or empty when there
// is none); otherwise nothing.
std::optional<std::string> UploaderCreateArgument(const std::vector<std::string>& args);

}  // namespace pelmora
