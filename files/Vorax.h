// The appended archive: a small tree of named entries written behind the
// bytes of a host file (normally our own executable) and found again by
// scanning that file for its signature.
//
// On disk, all numbers little-endian:
//   host bytes | zero bytes up to a multiple of 256 | 32-byte signature |
//   root record | root's record array | depth-first walk of the tree
// A directory's data is its array of child records (79 bytes each)
// followed by each child's data in the same order; a file's data is its
// payload: a zlib stream of packedSize bytes, or size raw bytes when
// packedSize is 0. Offsets in records count from the first byte after
// the signature.
//
// The archive lies behind its host. In an ELF or PE executable that is
// behind the image the headers describe (sections, segments, header
// tables, PE symbols), so Open reads those headers and looks only from
// there; a signature inside the image is not an archive. An ELF with a
// section table is scanned from the end of its header tables (linkers put
// the section table last): a section or segment that reaches past it may
// have been edited to cover an archive, and a signature there counts when
// a whole tree follows it and ends the file. Any other file, or headers
// that point outside the file, are scanned from the start.
//
// An archive file can come from anywhere, so Open trusts nothing in it:
// every count and length is checked against the bytes the file really
// holds before anything is allocated, directories nest at most
// kMaxDepth deep, and Extract unpacks at most kMaxFileSize bytes.
//
// No operation throws and none shows a message; results are codes and
// the callers decide what to tell the operator. No locking: an archive
// belongs to one thread, or is only read once filled.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace pelmora {

// One entry, file or directory. Its 79-byte record on disk:
//   0 name[53] | 53 dataOffset i32 | 57 size u32 | 61 packedSize u32 |
//   65 time u64 | 73 flags u16 | 75 reserved u32 (written 0, never read)
struct VORAX_FILE {
  static constexpr std::size_t kNameMax = 52;        // name bytes before the NUL
  static constexpr std::uint32_t kRecordSize = 79;   // bytes of a record on disk
  static constexpr std::uint16_t kDirFlag = 0x8000;  // flags: entry is a directory
  static constexpr std::uint16_t kCountMask = 0x0FFF;  // flags: child count of a directory
  static constexpr std::uint32_t kMaxChildren = 4095;  // what the 12-bit count holds
  static constexpr std::uint32_t kDirStep = 1580;      // record array grows by 20 records

  // Byte string, at most kNameMax bytes, always NUL-terminated.
  char name[kNameMax + 1] = {};
  // Where the entry's data lies, relative to the byte after the signature.
  // Set by Save; set by Open from where the data was really found.
  std::int32_t dataOffset = 0;
  // File: unpacked length. Directory: capacity of its record array in
  // bytes (at least count x 79), written to disk, ignored when read.
  std::uint32_t size = 0;
  // File: length of the zlib stream, or 0 when the payload is raw.
  std::uint32_t packedSize = 0;
  // FILETIME: 100 ns intervals since 1601-01-01 00:00 UTC.
  std::uint64_t time = 0;
  // kDirFlag and, for a directory, the child count (kept equal to
  // children.size() by every operation of CVorax).
  std::uint16_t flags = 0;
  // File: the payload exactly as stored (packed or raw); empty optional
  // while it still lies in the archive file (Open with leaveOnDisk).
  std::optional<std::vector<std::uint8_t>> content;
  // Directory: the child entries in archive order.
  std::vector<VORAX_FILE> children;

  bool IsDir() const { return (flags & kDirFlag) != 0; }
  // Bytes of the payload as stored in the archive.
  std::uint32_t StoredSize() const { return packedSize != 0 ? packedSize : size; }
  // An empty directory with room for 20 records, as a new root is made.
  static VORAX_FILE EmptyDir();
};

class CVorax {
 public:
  // The 32 bytes that open every archive, at a file position that is a
  // multiple of 256: "##VORAX_HEADER##", the bytes 0x21 to 0x2E, ':' '>'.
  static constexpr std::size_t kSignatureSize = 32;
  using Signature = std::array<std::uint8_t, kSignatureSize>;
  // Built at run time, never stored whole in a program of ours: a scan of
  // our own executable must not find it in plain code.
  static Signature MakeSignature();
  static constexpr std::uint32_t kAlign = 256;
  // Longest file Import accepts and Extract unpacks (5 MiB).
  static constexpr std::uint32_t kMaxFileSize = 0x500000;
  // Import stores files up to this length raw; longer ones are packed.
  static constexpr std::uint32_t kRawLimit = 100;
  // Deepest nesting of directories below the root that Open reads.
  static constexpr int kMaxDepth = 64;

  // Open results.
  static constexpr int kOpenOk = 0;
  static constexpr int kOpenCantOpen = 1;
  static constexpr int kOpenNoSignature = 2;
  static constexpr int kOpenBadTree = 3;

  // Empty: no path, archiveOffset 0, root an empty directory.
  CVorax();

  // Makes root an empty directory again; path and archiveOffset stay, so
  // a later Save rewrites the archive at the same place.
  void Clear();

  // Reads the archive behind the file `filePath` (in an executable, behind
  // its image: the bytes before are not read).
  // Returns kOpenOk; kOpenCantOpen when the file cannot be opened (nothing
  // changes); kOpenNoSignature when no signature lies at a multiple of 256:
  // path is set, archiveOffset is the file's length and the tree is left
  // as it was (so Save appends a new archive); kOpenBadTree when the tree
  // is damaged, truncated or nested deeper than kMaxDepth, or memory ran
  // out: the records read so far stay in root (each directory's count
  // then says how many children it really holds). With leaveOnDisk the
  // file payloads are not loaded; Extract and Save fetch them from the file.
  int Open(const std::filesystem::path& filePath, bool leaveOnDisk);

  // Writes the tree into the file `path` (which must exist) at
  // archiveOffset, rounded up to a multiple of 256 (zero bytes fill the
  // gap). Bytes of the file behind the new archive are cut off. An empty
  // tree removes an archive found by Open and leaves a file without one
  // untouched. Payloads still on disk are loaded first. The file is
  // rewritten through a temporary copy beside it (AtomicFile.h), so it
  // keeps its permissions and a failure leaves it as it was.
  // Returns 0 on success; 1 when the file cannot be read or replaced, a
  // payload cannot be loaded or the tree is too large for 32-bit offsets;
  // otherwise the number of writes that fell short. The file is unchanged
  // whenever the result is not 0.
  int Save();

  // Adds a file entry `name` (cut to 52 bytes) to the directory `dirPath`
  // with the content of the file `sourcePath`, or replaces an existing
  // file entry of that name in its place. `time` is a FILETIME (none: now).
  // `size` is the number of bytes to take, 0 to take the file's length;
  // `sizeHigh` must be 0. Files up to kRawLimit bytes are stored raw, longer
  // ones packed with zlib when that makes them shorter.
  // Returns 0, or 1 and leaves the tree unchanged when the directory is
  // missing, the name is a directory, the length is above kMaxFileSize,
  // the file cannot be read in full, the directory already holds
  // kMaxChildren entries or memory runs out.
  int Import(std::string_view dirPath, const std::filesystem::path& sourcePath,
             std::string_view name, std::optional<std::uint64_t> time = std::nullopt,
             std::uint32_t sizeHigh = 0, std::uint32_t size = 0);

  // Makes sure that an empty file entry `name` (cut to 52 bytes) exists in
  // `dirPath`. Returns 0 (also when a file of that name exists: it is left
  // as it is), or 1 and changes nothing when the directory is missing, the
  // name is a directory or the directory is full.
  int AddEmpty(std::string_view dirPath, std::string_view name);

  // The unpacked content of the file entry `name` in `dirPath`, as a new
  // buffer owned by the caller; nothing when there is no such file, its
  // payload cannot be read from `path`, it does not unpack to exactly
  // `size` bytes, or `size` is above kMaxFileSize. A payload fetched from
  // the file stays in the entry for later calls (so this is not const).
  std::optional<std::vector<std::uint8_t>> Extract(std::string_view dirPath,
                                                   std::string_view name);

  // Lookups. A path is names separated by '\'; an empty path or "\" means
  // `start` itself. Names compare byte for byte; a path component longer
  // than 52 bytes is cut to 52 first. The pointers point into the tree and
  // stay valid until it changes (Open, Clear, Import, AddEmpty).
  //
  // FindDir: the directory the path leads to; a path that reaches a file
  // ends at the directory holding it; nullptr when `start` is no directory
  // or a component is missing.
  static VORAX_FILE* FindDir(VORAX_FILE* start, std::string_view path);
  static const VORAX_FILE* FindDir(const VORAX_FILE* start, std::string_view path);
  VORAX_FILE* FindDir(std::string_view path) { return FindDir(&root, path); }
  // FindEntry: the entry, file or directory, that the whole path names;
  // nullptr when a component is missing or a file is followed by more path.
  static VORAX_FILE* FindEntry(VORAX_FILE* start, std::string_view path);
  static const VORAX_FILE* FindEntry(const VORAX_FILE* start, std::string_view path);
  // FindChild: the first child of the directory `dir` whose name equals
  // `name` exactly (no path parsing, no cutting); nullptr if none.
  static VORAX_FILE* FindChild(VORAX_FILE* dir, std::string_view name);
  static const VORAX_FILE* FindChild(const VORAX_FILE* dir, std::string_view name);
  // FindFile: the file entry `name` in the directory `dirPath`, or nullptr.
  VORAX_FILE* FindFile(std::string_view dirPath, std::string_view name);

  // The current time as a FILETIME.
  static std::uint64_t FileTimeNow();

  // The file the archive was opened from and is saved to.
  std::filesystem::path path;
  // File position of the signature; after an Open that found none, the
  // file's length. 64-bit so that host files past 2 GiB do not wrap.
  std::int64_t archiveOffset = 0;
  // The root directory; the archive owns the whole tree.
  VORAX_FILE root;

 private:
  bool LoadPayload(VORAX_FILE& e);
  bool LoadAllPayloads(VORAX_FILE& dir);
};

}  // namespace pelmora
