// COM numbers and device paths, both ways, with and without links in the
// ports directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "link/PortNames.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

class PortNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by the process id, and PELMORA_PORTS_DIR points every lookup in the
    // test at it.
    dir = fs::temp_directory_path() / ("pelmora-names-" + std::to_string(getpid()));
    fs::create_directories(dir);
    setenv("PELMORA_PORTS_DIR", dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PELMORA_PORTS_DIR");
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(PortNames, FixedRangesBothWays) {
  // COM1-16 map to ttyS0-15, COM17-48 to ttyUSB0-31 and COM49-80 to ttyACM0-31, so COM17 is
  // ttyUSB0 and ttyUSB32 falls outside, giving 0.
  const std::pair<int, const char*> table[] = {{1, "/dev/ttyS0"},     {16, "/dev/ttyS15"},  {17, "/dev/ttyUSB0"},
                                               {48, "/dev/ttyUSB31"}, {49, "/dev/ttyACM0"}, {80, "/dev/ttyACM31"}};
  for (auto [n, path] : table) {
    EXPECT_EQ(ComPortPath(n), path);
    EXPECT_EQ(ComPortNumber(path), n) << path;
  }
  EXPECT_EQ(ComPortNumber("/dev/ttyUSB32"), 0);
  EXPECT_EQ(ComPortNumber("/dev/pts/3"), 0);
  EXPECT_EQ(ComPortPath(81), (dir / "COM81").string());  // only a link can make it
}

TEST_F(PortNames, ALinkInThePortsDirectoryWins) {
  // A link named COM3 takes the place of ttyS2, and the number is found both from the link and
  // from the device it points to.
  fs::create_symlink("/dev/null", dir / "COM3");
  EXPECT_EQ(ComPortPath(3), (dir / "COM3").string());
  EXPECT_EQ(ComPortNumber((dir / "COM3").string()), 3);
  EXPECT_EQ(ComPortNumber("/dev/null"), 3);  // the device behind the link
  bool listed = false;
  for (const PortInfo& p : ListPorts()) listed |= p.number == 3;
  EXPECT_TRUE(listed);
}

TEST_F(PortNames, CommandLineArguments) {
  PortArgument port;
  std::string error;
  ASSERT_TRUE(ResolvePortArgument("com17", port, error));
  EXPECT_EQ(port.number, 17);
  EXPECT_EQ(port.path, "/dev/ttyUSB0");
  ASSERT_TRUE(ResolvePortArgument("/dev/pts/9", port, error));
  EXPECT_EQ(port.number, 0);
  EXPECT_EQ(port.path, "/dev/pts/9");
  // COM0, COM256, a leading zero, a bare device name and the empty string are each refused, and
  // each sets an error.
  for (const char* bad : {"COM0", "COM256", "COM07", "ttyUSB0", ""}) {
    EXPECT_FALSE(ResolvePortArgument(bad, port, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace pelmora::test
