// Writing the image as Intel HEX.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "files/HexFile.h"
#include "FilesTestUtil.h"
#include "HexRecords.h"

namespace pelmora::files_test {
namespace {

// A record line as StoreHex ends it.
std::string Line(const std::string& body) {
  std::string r = Ihex(body);
  r.insert(r.size() - 1, "\r");
  return r;
}

const std::string kEnd = ":00000001FF\r\n";

class HexWriteTest : public ScratchTest {
 protected:
  std::string Store(THexFile& image) {
    EXPECT_EQ(image.StoreHex(Path("out.hex")), 0) << image.message;
    return ReadText(Path("out.hex"));
  }
};

TEST_F(HexWriteTest, EmptyImageGivesOnlyTheEndRecord) {
  THexFile image(300);
  EXPECT_EQ(Store(image), kEnd);
}

TEST_F(HexWriteTest, LeadingBytesOfTheFirstLineAreFilled) {
  THexFile image(64);
  image.data[5] = 0x11, image.data[6] = 0x22, image.data[7] = 0x33;
  EXPECT_EQ(Store(image), ":020000020000FC\r\n" + Line("08000000FFFFFFFFFF112233") + kEnd);
}

TEST_F(HexWriteTest, IsolatedBytesGetTheirOwnSegment) {
  THexFile image(0x20000);
  image.data[0x12345] = 0xAA, image.data[0x12346] = 0xBB;
  EXPECT_EQ(Store(image), Line("020000021234") + Line("02000500AABB") + kEnd);
}

TEST_F(HexWriteTest, RunOfLinesIsTrimmedOnlyAtItsEnds) {
  // Lines 1 to 4 hold data, with holes (0xFF) inside; the run starts inside
  // line 1 and ends inside line 4, short of the image's end.
  THexFile image(0x4C);
  for (int i = 0x1C; i < 0x34; ++i) image.data[i] = static_cast<std::uint8_t>(i);
  image.data[0x25] = 0xFF;
  image.data[0x40] = 0x40;
  image.data[0x47] = 0x47;
  // The first record's segment is its start rounded down to 16 bytes.
  EXPECT_EQ(Store(image), Line("020000020001") + Line("04000C001C1D1E1F") +
                              Line("100010002021222324FF262728292A2B2C2D2E2F") +
                              Line("1000200030313233" + std::string(24, 'F')) +
                              Line("0800300040FFFFFFFFFFFF47") + kEnd);
}

TEST_F(HexWriteTest, NewSegmentOnlyWhenARecordLeavesTheWindow) {
  THexFile image(0x20000);
  image.data[0] = 1;
  image.data[0xFFF8] = 2;
  image.data[0x10010] = 3;
  EXPECT_EQ(Store(image), Line("020000020000") + Line("0100000001") + Line("01FFF80002") +
                              Line("020000021001") + Line("0100000003") + kEnd);
}

TEST_F(HexWriteTest, DataFromOneMegabyteUpUsesLinearRecords) {
  THexFile image(0x100020);
  image.data[0x10] = 1;
  image.data[0x100001] = 2;
  EXPECT_EQ(Store(image), Line("020000040000") + Line("0100100001") + Line("020000040010") +
                              Line("0100010002") + kEnd);
}

TEST_F(HexWriteTest, ReadsBackToTheSameImage) {
  THexFile image(0x30000);
  std::mt19937 rng(7);
  // Runs of data of random length at random places, 0xFF bytes inside them.
  for (int run = 0; run < 60; ++run) {
    std::uint32_t at = rng() % image.size, len = 1 + rng() % 300;
    for (std::uint32_t i = at; i < at + len && i < image.size; ++i)
      image.data[i] = rng() % 5 == 0 ? 0xFF : static_cast<std::uint8_t>(rng());
  }
  ASSERT_EQ(image.StoreHex(Path("round.hex")), 0) << image.message;
  THexFile back(image.size);
  ASSERT_EQ(back.LoadHex(Path("round.hex")), 0) << back.message;
  EXPECT_EQ(std::memcmp(back.data.get(), image.data.get(), image.size), 0);
}

// Erased stretches are skipped a word at a time: a lone byte must still be
// seen in any place of a line and of a page, also in an end too short for
// a whole word, and above 1 MiB where it decides the kind of records.
TEST_F(HexWriteTest, LoneByteIsSeenWhereverItLies) {
  for (std::uint32_t size : {13u, 40u}) {
    for (std::uint32_t at = 0; at < size; ++at) {
      SCOPED_TRACE("size " + std::to_string(size) + ", byte at " + std::to_string(at));
      THexFile image(size);
      image.data[at] = 0x5A;
      ASSERT_EQ(image.PageHex(7), 1);
      EXPECT_EQ(image.pageMap[at / 7], 1);
      ASSERT_EQ(image.StoreHex(Path("lone.hex")), 0) << image.message;
      THexFile back(size);
      ASSERT_EQ(back.LoadHex(Path("lone.hex")), 0) << back.message;
      EXPECT_EQ(std::memcmp(back.data.get(), image.data.get(), size), 0);
    }
  }
  for (std::uint32_t at : {0x100000u, 0x100004u}) {
    THexFile image(0x100005);
    image.data[at] = 1;
    EXPECT_NE(Store(image).find(Line("020000040010")), std::string::npos) << at;
  }
}

TEST_F(HexWriteTest, FailuresLeaveAMessage) {
  SKIP_WITHOUT_FILE_SIZE_LIMIT();
  THexFile image(16);
  image.data[0] = 0;
  EXPECT_EQ(image.StoreHex(dir_), 1);  // a directory cannot be created as a file
  EXPECT_STREQ(image.message, "StoreHex: Can't create file !");
  {
    FileSizeLimit limit(0);
    EXPECT_EQ(image.StoreHex(dir_ / "out.hex"), 1);
  }
  EXPECT_STREQ(image.message, "StoreHex: error writing to hex file !");
  EXPECT_FALSE(fs::exists(dir_ / "out.hex"));
}

}  // namespace
}  // namespace pelmora::files_test
