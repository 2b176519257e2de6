// AUTO mode's firmware database and the search for the newest suitable
// firmware file. The table of hardware keys, extensions and customer rows
// is part of the program; the directories where the released firmware of
// each row lies are deployment data, read from a file (see docs/auto-mode.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelmora {

// What a hardware key (and for some keys the customer code) selects.
struct AutoRow {
  std::uint16_t hwKey = 0;
  std::string extension;  // "hex" or "mot"
  std::string directory;  // as configured, ending with '/'
};

enum class AutoLookup {
  found,           // `row` filled: run the search
  notInDatabase,   // "...ignition not in automatic database..."
  noCustomerRow,   // the key needs a customer row and none fits: no search,
                   // EditFile keeps its text
};

class FirmwareDatabase {
 public:
  // The built-in table with no directories configured.
  FirmwareDatabase() = default;
  // Reads the directories from `file`. A missing file gives a database with
  // no directories; a faulty line is skipped and described in Problems().
  static FirmwareDatabase Load(const std::filesystem::path& file);

  // Where the directories file is looked for: $PELMORA_FIRMWARE_DIRS when
  // set and not empty, else the station directory's "firmware-dirs.conf".
  static std::filesystem::path DefaultFile();

  // The row for a device. A key of the table whose directory is not
  // configured counts as not in the database.
  AutoLookup Find(std::uint16_t hwKey, std::uint8_t customer, AutoRow& row) const;

  const std::vector<std::string>& Problems() const { return problems; }

 private:
  struct Configured {
    AutoRow row;
    int customer = -1;  // -1: any customer code; else the code this row needs
  };
  std::vector<Configured> rows;
  std::vector<std::string> problems;
};

// The file system as the search sees it. Tests give it a scripted one.
class FirmwareFiles {
 public:
  virtual ~FirmwareFiles() = default;
  virtual bool DirectoryExists(const std::filesystem::path& dir) = 0;
  // Names (no directory) of the regular files in `dir`, in the order the
  // search reports them.
  virtual std::vector<std::string> FileNames(const std::filesystem::path& dir) = 0;
};

// The real file system; names sorted, so of equal marks the same file wins
// on every run.
class SystemFirmwareFiles : public FirmwareFiles {
 public:
  bool DirectoryExists(const std::filesystem::path& dir) override;
  std::vector<std::string> FileNames(const std::filesystem::path& dir) override;
};

inline constexpr const char* kAutoNotFound = "...not found HEX in specified dir..";
inline constexpr const char* kAutoNotInDatabase = "...ignition not in automatic database...";
inline constexpr const char* kAutoDetecting = "...automatic detection of actual version...";

struct AutoSearchResult {
  // For EditFile and AutoFoundFile: the newest file's path, kAutoNotFound,
  // or the unreachable-directory text naming the directory.
  std::string text;
  bool networkFailed = false;   // the directory was unreachable (now or before)
  int count = 0;                // matching files
  std::vector<std::string> marks;  // "yymmddL" of the first 8 matching files
  // The warning box text when count > 1 ("There is more valid HEX files in
  // directory !\n" ...), else empty.
  std::string warning;
};

// The search of one row: files named "*<name>*.<extension>" (letter case
// ignored, each of the ';'-separated names), kept when MatchFirmwareName
// gives 0 for the device's names and customer code, the one with the
// newest VersionMark wins (the first of equal ones; a mark with a byte 0xFF
// never wins). `networkFailedBefore`: the directory was found unreachable
// earlier in this run; the search then only repeats the message.
AutoSearchResult SearchNewestHex(FirmwareFiles& files, const std::string& directory,
                                 const std::string& patterns, const std::string& extension,
                                 std::uint8_t customer, bool networkFailedBefore);

}  // namespace pelmora
