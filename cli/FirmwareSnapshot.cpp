/*
 * Take reads the firmware file once and keeps its write time, size and SHA-256. It writes the
 * bytes into a new, randomly named directory under the temporary directory, using the file's own
 * name and write time. The destructor removes that directory and its contents. ChangedOnDisk later
 * compares the file on disk with what Take kept, by time and size first and by hash only when
 * those differ, and reports a change only once. Before Take has run, it reports nothing.
 */
#include "cli/FirmwareSnapshot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "files/OpenFile.h"
#include "files/Sha256.h"

namespace pelmora::cli {

namespace {

// Reads the whole file in 64 KiB pieces. It returns false when the file cannot be opened or a read
// error ends the loop, and `bytes` then holds whatever was read before.
bool ReadAll(const std::filesystem::path& path, std::string& bytes) {
  std::FILE* f = OpenStdioFile(path, "rb");
  if (!f) return false;
  bytes.clear();
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

FirmwareSnapshot::~FirmwareSnapshot() {
  // Nothing to remove when Take never made its directory. The error code keeps remove_all from
  // throwing in a destructor.
  if (directory_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(directory_, ec);
}

bool FirmwareSnapshot::Take(const std::string& file, std::string& error) {
  original_ = file;
  const std::filesystem::path source = PathFromUtf8(file);
  std::error_code ec;
  time_ = std::filesystem::last_write_time(source, ec);
  if (!ec) size_ = std::filesystem::file_size(source, ec);
  std::string bytes;
  // The error code carries from the time to the size, so a failure of either skips ReadAll and
  // reports ec's message; otherwise a failed read reports errno.
  if (ec || !ReadAll(source, bytes)) {
    error = "cannot read " + file + ": " + (ec ? ec.message() : std::strerror(errno));
    return false;
  }
  sha256_ = Sha256Hex(bytes);

  // A directory of our own (mode 0700), so nobody swaps the copy under us.
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) {
    error = "no directory for temporary files: " + ec.message();
    return false;
  }
  std::random_device random;
  // Up to 16 random names are tried. create_directory returns false for a name that already
  // exists, so a clash just tries another, and the loop stops once directory_ is set.
  for (int tries = 0; tries < 16 && directory_.empty(); ++tries) {
    char name[40];
    std::snprintf(name, sizeof name, "pelmora-fw-%08x", static_cast<unsigned>(random()));
    const std::filesystem::path dir = temp / name;
    if (std::filesystem::create_directory(dir, ec) && !ec) directory_ = dir;
  }
  if (directory_.empty()) {
    error = "cannot make a private copy of " + file + " in " + Utf8FromPath(temp) + (ec ? ": " + ec.message() : "");
    return false;
  }
  std::filesystem::permissions(directory_, std::filesystem::perms::owner_all, ec);
  const std::filesystem::path copy = directory_ / source.filename();
  std::FILE* out = OpenStdioFile(copy, "wb");
  const bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // A failed fclose counts as a failed write, since buffered bytes may not have reached the file.
  if (out && std::fclose(out) != 0) out = nullptr;
  if (!written || !out) {
    error = "cannot make a private copy of " + file + ": " + std::strerror(errno);
    return false;
  }
  // The date too: a name without a version mark takes the file's date.
  std::filesystem::last_write_time(copy, time_, ec);
  copy_ = Utf8FromPath(copy);
  return true;
}

bool FirmwareSnapshot::ChangedOnDisk() {
  if (told_ || original_.empty()) return false;
  const std::filesystem::path source = PathFromUtf8(original_);
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(source, ec);
  // When the file is gone or unreadable, ec is set, both shortcuts below are skipped, and the
  // change is reported.
  const auto size = ec ? 0 : std::filesystem::file_size(source, ec);
  // The same date and size: taken as the same bytes without reading them.
  if (!ec && time == time_ && size == size_) return false;
  std::string bytes;
  if (!ec && ReadAll(source, bytes) && Sha256Hex(bytes) == sha256_) {
    // Same bytes under a new date or size: the new values are kept, so the next call takes the
    // cheap path again.
    time_ = time;
    size_ = size;
    return false;
  }
  told_ = true;
  return true;
}

}  // namespace pelmora::cli
