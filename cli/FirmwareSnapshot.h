// The firmware as it was when a command started. A line replaces firmware
// files while a station runs (a new release copied over the old one); the
// devices of this run get the bytes it started with, and the record names
// exactly those bytes. The bytes are read once, copied into a private
// directory under the file's own name and date (the name and the date
// give the version mark written into the device) and hashed from memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelmora::cli {

class FirmwareSnapshot {
 public:
  FirmwareSnapshot() = default;
  ~FirmwareSnapshot();
  FirmwareSnapshot(const FirmwareSnapshot&) = delete;
  FirmwareSnapshot& operator=(const FirmwareSnapshot&) = delete;

  // Reads `file` (UTF-8) and makes the private copy; false with the reason.
  bool Take(const std::string& file, std::string& error);
  // The copy to upload from (UTF-8); the SHA-256 of its bytes.
  const std::string& Path() const { return copy_; }
  const std::string& Sha256() const { return sha256_; }
  // True once, the first time the file on disk no longer holds the
  // snapshot's bytes (replaced, rewritten or removed).
  bool ChangedOnDisk();

 private:
  std::string original_;
  std::string copy_;
  std::string sha256_;
  std::filesystem::path directory_;
  std::filesystem::file_time_type time_{};
  std::uintmax_t size_ = 0;
  bool told_ = false;
};

}  // namespace pelmora::cli
