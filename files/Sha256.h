// SHA-256 of a file's bytes, for the traceability record: which firmware a
// device got, whatever the file was named. Written here because the
// Windows build has no crypto library to lean on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, std::size_t length);
  // The digest; the object must not be updated afterwards.
  std::array<std::uint8_t, 32> Finish();

 private:
  void Block(const std::uint8_t* block);
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

// Lower-case hexadecimal digest of `bytes`.
std::string Sha256Hex(std::string_view bytes);
// Of the file's bytes; nothing when it cannot be read whole.
std::optional<std::string> FileSha256Hex(const std::filesystem::path& path);

}  // namespace pelmora
