#include "cli/SerialLedger.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "device/VersionMarks.h"
#include "cli/StoreAccess.h"

namespace pelmora::cli {

namespace {

// How long a handed-out byte is remembered: a second is all that counts,
// the rest is room for clocks that step.
constexpr std::time_t kRememberSeconds = 60;

struct Entry {
  long long second;
  int station;
  int byte;
};

std::vector<Entry> Parse(const std::string& text) {
  std::vector<Entry> entries;
  std::istringstream in(text);
  Entry e{};
  while (in >> e.second >> e.station >> e.byte) entries.push_back(e);
  return entries;
}

std::string Format(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries)
    text += std::to_string(e.second) + " " + std::to_string(e.station) + " " + std::to_string(e.byte) + "\n";
  return text;
}

// The file, locked for as long as the object lives.
class LockedFile {
 public:
  explicit LockedFile(const std::filesystem::path& path, std::string& error) {
#ifdef _WIN32
    handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      error = "cannot open " + path.string();
      return;
    }
    OVERLAPPED at{};
    if (!LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
      error = "cannot lock " + path.string();
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
#else
    // Every user's stations share it: made writable for all, never
    // followed through a link someone else put in its place.
    // An existing one is opened without O_CREAT: in a sticky /tmp the
    // kernel refuses O_CREAT on another user's file (protected_regular).
    fd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error = "cannot open " + path.string() + ": " + std::strerror(errno);
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0666) != 0666) ::fchmod(fd_, 0666);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error = "cannot lock " + path.string() + ": " + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
#endif
  }
  ~LockedFile() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) {
      OVERLAPPED at{};
      UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &at);
      CloseHandle(handle_);
    }
#else
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
#endif
  }
  bool Ok() const {
#ifdef _WIN32
    return handle_ != INVALID_HANDLE_VALUE;
#else
    return fd_ >= 0;
#endif
  }
  bool Read(std::string& text) {
    text.clear();
    char buffer[4096];
#ifdef _WIN32
    SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
    DWORD n = 0;
    while (ReadFile(handle_, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
    return true;
#else
    if (::lseek(fd_, 0, SEEK_SET) < 0) return false;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      text.append(buffer, static_cast<size_t>(n));
    }
#endif
  }
  bool Write(const std::string& text) {
#ifdef _WIN32
    SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
    DWORD n = 0;
    return WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size() &&
           SetEndOfFile(handle_);
#else
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

}  // namespace

SerialLedger::SerialLedger(std::filesystem::path path, const std::string& database, std::function<uint32_t()> random)
    : path_(std::move(path)), database_(database), random_(std::move(random)) {}

SerialLedger::~SerialLedger() = default;

std::filesystem::path SerialLedger::DefaultPath() {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return (ec ? std::filesystem::path(".") : temp) / "pelmora-serials";
}

std::string SerialLedger::LastError() const {
  std::lock_guard hold(mutex_);
  return error_;
}

// A serial number the line's records already hold (before or after).
bool SerialLedger::Taken(std::time_t now, uint8_t station, uint8_t byte) {
#ifdef PELMORA_RECORDS
  if (database_.empty()) return false;
  if (!storeTried_) {
    storeTried_ = true;
    std::string why;
    // Only read, with a short wait: a busy database must not hold the
    // device's finish (the ledger alone still keeps the host's bytes apart).
    records::OpenOptions options;
    options.create = false;
    options.readOnly = true;
    options.busyTimeoutMs = 2000;
    store_ = records::RecordStore::Open(database_, options, why);
  }
  if (!store_) return false;
  const SerialBytes serial = MakeSerialNumber(byte, station, now);
  records::HistoryQuery query;
  query.serial = SerialText(serial);
  std::vector<records::TraceRecord> found;
  std::string why;
  return store_->History(query, found, why) && !found.empty();
#else
  (void)now, (void)station, (void)byte;
  return false;
#endif
}

void SerialLedger::Claim(std::time_t& now, uint8_t station, uint8_t& randomByte) {
  std::lock_guard hold(mutex_);
  std::string error;
  LockedFile file(path_, error);
  std::vector<Entry> entries;
  if (file.Ok()) {
    std::string text;
    if (file.Read(text)) entries = Parse(text);
  } else {
    error_ = error;
  }
  std::erase_if(entries, [&](const Entry& e) {
    return e.second < static_cast<long long>(now) - kRememberSeconds || e.second > static_cast<long long>(now) + kRememberSeconds;
  });
  for (;;) {
    std::set<int> used;
    for (const Entry& e : entries)
      if (e.second == static_cast<long long>(now) && e.station == station) used.insert(e.byte);
    if (used.size() < 256) {
      // The byte as drawn if it is free, else the next free one after a
      // fresh draw, so the bytes stay spread.
      int byte = randomByte;
      int tries = 0;
      while ((used.count(byte) || Taken(now, station, static_cast<uint8_t>(byte))) && tries < 256) {
        used.insert(byte);
        byte = static_cast<int>(random_() & 0xFF);
        while (used.count(byte) && used.size() < 256) byte = (byte + 1) & 0xFF;
        ++tries;
      }
      if (!used.count(byte) || tries < 256) {
        randomByte = static_cast<uint8_t>(byte);
        entries.push_back({static_cast<long long>(now), station, byte});
        break;
      }
    }
    ++now;  // all 256 of this second are out: the next second's
  }
  if (file.Ok() && !file.Write(Format(entries))) error_ = "cannot write " + path_.string();
}

}  // namespace pelmora::cli
