// The values that hold for the whole run of the program: its mode, the
// firmware an updater carries, the build mark and the station switches.
// The start-up (Startup.h) fills them once, before any other thread runs;
// afterwards they are only read. A front end owns exactly one of these for
// the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/Vorax.h"

namespace pelmora {

// The title word and version text that go into the caption and the
// settings file name.
inline constexpr std::string_view kTitleWord = "Pelmora";
inline constexpr std::string_view kVersionText = "2.2";

enum class ProgramMode {
  normal,      // the full tool
  updater,     // a special updater: programs its one included firmware only
  fuseTester,  // connects, reads and reports lock and fuse state only
};

struct ProgramValues {
  ProgramValues() = default;
  // Firmware reads point into OwnArchive, so the values stay where the
  // start-up filled them.
  ProgramValues(const ProgramValues&) = delete;
  ProgramValues& operator=(const ProgramValues&) = delete;

  ProgramMode AppMode = ProgramMode::normal;
  // Name of the firmware entry of an updater (at most 127 bytes); empty
  // when there is none or its name carries no valid mark.
  std::string IncludedHexName;
  // Where that entry lies in OwnArchive: IncludedHexName itself, or
  // "VORAX\" + IncludedHexName when the archive wraps its entries in a
  // directory of that name.
  std::string includedHexEntry;
  // "yymmddx" or empty: from the archive's ".exe" entry in the updater and
  // fuse-tester modes, from the program's own file name in normal mode.
  std::string BuildMark;
  // The marker file kSkipVerifyFile was present at start-up: uploads skip
  // their read-back verification.
  bool skipVerify = false;
  // TestModeCode at start-up; non-zero unlocks the service tools.
  std::uint8_t ServiceLevel = 0;
  // The archive behind the program's own executable, payloads loaded.
  CVorax OwnArchive;
};

}  // namespace pelmora
