// Serial numbers unique on a line. A serial number is one random byte, the
// station number and the local time to the second: two stations on one PC
// (or two ports of one) finishing devices in the same second must not draw
// the same byte. The ledger is a small file shared by every program on the
// host, locked while a byte is chosen, holding the bytes handed out in the
// last minute; with a record database the byte is also checked against
// the serial numbers the line already holds.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pelmora::records {
class RecordStore;
}

namespace pelmora::cli {

class SerialLedger {
 public:
  // `path`: the ledger file (DefaultPath() for the host's). `database`:
  // the record target, or empty. `random`: draws a byte when the one
  // given is taken.
  SerialLedger(std::filesystem::path path, const std::string& database, std::function<uint32_t()> random);
  ~SerialLedger();
  SerialLedger(const SerialLedger&) = delete;
  SerialLedger& operator=(const SerialLedger&) = delete;

  // The host's ledger in its temporary directory.
  static std::filesystem::path DefaultPath();

  // Makes `randomByte` one no one took for (`now`, `station`), moving
  // `now` on a second when all 256 are taken. Safe from several threads.
  // When the ledger cannot be used the byte stays as drawn (the database
  // check still holds) and LastError() says why.
  void Claim(std::time_t& now, uint8_t station, uint8_t& randomByte);
  std::string LastError() const;

 private:
  bool Taken(std::time_t now, uint8_t station, uint8_t byte);

  std::filesystem::path path_;
  std::string database_;
  std::function<uint32_t()> random_;
  mutable std::mutex mutex_;
  std::unique_ptr<records::RecordStore> store_;
  bool storeTried_ = false;
  std::string error_;
};

}  // namespace pelmora::cli
