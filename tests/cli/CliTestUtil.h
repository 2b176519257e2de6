// What the command line's tests share: the programs under test and the
// JSON lines a station or a log writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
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

// The lines of one type ("record", "record-begun", ...) in a log file. A
// last line the program is still writing is left for the next look.
inline std::vector<nlohmann::json> LogLines(const std::filesystem::path& log, const std::string& type) {
  std::ifstream in(log);
  std::stringstream read;
  read << in.rdbuf();
  std::string text = read.str();
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::vector<nlohmann::json> lines;
  for (nlohmann::json& line : JsonLines(text))
    if (line["type"] == type) lines.push_back(std::move(line));
  return lines;
}

// The device records of a log file (its session lines left out).
inline std::vector<nlohmann::json> LogRecords(const std::filesystem::path& log) { return LogLines(log, "record"); }

// Waits until the log holds `count` lines of `type` (a station writes each
// as it comes); false when it does not within `seconds`.
inline bool WaitForLogLines(const std::filesystem::path& log, size_t count, const std::string& type = "record",
                            int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (LogLines(log, type).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace pelmora::test
