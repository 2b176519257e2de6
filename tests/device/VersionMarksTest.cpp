// Version marks, serial numbers and programming times: their texts, marks
// taken from file names and dates, and the order of marks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <set>

#include "device/VersionMarks.h"
#include "link/ZamChannel.h"
#include "DeviceTestUtil.h"

namespace pelmora::test {
namespace {

constexpr time_t k20261214_094534 = 1797241534;  // UTC
constexpr time_t k20261214_123456 = 1797251696;  // UTC
constexpr time_t k20250307_233000 = 1741390200;  // UTC

TEST(SerialText, FormatsTimeStationAndRandomByte) {
  EXPECT_EQ(SerialText(SerialBytes{0x3C, 0, 56, 34, 12, 14, 12, 26}), "261214-123456-0003c");
  EXPECT_EQ(SerialText(SerialBytes{0xA7, 249, 5, 4, 3, 2, 1, 18}), "180102-030405-249a7");
  // The year byte alone says whether there is a serial number.
  EXPECT_EQ(SerialText(SerialBytes{1, 2, 3, 4, 5, 6, 7, 0xFF}), "none");
}

TEST(VersionText, WritesPlusOrUnderscoreAfterTheLetter) {
  EXPECT_EQ(VersionText(VersionMarkBytes{0xC1, 14, 12, 26}), "261214A+");
  EXPECT_EQ(VersionText(VersionMarkBytes{0x41, 14, 12, 26}), "261214A_");
  EXPECT_EQ(VersionText(VersionMarkBytes{0x40, 7, 3, 25}), "250307@_");
  EXPECT_EQ(VersionText(VersionMarkBytes{0x41, 14, 12, 0xFF}), "none");
}

TEST(ProgTimeText, ShowsLocalTime) {
  ScopedEnv tz("TZ", "UTC0");
  EXPECT_EQ(ProgTimeText(k20261214_094534), "14.12.2026-09:45:34");
  EXPECT_EQ(ProgTimeText(1000000000), "09.09.2001-01:46:40");
  ScopedEnv plusOne("TZ", "XXX-1");
  EXPECT_EQ(ProgTimeText(k20261214_094534), "14.12.2026-10:45:34");
}

TEST(ProgTimeText, NoneAndUnconvertibleTimes) {
  EXPECT_EQ(ProgTimeText(0xFFFFFFFF), "none");
  EXPECT_EQ(ProgTimeText(0x80000000), "error");
  EXPECT_EQ(ProgTimeText(0xFFFFFFFE), "error");
}

TEST(MakeSerialNumber, TakesLowRandomByteStationAndLocalTime) {
  ScopedEnv tz("TZ", "UTC0");
  const SerialBytes serial = MakeSerialNumber(0x1233C, 0, k20261214_123456);
  EXPECT_EQ(serial, (SerialBytes{0x3C, 0, 56, 34, 12, 14, 12, 26}));
  EXPECT_EQ(SerialText(serial), "261214-123456-0003c");
  EXPECT_EQ(MakeSerialNumber(7, 42, k20261214_123456)[1], 42);
}

// Processes started in the same second (a station starting several
// programs at once) must not draw the same random byte: the channel's
// generator takes the process's entropy besides the time. The serial
// number keeps its form.
TEST(MakeSerialNumber, ProcessesStartedInTheSameSecondDrawDifferentBytes) {
  ScopedEnv tz("TZ", "UTC0");
  std::set<std::string> serials;
  for (uint64_t process = 1; process <= 64; ++process) {
    CZAMchan c;
    c.seedEntropy = process;  // a process of its own
    c.SeedRandom(k20261214_123456);
    const std::string text = SerialText(MakeSerialNumber(c.random(), 7, k20261214_123456));
    ASSERT_EQ(text.size(), 19u) << text;
    ASSERT_EQ(text.substr(0, 17), "261214-123456-007") << text;
    serials.insert(text);
  }
  EXPECT_GT(serials.size(), 40u);  // 64 draws of one byte: a few collide, most differ
}

// Marks from names; none of these files exists, so a name that does not
// read gives no mark at all.
struct NameCase {
  const char* path;
  const char* text;
  VersionMarkBytes mark;
};

class MarkFromName : public ::testing::TestWithParam<NameCase> {};

TEST_P(MarkFromName, ReadsYearMonthDayLetterAndPlus) {
  const NameCase& c = GetParam();
  EXPECT_EQ(VersionMark(c.path, c.text), c.mark) << c.path << " / " << (c.text ? c.text : "-");
}

INSTANTIATE_TEST_SUITE_P(
    Names, MarkFromName,
    ::testing::Values(
        NameCase{"/nowhere/261214A+_fw.hex", nullptr, {0xC1, 14, 12, 26}},
        NameCase{"/nowhere/261214a.hex", nullptr, {0x61, 14, 12, 26}},
        NameCase{"/nowhere/261214A_fw.hex", nullptr, {0x41, 14, 12, 26}},
        // A leading zero is not an octal prefix.
        NameCase{"/nowhere/080901B+x.hex", nullptr, {0xC2, 1, 9, 8}},
        NameCase{"/nowhere/090809C.hex", nullptr, {0x43, 9, 8, 9}},
        // A number ends at the first character that does not belong to it.
        NameCase{"/nowhere/261x14A.hex", nullptr, {0x41, 14, 1, 26}},
        // Windows-style and mixed separators.
        NameCase{"c:\\fw\\261214A+_x.hex", nullptr, {0xC1, 14, 12, 26}},
        NameCase{"c:\\fw/sub/261214B_x.hex", nullptr, {0x42, 14, 12, 26}},
        // Values out of range, letters below 'A', short names.
        NameCase{"/nowhere/050101A.hex", nullptr, kNoVersionMark},
        NameCase{"/nowhere/991301A.hex", nullptr, kNoVersionMark},
        NameCase{"/nowhere/991200A.hex", nullptr, kNoVersionMark},
        NameCase{"/nowhere/991232A.hex", nullptr, kNoVersionMark},
        NameCase{"/nowhere/261214@.hex", nullptr, kNoVersionMark},
        NameCase{"/nowhere/2612A.hex", nullptr, kNoVersionMark},
        NameCase{"/nowhere/2612", nullptr, kNoVersionMark},
        NameCase{"/nowhere/26-214A.hex", nullptr, kNoVersionMark},
        // A byte with bit 7 set is not a letter: it would read as a '+' mark.
        NameCase{"/nowhere/261214\xC3\xA9.hex", nullptr, kNoVersionMark},
        // A name text of 7 characters or more wins over the file name.
        NameCase{"/nowhere/261214A_fw.hex", "270101C", {0x43, 1, 1, 27}},
        NameCase{"/nowhere/x.hex", "270101C+", {0xC3, 1, 1, 27}},
        NameCase{"/nowhere/261214A_fw.hex", "270101", {0x41, 14, 12, 26}},
        NameCase{"/nowhere/x.hex", "nomark!", kNoVersionMark}));

void SetModified(const std::filesystem::path& file, time_t when) {
  std::error_code ec;
  std::filesystem::last_write_time(
      file, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(when)), ec);
  ASSERT_FALSE(ec) << ec.message();
}

class MarkFromFile : public ::testing::Test {
 protected:
  void TearDown() override { SetVersionMarkFileDates(true); }
  TempDir dir;
};

TEST_F(MarkFromFile, UnreadableNameFallsBackToTheUtcDateOfTheFile) {
  // One hour east of UTC the local date would already be the 8th.
  ScopedEnv tz("TZ", "XXX-1");
  for (const char* name : {"2612A.hex", "050101A.hex", "991301A.hex", "fw.hex"}) {
    const auto file = dir.Write(name, ":00000001FF\n");
    SetModified(file, k20250307_233000);
    EXPECT_EQ(VersionMark(file), (VersionMarkBytes{0x40, 7, 3, 25})) << name;
  }
}

TEST_F(MarkFromFile, ReadableNameWinsOverTheDate) {
  const auto file = dir.Write("261214A+_fw.hex", "");
  SetModified(file, k20250307_233000);
  EXPECT_EQ(VersionMark(file), (VersionMarkBytes{0xC1, 14, 12, 26}));
}

TEST_F(MarkFromFile, DirectoryHasNoDate) {
  EXPECT_EQ(VersionMark(dir.Path()), kNoVersionMark);
}

TEST_F(MarkFromFile, WithoutFileDatesAnUnreadableNameGivesNoMark) {
  const auto file = dir.Write("2612A.hex", "");
  SetModified(file, k20250307_233000);
  SetVersionMarkFileDates(false);
  EXPECT_EQ(VersionMark(file), kNoVersionMark);
  const auto named = dir.Write("261214A_fw.hex", "");
  EXPECT_EQ(VersionMark(named), (VersionMarkBytes{0x41, 14, 12, 26}));
}

struct OrderCase {
  VersionMarkBytes newer;
  VersionMarkBytes older;
};

class CompareMarksOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CompareMarksOrder, IsAntisymmetric) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(CompareMarks(c.newer, c.older), 1) << VersionText(c.newer) << " vs " << VersionText(c.older);
  EXPECT_EQ(CompareMarks(c.older, c.newer), -1);
  EXPECT_EQ(CompareMarks(c.newer, c.newer), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, CompareMarksOrder,
    ::testing::Values(OrderCase{{0xC1, 14, 12, 26}, {0x41, 14, 12, 26}},  // '+' after '_'
                      OrderCase{{0xC1, 14, 12, 26}, {0x5A, 14, 12, 26}},  // '+' beats any plain letter
                      OrderCase{{0xC2, 14, 12, 26}, {0xC1, 14, 12, 26}},
                      OrderCase{{0x41, 1, 1, 27}, {0x5A, 31, 12, 26}},    // year first
                      OrderCase{{0x41, 1, 12, 26}, {0x5A, 31, 11, 26}},   // then month
                      OrderCase{{0x41, 15, 12, 26}, {0x5A, 14, 12, 26}},  // then day
                      OrderCase{{0x41, 14, 12, 26}, {0x40, 14, 12, 26}},  // file date '@'
                      OrderCase{{0x40, 1, 1, 6}, kNoVersionMark},         // anything beats none
                      // A 0xFF byte on one side decides, scanning from byte 0.
                      OrderCase{{0x41, 1, 1, 6}, {0xFF, 31, 12, 99}}));

TEST(CompareMarks, NoneEqualsNone) { EXPECT_EQ(CompareMarks(kNoVersionMark, kNoVersionMark), 0); }

}  // namespace
}  // namespace pelmora::test
