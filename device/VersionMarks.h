// The three small records of a device's information block that identify it
// and its firmware: the version mark (4 bytes), the serial number (8 bytes)
// and the time of last programming (32-bit seconds since 1970, UTC), their
// texts, how a version mark is taken from a firmware file and how marks are
// ordered; and the test-mode code from the station's marker file.
//
// Byte forms:
//   version mark: [0] letter, bits 0-6, at least 0x40 (0x40 '@' = taken from
//                     a file date); bit 7 set = '+' mark
//                 [1] day 1-31, [2] month 1-12, [3] year - 2000
//                 all four 0xFF = no mark. Written yymmdd + letter + '+'/'_'.
//   serial number: [0] random byte, [1] station (test-mode code), [2] second,
//                  [3] minute, [4] hour, [5] day, [6] month, [7] year - 2000
//                  (local time of making); [7] == 0xFF = no serial number.
//   programming time: 0xFFFFFFFF = none.
//
// All functions are free of shared state except the file-date switch below;
// they may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>

namespace pelmora {

using VersionMarkBytes = std::array<uint8_t, 4>;
using SerialBytes = std::array<uint8_t, 8>;

inline constexpr VersionMarkBytes kNoVersionMark{0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr uint32_t kNoProgTime = 0xFFFFFFFF;
inline constexpr uint8_t kMarkPlusBit = 0x80;
inline constexpr uint8_t kFileDateLetter = 0x40;  // '@'

// Test-mode codes (TestModeCode); 1 to 249 are station numbers.
inline constexpr uint8_t kTestModeOff = 0;
inline constexpr uint8_t kTestModeNoStation = 250;
inline constexpr uint8_t kTestModeBadStation = 251;

// "yymmdd-hhmmss-SSSrr" (station in three decimal digits, random byte in two
// lower-case hex digits), or "none" when the year byte is 0xFF.
std::string SerialText(std::span<const uint8_t, 8> serial);

// "yymmddL+" or "yymmddL_" (L = letter byte without its '+' bit), or "none"
// when the year byte is 0xFF.
std::string VersionText(std::span<const uint8_t, 4> mark);

// "dd.mm.yyyy-hh:mm:ss" in the local time zone; "none" for 0xFFFFFFFF;
// "error" when the time cannot be converted. The value is taken as signed
// 32-bit, and times before 1970 count as not convertible.
std::string ProgTimeText(uint32_t seconds);

// Whether VersionMark may fall back to a file's last-write date. On by
// default; the start-up switches it off in the special-updater and
// fuse-tester modes (their firmware has no file of its own). Set it before
// other threads run.
void SetVersionMarkFileDates(bool enabled);
bool VersionMarkFileDates();

// The version mark of a firmware file. The source name is `text` when it is
// given and at least 7 characters long, else the file name of `path` (after
// its last '/' or '\'). Its first 8 characters are read as yymmdd, a letter
// ('A' to 0x7F) and an optional '+'; year at least 6, month 1-12, day 1-31.
// When they do not read, the mark is the file's last-write date (UTC) with
// the letter '@', provided file dates are on and the file opens for
// reading; failing that, kNoVersionMark. The file need not exist.
VersionMarkBytes VersionMark(const std::filesystem::path& path, const char* text = nullptr);

// Orders two marks: 1 when `a` is newer than `b`, -1 when older, 0 when
// equal. A byte 0xFF on one side only decides at once (scanning bytes 0 to
// 3), so any mark is newer than none; otherwise year, month, day, then the
// letter byte with its '+' bit (so '+' is newer than '_').
int CompareMarks(std::span<const uint8_t, 4> a, std::span<const uint8_t, 4> b);

// The test-mode code from the station's marker file (StationFile
// kTestModeFile): 0 when the file cannot be opened or says nothing; 250 for
// a line exactly "DIAG_ACTIVE" (unless a station number was read before);
// for a line holding "PC" followed by a number n: n when 1 <= n <= 249, else
// 251. The last station line wins. Lines are read in pieces of at most 254
// characters; a trailing CR or LF is not part of the line.
uint8_t TestModeCode();

// A new serial number: the low byte of `randomValue`, the station code and
// the local time `now`. If `now` cannot be converted, the year byte is 0xFF
// (no serial number).
SerialBytes MakeSerialNumber(uint32_t randomValue, uint8_t station, std::time_t now);

}  // namespace pelmora
