// Cross-checks against tools we did not write: files made by srecord's
// srec_cat and binutils' objcopy must load to exactly the bytes those tools
// give as binary, and what StoreHex writes must read back with srec_cat.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "files/HexFile.h"
#include "FilesTestUtil.h"

namespace pelmora::files_test {
namespace {

// The committed fixtures: one image with holes, made by both tools in six
// record forms (see tests/data/files/README.md).
TEST(HexToolFixtures, LoadToTheBytesOfTheToolsBinary) {
  const Bytes window = ReadFile(DataDir() / "holes.bin");
  ASSERT_EQ(window.size(), 0x300u);
  struct Fixture {
    const char* file;
    std::uint32_t end;  // the file holds the window up to here
  };
  const Fixture fixtures[] = {
      {"holes_linear.hex", 0x10200}, {"holes_segment.hex", 0x10200},
      {"holes_objcopy.hex", 0x10200}, {"holes.s28", 0x10200},
      {"holes_objcopy.s37", 0x10200}, {"low.s19", 0x10000},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.file);
    THexFile image(0x10200);
    ASSERT_EQ(image.LoadHex(DataDir() / f.file), 0) << image.message;
    Bytes want(0x10200, 0xFF);
    std::copy(window.begin(), window.begin() + (f.end - 0xFF00), want.begin() + 0xFF00);
    EXPECT_EQ(Bytes(image.data.get(), image.data.get() + image.size), want);
  }
}

class HexToolTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (!HaveTool("srec_cat")) GTEST_SKIP() << "srec_cat not installed";
  }

  // Runs of random data with gaps of 0xFF between them, and single 0xFF
  // bytes inside the runs. Byte 0 holds data, so tools' binaries start there.
  static Bytes RandomImage(std::uint32_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes img(size, 0xFF);
    for (std::uint32_t at = 0; at < size;) {
      std::uint32_t run = 1 + rng() % 700;
      for (std::uint32_t i = at; i < at + run && i < size; ++i)
        img[i] = rng() % 9 == 0 ? 0xFF : static_cast<std::uint8_t>(rng());
      at += run + rng() % 900;
    }
    img[0] = 0x5A;
    return img;
  }

  std::string Q(const std::string& name) const { return "'" + Path(name).string() + "'"; }

  // What srec_cat makes of `file` as a binary image of `size` bytes.
  Bytes SrecBinary(const std::string& file, const std::string& format, std::uint32_t size) {
    EXPECT_TRUE(RunCommand("srec_cat " + Q(file) + " " + format + " -fill 0xFF 0 " +
                           std::to_string(size) + " -o " + Q("tool.bin") + " -binary"));
    return ReadFile(Path("tool.bin"));
  }

  Bytes Load(const std::string& file, std::uint32_t size) {
    THexFile image(size);
    EXPECT_EQ(image.LoadHex(Path(file)), 0) << file << ": " << image.message;
    return Bytes(image.data.get(), image.data.get() + image.size);
  }
};

TEST_F(HexToolTest, SrecCatFilesLoadToItsBinary) {
  struct Writer {
    const char* args;    // srec_cat output options
    const char* reader;  // its input option to read the file back
    std::uint32_t size;
  };
  // An execution start address gives the S-records their end record; Intel
  // files end with one anyway and would get a start record we refuse.
  const Writer writers[] = {
      {"-o in.fw -intel", "-intel", 0x30000},
      {"-o in.fw -intel -address-length=3 -obs=16", "-intel", 0x30000},
      {"-execution-start-address=0 -o in.fw -motorola -address-length=2 -obs=16", "-motorola",
       0x10000},
      {"-execution-start-address=0 -o in.fw -motorola -address-length=3 -obs=40", "-motorola",
       0x30000},
      // 120 bytes behind an S3 address fill a line of exactly 254 characters.
      {"-execution-start-address=0 -o in.fw -motorola -address-length=4 -obs=120", "-motorola",
       0x30000},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.args);
    WriteFile(Path("img.bin"), RandomImage(w.size, w.size + std::strlen(w.args)));
    ASSERT_TRUE(RunCommand("cd '" + dir_.string() + "' && srec_cat img.bin -binary" +
                           " -unfill 0xFF 4 " + w.args));
    EXPECT_EQ(Load("in.fw", w.size), SrecBinary("in.fw", w.reader, w.size));
  }
}

TEST_F(HexToolTest, ObjcopyFilesLoadToItsBinary) {
  if (!HaveTool("objcopy")) GTEST_SKIP() << "objcopy not installed";
  const std::uint32_t size = 0x28000;
  WriteFile(Path("img.bin"), RandomImage(size, 11));
  ASSERT_TRUE(RunCommand("srec_cat " + Q("img.bin") + " -binary -unfill 0xFF 4 -o " +
                         Q("src.s37") + " -motorola -address-length=4"));
  // objcopy writes its own records from that, in both forms.
  ASSERT_TRUE(RunCommand("objcopy -I srec -O ihex " + Q("src.s37") + " " + Q("obj.hex")));
  ASSERT_TRUE(RunCommand("objcopy -I srec -O srec " + Q("src.s37") + " " + Q("obj.srec")));
  ASSERT_TRUE(RunCommand("objcopy -I ihex -O binary --gap-fill 0xff " + Q("obj.hex") + " " +
                         Q("obj.bin")));
  // objcopy's binary runs from the lowest to the highest data byte.
  Bytes tool = ReadFile(Path("obj.bin"));
  ASSERT_FALSE(tool.empty());
  tool.resize(size, 0xFF);
  EXPECT_EQ(Load("obj.hex", size), tool);
  EXPECT_EQ(Load("obj.srec", size), tool);
}

TEST_F(HexToolTest, StoreHexReadsBackWithSrecCat) {
  struct Case {
    std::uint32_t size;
    unsigned seed;
  };
  // The second image has data from 1 MiB up, which needs linear records.
  for (const Case c : {Case{0x30000, 5}, Case{0x104000, 6}}) {
    SCOPED_TRACE(c.size);
    THexFile image(c.size);
    Bytes img = RandomImage(c.size, c.seed);
    std::memcpy(image.data.get(), img.data(), img.size());
    ASSERT_EQ(image.StoreHex(Path("out.hex")), 0) << image.message;
    EXPECT_EQ(SrecBinary("out.hex", "-intel", c.size), img);
  }
}

}  // namespace
}  // namespace pelmora::files_test
