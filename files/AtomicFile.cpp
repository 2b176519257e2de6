#include "files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace pelmora {
namespace {

std::atomic<unsigned> gTempCounter{0};

// Data renamed into place must already be on disk, or a crash right after
// the rename could leave an empty file where the old one was.
bool SyncPath(const std::filesystem::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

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
  struct stat old {};
  const bool replaces = ::stat(target_.c_str(), &old) == 0;
  if (replaces && !S_ISREG(old.st_mode)) return false;

  const std::filesystem::path dir = target_.parent_path();
  const std::string base = "." + target_.filename().string() + ".tmp" + std::to_string(::getpid()) + "-";
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_ = dir / (base + std::to_string(gTempCounter.fetch_add(1)));
    fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return false;
  made_ = true;
  // A replaced file keeps its permissions (an executable stays one).
  if (replaces && ::fchmod(fd, old.st_mode & 07777) != 0) {
    ::close(fd);
    Discard();
    return false;
  }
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
    if (std::ferror(stream_) || std::fflush(stream_) != 0 || ::fsync(fileno(stream_)) != 0)
      failed_ = true;
    if (std::fclose(stream_) != 0) failed_ = true;
    stream_ = nullptr;
  }
  return !failed_;
}

bool AtomicFile::Commit() {
  if (!made_) return false;
  if (!CloseStream() || !SyncPath(temp_, O_RDONLY) ||
      std::rename(temp_.c_str(), target_.c_str()) != 0) {
    Discard();
    return false;
  }
  made_ = false;
  // Best effort: the rename itself reaches the disk with the directory.
  const std::filesystem::path dir = target_.parent_path();
  SyncPath(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
  return true;
}

void AtomicFile::Discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (made_) {
    ::unlink(temp_.c_str());
    made_ = false;
  }
}

}  // namespace pelmora
