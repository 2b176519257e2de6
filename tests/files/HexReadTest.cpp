// Reading Intel HEX and Motorola S-record files into the image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "files/HexFile.h"
#include "files/Vorax.h"
#include "FilesTestUtil.h"
#include "HexRecords.h"

namespace pelmora::files_test {
namespace {

class HexReadTest : public ScratchTest {
 protected:
  // Loads `text` into a fresh image of `size` bytes; returns LoadHex's result.
  int Load(const std::string& text, std::uint32_t size = 0x100, std::uint32_t erasePrefix = 0) {
    WriteFile(Path("in.hex"), text);
    image_.SetSize(size);
    image_.erasePrefix = erasePrefix;
    return image_.LoadHex(Path("in.hex"));
  }
  // The image as bytes, for whole-image comparisons.
  Bytes Image() const { return Bytes(image_.data.get(), image_.data.get() + image_.size); }

  THexFile image_;
};

struct FailCase {
  const char* what;
  std::string text;
  const char* message;
};

TEST_F(HexReadTest, FailuresNameTheLineAndCause) {
  const std::string end = ":00000001FF\n";
  const std::string data16 = Ihex("10000000000102030405060708090A0B0C0D0E0F");
  std::string badDigit = data16;
  badDigit[41] = 'G';  // first digit of the check sum
  const FailCase cases[] = {
      {"checksum, counted after a comment line", "; made by hand\n:0400000001020304F1\n" + end,
       "LoadHex: Checksum error (line:2) !"},
      {"record reaching past the image", Ihex("0400FE0001020304") + end,
       "LoadHex: Address space overflow (line:1) !"},
      {"start linear address record", Ihex("0100000011") + Ihex("0400000500000000") + end,
       "LoadHex: Unknown rectype (line:2) !"},
      {"no end record", Ihex("0400000001020304"), "LoadHex: Unexpected end of file !"},
      {"no record at all", "just text\n\n", "LoadHex: Unexpected end of file !"},
      {"line without ':' after the first record", data16 + data16 + "0400000001020304F2\n" + end,
       "LoadHex: Error in file (line:3, char:1) !"},
      {"bad digit in the check sum of a 16-byte record", badDigit + end,
       "LoadHex: Error in file (line:1, char:42) !"},
      {"bad digit in the address", ":04001Z0001020304F2\n" + end,
       "LoadHex: Error in file (line:1, char:4) !"},
      {"record cut short", ":0400000001\n" + end, "LoadHex: Error in file (line:1, char:12) !"},
      {"segment record without its two bytes", Ihex("00000002") + end,
       "LoadHex: Error in file (line:1, char:2) !"},
      {"122 data bytes do not fit a line", Ihex("7A000000" + std::string(244, '0')) + end,
       "LoadHex: Error in file (line:1, char:254) !"},
      {"nothing but 0xFF", Ihex("02000000FFFF") + end, "LoadHex: PageHex - Empty hex file !"},
      {"Motorola check sum", "S106000001020300\nS9030000FC\n",
       "LoadHex: Checksum error (line:1) !"},
      {"Motorola type S4", Srec('1', "0000", "01") + "S4030000FC\n",
       "LoadHex: Error in file (line:2, char:2) !"},
      {"Motorola type S6", "S6040000000FB\n", "LoadHex: Error in file (line:1, char:2) !"},
      {"Motorola count below the address", "S1020000FD\n",
       "LoadHex: Error in file (line:1, char:3) !"},
      {"Motorola record past the image", Srec('2', "0000FE", "010203") + Srec('9', "0000", ""),
       "LoadHex: Address space overflow (line:1) !"},
      {"S5 count that does not match", Srec('0', "0000", "41") + Srec('1', "0000", "01") +
                                           Srec('5', "0002", "") + Srec('9', "0000", ""),
       "LoadHex: Record count mismatch (line:3) !"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Load(c.text), 1);
    EXPECT_STREQ(image_.message, c.message);
  }
}

TEST_F(HexReadTest, ParseCodePacksPositionOrKindOverLine) {
  image_.SetSize(0x100);
  std::string text = "\n" + Ihex("0400000001020304");
  text[text.size() - 2] = 'x';  // second digit of the check sum, position 18
  FILE* f = fmemopen(text.data(), text.size(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(image_.ParseHex(f), (18 << 16) | 2);
  std::fclose(f);

  text = Ihex("0400000001020304") + ":0400000001020304F1\n";
  f = fmemopen(text.data(), text.size(), "rb");
  EXPECT_EQ(image_.ParseHex(f), static_cast<std::int32_t>((THexFile::kChecksumError << 16) | 2));
  std::fclose(f);
}

TEST_F(HexReadTest, OpenAndMemoryFailures) {
  image_.SetSize(16);
  EXPECT_EQ(image_.LoadHex(Path("missing.hex")), 1);
  EXPECT_STREQ(image_.message, "LoadHex: Can't open file !");
  // A directory opens for reading but is no file.
  EXPECT_EQ(image_.LoadHex(dir_), 1);
  EXPECT_STREQ(image_.message, "LoadHex: Can't open file !");

  THexFile unsized;  // never given a size: no data array
  WriteFile(Path("ok.hex"), Ihex("0100000001") + ":00000001FF\n");
  EXPECT_EQ(unsized.LoadHex(Path("ok.hex")), 1);
  EXPECT_STREQ(unsized.message, "LoadHex: Not enought memory !");
  EXPECT_EQ(unsized.ParseHex(nullptr), THexFile::kNoData);
  EXPECT_EQ(image_.ParseHex(nullptr), THexFile::kCantRewind);
}

TEST_F(HexReadTest, IntelWithHolesCommentsAndLooseText) {
  // Comment and empty line before the first record; lower-case digits; text
  // behind the check sum; an odd byte count; CR LF line ends; a 0xFF inside
  // the data; holes between the records.
  std::string text = "# build 42\r\n\r\n" + Ihex("03000200A1B2C3");
  text += ":02001000ff0aE5 trailing words\r\n";
  text += Ihex("0500F0000102FF0405") + ":00000001FF\r\n";
  text += "junk after the end record is never read\n";
  ASSERT_EQ(Load(text), 0) << image_.message;

  Bytes want(0x100, 0xFF);
  want[2] = 0xA1, want[3] = 0xB2, want[4] = 0xC3;
  want[0x10] = 0xFF, want[0x11] = 0x0A;
  want[0xF0] = 1, want[0xF1] = 2, want[0xF3] = 4, want[0xF4] = 5;
  EXPECT_EQ(Image(), want);
  EXPECT_EQ(image_.format, THexFile::kFormatIntel);
  // LoadHex pages by 16 bytes itself.
  EXPECT_EQ(image_.pageSize, 16);
  EXPECT_EQ(image_.pageCount, 16);
  EXPECT_EQ(image_.pagesUsed, 3);
}

TEST_F(HexReadTest, SegmentAddressingWrapsInsideItsSegment) {
  // Segment 0x1000 (base 0x10000); 4 bytes at offset 0xFFFE wrap to base+0.
  std::string text = Ihex("020000021000") + Ihex("04FFFE00A1A2A3A4") + Ihex("0400000300001234") +
                     ":00000001FF\n";
  ASSERT_EQ(Load(text, 0x20000), 0) << image_.message;
  Bytes want(0x20000, 0xFF);
  want[0x1FFFE] = 0xA1, want[0x1FFFF] = 0xA2, want[0x10000] = 0xA3, want[0x10001] = 0xA4;
  EXPECT_EQ(Image(), want);
}

TEST_F(HexReadTest, LinearAddressesFromOneMegabyteAreSkipped) {
  image_.addressLimit = 0xFFFFFFFF;  // the reader sets its own limit for Intel HEX
  std::string text = Ihex("020000040001") + Ihex("02001000ABCD") +  // 0x10010
                     Ihex("020000040010") + Ihex("0200000011FF") +  // 1 MiB: skipped
                     Ihex("020000040000") + Ihex("0100000077") + ":00000001FF\n";
  ASSERT_EQ(Load(text, 0x20000), 0) << image_.message;
  Bytes want(0x20000, 0xFF);
  want[0x10010] = 0xAB, want[0x10011] = 0xCD, want[0] = 0x77;
  EXPECT_EQ(Image(), want);
  EXPECT_EQ(image_.addressLimit, THexFile::kIntelAddressLimit);
}

// What the reader leaves out is counted and named, so that a tool that
// rewrites a file can say what the image lacks. The cases run on one image
// in this order: a file that skips nothing clears what the one before left.
TEST_F(HexReadTest, SkippedRecordsAreCountedAndNamed) {
  const std::string end = ":00000001FF\n";
  const auto hex4 = [](unsigned v) { return Hex2(v >> 8) + Hex2(v); };
  const std::string low = Ihex("020000040000") + Ihex("0100000099");  // one byte kept at 0
  std::string flash;  // 240 bytes from 0
  for (unsigned r = 0; r < 15; ++r) flash += Ihex("10" + hex4(r * 16) + "00" + std::string(32, 'A'));
  // An EEPROM section at 0x810000: 34 bytes in three records, one range.
  const std::string eeprom = Ihex("020000040081") + Ihex("10000000" + std::string(32, 'E')) +
                             Ihex("10001000" + std::string(32, 'E')) + Ihex("02002000EEEE");
  std::string many = Ihex("020000040081");  // 20 single bytes apart, then one that continues the last
  for (unsigned i = 0; i < 20; ++i) many += Ihex("01" + hex4(i * 2) + "0011");
  many += Ihex("0100270011");
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t read, skipped, ranges;
    const char* named;
  };
  const Case cases[] = {
      {"flash and an EEPROM section", flash + eeprom + Ihex("020000040000") + Ihex("01010000AA") + end, 275, 34, 1,
       "0x810000-0x810021"},
      {"flash alone", flash + end, 240, 0, 0, ""},
      {"two sections apart, one of a single byte",
       Ihex("020000040081") + Ihex("020000001122") + Ihex("020000040082") + Ihex("0100050033") + low + end, 4, 3, 2,
       "0x810000-0x810001, 0x820005"},
      {"more ranges than are kept", many + low + end, 22, 21, 20,
       "0x810000, 0x810002, 0x810004, 0x810006, 0x810008, 0x81000A, 0x81000C, 0x81000E, 0x810010, 0x810012, "
       "0x810014, 0x810016, 0x810018, 0x81001A, 0x81001C, 0x81001E, 4 more"},
      {"Motorola, which skips nothing", Srec('2', "010000", "0102") + Srec('3', "00000010", "03") + Srec('7', "00000000", ""),
       3, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Load(c.text, 0x100000), 0) << image_.message;
    EXPECT_EQ(image_.dataBytesRead, c.read);
    EXPECT_EQ(image_.skippedBytes, c.skipped);
    EXPECT_EQ(image_.skippedRangeCount, c.ranges);
    EXPECT_EQ(image_.SkippedRangesText(), c.named);
    EXPECT_LE(image_.skippedRanges.size(), THexFile::kSkippedRangesKept);
  }
  // The bytes kept are where they belong, the skipped ones nowhere.
  ASSERT_EQ(Load(cases[0].text, 0x100000), 0) << image_.message;
  Bytes want(0x100000, 0xFF);
  std::fill(want.begin(), want.begin() + 240, 0xAA);
  want[0x100] = 0xAA;
  EXPECT_EQ(Image(), want);
}

TEST_F(HexReadTest, LongestRecordsFitTheLine) {
  // 121 data bytes make a 253-character Intel line; 120 bytes behind an
  // S3 address make a 254-character line, exactly the line buffer.
  std::string bytes121, bytes120;
  for (int i = 0; i < 121; ++i) bytes121 += Hex2(i);
  for (int i = 0; i < 120; ++i) bytes120 += Hex2(i + 1);
  std::string intel = Ihex("79000000" + bytes121) + ":00000001FF\n";
  ASSERT_EQ(intel.find('\n'), 253u);
  // CR LF as a binary-mode stream sees it.
  std::string crlf = intel;
  crlf.insert(253, "\r");
  std::string mot = Srec('3', "00000010", bytes120) + Srec('7', "00000000", "");
  ASSERT_EQ(mot.find('\n'), 254u);
  std::string motCrlf = mot;
  motCrlf.insert(254, "\r");

  for (const std::string& text : {intel, crlf}) {
    ASSERT_EQ(Load(text), 0) << image_.message;
    for (int i = 0; i < 121; ++i) ASSERT_EQ(image_.data[i], i);
  }
  for (const std::string& text : {mot, motCrlf}) {
    ASSERT_EQ(Load(text), 0) << image_.message;
    for (int i = 0; i < 120; ++i) ASSERT_EQ(image_.data[0x10 + i], i + 1);
  }
}

TEST_F(HexReadTest, MotorolaRecordsOfAllAddressSizes) {
  std::string text = "comment line before the records\n" + Srec('0', "0000", "48445200") +
                     Srec('1', "0010", "0102") + Srec('2', "010000", "0304") +
                     Srec('3', "00010100", "05") + Srec('5', "0003", "") +
                     Srec('8', "000000", "") + Srec('1', "0000", "EE");  // behind the end
  ASSERT_EQ(Load(text, 0x20000), 0) << image_.message;
  Bytes want(0x20000, 0xFF);
  want[0x10] = 1, want[0x11] = 2, want[0x10000] = 3, want[0x10001] = 4, want[0x10100] = 5;
  EXPECT_EQ(Image(), want);
  EXPECT_EQ(image_.format, THexFile::kFormatMotorola);
  EXPECT_EQ(std::memcmp(image_.header, "HDR\0", 4), 0);

  // No S0, but an S5 that matches the data records so far: accepted.
  text = Srec('1', "0000", "01") + Srec('1', "0001", "02") + Srec('5', "0002", "") +
         Srec('9', "0000", "");
  EXPECT_EQ(Load(text), 0) << image_.message;
}

TEST_F(HexReadTest, ErasePrefixClearsTheStartAfterTheEndRecord) {
  std::string text = Ihex("020000040000") + Ihex("02BFFE000102") + Ihex("02C000000304") +
                     ":00000001FF\n";
  ASSERT_EQ(Load(text, 0x10000, 0xC000), 0) << image_.message;
  EXPECT_EQ(image_.data[0xBFFE], 0xFF);
  EXPECT_EQ(image_.data[0xBFFF], 0xFF);
  EXPECT_EQ(image_.data[0xC000], 3);
  EXPECT_EQ(image_.erasePrefix, 0xC000u);  // survives the parse

  text = Srec('1', "BFFF", "01") + Srec('1', "C000", "02") + Srec('9', "0000", "");
  ASSERT_EQ(Load(text, 0x10000, 0xC000), 0) << image_.message;
  EXPECT_EQ(image_.data[0xBFFF], 0xFF);
  EXPECT_EQ(image_.data[0xC000], 2);
}

TEST_F(HexReadTest, FailureLineBeyond65535IsReportedInFull) {
  std::string text;
  for (int i = 0; i < 70000; ++i) text += "; filler\n";
  text += Ihex("0100000001") + ":0100000001FF\n";  // line 70002: bad check sum
  EXPECT_EQ(Load(text), 1);
  EXPECT_STREQ(image_.message, "LoadHex: Checksum error (line:70002) !");
}

TEST_F(HexReadTest, StreamIsReadFromItsStartAndRefilled) {
  image_.SetSize(16);
  image_.data[9] = 0x55;  // stale byte from an earlier use
  std::string text = Ihex("0100000042") + ":00000001FF\n";
  FILE* f = fmemopen(text.data(), text.size(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  EXPECT_EQ(image_.ParseHex(f), 0);
  std::fclose(f);
  EXPECT_EQ(image_.data[0], 0x42);
  EXPECT_EQ(image_.data[9], 0xFF);
}

// The reader takes a file in blocks of 64 KiB: wherever a block ends, in a
// record, between its CR and LF or right after them, the lines read the same.
TEST_F(HexReadTest, LinesAcrossTheReadBlocksReadTheSame) {
  constexpr std::uint32_t kSize = 0x18000;  // 96 KiB of data, some 270 KB of text
  Bytes want(kSize);
  std::string records;
  for (std::uint32_t a = 0; a < kSize; a += 16) {
    std::string body = "10" + Hex2(a >> 8) + Hex2(a) + "00";
    for (std::uint32_t k = 0; k < 16; ++k) {
      want[a + k] = static_cast<std::uint8_t>((a + k) * 7 + (a >> 16));
      body += Hex2(want[a + k]);
    }
    if (a % 0x10000 == 0) records += Ihex("02000004" + Hex2(0) + Hex2(a >> 16));
    std::string line = Ihex(body);
    line.insert(line.size() - 1, "\r");
    records += line;
  }
  records += ":00000001FF\r\n";
  // A record line is 45 characters with its CR LF: leading filler lines of
  // 0 to 45 characters put every character of a record on the block's end.
  for (std::size_t shift = 0; shift <= 45; ++shift) {
    const std::string text = std::string(shift, ';') + "\n" + records;
    ASSERT_EQ(Load(text, kSize), 0) << "shift " << shift << ": " << image_.message;
    ASSERT_EQ(Image(), want) << "shift " << shift;
  }
}

TEST(HexPageTest, MarksPagesThatHoldData) {
  THexFile image(1000);
  image.data[0] = 0;
  image.data[511] = 1;
  image.data[999] = 2;
  EXPECT_EQ(image.PageHex(256), 3);
  EXPECT_EQ(image.pageCount, 4);
  const std::uint8_t want[] = {1, 1, 0, 1};
  EXPECT_EQ(std::memcmp(image.pageMap.get(), want, 4), 0);
  EXPECT_EQ(image.PageHex(0), -1);
  EXPECT_EQ(image.pageCount, 0);
}

// Updater mode: every read takes the text from the archive, whatever the path.
class HexUpdaterTest : public HexReadTest {
 protected:
  void TearDown() override {
    SetIncludedHex(nullptr, "");
    HexReadTest::TearDown();
  }
  void Include(const std::string& text, const std::string& name = "150101a_fw.hex") {
    WriteFile(Path(name), text);
    ASSERT_EQ(archive_.Import("", Path(name), name), 0);
    SetIncludedHex(&archive_, "150101a_fw.hex");
  }
  CVorax archive_;
};

TEST_F(HexUpdaterTest, ReadsTheIncludedHexWhateverThePath) {
  // LF-only text with a comment and an empty line before the records, long
  // enough to be stored packed, and a NUL behind the end record.
  std::string text = "; " + std::string(100, '=') + "\n\n" + Ihex("03000000112233") +
                     ":00000001FF\n" + std::string(1, '\0') + "ignored";
  Include(text);
  ASSERT_NE(archive_.root.children[0].packedSize, 0u);
  image_.SetSize(16);
  ASSERT_EQ(image_.LoadHex(Path("no such file.hex")), 0) << image_.message;
  EXPECT_EQ(image_.data[2], 0x33);
  EXPECT_EQ(image_.ParseHex(nullptr), 0);
}

TEST_F(HexUpdaterTest, AnImageThatIsNoFirmwareReadsItsOwnFile) {
  Include(Ihex("0100000001") + ":00000001FF\n");
  WriteFile(Path("reference.hex"), Ihex("0100000077") + ":00000001FF\n");
  image_.SetSize(16);
  image_.readsIncluded = false;
  ASSERT_EQ(image_.LoadHex(Path("reference.hex")), 0) << image_.message;
  EXPECT_EQ(image_.data[0], 0x77);
}

TEST_F(HexUpdaterTest, NulEndsTheIncludedText) {
  Include(Ihex("0100000001") + std::string(1, '\0') + ":00000001FF\n");
  image_.SetSize(16);
  EXPECT_EQ(image_.LoadHex("x"), 1);
  EXPECT_STREQ(image_.message, "LoadHex: Unexpected end of file !");
}

TEST_F(HexUpdaterTest, MissingIncludedHexIsReportedAsNoData) {
  Include(Ihex("0100000001") + ":00000001FF\n", "150101a_other.hex");
  image_.SetSize(16);
  EXPECT_EQ(image_.LoadHex(Path("in.hex")), 1);
  EXPECT_STREQ(image_.message, "LoadHex: Not enought memory !");
}

}  // namespace
}  // namespace pelmora::files_test
