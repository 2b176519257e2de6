// libFuzzer target: any bytes as an executable with an archive behind it.
// Opening and extracting must stay within the file and within bounded
// memory, whatever the counts, sizes and nesting claim.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "files/Vorax.h"

namespace {

void Walk(pelmora::CVorax& archive, const pelmora::VORAX_FILE& dir, const std::string& path, int depth) {
  for (const auto& child : dir.children) {
    if (child.IsDir()) {
      const std::string name = child.name;
      if (depth < 8) Walk(archive, child, path.empty() ? name : path + "\\" + name, depth + 1);
    } else {
      archive.Extract(path, child.name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/pelmora-fuzz-archive-" + std::to_string(getpid());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  for (bool leaveOnDisk : {false, true}) {
    pelmora::CVorax archive;
    archive.Open(path, leaveOnDisk);
    Walk(archive, archive.root, "", 0);
  }
  return 0;
}
