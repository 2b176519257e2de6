#include "files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace pelmora {
namespace {

std::atomic<unsigned> gTempCounter{0};

#ifdef _WIN32
int SyncFd(int fd) { return ::_commit(fd); }
int OpenNew(const std::filesystem::path& p) {
  return ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int ProcessId() { return ::_getpid(); }
// Replaces the target in one step; the data was flushed before.
bool ReplaceTarget(const std::filesystem::path& temp, const std::filesystem::path& target) {
  return ::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
#else
int SyncFd(int fd) { return ::fsync(fd); }
int OpenNew(const std::filesystem::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }
int ProcessId() { return ::getpid(); }

// Data renamed into place must already be on disk, or a crash right after
// the rename could leave an empty file where the old one was.
bool SyncPath(const std::filesystem::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}
bool ReplaceTarget(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (!SyncPath(temp, O_RDONLY) || std::rename(temp.c_str(), target.c_str()) != 0) return false;
  // Best effort: the rename itself reaches the disk with the directory.
  const std::filesystem::path dir = target.parent_path();
  SyncPath(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
  return true;
}
#endif

}  // namespace

AtomicFile::AtomicFile(const std::filesystem::path& target) : target_(target) {
  std::error_code ec;
  if (std::filesystem::is_symlink(target, ec)) {
    std::filesystem::path resolved = std::filesystem::canonical(target, ec);
    if (!ec) target_ = resolved;
  }
}

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Create() {
  Discard();
  failed_ = false;
  std::error_code ec;
  const auto status = std::filesystem::status(target_, ec);
  const bool replaces = !ec && std::filesystem::exists(status);
  if (replaces && !std::filesystem::is_regular_file(status)) return false;

  const std::filesystem::path dir = target_.parent_path();
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about
  // the same chain of operator+.
  std::string base = ".";
  base += target_.filename().string();
  base += ".tmp";
  base += std::to_string(ProcessId());
  base += '-';
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_ = dir / (base + std::to_string(gTempCounter.fetch_add(1)));
    fd = OpenNew(temp_);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return false;
  made_ = true;
#ifndef _WIN32
  // A replaced file keeps its permissions (an executable stays one).
  struct stat old {};
  if (replaces && (::stat(target_.c_str(), &old) != 0 || ::fchmod(fd, old.st_mode & 07777) != 0)) {
    ::close(fd);
    Discard();
    return false;
  }
#endif
  stream_ = ::fdopen(fd, "wb");
  if (stream_ == nullptr) {
    ::close(fd);
    Discard();
    return false;
  }
  return true;
}

bool AtomicFile::CloseStream() {
  if (stream_ != nullptr) {
    if (std::ferror(stream_) || std::fflush(stream_) != 0 || SyncFd(fileno(stream_)) != 0)
      failed_ = true;
    if (std::fclose(stream_) != 0) failed_ = true;
    stream_ = nullptr;
  }
  return !failed_;
}

bool AtomicFile::Commit() {
  if (!made_) return false;
  if (!CloseStream() || !ReplaceTarget(temp_, target_)) {
    Discard();
    return false;
  }
  made_ = false;
  return true;
}

void AtomicFile::Discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (made_) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
    made_ = false;
  }
}

}  // namespace pelmora
