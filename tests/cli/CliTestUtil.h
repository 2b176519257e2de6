// What the command line's tests share: the programs under test and the
// JSON lines a station or a log writes.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace pelmora::test {

inline const std::string kCli = PELMORA_CLI_EXE;
inline const std::filesystem::path kExample = std::filesystem::path(PELMORA_EXAMPLE_DIR) / "261216a_CD265.hex";

// One JSON object per non-empty line.
inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// The device records of a log file (its session lines left out).
inline std::vector<nlohmann::json> LogRecords(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<nlohmann::json> records;
  for (nlohmann::json& line : JsonLines(text.str()))
    if (line["type"] == "record") records.push_back(std::move(line));
  return records;
}

}  // namespace pelmora::test
