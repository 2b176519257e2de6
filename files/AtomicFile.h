// Writing a file so that a failure never costs the old one: the bytes go
// to a temporary file beside the target, which is renamed over the target
// only once everything was written and flushed to disk. Until then the
// target keeps its old content; a failed or abandoned write leaves it
// whole and removes the temporary file.
//
//   AtomicFile out(target);
//   if (!out.Create()) ...;          // temporary file made and open
//   fwrite(..., out.Stream());       // or reopen TempPath() by name
//   if (!out.Commit()) ...;          // renamed into place, or nothing changed
//
// The temporary file is ".<name>.tmp<pid>-<n>" in the target's directory
// (a rename does not cross file systems). It gets the permission bits of
// the file it replaces, or the usual ones (0666 less the umask) for a new
// file. A symbolic link as target is followed: the file it points to is
// replaced and the link stays. No operation throws. Not shared between
// threads; separate objects may be used on separate threads.
#pragma once

#include <cstdio>
#include <filesystem>

namespace pelmora {

class AtomicFile {
 public:
  explicit AtomicFile(const std::filesystem::path& target);
  // Discards an uncommitted temporary file.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file and opens it for binary writing. False
  // (nothing made) when the target is something other than a regular file,
  // or its directory does not take the new file.
  bool Create();
  // The open stream; nullptr before Create, after CloseStream or Commit.
  std::FILE* Stream() const { return stream_; }
  // The temporary file, for code that reopens it by name (valid after Create).
  const std::filesystem::path& TempPath() const { return temp_; }
  // The file that Commit replaces (a followed link resolved).
  const std::filesystem::path& Target() const { return target_; }

  // Flushes the stream to disk and closes it; the temporary file stays for
  // Commit. False when any write, the flush or the close failed.
  bool CloseStream();
  // Closes the stream (when still open), makes the data durable and renames
  // the temporary file over the target. False, and the target unchanged,
  // when anything failed (the temporary file is then removed).
  bool Commit();
  // Removes the temporary file; the target stays as it was.
  void Discard();

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  std::FILE* stream_ = nullptr;
  bool made_ = false;
  bool failed_ = false;
};

}  // namespace pelmora
