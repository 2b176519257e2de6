// The product data in the hardware and processor tables: the keys the rest
// of the tool relies on, the limits of the display, and patterns that
// recognise each product's firmware and no other product's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "device/HardwareTable.h"
#include "device/Identification.h"
#include "device/ProcessorTable.h"

namespace pelmora::test {
namespace {

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= list.size()) {
    const size_t to = std::min(list.find(';', from), list.size());
    parts.push_back(list.substr(from, to - from));
    from = to + 1;
  }
  return parts;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The keys that other parts of the tool single out (EEPROM kinds, AUTO
// database, updater list, calibration) must all have rows.
TEST(HardwareTable, HoldsExactlyTheProductKeys) {
  const std::set<int> expected{17,    72,    100,   103,   133,   134,   153,   154,   155,
                               261,   265,   272,   273,   276,   4215,  4224,  4232,  4243,
                               4244,  4245,  4246,  4356,  4357,  16451, 16489, 16515, 16516,
                               16521, 16522, 16523, 16771, 17027, 17283, 17539, 17795, 21253,
                               21254, 21255, 21256, 21257, 21258, 21259, 21260, 21264, 21267,
                               24576, 24578, 24579, 24580, 28672};
  std::set<int> found;
  for (int key = 0; key <= 0xFFFF; ++key)
    if (FindHardwareRow(static_cast<uint16_t>(key)) != nullptr && key <= kLastProductKey) found.insert(key);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(FindHardwareRow(4356), FindHardwareRow(4357));

  std::set<int> keys;
  for (const HardwareRow& row : HardwareRows()) EXPECT_TRUE(keys.insert(row.key).second) << row.key;
  for (const HardwareAlias& alias : HardwareAliases()) EXPECT_FALSE(keys.count(alias.key)) << alias.key;
}

TEST(HardwareTable, TestBenchIsTheOnlyOtherDevice) {
  std::vector<int> devices;
  for (const HardwareRow& row : HardwareRows())
    if (row.key > kLastProductKey) devices.push_back(row.key);
  EXPECT_EQ(devices, std::vector<int>{0xFE01});
  const HardwareRow* bench = FindHardwareRow(0xFE01);
  ASSERT_NE(bench, nullptr);
  EXPECT_EQ(Split(bench->patterns).size(), 1u);
}

TEST(HardwareTable, RowsKeepToTheirLimits) {
  for (const HardwareRow& row : HardwareRows()) {
    SCOPED_TRACE(row.key);
    const std::string name = row.name;
    const std::string patterns = row.patterns;
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), static_cast<size_t>(kMaxHardwareNameLength));
    EXPECT_LE(patterns.size(), static_cast<size_t>(kMaxPatternsLength));
    // Without patterns the name is the pattern, so it must be one.
    const std::vector<std::string> list = Split(patterns.empty() ? name : patterns);
    EXPECT_LE(list.size(), static_cast<size_t>(kMaxPatterns));
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_FALSE(list[i].empty());
      EXPECT_EQ(list[i].find_first_of(" \\/"), std::string::npos) << list[i];
      const std::string lower = Lower(list[i]);
      EXPECT_EQ(lower.find("bootloader"), std::string::npos);
      EXPECT_EQ(lower.find("bl128w"), std::string::npos);
      // The first pattern found decides: an earlier pattern inside a later
      // one would hide it.
      for (size_t j = 0; j < i; ++j)
        EXPECT_EQ(lower.find(Lower(list[j])), std::string::npos) << list[j] << " hides " << list[i];
    }
  }
}

// Every pattern of every row accepts a firmware file named with it, and no
// other product accepts that file.
TEST(HardwareTable, PatternsTellTheProductsApart) {
  std::vector<uint16_t> keys;
  for (const HardwareRow& row : HardwareRows()) keys.push_back(row.key);
  for (const HardwareAlias& alias : HardwareAliases()) keys.push_back(alias.key);

  for (const HardwareRow& row : HardwareRows()) {
    const std::string patterns = *row.patterns ? row.patterns : row.name;
    for (const std::string& pattern : Split(patterns)) {
      const std::string file = "/fw/261214A+_" + pattern + "_3.hex";
      for (uint16_t key : keys) {
        HardwareIdentity id;
        const bool sameRow = FindHardwareRow(key) == &row;
        EXPECT_EQ(IdentifyHardware(id, key, 3, std::nullopt, file), sameRow ? 0 : HwKeyMismatch)
            << file << " on key " << key;
      }
    }
  }
}

TEST(ProcessorTable, RowsLieInTheirRangesAndAgreeOnPageSizes) {
  for (const ProcessorRow& row : ProcessorRows()) {
    SCOPED_TRACE(row.name);
    const auto ranges = ProcessorRanges();
    const auto range = std::find_if(ranges.begin(), ranges.end(), [&](const ProcessorRange& r) {
      return row.type >= r.firstType && row.type <= r.lastType;
    });
    ASSERT_NE(range, ranges.end());
    if (range->coreType < 0) {
      EXPECT_EQ(row.variant, kAnyVariant);
    } else {
      EXPECT_EQ(row.type, range->coreType);
      EXPECT_NE(row.variant, kAnyVariant);
      EXPECT_EQ(row.pageSize, range->corePageSize);
    }
    EXPECT_TRUE(row.pageSize == 64 || row.pageSize == 128 || row.pageSize == 256);
  }
}

}  // namespace
}  // namespace pelmora::test
