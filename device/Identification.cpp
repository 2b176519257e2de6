/*
 * Identifies a device's processor and product from lookup tables, and judges a firmware file
 * against the product. IdentifyProcessor finds the type byte's range, then a row keyed by type and
 * variant, narrowing the name and page size at each step. IdentifyHardware fills the identity and,
 * given a file, combines FileOlder with either the bootloader bit or MatchFirmwareName's result.
 * Every substring test runs on lowered text, so letter case never matters.
 */
#include "device/Identification.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "device/HardwareTable.h"
#include "device/ProcessorTable.h"
#include "files/OpenFile.h"

namespace pelmora {
namespace {

// Only ASCII 'A'-'Z' change; every other byte is kept as it is.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Windows paths used '\'; here '/' separates directories just the same.
bool IsBootloaderPath(const std::string& lower) {
  // Expects lowered text; a marker counts only right after a separator, so "mybootloader.hex"
  // alone does not match.
  for (const char* marker : {"bootloader", "bl128w"})
    for (char separator : {'\\', '/'})
      if (lower.find(std::string(1, separator) + marker) != std::string::npos) return true;
  return false;
}

std::string_view FileNamePart(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Until a step succeeds, the earlier name and page size -1 stay, e.g. a core range whose coreType
// differs from `type` leaves its unknownName and -1.
void IdentifyProcessor(DeviceHead& head, uint8_t type) {
  head.processorName = "unknown processor";
  head.pageSize = -1;
  const auto ranges = ProcessorRanges();
  const auto range = std::find_if(ranges.begin(), ranges.end(), [type](const ProcessorRange& r) {
    return type >= r.firstType && type <= r.lastType;
  });
  if (range == ranges.end()) return;
  head.processorName = range->unknownName;
  if (range->coreType >= 0) {
    if (type != range->coreType) return;
    head.processorName = range->coreUnknownName;
    if (head.family != range->family) return;
    head.pageSize = range->corePageSize;
  }
  const int variant = head.typeAnswer[9];
  const auto rows = ProcessorRows();
  // The first row in table order wins; kAnyVariant rows accept every variant.
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const ProcessorRow& r) {
    return r.type == type && (r.variant == kAnyVariant || r.variant == variant);
  });
  if (row == rows.end()) return;
  head.processorName = row->name;
  head.pageSize = row->pageSize;
  if (row->showsDeviceId) {
    char id[32];
    // Byte 10 is the low half and byte 11 the high, so 0x34, 0x12 gives " (iddev:0x1234)".
    std::snprintf(id, sizeof id, " (iddev:0x%04x)", head.typeAnswer[10] | head.typeAnswer[11] << 8);
    head.processorName += id;
  }
}

int IdentifyHardware(HardwareIdentity& id, uint16_t key, uint8_t customer,
                     const std::optional<VersionMarkBytes>& deviceMark,
                     const std::optional<std::filesystem::path>& file) {
  id.customerCode = customer;
  id.name = key <= kLastProductKey ? "unknown ignition" : "unknown device";
  id.firmwareNames.clear();
  if (const HardwareRow* row = FindHardwareRow(key)) {
    id.name = row->name;
    id.firmwareNames = row->patterns;
  }
  // With no row, or a row without patterns, the display name is the only pattern.
  if (id.firmwareNames.empty()) id.firmwareNames = id.name;
  if (!file) return 0;

  const std::string path = Utf8FromPath(*file);
  int checks = 0;
  // Set before the bootloader test so FileOlder joins whichever bit follows.
  if (deviceMark && *deviceMark != kNoVersionMark &&
      CompareMarks(*deviceMark, VersionMark(*file)) > 0)
    checks = FileOlder;
  // The whole path is tested here; MatchFirmwareName below gets only the file name.
  if (IsBootloaderPath(Lower(path))) return checks | BootloaderFile;
  return checks | MatchFirmwareName(FileNamePart(path), id.firmwareNames, customer);
}

int FirmwareCustomerCode(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t end = dot == std::string_view::npos ? name.size() : dot;
  // "fw_b.hex": end is 4, name[2] is '_', c is 'b', giving 201; "a_7" has no dot and gives 7.
  if (end < 2 || name[end - 2] != '_') return -1;
  const char c = name[end - 1];
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return 200 + (c - 'A');
  if (c >= 'a' && c <= 'z') return 200 + (c - 'a');
  return -1;
}

int MatchFirmwareName(std::string_view name, std::optional<std::string_view> patterns,
                      int customer) {
  if (!patterns) return 0;
  const int code = FirmwareCustomerCode(name);
  const std::string lowerName = Lower(name);
  if (IsBootloaderPath(lowerName)) return BootloaderFile;

  // The first pattern, in list order, that occurs anywhere decides.
  const std::string lowerPatterns = Lower(*patterns);
  std::string_view list = lowerPatterns;
  std::string_view match;
  // The loop ends at the first non-empty pattern found; empty segments such as in ";;" are
  // skipped.
  while (!list.empty() && match.empty()) {
    const size_t semicolon = list.find(';');
    const std::string_view pattern = list.substr(0, semicolon);
    list = semicolon == std::string_view::npos ? std::string_view() : list.substr(semicolon + 1);
    if (!pattern.empty() && lowerName.find(pattern) != std::string::npos) match = pattern;
  }
  if (match.empty()) return HwKeyMismatch;

  // The bounds are checked at the last occurrence: "abc_abc.hex" with "abc" checks position 4, '_'
  // before and '.' after.
  const size_t at = lowerName.rfind(match);
  const size_t after = at + match.size();
  constexpr std::string_view kLeft = "\\/_-+";
  constexpr std::string_view kRight = "-_.";
  const bool leftBounded = at == 0 || kLeft.find(lowerName[at - 1]) != std::string_view::npos;
  // A character must follow, so a name ending in the pattern is never bounded.
  const bool rightBounded =
      after < lowerName.size() && kRight.find(lowerName[after]) != std::string_view::npos;
  if (!leftBounded || !rightBounded) return HwKeyMismatch;
  // A name without a customer code suits every customer.
  return (code == -1 || code == customer) ? 0 : CustomerMismatch;
}

}  // namespace pelmora
