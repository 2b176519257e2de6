#include "files/Vorax.h"

#include "files/AtomicFile.h"
#include "files/OpenFile.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <sys/types.h>

namespace pelmora {
namespace {

constexpr std::size_t kScanChunk = 262144;  // the scan reads 256 KiB at a time
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int32_t>::max();

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenFile(const std::filesystem::path& p, const char* mode) {
  return File(OpenStdioFile(p, mode));
}

std::int64_t FileLength(std::FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  return ftello(f);
}

// Little-endian fields of a record.
void Put(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t Get(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t GetBigEndian(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

bool ReadAt(std::FILE* f, std::int64_t at, void* to, std::size_t n) {
  return fseeko(f, at, SEEK_SET) == 0 && std::fread(to, 1, n, f) == n;
}

// Where the scan for an archive starts, and where the image ends by the
// headers' word; both 0 for a file to be scanned whole.
struct ImageBounds {
  std::int64_t scanFrom = 0;
  std::int64_t claimedEnd = 0;
};

// The furthest byte that an executable's headers say belongs to it. Any
// piece that does not lie inside the file makes the headers unbelievable.
// Pieces that end past `limit` count for the image but not for where the
// scan starts: an edited header can make one cover an appended archive.
struct Extent {
  std::uint64_t length;  // the file's
  std::uint64_t end = 0;
  std::uint64_t trusted = 0;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  bool ok = true;
  void Add(std::uint64_t offset, std::uint64_t size) {
    if (offset > length || size > length - offset) {
      ok = false;
    } else {
      end = std::max(end, offset + size);
      if (offset + size <= limit) trusted = std::max(trusted, offset + size);
    }
  }
  ImageBounds Result() const {
    if (!ok) return {};
    return {static_cast<std::int64_t>(trusted), static_cast<std::int64_t>(end)};
  }
};

// ELF, 32 or 64 bits, either byte order: the header, both header tables,
// and every section (but those that take no room in the file) and segment.
// Linkers write the section table last, behind every section. A section or
// segment that reaches past it is what an edited table makes of one that
// covers an archive appended later, so with a section table the scan starts
// behind the tables and reads what lies past them (nothing, for an ordinary
// program).
ImageBounds ElfImageEnd(std::FILE* f, const std::uint8_t* h, std::int64_t length) {
  const int bits = h[4], order = h[5];
  if ((bits != 1 && bits != 2) || (order != 1 && order != 2)) return {};
  const bool wide = bits == 2;
  const auto get = [order](const std::uint8_t* p, int n) {
    return order == 2 ? GetBigEndian(p, n) : Get(p, n);
  };
  const int word = wide ? 8 : 4;
  const std::uint64_t phSize = wide ? 56 : 32, shSize = wide ? 64 : 40;  // the fields we read
  const std::uint64_t phoff = get(h + (wide ? 0x20 : 0x1C), word);
  const std::uint64_t shoff = get(h + (wide ? 0x28 : 0x20), word);
  const std::uint64_t ehsize = get(h + (wide ? 0x34 : 0x28), 2);
  const std::uint64_t phentsize = get(h + (wide ? 0x36 : 0x2A), 2), phnum = get(h + (wide ? 0x38 : 0x2C), 2);
  const std::uint64_t shentsize = get(h + (wide ? 0x3A : 0x2E), 2), shnum = get(h + (wide ? 0x3C : 0x30), 2);
  // Counts too large for the header live elsewhere (0xFFFF, or 0 with a
  // table): rare enough to leave to the whole scan.
  if (phnum == 0xFFFF || (shnum == 0 && shoff != 0)) return {};
  if ((phnum != 0 && phentsize < phSize) || (shnum != 0 && shentsize < shSize)) return {};
  Extent e{static_cast<std::uint64_t>(length)};
  e.Add(0, std::max<std::uint64_t>(ehsize, wide ? 64 : 52));
  if (phnum != 0) e.Add(phoff, phnum * phentsize);
  if (shnum != 0) e.Add(shoff, shnum * shentsize);
  if (!e.ok) return {};
  if (shnum != 0) e.limit = e.end;
  // Each table is read in order, one entry after the other through the
  // stream's buffer: no count in it decides an allocation.
  std::uint8_t entry[64];
  const auto next = [&](std::uint64_t size, std::uint64_t stride) {
    return std::fread(entry, 1, size, f) == size &&
           (stride == size || fseeko(f, static_cast<std::int64_t>(stride - size), SEEK_CUR) == 0);
  };
  if (phnum != 0 && fseeko(f, static_cast<std::int64_t>(phoff), SEEK_SET) != 0) return {};
  for (std::uint64_t i = 0; i < phnum; ++i) {
    if (!next(phSize, phentsize)) return {};
    e.Add(get(entry + (wide ? 8 : 4), word), get(entry + (wide ? 0x20 : 0x10), word));
  }
  if (shnum != 0 && fseeko(f, static_cast<std::int64_t>(shoff), SEEK_SET) != 0) return {};
  for (std::uint64_t i = 0; i < shnum; ++i) {
    if (!next(shSize, shentsize)) return {};
    constexpr std::uint64_t kNoBits = 8;  // a section without bytes in the file (.bss)
    if (get(entry + 4, 4) != kNoBits)
      e.Add(get(entry + (wide ? 0x18 : 0x10), word), get(entry + (wide ? 0x20 : 0x14), word));
  }
  return e.Result();
}

// PE: the headers with the section table, every section's raw data, and
// the COFF symbol table with its strings. An Authenticode certificate is
// not counted: a signature added after the archive lies behind it.
ImageBounds PeImageEnd(std::FILE* f, const std::uint8_t* h, std::int64_t length) {
  const std::uint64_t pe = Get(h + 0x3C, 4);
  Extent e{static_cast<std::uint64_t>(length)};
  std::uint8_t coff[24];
  e.Add(pe, sizeof coff);
  if (!e.ok || !ReadAt(f, static_cast<std::int64_t>(pe), coff, sizeof coff) ||
      std::memcmp(coff, "PE\0\0", 4) != 0)
    return {};
  const std::uint64_t sections = Get(coff + 6, 2);
  const std::uint64_t symbols = Get(coff + 12, 4), symbolCount = Get(coff + 16, 4);
  const std::uint64_t table = pe + sizeof coff + Get(coff + 20, 2);
  e.Add(table, sections * 40);
  if (!e.ok || fseeko(f, static_cast<std::int64_t>(table), SEEK_SET) != 0) return {};
  for (std::uint64_t i = 0; i < sections; ++i) {
    std::uint8_t s[40];
    if (std::fread(s, 1, sizeof s, f) != sizeof s) return {};
    const std::uint64_t size = Get(s + 16, 4);
    if (size != 0) e.Add(Get(s + 20, 4), size);
  }
  if (symbols != 0) {
    // The string table follows the 18-byte symbols; its first word is its length.
    const std::uint64_t strings = symbols + symbolCount * 18;
    std::uint8_t n[4];
    e.Add(strings, sizeof n);
    if (!e.ok || !ReadAt(f, static_cast<std::int64_t>(strings), n, sizeof n)) return {};
    e.Add(strings, std::max<std::uint64_t>(Get(n, 4), sizeof n));
  }
  return e.Result();
}

// Where the image of an ELF or PE executable ends, or 0 for any other file
// and for headers that do not hold together (the scan then reads all).
ImageBounds ImageEnd(std::FILE* f, std::int64_t length) {
  std::uint8_t h[64];
  if (length < static_cast<std::int64_t>(sizeof h) || !ReadAt(f, 0, h, sizeof h)) return {};
  if (std::memcmp(h, "\x7f" "ELF", 4) == 0) return ElfImageEnd(f, h, length);
  if (h[0] == 'M' && h[1] == 'Z') return PeImageEnd(f, h, length);
  return {};
}

void SetName(VORAX_FILE& e, std::string_view name) {
  name = name.substr(0, VORAX_FILE::kNameMax);
  std::memset(e.name, 0, sizeof e.name);
  std::memcpy(e.name, name.data(), name.size());
}

std::string_view Cut(std::string_view name) { return name.substr(0, VORAX_FILE::kNameMax); }

void EncodeRecord(const VORAX_FILE& e, std::uint8_t* r) {
  std::memset(r, 0, VORAX_FILE::kRecordSize);
  std::memcpy(r, e.name, std::strlen(e.name));
  Put(r + 53, static_cast<std::uint32_t>(e.dataOffset), 4);
  std::uint16_t flags = e.flags;
  std::uint32_t size = e.size;
  if (e.IsDir()) {
    auto count = static_cast<std::uint32_t>(e.children.size());
    flags = static_cast<std::uint16_t>(VORAX_FILE::kDirFlag | count);
    size = std::max(size, count * VORAX_FILE::kRecordSize);
  }
  Put(r + 57, size, 4);
  Put(r + 61, e.packedSize, 4);
  Put(r + 65, e.time, 8);
  Put(r + 73, flags, 2);
  // Bytes 75..78 are reserved; we write zeros there.
}

void DecodeRecord(const std::uint8_t* r, VORAX_FILE& e) {
  // A name that fills its field without a NUL is cut to 52 bytes.
  std::memcpy(e.name, r, VORAX_FILE::kNameMax);
  e.name[VORAX_FILE::kNameMax] = 0;
  e.dataOffset = static_cast<std::int32_t>(Get(r + 53, 4));
  e.size = static_cast<std::uint32_t>(Get(r + 57, 4));
  e.packedSize = static_cast<std::uint32_t>(Get(r + 61, 4));
  e.time = Get(r + 65, 8);
  e.flags = static_cast<std::uint16_t>(Get(r + 73, 2));
}

// Reads the tree sequentially. `pos` is the file position, `end` the
// file's length: no count or length is believed beyond what lies between.
struct TreeReader {
  std::FILE* f;
  std::int64_t pos;
  std::int64_t end;
  std::int64_t base;  // file position of the byte after the signature
  bool leaveOnDisk;

  bool ReadRecord(VORAX_FILE& e) {
    std::uint8_t r[VORAX_FILE::kRecordSize];
    if (end - pos < VORAX_FILE::kRecordSize) return false;
    if (std::fread(r, 1, sizeof r, f) != sizeof r) return false;
    pos += sizeof r;
    DecodeRecord(r, e);
    return true;
  }

  // Where the data of an entry starts, relative to `base`. We record where
  // it really is, so a lying offset in the file cannot steer Extract.
  bool MarkOffset(VORAX_FILE& e) const {
    if (pos - base > kMaxOffset) return false;
    e.dataOffset = static_cast<std::int32_t>(pos - base);
    return true;
  }

  bool ReadData(VORAX_FILE& e, int depth) {
    if (!MarkOffset(e)) return false;
    if (!e.IsDir()) return ReadPayload(e);
    if (depth > CVorax::kMaxDepth) return false;
    std::uint32_t n = e.flags & VORAX_FILE::kCountMask;
    e.size = n * VORAX_FILE::kRecordSize;
    e.children.clear();
    e.children.reserve(std::min<std::int64_t>(n, (end - pos) / VORAX_FILE::kRecordSize));
    bool ok = true;
    for (std::uint32_t i = 0; i < n && ok; ++i) {
      VORAX_FILE child;
      ok = ReadRecord(child);
      if (ok) e.children.push_back(std::move(child));
    }
    // The count always says how many children the directory really holds.
    e.flags = static_cast<std::uint16_t>(VORAX_FILE::kDirFlag | e.children.size());
    if (!ok) return false;
    for (auto& child : e.children)
      if (!ReadData(child, depth + 1)) return false;
    return true;
  }

  bool ReadPayload(VORAX_FILE& e) {
    std::int64_t m = e.StoredSize();
    e.content.reset();
    if (m > end - pos) return false;
    if (leaveOnDisk) {
      if (fseeko(f, pos + m, SEEK_SET) != 0) return false;
    } else {
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(m));
      if (std::fread(buf.data(), 1, buf.size(), f) != buf.size()) return false;
      e.content = std::move(buf);
    }
    pos += m;
    return true;
  }
};

// Whether a whole tree follows the signature at `at` and ends the file, as
// it does behind a host: what tells an archive from the signature's bytes
// inside a piece of an image. Payloads stay on disk.
bool WholeTreeEndsFile(std::FILE* f, std::int64_t at, std::int64_t end) {
  const std::int64_t base = at + static_cast<std::int64_t>(CVorax::kSignatureSize);
  TreeReader reader{f, base, end, base, true};
  if (fseeko(f, base, SEEK_SET) != 0) return false;
  VORAX_FILE r;
  return reader.ReadRecord(r) && r.IsDir() && reader.ReadData(r, 0) && reader.pos == end;
}

struct TreeWriter {
  std::FILE* f;
  int shortWrites = 0;

  void Write(const void* p, std::size_t n) {
    if (n != 0 && std::fwrite(p, 1, n, f) != n) ++shortWrites;
  }
  void WriteData(const VORAX_FILE& e) {
    if (!e.IsDir()) {
      // Save loads every payload first, so a missing or short one is a fault.
      if (!e.content || e.content->size() < e.StoredSize())
        ++shortWrites;
      else
        Write(e.content->data(), e.StoredSize());
      return;
    }
    std::vector<std::uint8_t> records(e.children.size() * VORAX_FILE::kRecordSize);
    for (std::size_t i = 0; i < e.children.size(); ++i)
      EncodeRecord(e.children[i], records.data() + i * VORAX_FILE::kRecordSize);
    Write(records.data(), records.size());
    for (const auto& child : e.children) WriteData(child);
  }
};

// Gives every entry below `e` its offset in file order; `pos` runs on.
// Offsets past 2 GiB are clamped here and refused by the caller.
void AssignOffsets(VORAX_FILE& e, std::int64_t& pos) {
  e.dataOffset = static_cast<std::int32_t>(std::min(pos, kMaxOffset));
  if (!e.IsDir()) {
    pos += e.StoredSize();
    return;
  }
  pos += static_cast<std::int64_t>(e.children.size()) * VORAX_FILE::kRecordSize;
  for (auto& child : e.children) AssignOffsets(child, pos);
}

// Appends `entry` to `dir`, growing the record capacity in 20-record steps.
void Append(VORAX_FILE& dir, VORAX_FILE entry) {
  auto count = static_cast<std::uint32_t>(dir.children.size());
  if ((count + 1) * VORAX_FILE::kRecordSize > dir.size) dir.size += VORAX_FILE::kDirStep;
  dir.children.push_back(std::move(entry));
  dir.flags = static_cast<std::uint16_t>(VORAX_FILE::kDirFlag | dir.children.size());
}

template <typename Entry>
Entry* FindChildIn(Entry* dir, std::string_view name) {
  if (dir == nullptr || !dir->IsDir()) return nullptr;
  for (auto& child : dir->children)
    if (name == std::string_view(child.name)) return &child;
  return nullptr;
}

// Walks `path` from `start`. With wantEntry a file that ends the path is
// the result; otherwise a path that reaches a file ends at its directory.
template <typename Entry>
Entry* Walk(Entry* start, std::string_view path, bool wantEntry) {
  while (true) {
    if (start == nullptr || !start->IsDir()) return nullptr;
    if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
    if (path.empty()) return start;
    std::size_t sep = path.find('\\');
    std::string_view component = Cut(path.substr(0, sep));
    std::string_view rest = sep == std::string_view::npos ? std::string_view() : path.substr(sep);
    Entry* child = FindChildIn(start, component);
    if (child == nullptr) return nullptr;
    if (!child->IsDir()) {
      if (!wantEntry) return start;
      return rest.empty() ? child : nullptr;
    }
    start = child;
    path = rest;
  }
}

}  // namespace

VORAX_FILE VORAX_FILE::EmptyDir() {
  VORAX_FILE d;
  d.flags = kDirFlag;
  d.size = kDirStep;
  return d;
}

CVorax::CVorax() : root(VORAX_FILE::EmptyDir()) {}

void CVorax::Clear() { root = VORAX_FILE::EmptyDir(); }

std::uint64_t CVorax::FileTimeNow() {
  using namespace std::chrono;
  // 1601-01-01 to 1970-01-01 in 100 ns intervals.
  constexpr std::uint64_t kEpochShift = 116444736000000000ULL;
  auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return kEpochShift + static_cast<std::uint64_t>(since1970 / 100);
}

CVorax::Signature CVorax::MakeSignature() {
  // Assembled at run time: as one constant the 32 bytes would sit in our
  // own executable, and where the linker put them on a 256-byte boundary
  // every scan of the program would find an "archive" in plain code. The
  // volatile start keeps the compiler from folding the pieces together.
  static constexpr char kName[] = "##VORAX_HEADER##";
  volatile std::uint8_t first = 0x21;
  Signature sig{};
  std::memcpy(sig.data(), kName, 16);
  for (std::size_t i = 0; i < 14; ++i) sig[16 + i] = static_cast<std::uint8_t>(first + i);
  sig[30] = ':';
  sig[31] = '>';
  return sig;
}

int CVorax::Open(const std::filesystem::path& filePath, bool leaveOnDisk) {
  try {
    File f = OpenFile(filePath, "rb");
    if (!f) return kOpenCantOpen;
    path = filePath;
    const std::int64_t end = FileLength(f.get());

    // The archive was appended behind the host: in an executable, behind
    // the image its headers describe, so the scan starts there instead of
    // reading a whole program (tens of MB with debug information) at
    // every start.
    const ImageBounds image = end > 0 ? ImageEnd(f.get(), end) : ImageBounds{};
    std::int64_t from = image.scanFrom;
    from += (kAlign - from % kAlign) % kAlign;
    if (end >= 0 && from >= end) {
      archiveOffset = end;
      return kOpenNoSignature;
    }
    if (end > 0 && fseeko(f.get(), from, SEEK_SET) != 0) return kOpenBadTree;
    archiveOffset = from;

    // Only one position per 256 bytes can hold the signature. True with
    // archiveOffset at the next one from the stream's position on.
    const Signature signature = MakeSignature();
    std::vector<std::uint8_t> chunk(kScanChunk);
    const auto scan = [&] {
      while (true) {
        std::size_t got = std::fread(chunk.data(), 1, chunk.size(), f.get());
        if (got == 0) return false;
        for (std::size_t at = 0; at < got; at += kAlign) {
          std::size_t b = std::min<std::size_t>(kAlign, got - at);
          if (b >= kSignatureSize && std::memcmp(&chunk[at], signature.data(), kSignatureSize) == 0) return true;
          archiveOffset += static_cast<std::int64_t>(b);
          if (b < kAlign) return false;
        }
      }
    };
    while (true) {
      if (!scan()) return kOpenNoSignature;
      // Where the headers say the image goes on, the scan has the last word
      // (a section may have been made to cover the archive), but only for a
      // whole tree that ends the file: plain data of a program is no archive.
      if (archiveOffset >= image.claimedEnd || WholeTreeEndsFile(f.get(), archiveOffset, end)) break;
      archiveOffset = std::min(archiveOffset + static_cast<std::int64_t>(kAlign), end);
      if (archiveOffset >= end || fseeko(f.get(), archiveOffset, SEEK_SET) != 0) {
        archiveOffset = end;
        return kOpenNoSignature;
      }
    }
    chunk = {};

    TreeReader reader{f.get(), archiveOffset + static_cast<std::int64_t>(kSignatureSize), end,
                      archiveOffset + static_cast<std::int64_t>(kSignatureSize), leaveOnDisk};
    root = VORAX_FILE::EmptyDir();
    if (end < 0 || fseeko(f.get(), reader.pos, SEEK_SET) != 0) return kOpenBadTree;
    VORAX_FILE r;
    if (!reader.ReadRecord(r)) return kOpenBadTree;
    // Every reader of ours expects the root to be a directory.
    if (!r.IsDir()) return kOpenBadTree;
    root = std::move(r);
    return reader.ReadData(root, 0) ? kOpenOk : kOpenBadTree;
  } catch (const std::exception&) {
    return kOpenBadTree;
  }
}

bool CVorax::LoadPayload(VORAX_FILE& e) {
  if (e.content) return true;
  std::uint32_t m = e.StoredSize();
  std::vector<std::uint8_t> buf;
  if (m != 0) {
    File f = OpenFile(path, "rb");
    if (!f || e.dataOffset < 0) return false;
    std::int64_t at = archiveOffset + static_cast<std::int64_t>(kSignatureSize) + e.dataOffset;
    std::int64_t end = FileLength(f.get());
    // The record's size is the file's word only: check it against what the
    // file holds before asking for memory.
    if (end < 0 || at + m > end) return false;
    buf.resize(m);
    if (fseeko(f.get(), at, SEEK_SET) != 0) return false;
    if (std::fread(buf.data(), 1, m, f.get()) != m) return false;
  }
  e.content = std::move(buf);
  return true;
}

bool CVorax::LoadAllPayloads(VORAX_FILE& dir) {
  for (auto& child : dir.children) {
    if (child.IsDir() ? !LoadAllPayloads(child) : !LoadPayload(child)) return false;
  }
  return true;
}

int CVorax::Save() {
  try {
    // Payloads left on disk come from the very file we are about to rewrite.
    if (!LoadAllPayloads(root)) return 1;

    File in = OpenFile(path, "rb");
    if (!in) return 1;
    const std::int64_t length = FileLength(in.get());
    if (length < 0) return 1;

    // The root's record array follows its own record.
    std::int64_t total = VORAX_FILE::kRecordSize;
    AssignOffsets(root, total);
    if (total > kMaxOffset) return 1;

    const bool empty = total == VORAX_FILE::kRecordSize;
    if (empty) {
      // Saving an empty tree removes an archive that Open found.
      if (archiveOffset == 0 || length <= archiveOffset) return 0;
    } else if (archiveOffset % kAlign != 0) {
      archiveOffset += kAlign - archiveOffset % kAlign;
    }

    // The new file is made beside the old one and renamed over it, so a
    // failure anywhere leaves the old file (and its archive) whole. It
    // holds the bytes before archiveOffset, zeros up to it, then the tree.
    AtomicFile out(path);
    if (!out.Create()) return 1;
    std::FILE* const f = out.Stream();
    if (fseeko(in.get(), 0, SEEK_SET) != 0) return 1;
    std::vector<std::uint8_t> buf(16384);
    for (std::int64_t left = std::min(length, archiveOffset); left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
      if (std::fread(buf.data(), 1, n, in.get()) != n || std::fwrite(buf.data(), 1, n, f) != n)
        return 1;
      left -= static_cast<std::int64_t>(n);
    }
    in.reset();
    std::fill(buf.begin(), buf.end(), 0);
    for (std::int64_t gap = archiveOffset - length; gap > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(gap, buf.size()));
      if (std::fwrite(buf.data(), 1, n, f) != n) return 1;
      gap -= static_cast<std::int64_t>(n);
    }
    if (empty) return out.Commit() ? 0 : 1;

    TreeWriter writer{f};
    const Signature signature = MakeSignature();
    writer.Write(signature.data(), signature.size());
    root.time = FileTimeNow();
    std::uint8_t record[VORAX_FILE::kRecordSize];
    EncodeRecord(root, record);
    writer.Write(record, sizeof record);
    writer.WriteData(root);
    if (writer.shortWrites != 0) return writer.shortWrites;
    return out.Commit() ? 0 : 1;
  } catch (const std::exception&) {
    return 1;
  }
}

int CVorax::Import(std::string_view dirPath, const std::filesystem::path& sourcePath,
                   std::string_view name, std::optional<std::uint64_t> time,
                   std::uint32_t sizeHigh, std::uint32_t size) {
  try {
    VORAX_FILE* d = FindDir(dirPath);
    if (d == nullptr) return 1;
    name = Cut(name);
    VORAX_FILE* existing = FindChild(d, name);
    if (existing != nullptr && existing->IsDir()) return 1;
    if (existing == nullptr && d->children.size() >= VORAX_FILE::kMaxChildren) return 1;

    std::uint64_t length = size;
    if (length == 0) {
      std::error_code ec;
      length = std::filesystem::file_size(sourcePath, ec);
      if (ec) return 1;
    }
    if (sizeHigh != 0 || length > kMaxFileSize) return 1;

    File f = OpenFile(sourcePath, "rb");
    if (!f) return 1;
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(length));
    // A file shorter than the length we were told would leave garbage behind.
    if (std::fread(raw.data(), 1, raw.size(), f.get()) != raw.size()) return 1;
    f.reset();

    VORAX_FILE e;
    SetName(e, name);
    e.size = static_cast<std::uint32_t>(length);
    e.time = time ? *time : FileTimeNow();
    if (length > kRawLimit) {
      // Room only for a packed form shorter than the file: else keep it raw.
      std::vector<std::uint8_t> packed(raw.size());
      uLongf packedLen = packed.size();
      if (compress(packed.data(), &packedLen, raw.data(), raw.size()) == Z_OK) {
        packed.resize(packedLen);
        e.packedSize = static_cast<std::uint32_t>(packedLen);
        raw = std::move(packed);
      }
    }
    e.content = std::move(raw);

    if (existing != nullptr)
      *existing = std::move(e);
    else
      Append(*d, std::move(e));
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

int CVorax::AddEmpty(std::string_view dirPath, std::string_view name) {
  try {
    VORAX_FILE* d = FindDir(dirPath);
    if (d == nullptr) return 1;
    name = Cut(name);
    if (VORAX_FILE* existing = FindChild(d, name)) return existing->IsDir() ? 1 : 0;
    if (d->children.size() >= VORAX_FILE::kMaxChildren) return 1;
    VORAX_FILE e;
    SetName(e, name);
    e.time = FileTimeNow();
    e.content.emplace();
    Append(*d, std::move(e));
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

std::optional<std::vector<std::uint8_t>> CVorax::Extract(std::string_view dirPath,
                                                         std::string_view name) {
  try {
    VORAX_FILE* e = FindFile(dirPath, name);
    // An entry claiming more than we ever store is not unpacked: its size
    // comes from the file and would decide our allocation.
    if (e == nullptr || e->size > kMaxFileSize || !LoadPayload(*e)) return std::nullopt;
    const std::vector<std::uint8_t>& stored = *e->content;
    std::vector<std::uint8_t> out(e->size);
    if (e->packedSize == 0) {
      if (stored.size() < e->size) return std::nullopt;
      std::copy_n(stored.begin(), e->size, out.begin());
      return out;
    }
    if (stored.size() < e->packedSize) return std::nullopt;
    uLongf outLen = out.size();
    if (uncompress(out.data(), &outLen, stored.data(), e->packedSize) != Z_OK ||
        outLen != e->size)
      return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

VORAX_FILE* CVorax::FindDir(VORAX_FILE* start, std::string_view path) {
  return Walk(start, path, false);
}
const VORAX_FILE* CVorax::FindDir(const VORAX_FILE* start, std::string_view path) {
  return Walk(start, path, false);
}
VORAX_FILE* CVorax::FindEntry(VORAX_FILE* start, std::string_view path) {
  return Walk(start, path, true);
}
const VORAX_FILE* CVorax::FindEntry(const VORAX_FILE* start, std::string_view path) {
  return Walk(start, path, true);
}
VORAX_FILE* CVorax::FindChild(VORAX_FILE* dir, std::string_view name) {
  return FindChildIn(dir, name);
}
const VORAX_FILE* CVorax::FindChild(const VORAX_FILE* dir, std::string_view name) {
  return FindChildIn(dir, name);
}

VORAX_FILE* CVorax::FindFile(std::string_view dirPath, std::string_view name) {
  VORAX_FILE* e = FindEntry(FindDir(dirPath), name);
  return e != nullptr && !e->IsDir() ? e : nullptr;
}

}  // namespace pelmora
