#include "app/Startup.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include "device/Station.h"
#include "device/VersionMarks.h"
#include "files/HexFile.h"
#include "files/OpenFile.h"

namespace pelmora {
namespace {

constexpr std::string_view kWrapDirectory = "VORAX";
constexpr std::size_t kIncludedNameMax = 127;

// Archive names are NUL-terminated records; reading past the end of a
// short name gives NUL, which is neither a digit nor a letter.
char At(std::string_view s, std::size_t i) { return i < s.size() ? s[i] : '\0'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Six digits, an optional '@' or lower-case letter, then '_': 14 points.
bool HexNameScoresFull(std::string_view name) {
  int score = 0;
  for (std::size_t i = 0; i < 6; ++i) score += IsDigit(At(name, i)) ? 2 : 0;
  std::size_t look = 6;
  if (At(name, 6) == '@' || IsLower(At(name, 6))) {
    score += 1;
    look = 7;
  }
  if (At(name, look) == '_') score += 2;
  return score >= 14;
}

// Six digits and '@' or a lower-case letter: 7 points.
bool ExeNameScoresFull(std::string_view name) {
  int score = 0;
  for (std::size_t i = 0; i < 6; ++i) score += IsDigit(At(name, i)) ? 1 : 0;
  if (At(name, 6) == '@' || IsLower(At(name, 6))) score += 1;
  return score >= 7;
}

// The mark of a normal start, from the program's own file name: six
// digits, any seventh character, '_' in eighth place.
std::string MarkFromOwnName(std::string_view name) {
  for (std::size_t i = 0; i < 6; ++i)
    if (!IsDigit(At(name, i))) return {};
  if (At(name, 7) != '_') return {};
  return std::string(name.substr(0, 7));
}

}  // namespace

std::filesystem::path OwnExecutablePath() { return RunningExecutable(); }

std::string SettingsFileName(ProgramMode mode) {
  std::string name = std::string(kTitleWord) + "_v" + std::string(kVersionText);
  return name + (mode == ProgramMode::normal ? ".ini" : "_included.ini");
}

ArchiveVerdict JudgeArchive(const CVorax& archive) {
  ArchiveVerdict v;
  const VORAX_FILE* scanned = &archive.root;
  std::string prefix;
  if (scanned->children.size() == 1 && scanned->children[0].IsDir() &&
      std::string_view(scanned->children[0].name) == kWrapDirectory) {
    scanned = &scanned->children[0];
    prefix = std::string(kWrapDirectory) + "\\";
  }
  v.scannedEntries = scanned->children.size();
  for (const VORAX_FILE& entry : scanned->children) {
    if (entry.IsDir()) continue;
    const std::string_view name(entry.name);
    if (Contains(name, ".mot") || Contains(name, ".hex")) {
      // A later firmware-like entry replaces an earlier one, also when it
      // then fails the name rule.
      v.includedHexName = HexNameScoresFull(name) ? std::string(name.substr(0, kIncludedNameMax))
                                                  : std::string();
    }
    if (Contains(name, "test2.tst")) v.mode = ProgramMode::fuseTester;
    if (Contains(name, ".exe"))
      v.buildMark = ExeNameScoresFull(name) ? std::string(name.substr(0, 7)) : std::string();
  }
  if (!v.includedHexName.empty() && !v.buildMark.empty()) v.mode = ProgramMode::updater;
  v.includedHexEntry = v.includedHexName.empty() ? std::string() : prefix + v.includedHexName;
  return v;
}

int DecideProgramMode(ProgramValues& values, Ui& ui, const std::filesystem::path& exePath,
                      StartupInfo& info) {
  values.AppMode = ProgramMode::normal;
  info = StartupInfo{};

  if (std::FILE* self = OpenStdioFile(exePath, "rb")) {
    std::fclose(self);
  } else {
    ui.ShowSystemMessage("Can't open myself !", "Error");
    info.exitCode = 1;
    return kStartCantOpenSelf;
  }

  // A damaged archive keeps the entries read before the damage; those are
  // judged like any others (a firmware entry whose payload is missing then
  // fails to load at upload time, before the device is touched).
  values.OwnArchive = CVorax();
  values.OwnArchive.Open(exePath, false);
  const ArchiveVerdict verdict = JudgeArchive(values.OwnArchive);
  values.AppMode = verdict.mode;
  values.IncludedHexName = verdict.includedHexName;
  values.includedHexEntry = verdict.includedHexEntry;
  values.BuildMark = verdict.buildMark;
  if (verdict.Corrupted()) {
    ShowError(ui, "Application is corrupted !!!");
    info.exitCode = 0;
    return kStartCorrupted;
  }

  const std::string title(kTitleWord);
  const std::string version(kVersionText);
  switch (values.AppMode) {
    case ProgramMode::updater:
      info.caption = title + " " + version + "      /build:" + values.BuildMark + "/" +
                     "      (included: " + values.IncludedHexName + ")";
      break;
    case ProgramMode::fuseTester:
      info.caption = title + " FUSE TESTER       /build:" + values.BuildMark + "/";
      break;
    case ProgramMode::normal:
      values.BuildMark = MarkFromOwnName(Utf8FromPath(exePath.filename()));
      info.caption = title + " " + version + " REV ";
      if (!values.BuildMark.empty()) info.caption += "      /build:" + values.BuildMark + "/";
      break;
  }

  values.skipVerify = false;
  if (std::FILE* marker = OpenStdioFile(StationFile(kSkipVerifyFile), "r")) {
    std::fclose(marker);
    info.caption += " <non verify>";
    values.skipVerify = true;
  }

  info.settingsFileName = SettingsFileName(values.AppMode);
  values.ServiceLevel = TestModeCode();

  if (values.AppMode == ProgramMode::normal) {
    SetVersionMarkFileDates(true);
    SetIncludedHex(nullptr, {});
  } else {
    // The included firmware has no file whose date could stand in for a
    // missing mark, and every firmware read must take it from the archive.
    info.forcedOptions = ModeOptions{};
    SetVersionMarkFileDates(false);
    SetIncludedHex(&values.OwnArchive, values.includedHexEntry);
  }
  return kStartOk;
}

}  // namespace pelmora
