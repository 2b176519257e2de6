// The station directory: the one place on a workstation where marker files
// that switch the tool's behaviour live. It is the directory named by the
// environment variable PELMORA_STATION_DIR, or /etc/pelmora when that is
// unset or empty (C:\ on Windows). See docs/station.md.
#pragma once

#include <filesystem>
#include <string_view>

namespace pelmora {

// Marker file whose lines give the test-mode code (TestModeCode).
inline constexpr std::string_view kTestModeFile = "test_zelmor.txt";
// Marker file whose mere presence switches read-back verification off.
inline constexpr std::string_view kSkipVerifyFile = "Test_Zelmor_zam.txt";

inline constexpr const char* kStationDirVariable = "PELMORA_STATION_DIR";
#ifdef _WIN32
// On Windows the marker files sit in the root of drive C:, where the
// workshops have always put them.
inline constexpr const char* kDefaultStationDir = "C:\\";
#else
inline constexpr const char* kDefaultStationDir = "/etc/pelmora";
#endif

// The station directory, read from the environment on every call (never
// cached, so a test or a service can point it elsewhere). Cannot fail; the
// directory need not exist.
std::filesystem::path StationDirectory();

// `name` inside the station directory. Cannot fail; the file need not exist.
std::filesystem::path StationFile(std::string_view name);

}  // namespace pelmora
