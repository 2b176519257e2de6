// The window's settings: a profile file ("ini" format) with one section
// "BOOTLOADER", the same keys and values as the Windows program wrote, so a
// settings file carried over from a workshop PC still loads. Also where the
// file lives on this machine and how a saved window place is put back onto
// a monitor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/CodePage.h"

namespace pelmora {

inline constexpr std::string_view kSettingsSection = "BOOTLOADER";

// A profile file: "[section]" lines, then "key=value" lines. Section and key
// names compare without regard to letter case, as the Windows profile
// functions do; a line that is neither is kept as it is and written back.
class ProfileFile {
 public:
  ProfileFile() = default;
  // Reads `path`. A missing or unreadable file gives an empty profile (the
  // caller then gets every default); `path` is still where Save writes.
  // On Windows a settings file that SettingsDirectory() does not hold yet
  // is read from where the profile functions kept it (EarlierSettingsPaths).
  explicit ProfileFile(std::filesystem::path path);

  const std::filesystem::path& Path() const { return path; }

  // A value as an integer the way GetPrivateProfileInt reads it: optional
  // blanks, an optional '-', then decimal digits up to the first other
  // character ("12abc" is 12). `fallback` when the key is missing or its
  // value starts with no digit, or when the number does not fit 32 bits.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;
  // The text after '=', blanks around it removed (and a pair of double
  // quotes around it, as the Windows functions do); `fallback` when missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback) const;

  // Replace or add a key (decimal for integers). Nothing touches the disk
  // until Save. A value with a line break would split its line: it is
  // refused (false) and the old value stays.
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);

  // Writes the whole profile to Path(), creating its directory. The file is
  // replaced whole or not at all. False with the reason in `error`.
  bool Save(std::string& error) const;

 private:
  // The line of `key` in the first `section`, if there is one.
  std::optional<std::size_t> Find(std::string_view section, std::string_view key) const;

  std::filesystem::path path;
  std::vector<std::string> lines;  // the file, line by line, as it will be written
  // Save's line ends: a file's own on Linux, CRLF always on Windows.
#ifdef _WIN32
  bool crlf = true;
#else
  bool crlf = false;
#endif
};

// Where settings files live: $PELMORA_CONFIG_DIR when set and not empty,
// else $XDG_CONFIG_HOME/pelmora, else $HOME/.config/pelmora. Read from the
// environment on every call.
std::filesystem::path SettingsDirectory();
// `fileName` (e.g. "Pelmora_v2.2.ini") inside SettingsDirectory().
std::filesystem::path SettingsPath(std::string_view fileName);
// Where a settings file named `fileName` lay before it had a directory of
// its own, most recent first: on Windows the profile functions keep a file
// named without a directory in the Windows directory (GetWindowsDirectory),
// and Windows redirects a write there by an older program to the user's
// VirtualStore (%LOCALAPPDATA%\VirtualStore\Windows). Read only, never
// written. Empty on other systems.
std::vector<std::filesystem::path> EarlierSettingsPaths(std::string_view fileName);

// What the settings file holds, already checked: a value that is missing or
// out of its range is its default here, never an error.
struct StoredSettings {
  std::optional<int32_t> left;  // "Left"; nothing = keep the designed place
  std::optional<int32_t> top;   // "Top"
  int32_t height = 0;           // "Height": written, never read back
  int32_t width = 0;            // "Width": written, never read back
  uint32_t comPort = 1;         // "ComPort", 1..255
  unsigned autoMode = 0;        // "Auto", 0..2
  int autoDisconnect = 0;       // "AutoDisconnect", 0/1 (non-zero reads as 1)
  int autoUpload = 0;           // "AutoUpload", 0/1 (non-zero reads as 1)
  int32_t eeFrom = 0;           // "EEfromAdr"
  int32_t eeTo = 0x3FFF;        // "EEtoAdr"
  std::string dir;              // "Dir": the last firmware file
  // "NoteCodePage": the code page of device notes; an unknown name reads
  // as the default.
  std::string noteCodePage{kDefaultNoteCodePageName};
  // "ReadBackAll": every upload reads back the pages it wrote, 0/1 (non-zero
  // reads as 1). 0 verifies only a BASIC bootloader's uploads.
  int readBackAll = 1;
};

StoredSettings ReadSettings(const ProfileFile& profile);
// Writes the keys in the order Left, Top, Height, Width, ComPort, Auto,
// AutoDisconnect, AutoUpload, EEfromAdr, EEtoAdr, Dir, NoteCodePage,
// ReadBackAll (Left and Top only when set). Does not Save.
void WriteSettings(ProfileFile& profile, const StoredSettings& settings);

// A window's outer rectangle (right = left + width, bottom = top + height).
struct WindowRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};
// A monitor's area as the platform lists it.
struct MonitorArea {
  int32_t left = 0, top = 0, width = 0, height = 0;
};

// Moves `rect` onto the monitor it sticks out of least (the first of equal
// ones; the first monitor when it sticks out of every one by 10^9 or more),
// then cuts it to that monitor's right and bottom edges. A rect that
// lies wholly on a monitor, or an empty monitor list, leaves it unchanged.
void FitToMonitor(WindowRect& rect, const std::vector<MonitorArea>& monitors);

}  // namespace pelmora
