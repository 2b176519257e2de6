#include "files/HexFile.h"

#include <algorithm>
#include <array>
#include <memory>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include <sys/stat.h>

#include "files/AtomicFile.h"
#include "files/Vorax.h"
#include "files/OpenFile.h"

namespace pelmora {
namespace {

CVorax* gIncludedArchive = nullptr;
std::string gIncludedName;

constexpr std::size_t kLineMax = 254;  // characters a line holds before it is split

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Lines from a stream or from the archive text, with one rule for both:
// carriage returns are dropped, a line feed ends the line, a line longer
// than kLineMax is split and its rest is the next line. In the archive
// text a NUL ends the data as well. A stream is read in large blocks: a
// locked getc per character cost more than all the rest of the reading.
class LineSource {
 public:
  explicit LineSource(std::FILE* f) : file_(f), block_(new char[kBlock]) {}
  explicit LineSource(const std::vector<std::uint8_t>& text) : text_(&text) {}

  // Fills line/len with the next line; false when the data has ended.
  bool Next(char* line, std::size_t& len) {
    len = 0;
    while (true) {
      int c = Get();
      if (c < 0) return len > 0;
      if (c == '\r') continue;
      if (c == '\n') return true;
      line[len++] = static_cast<char>(c);
      if (len == kLineMax) {
        // A line of exactly kLineMax characters still owns its line end;
        // else a valid longest record would be followed by an empty line.
        do c = Get();
        while (c == '\r');
        if (c >= 0 && c != '\n') Unget();
        return true;
      }
    }
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;

  int Get() {
    if (file_ != nullptr) {
      if (pos_ == end_) {
        end_ = std::fread(block_.get(), 1, kBlock, file_);
        pos_ = 0;
        if (end_ == 0) return -1;
      }
      return static_cast<unsigned char>(block_[pos_++]);
    }
    if (pos_ >= text_->size() || (*text_)[pos_] == 0) return -1;
    return (*text_)[pos_++];
  }
  // Steps back over the character Get has just given.
  void Unget() { --pos_; }

  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> block_;
  std::size_t end_ = 0;
  const std::vector<std::uint8_t>* text_ = nullptr;
  std::size_t pos_ = 0;
};

// Fields of a record line by 1-based character position.
struct Line {
  const char* text;
  std::size_t len;

  // Reads `digits` hex digits (either case) at position `at`.
  bool Hex(std::size_t at, int digits, std::uint32_t& value) const {
    if (at < 1 || at - 1 + digits > len) return false;
    value = 0;
    for (int i = 0; i < digits; ++i) {
      const int d = kDigit[static_cast<unsigned char>(text[at - 1 + i])];
      if (d < 0) return false;
      value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // Value of a hex digit character, -1 for any other.
  static constexpr auto kDigit = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
    return t;
  }();
};

// True when the n bytes at p are all 0xFF, erased flash. Eight at a time:
// a sparse image is mostly erased, and a byte at a time over it cost more
// than reading and writing its records.
bool Erased(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word != ~std::uint64_t{0}) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

std::uint32_t AddressBytesSum(std::uint32_t a) {
  return (a & 0xFF) + ((a >> 8) & 0xFF) + ((a >> 16) & 0xFF) + ((a >> 24) & 0xFF);
}

}  // namespace

void SetIncludedHex(CVorax* archive, std::string name) {
  gIncludedArchive = archive;
  gIncludedName = std::move(name);
}

THexFile::THexFile() = default;

THexFile::THexFile(std::uint32_t n) { SetSize(n); }

void THexFile::SetSize(std::uint32_t n) {
  data.reset();
  erasePrefix = 0;
  size = 0;
  data.reset(new (std::nothrow) std::uint8_t[n]);
  if (!data) return;
  size = n;
  std::memset(data.get(), 0xFF, n);
}

std::int32_t THexFile::ParseHex(std::FILE* stream) {
  format = kFormatUnknown;
  if (!data) return kNoData;

  std::optional<std::vector<std::uint8_t>> included;
  std::optional<LineSource> source;
  if (gIncludedArchive != nullptr && readsIncluded) {
    included = gIncludedArchive->Extract("", gIncludedName);
    if (!included) return kNoData;
    source.emplace(*included);
  } else {
    if (stream == nullptr || std::fseek(stream, 0, SEEK_SET) != 0) return kCantRewind;
    source.emplace(stream);
  }

  std::memset(data.get(), 0xFF, size);
  dataBytesRead = 0;
  skippedBytes = 0;
  skippedRanges.clear();
  skippedRangeCount = 0;
  std::uint64_t base = 0;
  bool segmented = false;
  std::uint32_t recordCount = 0;
  std::uint32_t lineNo = 0;
  char text[kLineMax];
  std::uint8_t bytes[256];

  auto fail = [&](std::uint32_t high) {
    errorLine = lineNo;
    return static_cast<std::int32_t>((high << 16) | std::min<std::uint32_t>(lineNo, 0xFFFF));
  };
  auto finish = [&]() {
    std::memset(data.get(), 0xFF, std::min(erasePrefix, size));
    return 0;
  };
  // A record left out: counted, and its addresses noted unless the list is
  // full (a hostile file must not grow it without end).
  std::uint64_t skipNext = 0;  // the address after the last byte skipped
  auto skip = [&](std::uint64_t first, std::uint32_t n) {
    skippedBytes += n;
    const std::uint64_t last = first + n - 1;
    const bool continues = skippedRangeCount > 0 && first == skipNext;
    skipNext = last + 1;
    if (continues) {
      if (skippedRanges.size() == skippedRangeCount) skippedRanges.back().last = last;
      return;
    }
    ++skippedRangeCount;
    if (skippedRanges.size() < kSkippedRangesKept) skippedRanges.push_back({first, last});
  };
  // Every byte of a record is checked before any is written, so a failing
  // line leaves nothing of itself behind.
  auto fits = [&](std::uint64_t address) { return address < size; };

  while (true) {
    std::size_t len;
    if (!source->Next(text, len)) return kNoEndRecord;
    ++lineNo;
    const Line line{text, len};

    if (format == kFormatUnknown) {
      if (len > 0 && text[0] == ':') {
        format = kFormatIntel;
        addressLimit = kIntelAddressLimit;
      } else if (len > 0 && text[0] == 'S') {
        format = kFormatMotorola;
      } else {
        continue;
      }
    }

    if (format == kFormatIntel) {
      std::uint32_t n, address, type, v;
      if (len < 1 || text[0] != ':') return fail(1);
      if (!line.Hex(2, 2, n)) return fail(2);
      if (!line.Hex(4, 4, address)) return fail(4);
      if (!line.Hex(8, 2, type)) return fail(8);
      std::uint32_t sum = n + (address >> 8) + (address & 0xFF) + type;
      for (std::uint32_t k = 0; k < n; ++k) {
        if (!line.Hex(10 + 2 * k, 2, v)) return fail(10 + 2 * k);
        bytes[k] = static_cast<std::uint8_t>(v);
        sum += v;
      }
      if (!line.Hex(10 + 2 * n, 2, v)) return fail(10 + 2 * n);
      if (((sum + v) & 0xFF) != 0) return fail(kChecksumError);

      switch (type) {
        case 0x00: {
          dataBytesRead += n;
          if (base >= addressLimit) {
            if (n > 0) skip(base + address, n);
            break;
          }
          auto at = [&](std::uint32_t k) {
            return segmented ? base + ((address + k) & 0xFFFF) : base + address + k;
          };
          for (std::uint32_t k = 0; k < n; ++k)
            if (!fits(at(k))) return fail(kAddressOverflow);
          for (std::uint32_t k = 0; k < n; ++k) data[at(k)] = bytes[k];
          break;
        }
        case 0x01:
          return finish();
        case 0x02:
        case 0x04:
          // Both carry their value in two data bytes; fewer is a broken count.
          if (n < 2) return fail(2);
          if (type == 0x02) {
            base = bytes[0] * 4096u + bytes[1] * 16u;
            segmented = true;
          } else {
            base = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16);
            segmented = false;
          }
          break;
        case 0x03:
          break;
        default:
          return fail(kUnknownType);
      }
      continue;
    }

    // Motorola S-record; the leading 'S' is not checked.
    std::uint32_t type, count, address, v;
    if (!line.Hex(2, 1, type)) return fail(2);
    int addressLen;
    switch (type) {
      case 0: case 1: case 5: case 9: addressLen = 2; break;
      case 2: case 8: addressLen = 3; break;
      case 3: case 7: addressLen = 4; break;
      default: return fail(2);
    }
    if (!line.Hex(3, 2, count)) return fail(3);
    // The count covers address and checksum; less than that cannot be.
    if (count < 1u + addressLen) return fail(3);
    if (!line.Hex(5, 2 * addressLen, address)) return fail(5);
    const std::uint32_t d = 5 + 2 * addressLen;
    const std::uint32_t m = count - 1 - addressLen;
    std::uint32_t sum = count + AddressBytesSum(address);
    for (std::uint32_t k = 0; k < m; ++k) {
      if (!line.Hex(d + 2 * k, 2, v)) return fail(d + 2 * k);
      bytes[k] = static_cast<std::uint8_t>(v);
      sum += v;
    }
    if (!line.Hex(d + 2 * m, 2, v)) return fail(d + 2 * m);
    if (((sum + v) & 0xFF) != 0xFF) return fail(kChecksumError);

    switch (type) {
      case 0:
        std::memcpy(header, bytes, m);
        recordCount = 0;
        break;
      case 1: case 2: case 3:
        ++recordCount;
        dataBytesRead += m;
        if (m > 0 && !fits(std::uint64_t{address} + m - 1)) return fail(kAddressOverflow);
        std::memcpy(&data[address], bytes, m);
        break;
      case 5:
        if (address != recordCount) return fail(kCountMismatch);
        break;
      default:  // S7, S8, S9
        return finish();
    }
  }
}

std::string THexFile::SkippedRangesText() const {
  std::string text;
  char part[48];
  for (const Range& r : skippedRanges) {
    if (r.first == r.last)
      std::snprintf(part, sizeof part, "%s0x%llX", text.empty() ? "" : ", ", static_cast<unsigned long long>(r.first));
    else
      std::snprintf(part, sizeof part, "%s0x%llX-0x%llX", text.empty() ? "" : ", ",
                    static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.last));
    text += part;
  }
  if (skippedRangeCount > skippedRanges.size())
    text += ", " + std::to_string(skippedRangeCount - skippedRanges.size()) + " more";
  return text;
}

std::int32_t THexFile::PageHex(std::int32_t pageLength) {
  pagesUsed = 0;
  pageSize = pageLength;
  pageMap.reset();
  pageCount = 0;
  if (pageLength <= 0) return -1;
  std::uint64_t count = (std::uint64_t{size} + pageLength - 1) / pageLength;
  if (count > 0x7FFFFFFF) return -1;
  pageMap.reset(new (std::nothrow) std::uint8_t[count]);
  if (!pageMap) return -1;
  pageCount = static_cast<std::int32_t>(count);
  std::memset(pageMap.get(), 0, count);
  // Page by page, each left at its first byte of data: a division per
  // byte cost more than reading the file.
  const auto length = static_cast<std::uint64_t>(pageLength);
  for (std::int32_t p = 0; p < pageCount; ++p) {
    const std::uint64_t from = p * length, to = std::min<std::uint64_t>(from + length, size);
    if (!Erased(&data[from], to - from)) {
      pageMap[p] = 1;
      ++pagesUsed;
    }
  }
  return pagesUsed;
}

int THexFile::LoadHex(const std::filesystem::path& path) {
  std::int32_t code;
  if (gIncludedArchive != nullptr && readsIncluded) {
    code = ParseHex(nullptr);
  } else {
    File f(OpenStdioFile(path, "r"));
    // A directory opens for reading here but holds no lines.
    struct stat info {};
    if (f && (::fstat(fileno(f.get()), &info) != 0 || !S_ISREG(info.st_mode))) f.reset();
    if (!f) {
      std::snprintf(message, sizeof message, "LoadHex: Can't open file !");
      return 1;
    }
    code = ParseHex(f.get());
  }

  if (code == 0) {
    std::int32_t n = PageHex(16);
    if (n >= 1) return 0;
    std::snprintf(message, sizeof message, "%s",
                  n < 0 ? "LoadHex: PageHex - Not enought memory !"
                        : "LoadHex: PageHex - Empty hex file !");
    return 1;
  }

  const int line = static_cast<int>(errorLine);
  const std::uint32_t high = static_cast<std::uint32_t>(code) >> 16;
  if (code == kNoData)
    std::snprintf(message, sizeof message, "LoadHex: Not enought memory !");
  else if (code == kCantRewind)
    std::snprintf(message, sizeof message, "LoadHex: Fail access to file !");
  else if (code < 0)
    std::snprintf(message, sizeof message, "LoadHex: Unexpected end of file !");
  else if (high == kAddressOverflow)
    std::snprintf(message, sizeof message, "LoadHex: Address space overflow (line:%i) !", line);
  else if (high == kChecksumError)
    std::snprintf(message, sizeof message, "LoadHex: Checksum error (line:%i) !", line);
  else if (high == kUnknownType)
    std::snprintf(message, sizeof message, "LoadHex: Unknown rectype (line:%i) !", line);
  else if (high == kCountMismatch)
    std::snprintf(message, sizeof message, "LoadHex: Record count mismatch (line:%i) !", line);
  else
    std::snprintf(message, sizeof message, "LoadHex: Error in file (line:%i, char:%i) !", line,
                  static_cast<int>(high));
  return 1;
}

int THexFile::StoreHex(const std::filesystem::path& path) {
  // Written in binary mode with explicit CR LF, the line end of HEX files,
  // beside the target first: a failed write leaves an old file whole.
  AtomicFile out(path);
  if (!out.Create()) {
    std::snprintf(message, sizeof message, "StoreHex: Can't create file !");
    return 1;
  }
  std::FILE* const f = out.Stream();

  const std::uint64_t lines = (std::uint64_t{size} + 15) / 16;
  // Offset of the first or last byte other than 0xFF in line L, or -1.
  auto lineEnd = [&](std::uint64_t L) { return std::min<std::uint64_t>(16 * L + 16, size); };
  auto firstUsed = [&](std::uint64_t L) -> int {
    if (Erased(&data[16 * L], lineEnd(L) - 16 * L)) return -1;
    for (std::uint64_t i = 16 * L;; ++i)
      if (data[i] != 0xFF) return static_cast<int>(i - 16 * L);
  };
  auto lastUsed = [&](std::uint64_t L) -> int {
    for (std::uint64_t i = lineEnd(L); i > 16 * L; --i)
      if (data[i - 1] != 0xFF) return static_cast<int>(i - 1 - 16 * L);
    return -1;
  };

  // Segment records reach only 1 MiB; data above it needs linear records
  // or it would land at the wrong address.
  const bool linear = size > 0x100000 && !Erased(&data[0x100000], size - 0x100000);

  // Records are built in a block of text and written a block at a time:
  // a formatted print per byte was most of the time a store took.
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  constexpr std::size_t kBlock = 1 << 16;
  constexpr std::size_t kRecordMax = 1 + 2 * (5 + 16) + 2;
  std::unique_ptr<char[]> block(new (std::nothrow) char[kBlock]);
  if (!block) {
    std::snprintf(message, sizeof message, "StoreHex: error writing to hex file !");
    return 1;
  }
  std::size_t used = 0;
  bool ok = true;
  auto flush = [&] {
    if (used > 0 && std::fwrite(block.get(), 1, used, f) != used) ok = false;
    used = 0;
  };
  auto record = [&](std::uint8_t n, std::uint16_t address, std::uint8_t type,
                    const std::uint8_t* bytes) {
    if (kBlock - used < kRecordMax) flush();
    char* p = block.get() + used;
    std::uint32_t sum = 0;
    auto put = [&](std::uint8_t b) {
      *p++ = kHexDigits[b >> 4];
      *p++ = kHexDigits[b & 0x0F];
      sum += b;
    };
    *p++ = ':';
    put(n);
    put(static_cast<std::uint8_t>(address >> 8));
    put(static_cast<std::uint8_t>(address));
    put(type);
    for (std::uint8_t k = 0; k < n; ++k) put(bytes[k]);
    put(static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF));
    *p++ = '\r';
    *p++ = '\n';
    used = static_cast<std::size_t>(p - block.get());
  };

  bool haveBase = false;
  std::uint64_t base = 0;
  for (std::uint64_t L = 0; L < lines && ok; ++L) {
    if (firstUsed(L) < 0) continue;
    int last = lastUsed(L);
    if (L + 1 < lines && 16 * L + 16 < size && firstUsed(L + 1) >= 0) last = 15;
    if (16 * L + last >= size) last = static_cast<int>(size - 16 * L - 1);
    int first = (L == 0 || firstUsed(L - 1) >= 0) ? 0 : firstUsed(L);
    std::uint64_t start = 16 * L + first;
    int n = last + 1 - first;

    if (linear) {
      if (!haveBase || (start & 0xFFFF0000) != base) {
        base = start & 0xFFFF0000;
        const std::uint8_t upper[2] = {static_cast<std::uint8_t>(base >> 24),
                                       static_cast<std::uint8_t>(base >> 16)};
        record(2, 0, 0x04, upper);
      }
    } else if (!haveBase || start + n - 1 > base + 0xFFFF || base >= start) {
      base = start & 0xFFFF0;
      const std::uint8_t segment[2] = {static_cast<std::uint8_t>(base >> 12),
                                       static_cast<std::uint8_t>(base >> 4)};
      record(2, 0, 0x02, segment);
    }
    haveBase = true;
    record(static_cast<std::uint8_t>(n), static_cast<std::uint16_t>(start - base), 0x00,
           &data[start]);
  }
  flush();
  if (ok && std::fputs(":00000001FF\r\n", f) < 0) ok = false;
  if (!ok || !out.Commit()) {
    std::snprintf(message, sizeof message, "StoreHex: error writing to hex file !");
    return 1;
  }
  return 0;
}

}  // namespace pelmora
