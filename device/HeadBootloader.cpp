/*
 * Finds the reference bootloader HEX files for a hardware key in TESTBL beside the executable and
 * compares each with the bootloader bytes already in the channel's head. VerifyBootloader collects
 * the matching names, sorts them and calls CompareBootloaderFile on each, stopping at the first
 * match. ExecutableDirectory supplies the folder; a mutex-guarded override set by
 * SetExecutableDirectory can replace it.
 */
#include "device/HeadBootloader.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/HexFile.h"
#include "link/ZamChannel.h"
#include "files/OpenFile.h"

namespace pelmora {
namespace {

// Guards dirOverride between SetExecutableDirectory and ExecutableDirectory.
std::mutex dirLock;
std::optional<std::filesystem::path> dirOverride;

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// "0x%04x-*.hex", letter case ignored as the Windows file search did.
bool IsReferenceFor(const std::string& name, const std::string& prefix) {
  // The prefix comes from "%04x" and is already lower case, so only the name is folded; e.g. key
  // 100 gives "0x0064-", and "0X0064-Boot.HEX" qualifies.
  const std::string lower = Lower(name);
  return lower.size() >= prefix.size() + 4 && lower.compare(0, prefix.size(), prefix) == 0 &&
         lower.compare(lower.size() - 4, 4, ".hex") == 0;
}

}  // namespace

std::filesystem::path ExecutableDirectory() {
  {
    std::lock_guard<std::mutex> hold(dirLock);
    if (dirOverride) return *dirOverride;
  }
  const auto exe = RunningExecutable();
  return exe.empty() ? std::filesystem::path() : exe.parent_path();
}

void SetExecutableDirectory(std::optional<std::filesystem::path> dir) {
  std::lock_guard<std::mutex> hold(dirLock);
  dirOverride = std::move(dir);
}

int VerifyBootloader(CZAMchan& chan, uint16_t hardwareKey) {
  const std::filesystem::path folder = ExecutableDirectory() / "TESTBL";
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "0x%04x-", hardwareKey);
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A missing or unreadable folder sets ec and ends the loop with no files, which VerifyBootloader
  // then reports as a match.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (IsReferenceFor(it->path().filename().string(), prefix)) files.push_back(it->path());
  // The directory's own order is arbitrary; the verdict does not depend on it.
  std::sort(files.begin(), files.end());
  int differing = 0;
  for (const auto& file : files) {
    // A result of -1 (an unreadable file) counts as neither a match nor a difference.
    const int same = CompareBootloaderFile(chan, file);
    if (same == 1) return 1;
    if (same == 0) ++differing;
  }
  return differing == 0 ? 1 : 0;
}

int CompareBootloaderFile(CZAMchan& chan, const std::filesystem::path& path) {
  const DeviceHead& head = chan.head;
  const int bootSize = 256 * head.BootSizeUnits();
  // bootBytes holds at most kBootBytesSize bytes, so a larger bootloader cannot be compared.
  if (head.bootStart < 0 || bootSize > kBootBytesSize) return -1;
  THexFile image(static_cast<uint32_t>(head.bootStart + bootSize));
  if (!image.data) return -1;
  image.readsIncluded = false;  // a reference file, also in an updater
  // The deleter closes the file on every early return; reset closes it before the comparison.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenStdioFile(path, "rb"), std::fclose);
  if (!file) return -1;
  if (image.ParseHex(file.get()) != 0) return -1;
  file.reset();
  return std::equal(head.bootBytes.begin(), head.bootBytes.begin() + bootSize,
                    image.data.get() + head.bootStart)
             ? 1
             : 0;
}

}  // namespace pelmora
