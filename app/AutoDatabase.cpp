/*
 * Builds AUTO mode's firmware database and finds the newest matching firmware file in a directory.
 * Load parses a text file into Configured rows, expanding each accepted key to every key of its
 * group in kTable, and collects the problems of rejected lines; Find answers from those rows for
 * one hardware key and customer code. SearchNewestHex takes a found row's directory, asks a
 * FirmwareFiles source whether it exists and what it holds, filters names by wildcard and
 * MatchFirmwareName, and keeps the file with the greatest VersionMark.
 */
#include "app/AutoDatabase.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "device/Identification.h"
#include "device/Station.h"
#include "device/VersionMarks.h"
#include "files/OpenFile.h"

namespace pelmora {

namespace fs = std::filesystem;

namespace {

// The firmware table. Keys of one group share one directory; the
// customer key has one row for each of its customer codes.
struct TableKey {
  std::uint16_t key;
  const char* extension;
  int group;
};
constexpr TableKey kTable[] = {
    {72, "hex", 1},       {100, "hex", 2},      {103, "hex", 3},      {133, "hex", 4},
    {134, "hex", 5},      {153, "hex", 6},      {261, "hex", 7},      {265, "hex", 8},
    {4215, "hex", 9},     {4224, "hex", 10},    {16451, "hex", 11},   {16489, "hex", 12},
    {16515, "hex", 13},   {16521, "hex", 14},   {16522, "hex", 15},   {16771, "hex", 16},
    {17795, "hex", 17},   {24578, "hex", 18},   {17027, "hex", 19},   {17283, "hex", 19},
    {17539, "hex", 19},   {21253, "mot", 20},   {21255, "mot", 21},   {21257, "mot", 21},
};
// Only this key is told apart by customer code; Load and Find accept for it just the codes in
// kCustomerRows.
constexpr std::uint16_t kCustomerKey = 4224;
constexpr int kCustomerRows[] = {0, 2, 3};

const TableKey* TableEntry(std::uint16_t key) {
  for (const TableKey& k : kTable)
    if (k.key == key) return &k;
  return nullptr;
}

bool IsCustomerRow(int customer) {
  return std::find(std::begin(kCustomerRows), std::end(kCustomerRows), customer) !=
         std::end(kCustomerRows);
}

std::string_view Trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A decimal or 0x-hexadecimal number up to `max`; -1 for anything else.
long ParseNumber(std::string_view token, long max) {
  int base = 10;
  // Example: "0x1080" loses its prefix and "1080" parses in base 16 as 4224; a bare "0x" skips
  // this branch, so strtol reads "0" in base 10, stops at 'x' and the token is refused.
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    base = 16;
    token.remove_prefix(2);
  }
  if (token.empty() || token.size() > 8) return -1;
  const std::string text(token);
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, base);
  // The first-character test refuses a leading blank, '+' or '-' that strtol would accept; the
  // *end test refuses trailing text such as "12a".
  if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(text[0])) || value > max) return -1;
  return value;
}

std::vector<std::string_view> Tokens(std::string_view s) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (true) {
    at = s.find_first_not_of(" \t,", at);
    if (at == std::string_view::npos) return tokens;
    // The last token has no separator after it, so npos is clamped to the view's end. Example:
    // "72, 100 customer 3" gives four tokens; runs of separators give no empty ones.
    const std::size_t end = std::min(s.find_first_of(" \t,", at), s.size());
    tokens.push_back(s.substr(at, end - at));
    at = end;
  }
}

// True when `name` (lower case) fits "*<pattern>*.<extension>".
bool FitsWildcard(const std::string& name, const std::string& pattern, const std::string& dotExt) {
  if (name.size() < dotExt.size() || name.compare(name.size() - dotExt.size(), dotExt.size(), dotExt) != 0)
    return false;
  return name.substr(0, name.size() - dotExt.size()).find(pattern) != std::string::npos;
}

}  // namespace

FirmwareDatabase FirmwareDatabase::Load(const fs::path& file) {
  FirmwareDatabase db;
  std::error_code ec;
  // A missing file is not a problem, only a database without directories; the error_code overloads
  // keep std::filesystem from throwing.
  if (!fs::exists(file, ec)) return db;
  std::ifstream in(file);
  if (!fs::is_regular_file(file, ec) || !in) {
    db.problems.push_back(Utf8FromPath(file) + ": cannot be read");
    return db;
  }
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    const std::string_view line = Trim(text);
    if (line.empty() || line.front() == '#') continue;
    auto problem = [&](const std::string& why) {
      db.problems.push_back(Utf8FromPath(file) + ":" + std::to_string(number) + ": " + why);
    };
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      problem("expected \"<key> [customer <code>] = <directory>\"");
      continue;
    }
    std::string directory(Trim(line.substr(eq + 1)));
    if (directory.empty()) {
      problem("no directory after '='");
      continue;
    }
    // Windows directories may end in either separator.
    constexpr char separator = std::filesystem::path::preferred_separator;
    // Example: "/srv/fw" becomes "/srv/fw/" where preferred_separator is '/'. SearchNewestHex
    // appends file names straight to it and strips this last character to test the directory.
    if (directory.back() != '/' && directory.back() != separator) directory += separator;

    // Keys, then an optional "customer <code>"; all checked before any is used.
    std::vector<const TableKey*> keys;
    int customer = -1;
    std::string fault;
    const std::vector<std::string_view> tokens = Tokens(line.substr(0, eq));
    // The loop stops at the first fault. An unknown key is pushed as nullptr with fault set, so
    // the check loop below breaks before touching it.
    for (std::size_t i = 0; i < tokens.size() && fault.empty(); ++i) {
      if (Lower(tokens[i]) == "customer") {
        // "customer" must be the next-to-last token with one number 0..255 after it: "4224
        // customer 2" passes, "4224 customer" and "customer 2 100" fail.
        const long code = i + 1 < tokens.size() ? ParseNumber(tokens[i + 1], 255) : -1;
        if (code < 0 || i + 2 != tokens.size()) fault = "\"customer\" takes one number at the end";
        customer = static_cast<int>(code);
        break;
      }
      const long key = ParseNumber(tokens[i], 0xFFFF);
      const TableKey* entry = key < 0 ? nullptr : TableEntry(static_cast<std::uint16_t>(key));
      if (!entry) fault = "\"" + std::string(tokens[i]) + "\" is not a hardware key of the firmware table";
      keys.push_back(entry);
    }
    if (fault.empty() && keys.empty()) fault = "no hardware key before '='";
    for (const TableKey* k : keys) {
      if (!fault.empty()) break;
      // Example: "4224 customer 3" passes; "4224" alone fails because customer stays -1; "72
      // customer 0" fails, as 72 has no customer rows.
      if (k->key == kCustomerKey && !IsCustomerRow(customer))
        fault = "key 4224 needs \"customer 0\", \"customer 2\" or \"customer 3\"";
      else if (k->key != kCustomerKey && customer >= 0)
        fault = "key " + std::to_string(k->key) + " has no customer rows";
    }
    if (!fault.empty()) {
      problem(fault);
      continue;
    }

    // A key of a group sets the directory of the whole group.
    for (const TableKey* k : keys) {
      for (const TableKey& member : kTable) {
        if (member.group != k->group) continue;
        auto same = std::find_if(db.rows.begin(), db.rows.end(), [&](const Configured& c) {
          return c.row.hwKey == member.key && c.customer == customer;
        });
        // Rows match on key and customer, so 4224 can hold one row per code. A later, different
        // directory keeps the first and adds a problem; the same directory is silent.
        if (same != db.rows.end()) {
          if (same->row.directory != directory)
            problem("key " + std::to_string(member.key) + " already has the directory " +
                    same->row.directory + "; the first one counts");
          continue;
        }
        db.rows.push_back({AutoRow{member.key, member.extension, directory}, customer});
      }
    }
  }
  return db;
}

fs::path FirmwareDatabase::DefaultFile() {
  if (fs::path file = PathFromEnvironment("PELMORA_FIRMWARE_DIRS"); !file.empty()) return file;
  return StationFile("firmware-dirs.conf");
}

// For keys other than 4224 the customer argument is ignored, as Load stores their rows with
// customer -1; Load keeps one row per key and customer.
AutoLookup FirmwareDatabase::Find(std::uint16_t hwKey, std::uint8_t customer, AutoRow& row) const {
  if (!TableEntry(hwKey)) return AutoLookup::notInDatabase;
  const bool byCustomer = hwKey == kCustomerKey;
  if (byCustomer && !IsCustomerRow(customer)) return AutoLookup::noCustomerRow;
  for (const Configured& c : rows) {
    if (c.row.hwKey == hwKey && (!byCustomer || c.customer == customer)) {
      row = c.row;
      return AutoLookup::found;
    }
  }
  return AutoLookup::notInDatabase;
}

bool SystemFirmwareFiles::DirectoryExists(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

std::vector<std::string> SystemFirmwareFiles::FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The walk stops at the first error, keeping the names already listed; an entry whose type
  // cannot be read is skipped.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError)) names.push_back(Utf8FromPath(it->path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

AutoSearchResult SearchNewestHex(FirmwareFiles& files, const std::string& directory,
                                 const std::string& patterns, const std::string& extension,
                                 std::uint8_t customer, bool networkFailedBefore) {
  AutoSearchResult result;
  // Once set by an earlier call, no directory is asked about and only the message is rebuilt.
  result.networkFailed = networkFailedBefore;
  // The directory is asked about without its closing separator.
  if (!result.networkFailed && directory.size() > 1 &&
      !files.DirectoryExists(PathFromUtf8(directory.substr(0, directory.size() - 1))))
    result.networkFailed = true;
  if (result.networkFailed) {
    result.text = "...Directory " + directory +
                  " not accesible, autodetection failed, reconnect network and restart application...";
    return result;
  }

  // Every ';'-separated name is a wildcard of its own; MatchFirmwareName
  // then judges each file as an upload would.
  std::vector<std::string> names;
  // Example: "abc;;DEF;" gives "abc" and "def"; empty pieces are dropped, so an empty list leaves
  // no names and no file passes.
  for (std::string_view list = patterns; !list.empty();) {
    const std::size_t semicolon = list.find(';');
    if (const std::string_view name = list.substr(0, semicolon); !name.empty()) names.push_back(Lower(name));
    list = semicolon == std::string_view::npos ? std::string_view() : list.substr(semicolon + 1);
  }
  const std::string dotExt = "." + Lower(extension);

  // The text stays kAutoNotFound until a file's mark compares above best, which starts at four
  // zero bytes; strictly greater, so of equal marks the first in FileNames order stays.
  result.text = kAutoNotFound;
  VersionMarkBytes best{0, 0, 0, 0};
  for (const std::string& name : files.FileNames(PathFromUtf8(directory))) {
    const std::string lower = Lower(name);
    // The wildcard is a cheap first filter; MatchFirmwareName then judges the path with the whole
    // pattern list and customer code, and only 0 keeps it.
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& n) { return FitsWildcard(lower, n, dotExt); }))
      continue;
    const std::string path = directory + name;
    if (MatchFirmwareName(path, patterns, customer) != 0) continue;
    const VersionMarkBytes mark = VersionMark(PathFromUtf8(path));
    // Only the first 8 marks are recorded, but count covers every kept file. Example: mark bytes
    // {'B', 24, 3, 15} print as "150324B".
    if (result.count < 8) {
      char text[32];
      std::snprintf(text, sizeof text, "%02i%02i%02i%c", mark[3], mark[2], mark[1],
                    static_cast<char>(mark[0]));
      result.marks.push_back(text);
    }
    ++result.count;
    if (CompareMarks(mark, best) > 0) {
      best = mark;
      result.text = path;
    }
  }
  // A single file needs no warning; with more, each recorded mark goes on its own indented line.
  if (result.count > 1) {
    result.warning = "There is more valid HEX files in directory !\n";
    for (const std::string& m : result.marks) result.warning += "\n              " + m;
    result.warning += "\n\nVerify correct version manually !";
  }
  return result;
}

}  // namespace pelmora
