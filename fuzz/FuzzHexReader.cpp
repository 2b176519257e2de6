// libFuzzer target: any text through the HEX / S-record reader and the
// pager. The reader must neither crash nor write outside its image, and its
// account of skipped records must add up and stay bounded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "files/HexFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return 0;
  pelmora::THexFile image(0x10000);
  image.addressLimit = 0xFFFFFFFFu;
  if (image.ParseHex(f) == 0) image.PageHex(128);
  std::fclose(f);
  if (image.skippedBytes > image.dataBytesRead || image.skippedRangeCount > image.skippedBytes ||
      image.skippedRanges.size() > pelmora::THexFile::kSkippedRangesKept ||
      image.skippedRanges.size() > image.skippedRangeCount)
    std::abort();
  for (const auto& r : image.skippedRanges)
    if (r.last < r.first || r.first < pelmora::THexFile::kIntelAddressLimit) std::abort();
  return 0;
}
