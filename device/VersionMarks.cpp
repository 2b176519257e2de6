#include "device/VersionMarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/Station.h"
#include "files/OpenFile.h"

namespace pelmora {
namespace {

std::atomic<bool> fileDatesEnabled{true};

std::string Format(const char* format, auto... values) {
  char text[64];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// One two-digit field of a file name, read the way the names have always
// been read: "%i" on the two characters, but a leading '0' is dropped first
// so that "08" is 8 and not a bad octal number. "1x" reads as 1.
bool ReadTwoDigits(const char* field, int& value) {
  char digits[3] = {field[0], field[1], '\0'};
  const char* from = digits[0] == '0' ? digits + 1 : digits;
  return std::sscanf(from, "%i", &value) == 1;
}

// The mark written in the first 8 characters of `name`, or false.
bool MarkFromName(const std::string& name, VersionMarkBytes& mark) {
  char s[8] = {};
  std::memcpy(s, name.data(), std::min<size_t>(name.size(), sizeof s));
  int year = 0, month = 0, day = 0;
  if (!ReadTwoDigits(s, year) || year < 6) return false;
  if (!ReadTwoDigits(s + 2, month) || month < 1 || month > 12) return false;
  if (!ReadTwoDigits(s + 4, day) || day < 1 || day > 31) return false;
  const auto letter = static_cast<uint8_t>(s[6]);
  // Bit 7 of the stored letter means '+', so a byte that already has it
  // (not an ASCII letter) cannot be a letter.
  if (letter < 'A' || letter > 0x7F) return false;
  mark = {static_cast<uint8_t>(s[7] == '+' ? letter | kMarkPlusBit : letter),
          static_cast<uint8_t>(day), static_cast<uint8_t>(month), static_cast<uint8_t>(year)};
  return true;
}

// The file's last-write date in UTC as a mark with the letter '@', or false
// when the file does not open for reading.
bool MarkFromFileDate(const std::filesystem::path& path, VersionMarkBytes& mark) {
#ifdef _WIN32
  std::FILE* f = OpenStdioFile(path, "rb");
  if (f == nullptr) return false;
  struct _stat64 info {};
  const bool statted = ::_fstat64(::_fileno(f), &info) == 0;
  std::fclose(f);
  if (!statted || (info.st_mode & _S_IFDIR)) return false;
  const std::time_t modified = static_cast<std::time_t>(info.st_mtime);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool statted = ::fstat(fd, &info) == 0;
  ::close(fd);
  if (!statted || S_ISDIR(info.st_mode)) return false;
  const std::time_t modified = info.st_mtime;
#endif
  std::tm date{};
  if (gmtime_r(&modified, &date) == nullptr) return false;
  mark = {kFileDateLetter, static_cast<uint8_t>(date.tm_mday),
          static_cast<uint8_t>(date.tm_mon + 1), static_cast<uint8_t>(date.tm_year + 1900 - 2000)};
  return true;
}

}  // namespace

std::string SerialText(std::span<const uint8_t, 8> s) {
  if (s[7] == 0xFF) return "none";
  return Format("%02i%02i%02i-%02i%02i%02i-%03i%02x", s[7], s[6], s[5], s[4], s[3], s[2], s[1],
                s[0]);
}

std::string VersionText(std::span<const uint8_t, 4> m) {
  if (m[3] == 0xFF) return "none";
  const char* format = (m[0] & kMarkPlusBit) ? "%02i%02i%02i%c+" : "%02i%02i%02i%c_";
  return Format(format, m[3], m[2], m[1], m[0] & 0x7F);
}

std::string ProgTimeText(uint32_t seconds) {
  if (seconds == kNoProgTime) return "none";
  // Stored times are signed 32-bit; before 1970 they never were valid.
  const auto signedSeconds = static_cast<int32_t>(seconds);
  if (signedSeconds < 0) return "error";
  const std::time_t t = signedSeconds;
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "error";
  return Format("%02i.%02i.%02i-%02i:%02i:%02i", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

void SetVersionMarkFileDates(bool enabled) { fileDatesEnabled = enabled; }
bool VersionMarkFileDates() { return fileDatesEnabled; }

VersionMarkBytes VersionMark(const std::filesystem::path& path, const char* text) {
  VersionMarkBytes mark = kNoVersionMark;
  VersionMarkBytes dated{};
  if (fileDatesEnabled && MarkFromFileDate(path, dated)) mark = dated;

  std::string name;
  if (text != nullptr && std::strlen(text) >= 7) {
    name = text;
  } else {
    name = Utf8FromPath(path);
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
  }
  VersionMarkBytes named{};
  if (MarkFromName(name, named)) mark = named;
  return mark;
}

int CompareMarks(std::span<const uint8_t, 4> a, std::span<const uint8_t, 4> b) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] == 0xFF && b[i] != 0xFF) return -1;
    if (a[i] != 0xFF && b[i] == 0xFF) return 1;
  }
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

uint8_t TestModeCode() {
  std::FILE* file = OpenStdioFile(StationFile(kTestModeFile), "r");
  if (file == nullptr) return kTestModeOff;
  int code = kTestModeOff;
  char line[255];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    // Marker files are often written on Windows; the CR is not content.
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    if (std::strcmp(line, "DIAG_ACTIVE") == 0 && code == kTestModeOff) code = kTestModeNoStation;
    if (const char* pc = std::strstr(line, "PC")) {
      char* end = nullptr;
      // strtol, not sscanf: an overlong number must not overflow.
      const long n = std::strtol(pc + 2, &end, 0);
      if (end != pc + 2) code = (n >= 1 && n <= 249) ? static_cast<int>(n) : kTestModeBadStation;
    }
  }
  std::fclose(file);
  return static_cast<uint8_t>(code);
}

SerialBytes MakeSerialNumber(uint32_t randomValue, uint8_t station, std::time_t now) {
  SerialBytes serial{static_cast<uint8_t>(randomValue), station, 0, 0, 0, 0, 0, 0xFF};
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return serial;
  serial[2] = static_cast<uint8_t>(local.tm_sec);
  serial[3] = static_cast<uint8_t>(local.tm_min);
  serial[4] = static_cast<uint8_t>(local.tm_hour);
  serial[5] = static_cast<uint8_t>(local.tm_mday);
  serial[6] = static_cast<uint8_t>(local.tm_mon + 1);
  serial[7] = static_cast<uint8_t>(local.tm_year + 1900 - 2000);
  return serial;
}

}  // namespace pelmora
