// libFuzzer target: any text through the HEX / S-record reader and the
// pager. The reader must neither crash nor write outside its image.
#include <cstdint>
#include <cstdio>

#include "files/HexFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return 0;
  pelmora::THexFile image(0x10000);
  image.addressLimit = 0xFFFFFFFFu;
  if (image.ParseHex(f) == 0) image.PageHex(128);
  std::fclose(f);
  return 0;
}
