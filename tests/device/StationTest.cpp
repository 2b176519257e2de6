// The station directory and the test-mode code read from its marker file.
#include <gtest/gtest.h>

#include "device/Station.h"
#include "device/VersionMarks.h"
#include "DeviceTestUtil.h"

namespace pelmora::test {
namespace {

// With the variable unset, and again when it is set to an empty string, the directory is the
// platform's fixed place, and StationFile joins a file name onto it.
TEST(StationDirectory, DefaultsToTheSystemsPlace) {
#ifdef _WIN32
  const std::filesystem::path place = "C:\\";
#else
  const std::filesystem::path place = "/etc/pelmora";
#endif
  ScopedEnv unset(kStationDirVariable, nullptr);
  EXPECT_EQ(StationDirectory(), place);
  ScopedEnv empty(kStationDirVariable, "");
  EXPECT_EQ(StationFile(kTestModeFile), place / "test_zelmor.txt");
}

// The second value is set while the first ScopedEnv still lives, so the directory is not cached:
// each call reads the variable anew.
TEST(StationDirectory, FollowsTheEnvironmentOnEveryCall) {
  ScopedEnv first(kStationDirVariable, "/srv/station-a");
  EXPECT_EQ(StationFile(kSkipVerifyFile), std::filesystem::path("/srv/station-a/Test_Zelmor_zam.txt"));
  ScopedEnv second(kStationDirVariable, "/srv/station-b");
  EXPECT_EQ(StationDirectory(), std::filesystem::path("/srv/station-b"));
}

class TestMode : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are built in declaration order, so dir exists before station points the variable at
  // its path; each test thus starts in an empty directory of its own.
  ScopedEnv station{kStationDirVariable, dir.Path().c_str()};
};

TEST_F(TestMode, NoMarkerFileMeansNormalOperation) { EXPECT_EQ(TestModeCode(), 0); }

struct MarkerCase {
  const char* content;
  int code;
};

class TestModeLines : public TestMode, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(TestModeLines, GiveTheCode) {
  dir.Write(std::string(kTestModeFile), GetParam().content);
  EXPECT_EQ(TestModeCode(), GetParam().code) << GetParam().content;
}

// As these cases show, a number after PC from 1 to 249 is the code, any other number gives 251,
// and PC without digits gives 0. DIAG_ACTIVE gives 250 only as the whole line, with a CR before
// the LF allowed. Any PC line wins over DIAG_ACTIVE, and of several PC lines the last one decides.
INSTANTIATE_TEST_SUITE_P(
    Markers, TestModeLines,
    ::testing::Values(MarkerCase{"", 0},
                      MarkerCase{"PC7\n", 7},
                      MarkerCase{"PC7", 7},
                      MarkerCase{"PC249\n", 249},
                      MarkerCase{"PC250\n", 251},
                      MarkerCase{"PC300\n", 251},
                      MarkerCase{"PC0\n", 251},
                      MarkerCase{"PC-3\n", 251},
                      MarkerCase{"PC99999999999999999999\n", 251},
                      MarkerCase{"station PC 42 hall 2\n", 42},
                      MarkerCase{"PCx\n", 0},
                      MarkerCase{"DIAG_ACTIVE\n", 250},
                      MarkerCase{"DIAG_ACTIVE\r\n", 250},
                      MarkerCase{"DIAG_ACTIVE \n", 0},
                      MarkerCase{"diag_active\n", 0},
                      MarkerCase{"DIAG_ACTIVE\nPC12\n", 12},
                      MarkerCase{"PC12\nDIAG_ACTIVE\n", 12},
                      MarkerCase{"PC12\nPC300\n", 251},
                      MarkerCase{"PC300\nPC12\n", 12}));

TEST_F(TestMode, LongLinesAreReadInPiecesOf254Characters) {
  // Each piece counts as a line of its own.
  dir.Write(std::string(kTestModeFile), std::string(254, 'x') + "PC33\n");
  // The 254 x characters fill the first piece, so PC33 and DIAG_ACTIVE each start a piece and read
  // like whole lines.
  EXPECT_EQ(TestModeCode(), 33);
  dir.Write(std::string(kTestModeFile), std::string(254, 'x') + "DIAG_ACTIVE\n");
  EXPECT_EQ(TestModeCode(), 250);
}

}  // namespace
}  // namespace pelmora::test
