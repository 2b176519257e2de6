// The appended archive: writing, reading, its rules for entries, and
// archives that come from elsewhere and cannot be trusted.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "AllocationProbe.h"
#include "FilesTestUtil.h"
#include "files/OpenFile.h"
#include "files/Vorax.h"

namespace pelmora::files_test {
namespace {

// The archive format laid out byte by byte, sharing nothing with CVorax.
Bytes Signature() {
  std::string s = "##VORAX_HEADER##";
  Bytes b(s.begin(), s.end());
  for (int c = 0x21; c <= 0x2E; ++c) b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(':');
  b.push_back('>');
  return b;
}

void Le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A 79-byte entry record. The reserved field gets junk: readers ignore it.
Bytes Record(const std::string& name, std::int32_t offset, std::uint32_t size,
             std::uint32_t packed, std::uint16_t flags, std::uint64_t time = 0) {
  Bytes r(name.begin(), name.end());
  r.resize(53, 0);
  Le(r, static_cast<std::uint32_t>(offset), 4);
  Le(r, size, 4);
  Le(r, packed, 4);
  Le(r, time, 8);
  Le(r, flags, 2);
  Le(r, 0xA5A5A5A5, 4);
  return r;
}

void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Host bytes, zero padding to `at` (a multiple of 256), the signature.
Bytes HostAndSignature(std::size_t hostLength, std::size_t at) {
  Bytes b(hostLength, 'H');
  b.resize(at, 0);
  Append(b, Signature());
  return b;
}

Bytes Zlib(const std::string& text) {
  uLongf len = compressBound(text.size());
  Bytes out(len);
  EXPECT_EQ(compress2(out.data(), &len, reinterpret_cast<const Bytes::value_type*>(text.data()),
                      text.size(), 9),
            Z_OK);
  out.resize(len);
  return out;
}

std::string Text(const std::optional<Bytes>& b) {
  return b ? std::string(b->begin(), b->end()) : std::string("<nothing>");
}

const std::string kFirmware =
    ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
    ":10001000101112131415161718191A1B1C1D1E1F68\r\n:00000001FF\r\n";

// Host of 300 bytes, archive at 512: root { a.txt (raw), VORAX { fw (packed) } }.
// Relative offsets: root array 79, a.txt 237, VORAX array 242, fw 321.
Bytes HandLaidArchive() {
  Bytes fw = Zlib(kFirmware);
  Bytes b = HostAndSignature(300, 512);
  Append(b, Record("", 79, 1580, 0, 0x8002, 0x01D0000000000000));
  Append(b, Record("a.txt", 237, 5, 0, 0));
  Append(b, Record("VORAX", 242, 79, 0, 0x8001));
  Append(b, Bytes{'h', 'e', 'l', 'l', 'o'});
  Append(b, Record("150101a_fw.hex", 321, static_cast<std::uint32_t>(kFirmware.size()),
                   static_cast<std::uint32_t>(fw.size()), 0));
  Append(b, fw);
  return b;
}

class VoraxTest : public ScratchTest {
 protected:
  // A file of `length` bytes of host data and nothing else.
  fs::path Host(std::size_t length, const std::string& name = "host.exe") {
    WriteFile(Path(name), Bytes(length, 0x90));
    return Path(name);
  }
  fs::path Source(const std::string& name, const Bytes& content) {
    WriteFile(Path(name), content);
    return Path(name);
  }
  fs::path Source(const std::string& name, const std::string& content) {
    return Source(name, Bytes(content.begin(), content.end()));
  }
};

TEST_F(VoraxTest, HandLaidArchiveIsRead) {
  WriteFile(Path("laid.exe"), HandLaidArchive());
  for (bool leaveOnDisk : {false, true}) {
    SCOPED_TRACE(leaveOnDisk);
    CVorax a;
    ASSERT_EQ(a.Open(Path("laid.exe"), leaveOnDisk), CVorax::kOpenOk);
    EXPECT_EQ(a.archiveOffset, 512);
    ASSERT_EQ(a.root.children.size(), 2u);
    EXPECT_EQ(a.root.time, 0x01D0000000000000u);
    EXPECT_EQ(a.root.children[1].flags, VORAX_FILE::kDirFlag | 1);
    EXPECT_EQ(a.root.children[0].content.has_value(), !leaveOnDisk);
    EXPECT_EQ(Text(a.Extract("", "a.txt")), "hello");
    EXPECT_EQ(Text(a.Extract("\\VORAX\\", "150101a_fw.hex")), kFirmware);
    EXPECT_EQ(Text(a.Extract("", "150101a_fw.hex")), "<nothing>");  // not in the root
  }
}

TEST_F(VoraxTest, LookupsFollowPaths) {
  WriteFile(Path("laid.exe"), HandLaidArchive());
  CVorax a;
  ASSERT_EQ(a.Open(Path("laid.exe"), false), CVorax::kOpenOk);
  VORAX_FILE* dir = &a.root.children[1];
  VORAX_FILE* fw = &dir->children[0];
  EXPECT_EQ(a.FindDir(""), &a.root);
  EXPECT_EQ(a.FindDir("\\"), &a.root);
  EXPECT_EQ(a.FindDir("VORAX"), dir);
  EXPECT_EQ(a.FindDir("\\VORAX\\150101a_fw.hex"), dir);  // a file ends at its directory
  EXPECT_EQ(a.FindDir("vorax"), nullptr);                // names are case-sensitive
  EXPECT_EQ(a.FindDir("VORAX\\missing"), nullptr);
  EXPECT_EQ(CVorax::FindEntry(&a.root, "VORAX\\150101a_fw.hex"), fw);
  EXPECT_EQ(CVorax::FindEntry(&a.root, "VORAX"), dir);
  EXPECT_EQ(CVorax::FindEntry(&a.root, "a.txt\\more"), nullptr);
  EXPECT_EQ(CVorax::FindChild(&a.root, "\\a.txt"), nullptr);  // no path parsing
  EXPECT_EQ(CVorax::FindChild(fw, "x"), nullptr);              // not a directory
  EXPECT_EQ(a.FindFile("VORAX", "150101a_fw.hex"), fw);
  EXPECT_EQ(a.FindFile("", "VORAX"), nullptr);  // a directory is no file
}

TEST_F(VoraxTest, SavedArchiveReadsWithAnIndependentReader) {
  if (!HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  std::mt19937 rng(1);
  Bytes noise(5000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const std::string text100(100, 't'), text101(101, 'u');

  fs::path host = Host(1000);
  CVorax a;
  EXPECT_EQ(a.Open(host, false), CVorax::kOpenNoSignature);
  EXPECT_EQ(a.archiveOffset, 1000);
  ASSERT_EQ(a.Import("", Source("s100", text100), "exactly100.txt", 0x01D1234500000000u), 0);
  ASSERT_EQ(a.Import("\\", Source("s101", text101), "over100.txt"), 0);
  ASSERT_EQ(a.Import("", Source("noise", noise), "noise.bin"), 0);
  ASSERT_EQ(a.Import("", Source("fw", kFirmware), "150101a_fw.hex"), 0);
  ASSERT_EQ(a.AddEmpty("", "150201b_ZAM.exe"), 0);
  EXPECT_EQ(a.root.children[0].packedSize, 0u);  // up to 100 bytes stay raw
  EXPECT_NE(a.root.children[1].packedSize, 0u);
  EXPECT_EQ(a.root.children[2].packedSize, 0u);  // packing would not make it shorter
  EXPECT_NE(a.root.children[3].packedSize, 0u);
  ASSERT_EQ(a.Save(), 0);
  EXPECT_EQ(a.archiveOffset, 1024);

  Bytes file = ReadFile(host);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 1000), Bytes(1000, 0x90));
  EXPECT_EQ(Bytes(file.begin() + 1000, file.begin() + 1024), Bytes(24, 0));

  // Walks the tree by its offsets, inflates with Python's zlib, checks every
  // length and that nothing follows the last payload.
  const char* script = R"PY(
import os, struct, sys, zlib
sig = b"##VORAX_HEADER##" + bytes(range(0x21, 0x2F)) + b":>"
data = open(sys.argv[1], "rb").read()
pos = next(p for p in range(0, len(data), 256) if data[p:p + 32] == sig)
base = pos + 32
end = base + 79
def walk(at):
    global end
    r = data[at:at + 79]
    assert len(r) == 79
    name = r[:53].split(b"\0")[0].decode("latin-1")
    off, size, packed = struct.unpack_from("<iII", r, 53)
    flags, = struct.unpack_from("<H", r, 73)
    if flags & 0x8000:
        count = flags & 0xFFF
        assert size >= count * 79
        end = max(end, base + off + count * 79)
        for i in range(count):
            walk(base + off + 79 * i)
        return
    stored = data[base + off:base + off + (packed or size)]
    content = zlib.decompress(stored) if packed else stored
    assert len(content) == size, name
    open(os.path.join(sys.argv[2], name), "wb").write(content)
    end = max(end, base + off + len(stored))
walk(base)
assert end == len(data), (end, len(data))
print(pos)
)PY";
  WriteFile(Path("reader.py"), std::string(script));
  fs::create_directory(Path("out"));
  std::string printed;
  ASSERT_TRUE(RunOutput("python3 '" + Path("reader.py").string() + "' '" + host.string() + "' '" +
                            Path("out").string() + "'",
                        printed))
      << printed;
  EXPECT_EQ(printed, "1024\n");
  EXPECT_EQ(ReadText(Path("out/exactly100.txt")), text100);
  EXPECT_EQ(ReadText(Path("out/over100.txt")), text101);
  EXPECT_EQ(ReadFile(Path("out/noise.bin")), noise);
  EXPECT_EQ(ReadText(Path("out/150101a_fw.hex")), kFirmware);
  EXPECT_EQ(ReadText(Path("out/150201b_ZAM.exe")), "");

  // And our own reader gets the same back, times included.
  CVorax b;
  ASSERT_EQ(b.Open(host, true), CVorax::kOpenOk);
  EXPECT_EQ(b.archiveOffset, 1024);
  EXPECT_EQ(Text(b.Extract("", "over100.txt")), text101);
  EXPECT_EQ(b.Extract("", "noise.bin"), noise);
  EXPECT_EQ(b.FindFile("", "exactly100.txt")->time, 0x01D1234500000000u);
}

TEST_F(VoraxTest, SignatureCountsOnlyAtMultiplesOf256AndTheFirstWins) {
  // A signature at 100 is host data.
  Bytes b(100, 'H');
  Append(b, Signature());
  Append(b, Record("", 79, 0, 0, 0x8000));
  WriteFile(Path("odd.exe"), b);
  CVorax a;
  EXPECT_EQ(a.Open(Path("odd.exe"), false), CVorax::kOpenNoSignature);
  EXPECT_EQ(a.archiveOffset, static_cast<std::int64_t>(b.size()));

  // Two archives: the first one is read.
  Bytes two = HostAndSignature(10, 256);
  Append(two, Record("", 79, 79, 0, 0x8001));
  Append(two, Record("first", 158, 1, 0, 0));
  two.push_back('1');
  two.resize(768, 0);
  Append(two, Signature());
  Append(two, Record("", 79, 79, 0, 0x8001));
  Append(two, Record("second", 158, 1, 0, 0));
  two.push_back('2');
  WriteFile(Path("two.exe"), two);
  ASSERT_EQ(a.Open(Path("two.exe"), false), CVorax::kOpenOk);
  EXPECT_EQ(a.archiveOffset, 256);
  EXPECT_EQ(Text(a.Extract("", "first")), "1");
}

// ---- executables: the archive behind the image ----

// Bytes this process has read through system calls so far; nothing where
// the system does not say (only Linux does).
std::optional<std::uint64_t> BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

std::uint64_t RoundUp256(std::uint64_t n) { return (n + 255) / 256 * 256; }

void Put(Bytes& b, std::size_t at, std::uint64_t v, int n, bool bigEndian = false) {
  if (b.size() < at + n) b.resize(at + n, 0);
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (bigEndian ? n - 1 - i : i)));
}

// An executable laid out by hand around one large section (`big` bytes):
// `head` from offset 0, a hole where the section lies, `tail` at tailAt
// (ELF: the section table; PE: the COFF symbols and strings). The image
// ends at tailAt + tail.size().
enum class Kind { Elf64, Elf32BigEndian, Pe };
struct Executable {
  Bytes head;
  std::uint64_t tailAt = 0;
  Bytes tail;
  std::uint64_t End() const { return tailAt + tail.size(); }
};

Executable MakeExecutable(Kind kind, std::uint64_t big) {
  Executable x;
  if (kind == Kind::Pe) {
    Bytes& h = x.head;
    Put(h, 0, 'M', 1);
    Put(h, 1, 'Z', 1);
    Put(h, 0x3C, 0x80, 4);
    Put(h, 0x80, 'P', 1);
    Put(h, 0x81, 'E', 1);
    Put(h, 0x82, 0, 2);
    Put(h, 0x84, 0x8664, 2);  // x86-64
    Put(h, 0x86, 2, 2);       // sections
    Put(h, 0x94, 0xF0, 2);    // optional header
    const std::size_t table = 0x80 + 24 + 0xF0;
    Put(h, table + 16, 0x200, 4);       // .text: raw size
    Put(h, table + 20, 0x400, 4);       //        at
    Put(h, table + 40 + 16, big, 4);    // .data: raw size
    Put(h, table + 40 + 20, 0x600, 4);  //        at
    h.resize(0x600, 0x90);
    x.tailAt = 0x600 + big;
    Put(h, 0x8C, x.tailAt, 4);  // COFF symbols: two of 18 bytes, then 20 bytes of strings
    Put(h, 0x90, 2, 4);
    x.tail.assign(36, 0);
    Put(x.tail, 36, 20, 4);
    x.tail.resize(36 + 20, 'n');
    return x;
  }
  const bool wide = kind == Kind::Elf64, be = kind == Kind::Elf32BigEndian;
  const int word = wide ? 8 : 4, shent = wide ? 64 : 40;
  Bytes& h = x.head;
  for (int c : {0x7F, int{'E'}, int{'L'}, int{'F'}}) h.push_back(static_cast<std::uint8_t>(c));
  h.push_back(wide ? 2 : 1);
  h.push_back(be ? 2 : 1);
  h.push_back(1);
  Put(h, 16, 2, 2, be);  // an executable
  Put(h, wide ? 0x20 : 0x1C, wide ? 64 : 52, word, be);  // program headers
  x.tailAt = 4096 + big;
  Put(h, wide ? 0x28 : 0x20, x.tailAt, word, be);  // section headers
  Put(h, wide ? 0x34 : 0x28, wide ? 64 : 52, 2, be);
  Put(h, wide ? 0x36 : 0x2A, wide ? 56 : 32, 2, be);
  Put(h, wide ? 0x38 : 0x2C, 1, 2, be);
  Put(h, wide ? 0x3A : 0x2E, shent, 2, be);
  Put(h, wide ? 0x3C : 0x30, 3, 2, be);
  const std::size_t ph = wide ? 64 : 52;  // one segment: the first 4 KiB
  Put(h, ph, 1, 4, be);
  Put(h, ph + (wide ? 0x20 : 0x10), 4096, word, be);
  h.resize(4096, 0x90);
  Bytes& t = x.tail;
  t.assign(3 * shent, 0);                                // section 0 is empty
  Put(t, shent + 4, 1, 4, be);                           // 1: the big one, code
  Put(t, shent + (wide ? 0x18 : 0x10), 4096, word, be);
  Put(t, shent + (wide ? 0x20 : 0x14), big, word, be);
  Put(t, 2 * shent + 4, 8, 4, be);                       // 2: .bss, no bytes in the file
  Put(t, 2 * shent + (wide ? 0x18 : 0x10), x.tailAt, word, be);
  Put(t, 2 * shent + (wide ? 0x20 : 0x14), 0x7FFFFFFF, word, be);
  return x;
}

// A root with one raw file "fw" holding `payload`.
Bytes ArchiveWith(const std::string& payload) {
  Bytes b = Signature();
  Append(b, Record("", 79, 79, 0, 0x8001));
  Append(b, Record("fw", 158, static_cast<std::uint32_t>(payload.size()), 0, 0));
  Append(b, Bytes(payload.begin(), payload.end()));
  return b;
}

// Writes the executable, the hole left unwritten (sparse where the file
// system can), and `archive` at the first multiple of 256 behind it.
void WriteExecutable(const fs::path& p, const Executable& x, const Bytes& archive) {
  std::FILE* f = OpenStdioFile(p, "wb");
  ASSERT_NE(f, nullptr);
  const auto at = [&](std::uint64_t offset, const Bytes& bytes) {
    ASSERT_EQ(fseeko(f, static_cast<std::int64_t>(offset), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  };
  at(0, x.head);
  at(x.tailAt, x.tail);
  if (!archive.empty()) at(RoundUp256(x.End()), archive);
  std::fclose(f);
}

const std::pair<const char*, Kind> kKinds[] = {
    {"ELF, 64 bits", Kind::Elf64}, {"ELF, 32 bits, big-endian", Kind::Elf32BigEndian}, {"PE", Kind::Pe}};

// A program is read at every start: its archive, or that it has none, must
// come from its tail, not from a read of the whole program. The image here
// is 64 MiB, all of it a hole the scan used to read; a signature at its
// start lies inside the image and is no archive.
TEST_F(VoraxTest, ArchiveBehindAnExecutableIsFoundWithoutReadingTheImage) {
  if (!BytesReadSoFar()) GTEST_SKIP() << "this system does not count the bytes a process reads";
  constexpr std::uint64_t kBig = 64u << 20;
  for (const auto& [name, kind] : kKinds) {
    SCOPED_TRACE(name);
    const Executable x = MakeExecutable(kind, kBig);
    const fs::path plain = Path("plain.exe"), carrying = Path("carrying.exe");
    WriteExecutable(plain, x, {});
    WriteExecutable(carrying, x, ArchiveWith("behind"));
    {
      // A decoy inside the image, on a multiple of 256.
      std::FILE* f = OpenStdioFile(carrying, "r+b");
      ASSERT_NE(f, nullptr);
      const Bytes decoy = ArchiveWith("inside");
      ASSERT_EQ(fseeko(f, static_cast<std::int64_t>(x.tailAt - 1024), SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(decoy.data(), 1, decoy.size(), f), decoy.size());
      std::fclose(f);
    }

    std::uint64_t before = *BytesReadSoFar();
    CVorax a;
    EXPECT_EQ(a.Open(plain, false), CVorax::kOpenNoSignature);
    EXPECT_EQ(a.archiveOffset, static_cast<std::int64_t>(x.End()));
    EXPECT_LT(*BytesReadSoFar() - before, 1u << 20);

    before = *BytesReadSoFar();
    CVorax b;
    ASSERT_EQ(b.Open(carrying, false), CVorax::kOpenOk);
    EXPECT_LT(*BytesReadSoFar() - before, 1u << 20);
    EXPECT_EQ(b.archiveOffset, static_cast<std::int64_t>(RoundUp256(x.End())));
    EXPECT_EQ(Text(b.Extract("", "fw")), "behind");
  }
}

// The same with a real program: a copy of this test, before and after an
// archive is saved behind it.
TEST_F(VoraxTest, ArchiveBehindOurOwnProgramIsReadFromItsTail) {
  const fs::path copy = Path("self.exe");
  fs::copy_file(RunningExecutable(), copy);
  const auto size = fs::file_size(copy);
  const auto read = BytesReadSoFar();
  CVorax a;
  ASSERT_EQ(a.Open(copy, true), CVorax::kOpenNoSignature);
  EXPECT_EQ(a.archiveOffset, static_cast<std::int64_t>(size));
  if (read) {
    EXPECT_LT(*BytesReadSoFar() - *read, size / 8);
  }
  ASSERT_EQ(a.Import("", Source("fw.hex", kFirmware), "250101a_fw.hex"), 0);
  ASSERT_EQ(a.Save(), 0);

  const auto before = BytesReadSoFar();
  CVorax b;
  ASSERT_EQ(b.Open(copy, false), CVorax::kOpenOk);
  if (before) {
    EXPECT_LT(*BytesReadSoFar() - *before, size / 8);
  }
  EXPECT_EQ(b.archiveOffset, static_cast<std::int64_t>(RoundUp256(size)));
  EXPECT_EQ(Text(b.Extract("", "250101a_fw.hex")), kFirmware);
}

// Headers that point outside the file, or that this reader does not take,
// tell nothing: the whole file is scanned as before, the archive is found,
// and no count in them decides an allocation.
TEST_F(VoraxTest, ExecutableHeadersThatDoNotHoldTogetherLeaveTheWholeScan) {
  constexpr std::uint64_t kSmall = 512;
  struct Case {
    const char* what;
    Kind kind;
    std::function<void(Executable&)> spoil;
  };
  const auto head = [](std::size_t at, std::uint64_t v, int n, bool be = false) {
    return [=](Executable& x) { Put(x.head, at, v, n, be); };
  };
  const auto tail = [](std::size_t at, std::uint64_t v, int n, bool be = false) {
    return [=](Executable& x) { Put(x.tail, at, v, n, be); };
  };
  const Case cases[] = {
      {"ELF: intact", Kind::Elf64, [](Executable&) {}},
      {"ELF: section table past the end", Kind::Elf64, head(0x28, 1ull << 40, 8)},
      {"ELF: section table of 65535 entries", Kind::Elf64, head(0x3C, 0xFFFF, 2)},
      {"ELF: section past the end", Kind::Elf64, tail(64 + 0x20, 1ull << 40, 8)},
      {"ELF: section whose end wraps around", Kind::Elf64, tail(64 + 0x20, ~0ull - 100, 8)},
      {"ELF: segment past the end", Kind::Elf64, head(64 + 0x20, 1ull << 40, 8)},
      {"ELF: entries shorter than the class has", Kind::Elf64, head(0x3A, 16, 2)},
      {"ELF: section count elsewhere", Kind::Elf64, head(0x3C, 0, 2)},
      {"ELF: unknown class", Kind::Elf64, head(4, 3, 1)},
      {"ELF 32: section past the end", Kind::Elf32BigEndian, tail(40 + 0x14, 0xFFFFFF00, 4, true)},
      {"PE: header offset past the end", Kind::Pe, head(0x3C, 0xFFFFFFF0, 4)},
      {"PE: no PE signature", Kind::Pe, head(0x80, 'X', 1)},
      {"PE: 65535 sections", Kind::Pe, head(0x86, 0xFFFF, 2)},
      {"PE: section past the end", Kind::Pe, head(0x80 + 24 + 0xF0 + 40 + 16, 0xFFFFFFF0, 4)},
      {"PE: symbols past the end", Kind::Pe, head(0x90, 0x10000000, 4)},
      {"PE: strings past the end", Kind::Pe, tail(36, 0xFFFFFFF0, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Executable x = MakeExecutable(c.kind, kSmall);
    c.spoil(x);
    const Bytes archive = ArchiveWith("found");
    WriteExecutable(Path("spoilt.exe"), x, archive);
    for (bool leaveOnDisk : {false, true}) {
      CVorax a;
      ResetLargestAllocation();
      ASSERT_EQ(a.Open(Path("spoilt.exe"), leaveOnDisk), CVorax::kOpenOk);
      EXPECT_LE(LargestAllocation(), 256 * 1024 + x.End() + archive.size());
      EXPECT_EQ(a.archiveOffset, static_cast<std::int64_t>(RoundUp256(x.End())));
      EXPECT_EQ(Text(a.Extract("", "fw")), "found");
    }
  }
}

// The fields of an ELF laid out by MakeExecutable that an edit changes.
struct ElfFields {
  bool wide, be;
  int word, shent;
  explicit ElfFields(Kind kind)
      : wide(kind == Kind::Elf64), be(kind == Kind::Elf32BigEndian), word(wide ? 8 : 4), shent(wide ? 64 : 40) {}
  // Section i of the table in the tail: type, file offset, size.
  void Section(Executable& x, int i, std::uint32_t type, std::uint64_t offset, std::uint64_t size) const {
    Put(x.tail, i * shent + 4, type, 4, be);
    Put(x.tail, i * shent + (wide ? 0x18 : 0x10), offset, word, be);
    Put(x.tail, i * shent + (wide ? 0x20 : 0x14), size, word, be);
  }
  // The one segment's size in the file.
  void SegmentSize(Executable& x, std::uint64_t size) const {
    Put(x.head, (wide ? 64 : 52) + (wide ? 0x20 : 0x10), size, word, be);
  }
};

// A special updater whose section table was edited afterwards, so that a
// section or segment covers the archive behind the image, is still an
// updater: the headers say the image runs to the end of the file, the scan
// finds the archive there, and the scan wins.
TEST_F(VoraxTest, ArchiveThatAnEditedHeaderCoversIsStillFound) {
  constexpr std::uint64_t kSmall = 512;
  const Bytes archive = ArchiveWith("behind");
  struct Edit {
    const char* what;
    std::function<void(const ElfFields&, Executable&, std::uint64_t at, std::uint64_t fileEnd)> apply;
  };
  const Edit edits[] = {
      {"a section grown over the section table and the archive",
       [](const ElfFields& e, Executable& x, std::uint64_t, std::uint64_t fileEnd) {
         e.Section(x, 1, 1, 4096, fileEnd - 4096);
       }},
      {"a section moved onto the archive",
       [](const ElfFields& e, Executable& x, std::uint64_t at, std::uint64_t fileEnd) {
         e.Section(x, 2, 1, at, fileEnd - at);
       }},
      {"the segment grown to the end of the file",
       [](const ElfFields& e, Executable& x, std::uint64_t, std::uint64_t fileEnd) { e.SegmentSize(x, fileEnd); }},
  };
  for (Kind kind : {Kind::Elf64, Kind::Elf32BigEndian}) {
    for (const Edit& edit : edits) {
      SCOPED_TRACE(std::string(kind == Kind::Elf64 ? "ELF 64: " : "ELF 32 big-endian: ") + edit.what);
      Executable x = MakeExecutable(kind, kSmall);
      const std::uint64_t at = RoundUp256(x.End()), fileEnd = at + archive.size();
      edit.apply(ElfFields(kind), x, at, fileEnd);
      WriteExecutable(Path("updater.exe"), x, archive);
      ASSERT_EQ(fs::file_size(Path("updater.exe")), fileEnd);
      for (bool leaveOnDisk : {false, true}) {
        CVorax a;
        ASSERT_EQ(a.Open(Path("updater.exe"), leaveOnDisk), CVorax::kOpenOk);
        EXPECT_EQ(a.archiveOffset, static_cast<std::int64_t>(at));
        EXPECT_EQ(Text(a.Extract("", "fw")), "behind");
      }
    }
  }
}

// The other side of it: a program may hold the signature's bytes in a
// section of its own that lies past the section table. Without a whole
// tree behind them that ends the file they are no archive; an archive
// behind such a program is found all the same.
TEST_F(VoraxTest, SignatureInASectionPastTheSectionTableIsNoArchive) {
  constexpr std::uint64_t kSmall = 512;
  for (Kind kind : {Kind::Elf64, Kind::Elf32BigEndian}) {
    SCOPED_TRACE(kind == Kind::Elf64 ? "ELF 64" : "ELF 32 big-endian");
    Executable x = MakeExecutable(kind, kSmall);
    const std::uint64_t at = RoundUp256(x.End());
    Bytes section = ArchiveWith("inside");
    section.resize(section.size() + 100, 0x90);  // the section goes on behind the tree
    ElfFields(kind).Section(x, 2, 1, at, section.size());
    const std::uint64_t imageEnd = at + section.size();

    WriteExecutable(Path("plain.exe"), x, section);
    CVorax a;
    EXPECT_EQ(a.Open(Path("plain.exe"), false), CVorax::kOpenNoSignature);
    EXPECT_EQ(a.archiveOffset, static_cast<std::int64_t>(imageEnd));

    Bytes carried = section;
    carried.resize(RoundUp256(imageEnd) - at, 0);
    Append(carried, ArchiveWith("behind"));
    WriteExecutable(Path("carrying.exe"), x, carried);
    CVorax b;
    ASSERT_EQ(b.Open(Path("carrying.exe"), false), CVorax::kOpenOk);
    EXPECT_EQ(b.archiveOffset, static_cast<std::int64_t>(RoundUp256(imageEnd)));
    EXPECT_EQ(Text(b.Extract("", "fw")), "behind");
  }
}

// Where the linker put a stored signature on a 256-byte boundary, Open
// found an "archive" in our own plain code. No program of ours may hold
// the 32 bytes in one piece.
TEST(VoraxSignature, IsBuiltAtRunTimeAndLiesInNoProgramOfOurs) {
  const CVorax::Signature made = CVorax::MakeSignature();
  const Bytes want = Signature();
  ASSERT_EQ(Bytes(made.begin(), made.end()), want);
  std::vector<std::string> programs{RunningExecutable().string()};
#ifdef PELMORA_CLI_EXE
  programs.push_back(PELMORA_CLI_EXE);
  programs.push_back(PELMORA_CLI_MARKED_EXE);
#endif
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const Bytes bytes = ReadFile(program);
    ASSERT_GT(bytes.size(), 100000u);
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), want.begin(), want.end()), bytes.end());
    CVorax a;
    EXPECT_EQ(a.Open(program, true), CVorax::kOpenNoSignature);
  }
}

TEST_F(VoraxTest, SaveCutsWhatLiesBehindTheNewArchive) {
  fs::path host = Host(700);
  const auto hostOnly = ReadFile(host);
  CVorax a;
  a.Open(host, false);
  Bytes big(20000, 0);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
  ASSERT_EQ(a.Import("", Source("big", big), "big.bin"), 0);
  ASSERT_EQ(a.Save(), 0);
  const auto longSize = fs::file_size(host);

  // A shorter tree: nothing of the old archive may stay behind.
  CVorax b;
  ASSERT_EQ(b.Open(host, true), CVorax::kOpenOk);
  b.Clear();
  ASSERT_EQ(b.AddEmpty("", "150201b_ZAM.exe"), 0);
  ASSERT_EQ(b.Save(), 0);
  EXPECT_LT(fs::file_size(host), longSize);
  EXPECT_EQ(fs::file_size(host), 768u + 32 + 79 + 79);
  CVorax c;
  ASSERT_EQ(c.Open(host, false), CVorax::kOpenOk);
  ASSERT_EQ(c.root.children.size(), 1u);
  EXPECT_STREQ(c.root.children[0].name, "150201b_ZAM.exe");

  // An empty tree removes the archive and gives the host back.
  c.Clear();
  ASSERT_EQ(c.Save(), 0);
  Bytes cut = ReadFile(host);
  ASSERT_EQ(cut.size(), 768u);
  EXPECT_EQ(Bytes(cut.begin(), cut.begin() + 700), hostOnly);

  // Without an archive in the file, saving an empty tree leaves it alone.
  CVorax d;
  EXPECT_EQ(d.Open(Host(300, "plain.exe"), false), CVorax::kOpenNoSignature);
  EXPECT_EQ(d.Save(), 0);
  EXPECT_EQ(fs::file_size(Path("plain.exe")), 300u);
}

TEST_F(VoraxTest, SaveFetchesPayloadsLeftOnDisk) {
  WriteFile(Path("laid.exe"), HandLaidArchive());
  CVorax a;
  ASSERT_EQ(a.Open(Path("laid.exe"), true), CVorax::kOpenOk);
  ASSERT_EQ(a.AddEmpty("VORAX", "150201b_ZAM.exe"), 0);
  ASSERT_EQ(a.Save(), 0);
  CVorax b;
  ASSERT_EQ(b.Open(Path("laid.exe"), false), CVorax::kOpenOk);
  EXPECT_EQ(Text(b.Extract("", "a.txt")), "hello");
  EXPECT_EQ(Text(b.Extract("VORAX", "150101a_fw.hex")), kFirmware);
  EXPECT_NE(b.FindFile("VORAX", "150201b_ZAM.exe"), nullptr);

  CVorax fresh;  // never opened: there is no file to save into
  ASSERT_EQ(fresh.AddEmpty("", "x"), 0);
  EXPECT_EQ(fresh.Save(), 1);
}

TEST_F(VoraxTest, ImportRules) {
  WriteFile(Path("laid.exe"), HandLaidArchive());
  CVorax a;
  ASSERT_EQ(a.Open(Path("laid.exe"), false), CVorax::kOpenOk);
  Bytes limit(CVorax::kMaxFileSize, 'z');
  fs::path atLimit = Source("limit", limit);
  limit.push_back('z');
  fs::path overLimit = Source("over", limit);
  fs::path small = Source("small", "new content");

  EXPECT_EQ(a.Import("", overLimit, "over.bin"), 1);
  EXPECT_EQ(a.Import("", atLimit, "limit.bin"), 0);
  EXPECT_EQ(a.Import("", small, "x", std::nullopt, 1, 11), 1);       // sizeHigh set
  EXPECT_EQ(a.Import("", small, "x", std::nullopt, 0, 12), 1);       // file shorter than said
  EXPECT_EQ(a.Import("", Path("missing"), "x"), 1);
  EXPECT_EQ(a.Import("missing", small, "x"), 1);
  EXPECT_EQ(a.Import("", small, "VORAX"), 1);  // a directory of that name
  EXPECT_EQ(a.AddEmpty("", "VORAX"), 1);
  EXPECT_EQ(a.AddEmpty("nowhere", "x"), 1);
  ASSERT_EQ(a.root.children.size(), 3u);

  // Replacing keeps the entry's place.
  EXPECT_EQ(a.Import("", small, "a.txt", 42), 0);
  ASSERT_EQ(a.root.children.size(), 3u);
  EXPECT_STREQ(a.root.children[0].name, "a.txt");
  EXPECT_EQ(a.root.children[0].time, 42u);
  EXPECT_EQ(Text(a.Extract("", "a.txt")), "new content");
  // An existing file is left as it is by AddEmpty.
  EXPECT_EQ(a.AddEmpty("", "a.txt"), 0);
  EXPECT_EQ(Text(a.Extract("", "a.txt")), "new content");
  EXPECT_EQ(a.Extract("", "limit.bin"), Bytes(CVorax::kMaxFileSize, 'z'));

  // Long names are cut to 52 bytes, and the same long name replaces.
  const std::string longName(60, 'n');
  EXPECT_EQ(a.Import("", small, longName), 0);
  EXPECT_EQ(a.Import("", small, longName), 0);
  ASSERT_EQ(a.root.children.size(), 4u);
  EXPECT_EQ(std::string(a.root.children[3].name), longName.substr(0, 52));
  EXPECT_NE(a.FindFile("", longName), nullptr);  // lookups cut the same way
}

TEST_F(VoraxTest, DirectoryGrowsBy20RecordsUpTo4095Entries) {
  fs::path host = Host(256);
  CVorax a;
  a.Open(host, false);
  EXPECT_EQ(a.root.size, 1580u);
  for (int i = 0; i < 21; ++i) ASSERT_EQ(a.AddEmpty("", "e" + std::to_string(i)), 0);
  EXPECT_EQ(a.root.size, 3160u);
  ASSERT_EQ(a.Save(), 0);
  // The capacity is what the root record carries on disk.
  Bytes file = ReadFile(host);
  const std::size_t sizeField = 256 + 32 + 57;
  EXPECT_EQ(file[sizeField] | file[sizeField + 1] << 8, 3160);

  for (int i = 21; i < 4095; ++i) ASSERT_EQ(a.AddEmpty("", "e" + std::to_string(i)), 0);
  EXPECT_EQ(a.AddEmpty("", "one too many"), 1);
  EXPECT_EQ(a.Import("", Source("s", "x"), "one too many"), 1);
  EXPECT_EQ(a.Import("", Source("s", "x"), "e7"), 0);  // replacing still works
  ASSERT_EQ(a.Save(), 0);
  CVorax b;
  ASSERT_EQ(b.Open(host, false), CVorax::kOpenOk);
  EXPECT_EQ(b.root.children.size(), 4095u);
  EXPECT_EQ(Text(b.Extract("", "e7")), "x");
}

TEST_F(VoraxTest, OpenOfAMissingFileChangesNothing) {
  CVorax a;
  ASSERT_EQ(a.AddEmpty("", "kept"), 0);
  EXPECT_EQ(a.Open(Path("missing.exe"), false), CVorax::kOpenCantOpen);
  EXPECT_TRUE(a.path.empty());
  EXPECT_NE(a.FindFile("", "kept"), nullptr);
}

// Archives from elsewhere: nothing in them is believed beyond the bytes the
// file holds, and nothing they claim decides how much memory we ask for.
TEST_F(VoraxTest, HostileArchivesAreRefusedWithinBounds) {
  auto withRoot = [](std::uint16_t rootFlags) {
    Bytes b = HostAndSignature(16, 256);
    Append(b, Record("", 79, 0, 0, rootFlags));
    return b;
  };
  Bytes hugeCount = withRoot(0x8FFF);  // 4095 children, two records present
  Append(hugeCount, Record("one", 0, 0, 0, 0));
  Append(hugeCount, Record("two", 0, 0, 0, 0));
  Bytes hugeRaw = withRoot(0x8001);
  Append(hugeRaw, Record("f", 158, 0xFFFFFFF0, 0, 0));
  Append(hugeRaw, Bytes(64, 'x'));
  Bytes hugePacked = withRoot(0x8001);
  Append(hugePacked, Record("f", 158, 10, 0xFFFFFFF0, 0));
  Append(hugePacked, Bytes(64, 'x'));
  Bytes cutRecord = withRoot(0x8001);
  Append(cutRecord, Bytes(40, 'r'));
  Bytes cutRoot = HostAndSignature(16, 256);
  Append(cutRoot, Bytes(78, 0));
  Bytes rootIsFile = withRoot(0x0000);
  auto chain = [&](int dirs) {  // directories nested `dirs` deep below the root
    Bytes b = withRoot(0x8001);
    for (int i = 0; i < dirs; ++i) Append(b, Record("d", 0, 79, 0, i + 1 < dirs ? 0x8001 : 0x8000));
    return b;
  };

  struct Case {
    const char* what;
    Bytes file;
    int result;
    std::size_t children;  // what the root holds afterwards
  };
  const Case cases[] = {
      {"count far beyond the records present", hugeCount, CVorax::kOpenBadTree, 2},
      {"raw size past the end", hugeRaw, CVorax::kOpenBadTree, 1},
      {"packed size past the end", hugePacked, CVorax::kOpenBadTree, 1},
      {"child record cut short", cutRecord, CVorax::kOpenBadTree, 0},
      {"root record cut short", cutRoot, CVorax::kOpenBadTree, 0},
      {"root that is a file", rootIsFile, CVorax::kOpenBadTree, 0},
      {"nesting at the limit", chain(CVorax::kMaxDepth), CVorax::kOpenOk, 1},
      {"nesting past the limit", chain(CVorax::kMaxDepth + 1), CVorax::kOpenBadTree, 1},
      {"nesting far past the limit", chain(100000), CVorax::kOpenBadTree, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("bad.exe"), c.file);
    for (bool leaveOnDisk : {false, true}) {
      CVorax a;
      ResetLargestAllocation();
      EXPECT_EQ(a.Open(Path("bad.exe"), leaveOnDisk), c.result);
      EXPECT_LE(LargestAllocation(), 256 * 1024 + c.file.size());
      EXPECT_TRUE(a.root.IsDir());
      EXPECT_EQ(a.root.children.size(), c.children);
      EXPECT_EQ(a.root.flags & VORAX_FILE::kCountMask, c.children);
    }
  }
}

TEST_F(VoraxTest, ExtractGivesNothingForPayloadsThatDoNotFit) {
  Bytes packed = Zlib(kFirmware);
  const auto psize = static_cast<std::uint32_t>(packed.size());
  const auto fsize = static_cast<std::uint32_t>(kFirmware.size());
  Bytes b = HostAndSignature(16, 256);
  Append(b, Record("", 79, 0, 0, 0x8004));
  // Relative offsets: records 79..394, payloads from 395 on.
  Append(b, Record("short", 395, fsize - 1, psize, 0));
  Append(b, Record("long", 395 + psize, fsize + 1, psize, 0));
  Append(b, Record("bomb", 395 + 2 * psize, 0xFFFFFFF0, psize, 0));  // claims 4 GiB
  Append(b, Record("lying", 12345, 5, 0, 0));  // offset points elsewhere
  for (int i = 0; i < 3; ++i) Append(b, packed);
  Append(b, Bytes{'r', 'i', 'g', 'h', 't'});
  WriteFile(Path("sizes.exe"), b);

  for (bool leaveOnDisk : {false, true}) {
    SCOPED_TRACE(leaveOnDisk);
    CVorax a;
    ASSERT_EQ(a.Open(Path("sizes.exe"), leaveOnDisk), CVorax::kOpenOk);
    EXPECT_FALSE(a.Extract("", "short"));
    EXPECT_FALSE(a.Extract("", "long"));
    ResetLargestAllocation();
    EXPECT_FALSE(a.Extract("", "bomb"));
    EXPECT_LE(LargestAllocation(), b.size());
    // The offset in the record is not believed: the payload is where it lay.
    EXPECT_EQ(Text(a.Extract("", "lying")), "right");
  }
}

// Found by fuzzing: with payloads left on disk, a record that claims a
// stored size far past the file's end must not make Extract ask for it.
TEST_F(VoraxTest, PayloadLeftOnDiskIsCheckedBeforeItIsAllocated) {
  Bytes b = HostAndSignature(16, 256);
  Append(b, Record("", 79, 0, 0, 0x8001));
  Append(b, Record("huge", 158, 100, 0xFFFFF000, 0));
  WriteFile(Path("huge.exe"), b);
  CVorax a;
  a.Open(Path("huge.exe"), true);
  ResetLargestAllocation();
  EXPECT_FALSE(a.Extract("", "huge"));
  EXPECT_LE(LargestAllocation(), b.size());
}

}  // namespace
}  // namespace pelmora::files_test
