/*
 * Keeps a settings profile in memory as its raw lines, so comments, blank lines and unknown keys
 * are written back unchanged. Find locates a key by scanning section headers without regard to
 * letter case, and every read and write goes through it. ReadSettings turns the stored text into
 * range-checked StoredSettings, and WriteSettings puts them back; nothing reaches the disk until
 * Save replaces the file in one step. SettingsDirectory and EarlierSettingsPaths choose where the
 * file lives, and FitToMonitor brings a saved window rectangle back onto a monitor.
 */
#include "app/Settings.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "files/AtomicFile.h"
#include "files/OpenFile.h"

namespace pelmora {

namespace fs = std::filesystem;

namespace {

// Only space and tab count as blanks; a trailing '\r' is already stripped by the constructor.
constexpr std::string_view kBlanks = " \t";

// The result views into `s`, so it is valid only while `s` lives; "  a b \t" gives "a b", and an
// all-blank string gives an empty view.
std::string_view Trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast to unsigned char keeps bytes above 127 out of the negative values that
           // std::tolower must not get.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The name between the brackets of a "[section]" line; nothing when the
// line is no section line.
std::optional<std::string_view> SectionName(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  const std::size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // Text after ']' is ignored: "[ BOOTLOADER ] x" gives "BOOTLOADER", and "[]" gives an empty
  // name.
  return Trim(t.substr(1, close - 1));
}

// The key of a "key=value" line; nothing for any other line.
std::optional<std::string_view> KeyName(std::string_view line) {
  // Section lines are tested first, so "[a=b]" counts as a section, not a key.
  if (SectionName(line)) return std::nullopt;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(0, eq));
}

// Integers as GetPrivateProfileInt reads them: blanks, an optional '-',
// then decimal digits up to the first other character.
std::optional<int32_t> ParseProfileInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && kBlanks.find(text[i]) != std::string_view::npos) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // The loop stops once the value passes 2^31, so int64 cannot overflow; 2^31 itself is let
    // through so "-2147483648" can reach the int32 minimum.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // "-2147483648" passes, "2147483648" is refused here, "  -12abc" gives -12, and "-" or "abc"
  // gives nothing.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

ProfileFile::ProfileFile(fs::path file) : path(std::move(file)) {
  std::ifstream in(path, std::ios::binary);
#ifdef _WIN32
  // A workshop PC's settings from before our own directory: read where the
  // old program kept them; Save then writes ours.
  std::error_code ec;
  // The fallback is tried only when the file is absent and lies in our own settings directory.
  // in.clear() resets the failbit left by the failed open, so the next open can succeed.
  if (!in && !fs::exists(path, ec) && path.parent_path() == SettingsDirectory())
    for (const fs::path& earlier : EarlierSettingsPaths(Utf8FromPath(path.filename()))) {
      in.clear();
      in.open(earlier, std::ios::binary);
      if (in) break;
    }
#endif
  if (!in) return;
  std::string line;
  [[maybe_unused]] bool first = true;
  // std::getline splits at '\n' only, so the '\r' of a CRLF line is removed here.
  while (std::getline(in, line)) {
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
#ifndef _WIN32
    // The file's own line ends are written back, so a file carried over
    // from Windows keeps its CRLF.
    if (first) crlf = cr;
    first = false;
#endif
    lines.push_back(std::move(line));
  }
}

std::optional<std::size_t> ProfileFile::Find(std::string_view section, std::string_view key) const {
  bool inSection = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const auto name = SectionName(lines[i])) {
      // Every header with the wanted name switches matching on, so a key is found in whichever
      // same-named section holds it first in file order.
      inSection = SameName(*name, section);
      continue;
    }
    if (!inSection) continue;
    const auto k = KeyName(lines[i]);
    if (k && SameName(*k, key)) return i;
  }
  return std::nullopt;
}

int32_t ProfileFile::ReadInteger(std::string_view section, std::string_view key,
                                 int32_t fallback) const {
  const auto at = Find(section, key);
  if (!at) return fallback;
  const std::string& line = lines[*at];
  // Find returned a key line, so '=' is present; the value is not trimmed here because
  // ParseProfileInteger skips leading blanks itself.
  return ParseProfileInteger(std::string_view(line).substr(line.find('=') + 1)).value_or(fallback);
}

std::string ProfileFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view fallback) const {
  const auto at = Find(section, key);
  if (!at) return std::string(fallback);
  const std::string& line = lines[*at];
  std::string_view value = Trim(std::string_view(line).substr(line.find('=') + 1));
  // A quoted value loses its quotes, as the Windows profile functions do.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

void ProfileFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  // The result of WriteString is dropped: decimal digits never hold a line break, so the write
  // cannot be refused.
  WriteString(section, key, std::to_string(value));
}

bool ProfileFile::WriteString(std::string_view section, std::string_view key,
                              std::string_view value) {
  // The refusal comes before any change, so the stored line is left as it was.
  if (value.find_first_of("\r\n") != std::string_view::npos) return false;
  std::string line = std::string(key) + "=" + std::string(value);
  if (const auto at = Find(section, key)) {
    lines[*at] = std::move(line);
    return true;
  }
  // A new key goes after the last key line of its section, so blank lines
  // and comments that end the section stay where they are.
  std::optional<std::size_t> sectionLine, lastKey;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const auto name = SectionName(lines[i])) {
      // The scan ends at the next header after our section, so only its own key lines move
      // lastKey.
      if (sectionLine) break;
      // lastKey starts at the header, so in an empty section the key goes right below it. With
      // lines "[B]", "a=1", "", "[C]", lastKey is 1 and the new line is inserted at index 2.
      if (SameName(*name, section)) sectionLine = lastKey = i;
      continue;
    }
    if (sectionLine && KeyName(lines[i])) lastKey = i;
  }
  if (sectionLine) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*lastKey + 1), std::move(line));
    return true;
  }
  // A blank line separates the new section from earlier text unless the file is empty or already
  // ends blank.
  if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
  lines.push_back("[" + std::string(section) + "]");
  lines.push_back(std::move(line));
  return true;
}

bool ProfileFile::Save(std::string& error) const {
  if (path.empty()) {
    error = "the settings file has no name";
    return false;
  }
  std::error_code ec;
  // A bare file name has no parent, so no directory is created for it.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      error = "cannot create " + Utf8FromPath(path.parent_path()) + ": " + ec.message();
      return false;
    }
  }
  AtomicFile out(path);
  if (!out.Create()) {
    // errno is read right after the failed call, before anything else can change it.
    error = "cannot write " + Utf8FromPath(path) + ": " + std::strerror(errno);
    return false;
  }
  const char* end = crlf ? "\r\n" : "\n";
  for (const std::string& line : lines) {
    std::fputs(line.c_str(), out.Stream());
    std::fputs(end, out.Stream());
  }
  if (!out.Commit()) {
    error = "cannot write " + Utf8FromPath(path) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

fs::path SettingsDirectory() {
  // The first source that is set and not empty wins; the directory is not checked or created here.
  if (fs::path dir = PathFromEnvironment("PELMORA_CONFIG_DIR"); !dir.empty()) return dir;
  if (fs::path xdg = PathFromEnvironment("XDG_CONFIG_HOME"); !xdg.empty()) return xdg / "pelmora";
#ifdef _WIN32
  // The roaming application data of the user, as Windows programs keep it.
  if (fs::path appData = PathFromEnvironment("APPDATA"); !appData.empty()) return appData / "Pelmora";
  return fs::path(".");
#else
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* pw = getpwuid(getuid());
    // With HOME unset or empty, the password entry's home is used, and "." when that is missing
    // too.
    home = pw && pw->pw_dir ? pw->pw_dir : ".";
  }
  return fs::path(home) / ".config" / "pelmora";
#endif
}

fs::path SettingsPath(std::string_view fileName) { return SettingsDirectory() / fileName; }

std::vector<fs::path> EarlierSettingsPaths(std::string_view fileName) {
#ifdef _WIN32
  std::wstring windows(MAX_PATH, L'\0');
  UINT n = GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
  // When the buffer is too small the call returns the size it needs, including the NUL; otherwise
  // it returns the length without it. The second check covers a directory that changed between the
  // calls.
  if (n >= windows.size()) {
    windows.resize(n);
    n = GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
  }
  if (n == 0 || n >= windows.size()) return {};
  windows.resize(n);
  const fs::path windowsDir(windows);
  const fs::path name = PathFromUtf8(std::string(fileName));
  std::vector<fs::path> paths;
  // A redirected write is the newer copy: the old program read it first.
  if (fs::path local = PathFromEnvironment("LOCALAPPDATA"); !local.empty())
    paths.push_back(local / "VirtualStore" / windowsDir.relative_path() / name);
  paths.push_back(windowsDir / name);
  return paths;
#else
  (void)fileName;
  return {};
#endif
}

namespace {

std::optional<int32_t> StoredInteger(const ProfileFile& profile, std::string_view key) {
  // Going through ReadString lets a quoted value such as "\"5\"" parse; a missing key gives "" and
  // so nothing.
  return ParseProfileInteger(profile.ReadString(kSettingsSection, key, ""));
}

int32_t InRange(const ProfileFile& profile, std::string_view key, int32_t low, int32_t high,
                int32_t fallback) {
  const auto v = StoredInteger(profile, key);
  // A value outside low..high counts as missing: ComPort=0 or 300 reads as 1.
  return v && *v >= low && *v <= high ? *v : fallback;
}

}  // namespace

StoredSettings ReadSettings(const ProfileFile& profile) {
  StoredSettings s;
  s.left = StoredInteger(profile, "Left");
  s.top = StoredInteger(profile, "Top");
  s.comPort = static_cast<uint32_t>(InRange(profile, "ComPort", 1, 255, 1));
  s.autoMode = static_cast<unsigned>(InRange(profile, "Auto", 0, 2, 0));
  // Any non-zero number reads as 1; "7" gives 1, and a missing key gives 0.
  s.autoDisconnect = StoredInteger(profile, "AutoDisconnect").value_or(0) != 0 ? 1 : 0;
  s.autoUpload = StoredInteger(profile, "AutoUpload").value_or(0) != 0 ? 1 : 0;
  // Addresses are never negative; such a value can only be damage.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The fallbacks are StoredSettings' own defaults, 0 and 0x3FFF.
  s.eeFrom = InRange(profile, "EEfromAdr", 0, kMax, s.eeFrom);
  s.eeTo = InRange(profile, "EEtoAdr", 0, kMax, s.eeTo);
  s.dir = profile.ReadString(kSettingsSection, "Dir", "");
  const CodePage* page = FindCodePage(profile.ReadString(kSettingsSection, "NoteCodePage", ""));
  // An empty or unknown name stores the default code page's name.
  s.noteCodePage = page ? page->name : DefaultNoteCodePage().name;
  s.readBackAll = StoredInteger(profile, "ReadBackAll").value_or(1) != 0 ? 1 : 0;
  return s;
}

void WriteSettings(ProfileFile& profile, const StoredSettings& s) {
  if (s.left) profile.WriteInteger(kSettingsSection, "Left", *s.left);
  if (s.top) profile.WriteInteger(kSettingsSection, "Top", *s.top);
  // Height and Width are written for other readers of the file; ReadSettings does not read them.
  profile.WriteInteger(kSettingsSection, "Height", s.height);
  profile.WriteInteger(kSettingsSection, "Width", s.width);
  profile.WriteInteger(kSettingsSection, "ComPort", static_cast<int32_t>(s.comPort));
  profile.WriteInteger(kSettingsSection, "Auto", static_cast<int32_t>(s.autoMode));
  profile.WriteInteger(kSettingsSection, "AutoDisconnect", s.autoDisconnect);
  profile.WriteInteger(kSettingsSection, "AutoUpload", s.autoUpload);
  profile.WriteInteger(kSettingsSection, "EEfromAdr", s.eeFrom);
  profile.WriteInteger(kSettingsSection, "EEtoAdr", s.eeTo);
  profile.WriteString(kSettingsSection, "Dir", s.dir);
  profile.WriteString(kSettingsSection, "NoteCodePage", s.noteCodePage);
  profile.WriteInteger(kSettingsSection, "ReadBackAll", s.readBackAll);
}

void FitToMonitor(WindowRect& rect, const std::vector<MonitorArea>& monitors) {
  // 64 bits inside: a damaged settings file may put the window anywhere.
  int64_t l = rect.left, t = rect.top, r = rect.right, b = rect.bottom;
  // A distance of 10^9 or more never beats this start value, so no monitor is chosen then.
  int64_t best = 1'000'000'000;
  const MonitorArea* chosen = nullptr;
  for (const MonitorArea& m : monitors) {
    const int64_t ml = m.left, mt = m.top, mr = ml + m.width, mb = mt + m.height;
    int64_t distance = 0;
    // The distance is the sum of the overhangs on all four sides; 0 means the rectangle lies
    // wholly inside. The strict '<' keeps the first of equal monitors.
    if (l < ml) distance += ml - l;
    if (r > mr) distance += r - mr;
    if (t < mt) distance += mt - t;
    if (b > mb) distance += b - mb;
    if (distance < best) {
      best = distance;
      chosen = &m;
    }
  }
  if (monitors.empty() || best == 0) return;
  // Far off every monitor (no distance below the start value): the first.
  if (!chosen) chosen = &monitors.front();
  const int64_t ml = chosen->left, mt = chosen->top;
  const int64_t mr = ml + chosen->width, mb = mt + chosen->height;
  // Right and bottom are shifted first, then left and top, so for a window larger than the monitor
  // the left and top edges win. Example: monitor 0..1920, l=-100, r=2100: r shifts to give l=-280,
  // r=1920; l shifts to give l=0, r=2200; the cut below then gives r=1920.
  if (r > mr) {
    l -= r - mr;
    r = mr;
  }
  if (b > mb) {
    t -= b - mb;
    b = mb;
  }
  if (l < ml) {
    r += ml - l;
    l = ml;
  }
  if (t < mt) {
    b += mt - t;
    t = mt;
  }
  // This cut only bites when the window is wider or taller than the monitor.
  r = std::min(r, mr);
  b = std::min(b, mb);
  rect.left = static_cast<int32_t>(l);
  rect.top = static_cast<int32_t>(t);
  rect.right = static_cast<int32_t>(r);
  rect.bottom = static_cast<int32_t>(b);
}

}  // namespace pelmora
