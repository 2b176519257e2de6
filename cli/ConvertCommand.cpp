// convert IN OUT: a file tool, no device; IN loaded as an upload loads
// it and stored as Intel HEX.
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/Commands.h"
#include "cli/Printable.h"
#include "files/HexFile.h"
#include "files/OpenFile.h"

using nlohmann::json;

namespace pelmora::cli {

int CmdConvert(const Options& o) {
  const auto size = static_cast<int32_t>(o.size);
  if (const std::string problem = InputProblem(o.file); !problem.empty()) return Usage(o, problem);
  THexFile image(static_cast<uint32_t>(size));
  if (!image.data) return Usage(o, "not enough memory for an image of " + std::to_string(size) + " bytes");
  image.addressLimit = 0xFFFFFFFFu;
  // A file tool reads the file it is given, also inside an updater.
  image.readsIncluded = false;
  const bool loaded = image.LoadHex(PathFromUtf8(o.file)) == 0;
  // The reader leaves out Intel records from 1 MiB up (EEPROM, fuses), as an
  // upload wants; a converted file would lose them without a word, and IN
  // may be OUT. So say what would go, and write it only when asked to.
  const std::uint64_t kept = image.dataBytesRead - image.skippedBytes;
  json leftOut = json::array();
  for (const THexFile::Range& r : image.skippedRanges) {
    char range[48];
    std::snprintf(range, sizeof range, "0x%llX-0x%llX", static_cast<unsigned long long>(r.first),
                  static_cast<unsigned long long>(r.last));
    leftOut.push_back(range);
  }
  char limit[16];
  std::snprintf(limit, sizeof limit, "0x%X", THexFile::kIntelAddressLimit);
  const std::string lost = std::to_string(image.skippedBytes) + " of " + std::to_string(image.dataBytesRead) +
                           " data bytes of " + o.file + " lie at or above " + limit +
                           ", beyond what an image holds: " + image.SkippedRangesText();
  json counts = {{"dataBytes", image.dataBytesRead}, {"keptBytes", kept}, {"leftOut", leftOut},
                 {"leftOutRanges", image.skippedRangeCount}};
  // A file whose data all lies there reads as empty: say why.
  if (!loaded)
    return Usage(o, image.skippedBytes > 0 ? std::string(image.message) + " (" + lost + ")" : image.message);
  if (image.skippedBytes > 0 && !o.convertDropOutside) {
    const std::string error = lost + ". Nothing written; give --drop-outside to write " + o.convertOut +
                              " without them";
    std::fprintf(stderr, "pelmora-cli: %s\n", Printable(error).c_str());
    json result = {{"ok", false}, {"refused", true}, {"error", error}};
    result.update(counts);
    return Finish(o, EXIT_REFUSED, result);
  }
  if (image.StoreHex(PathFromUtf8(o.convertOut)) != 0) {
    std::fprintf(stderr, "%s\n", image.message);
    return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", image.message}});
  }
  if (image.skippedBytes > 0)
    std::fprintf(stderr, "Warning: %s; %s holds the other %llu (--drop-outside)\n", Printable(lost).c_str(),
                 Printable(o.convertOut).c_str(), static_cast<unsigned long long>(kept));
  json result = {{"ok", true}, {"file", o.convertOut}};
  result.update(counts);
  return Finish(o, EXIT_OK, result);
}

}  // namespace pelmora::cli
