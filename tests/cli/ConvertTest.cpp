// convert never drops data without a word: a HEX with records beyond what
// an image holds (an EEPROM section at 0x810000) is refused unless the
// operator asks for them to be left out, and its input is never replaced
// by less than it held.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/CliTestUtil.h"
#include "device/DeviceTestUtil.h"
#include "support/RunProgram.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

// One Intel HEX data record.
std::string Record(uint16_t address, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address), 0};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  std::ostringstream line;
  line << ':';
  for (uint8_t b : bytes) {
    sum = static_cast<uint8_t>(sum + b);
    line << std::hex << std::uppercase;
    line.width(2);
    line.fill('0');
    line << int(b);
  }
  line.width(2);
  line << int(static_cast<uint8_t>(-sum)) << "\n";
  return line.str();
}

std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Convert, DataBeyondTheImageIsRefusedOrLeftOutOnRequest) {
  TempDir dir;
  const fs::path in = dir.Path() / "fw.hex";
  std::string hex;
  for (uint16_t a = 0; a < 240; a += 16) hex += Record(a, std::vector<uint8_t>(16, static_cast<uint8_t>(a)));
  hex += ":02000004008179\n";  // the upper address 0x0081: 0x810000
  hex += Record(0, std::vector<uint8_t>(16, 0xEE)) + Record(16, std::vector<uint8_t>(16, 0xEE)) +
         Record(32, std::vector<uint8_t>(2, 0xEE));
  hex += ":00000001FF\n";
  std::ofstream(in, std::ios::binary) << hex;

  auto run = RunProgram(kCli, {"convert", in.string(), in.string()});
  EXPECT_EQ(run.exitCode, 4) << run.err;
  EXPECT_NE(run.err.find("34 of 274"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("0x810000-0x810021"), std::string::npos) << run.err;
  EXPECT_EQ(Slurp(in), hex);  // the input untouched

  run = RunProgram(kCli, {"--json", "convert", in.string(), (dir.Path() / "out.hex").string(), "--drop-outside"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto result = nlohmann::json::parse(run.out);
  EXPECT_EQ(result["dataBytes"], 274);
  EXPECT_EQ(result["keptBytes"], 240);
  EXPECT_NE(run.err.find("0x810000-0x810021"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace pelmora::test
