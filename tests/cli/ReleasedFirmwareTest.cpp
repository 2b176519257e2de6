// The line connected: only released firmware goes in (its SHA-256 on the
// line's list, refused before a device is touched), and the records come
// out as CSV for spreadsheets and MES imports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/CliTestUtil.h"
#include "device/DeviceTestUtil.h"
#include "files/Sha256.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// RFC 4180 rows: quoted fields may hold commas, quotes and line breaks.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false, inField = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && !inField) {
      quoted = inField = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
      inField = false;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(field);
      field.clear();
      inField = false;
      rows.emplace_back();
      ++i;
    } else {
      field += c;
      inField = true;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

class Released : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const { return {"PELMORA_STATION_DIR=" + station.Path().string()}; }
  ProgramRun Cli(const std::vector<std::string>& args) { return RunProgram(kCli, args, Env(), 60); }
  TempDir station;
  TempDir work;
};

TEST_F(Released, FirmwareNotOnTheListIsRefusedBeforeAnyDeviceIsTouched) {
  const std::string sha = *FileSha256Hex(kExample);
  const std::string other(64, 'a');
  const fs::path dump = work.Path() / "dev.json";
  {
    auto sim = StartSim("avr328", dump);
    ASSERT_TRUE(sim->ok());
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"upload", kExample.string()}, std::vector<std::string>{"check", kExample.string()},
          std::vector<std::string>{"station", kExample.string()}}) {
      std::vector<std::string> args{"--json", "--yes", "--port", sim->port()};
      args.insert(args.end(), command.begin(), command.end());
      args.insert(args.end(), {"--expect-sha256", other});
      const auto run = Cli(args);
      EXPECT_EQ(run.exitCode, 4) << command[0] << run.err;
      EXPECT_NE(run.err.find("firmware-not-released"), std::string::npos) << run.err;
      const json j = json::parse(run.out);
      EXPECT_EQ(j["reason"], "firmware-not-released") << run.out;
    }
  }
  // Nothing reached the device: its flash is as the simulator made it.
  std::ifstream in(dump);
  EXPECT_EQ(json::parse(in)["bootingSign"], 0xFF);

  // On the list (given in any letter case, or in station.conf): programmed.
  std::ofstream(station.Path() / "station.conf") << "# released 2026-12-16\nallow-sha256 = " << other
                                                  << "\nallow-sha256 = " << sha << "  # CD265\n";
  auto sim = StartSim("avr328");
  ASSERT_TRUE(sim->ok());
  const auto released = Cli({"--yes", "--port", sim->port(), "upload", kExample.string()});
  EXPECT_EQ(released.exitCode, 0) << released.err;
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::remove(station.Path() / "station.conf");
  sim->PowerCycle();  // the upload started its firmware
  EXPECT_EQ(Cli({"--port", sim->port(), "check", kExample.string(), "--expect-sha256", upper}).exitCode, 0);
  const auto bad = Cli({"--port", sim->port(), "check", kExample.string(), "--expect-sha256", "12ab"});
  EXPECT_EQ(bad.exitCode, 2) << bad.err;
}

// history --csv and yield --csv parse with a CSV reader; a firmware name
// holding a comma, a quote and a line break stays one field.
TEST_F(Released, HistoryAndYieldAsCsv) {
  const fs::path db = work.Path() / "line.db";
  // The name must still carry the hardware key: the odd part is a folder.
  const fs::path folder = work.Path() / "line \"3\", shift\n2";
  fs::create_directory(folder);
  const fs::path odd = folder / "261216a_CD265.hex";
  fs::copy_file(kExample, odd);
  auto sim = StartSim("avr328");
  ASSERT_TRUE(sim->ok());
  ASSERT_EQ(Cli({"--yes", "--port", sim->port(), "upload", odd.string(), "--db", db.string()}).exitCode, 0);

  const auto history = Cli({"history", "--csv", "--db", db.string()});
  ASSERT_EQ(history.exitCode, 0) << history.err;
  const auto rows = ParseCsv(history.out);
  ASSERT_EQ(rows.size(), 2u) << history.out;
  const auto& header = rows[0];
  const auto column = [&](const std::string& name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  ASSERT_LT(column("firmwareFile"), header.size());
  ASSERT_EQ(rows[1].size(), header.size());
  EXPECT_EQ(rows[1][column("firmwareFile")], odd.string());
  EXPECT_EQ(rows[1][column("result")], "programmed");
  EXPECT_EQ(rows[1][column("firmwareSha256")], *FileSha256Hex(kExample));
  EXPECT_TRUE(rows[1][column("time")].ends_with("Z"));

  const auto yield = Cli({"yield", "--csv", "--db", db.string(), "--by", "port"});
  ASSERT_EQ(yield.exitCode, 0) << yield.err;
  const auto groups = ParseCsv(yield.out);
  ASSERT_EQ(groups.size(), 2u) << yield.out;
  EXPECT_EQ(groups[0][0], "port");
  EXPECT_EQ(groups[1][0], sim->port());
  EXPECT_EQ(groups[1][2], "1");  // programmed
  EXPECT_EQ(Cli({"--json", "history", "--csv", "--db", db.string()}).exitCode, 2);
}

}  // namespace
}  // namespace pelmora::test
