/*
 * Tests the COM port scan and the port list built from it. ScriptedPorts plays a queue of listing
 * results into ScanComPorts. ScanComPorts updates a ComTable indexed by port number and reports
 * whether anything changed. Present turns that table into numbers for comparison. BuildComPortList
 * turns the table and a chosen port into combo items and a selection. The last test points
 * SystemComPorts at a temporary directory through PELMORA_PORTS_DIR and adds and removes COMn
 * links in it.
 */
#include "app/ComPorts.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "app/AppTestUtil.h"

namespace pelmora::app_test {
namespace {

// Answers each listing from a script: a set of port numbers, or nothing
// for a listing that fails.
class ScriptedPorts : public ComPortSource {
 public:
  // Each scan uses up one entry, front first; nullopt makes that listing fail. A test must script
  // at least as many answers as scans it runs.
  std::deque<std::optional<std::vector<int>>> answers;
  bool ListComPorts(ComTable& present) override {
    auto answer = answers.front();
    answers.pop_front();
    if (!answer) return false;
    // Marks only the listed numbers and clears none.
    for (int n : *answer) present[static_cast<std::size_t>(n)] = 1;
    return true;
  }
};

// Returns the set entries in ascending order, which gives the tests a stable order to compare.
std::vector<int> Present(const ComTable& table) {
  std::vector<int> numbers;
  for (std::size_t n = 0; n < table.size(); ++n)
    if (table[n]) numbers.push_back(static_cast<int>(n));
  return numbers;
}

// Trace: empty to {1,3} changes, so true; {1,3} again changes nothing, so false; then {1}, {} and
// {12,255} each differ from the table before.
TEST(ComPortsTest, ScanReportsOnlyChanges) {
  ScriptedPorts source;
  source.answers = {std::vector<int>{1, 3}, std::vector<int>{1, 3}, std::vector<int>{1},
                    std::vector<int>{}, std::vector<int>{12, 255}};
  ComTable table{};
  EXPECT_TRUE(ScanComPorts(source, table));
  EXPECT_EQ(Present(table), (std::vector<int>{1, 3}));
  EXPECT_FALSE(ScanComPorts(source, table));
  EXPECT_TRUE(ScanComPorts(source, table));  // COM3 went
  EXPECT_EQ(Present(table), (std::vector<int>{1}));
  EXPECT_TRUE(ScanComPorts(source, table));  // the last one went
  EXPECT_TRUE(Present(table).empty());
  EXPECT_TRUE(ScanComPorts(source, table));
  EXPECT_EQ(Present(table), (std::vector<int>{12, 255}));
}

// A failed listing marks all of 1..255, so entry 7 set beforehand is simply kept. A second failure
// finds the same table and returns false, {2} is a change, and the last failure is a change again,
// back to all 255.
TEST(ComPortsTest, FailedListingCountsEveryPortAsPresent) {
  ScriptedPorts source;
  source.answers = {std::nullopt, std::nullopt, std::vector<int>{2}, std::nullopt};
  ComTable table{};
  table[7] = 1;
  EXPECT_TRUE(ScanComPorts(source, table));
  const std::vector<int> all = Present(table);
  ASSERT_EQ(all.size(), 255u);
  EXPECT_EQ(all.front(), 1);  // entry 0 is never a port
  EXPECT_EQ(all.back(), 255);
  EXPECT_FALSE(ScanComPorts(source, table));  // failing again changes nothing
  EXPECT_TRUE(ScanComPorts(source, table));
  EXPECT_EQ(Present(table), (std::vector<int>{2}));
  EXPECT_TRUE(ScanComPorts(source, table));
}

std::vector<std::string> Texts(const ComPortList& list) {
  std::vector<std::string> texts;
  for (const ComPortItem& item : list.items) texts.push_back(item.text);
  return texts;
}

TEST(ComPortsTest, ListShowsPresentPortsAndTheChosenOne) {
  ComTable table{};
  table[1] = table[3] = 1;

  // The chosen COM5 is absent, so it is added as "(COM5-n/a)" and selected at index 2.
  ComPortList missing = BuildComPortList(table, 5);
  EXPECT_EQ(Texts(missing), (std::vector<std::string>{"COM1", "COM3", "(COM5-n/a)"}));
  EXPECT_EQ(missing.items[2].number, 5);
  EXPECT_EQ(missing.selected, 2);
  EXPECT_TRUE(missing.chosenMissing);

  ComPortList present = BuildComPortList(table, 3);
  EXPECT_EQ(Texts(present), (std::vector<std::string>{"COM1", "COM3"}));
  EXPECT_EQ(present.items[1].number, 3);
  EXPECT_EQ(present.selected, 1);
  EXPECT_FALSE(present.chosenMissing);

  // A chosen port below the present ones goes first, in number order.
  table[200] = 1;
  // The absent COM2 is inserted by number, between COM1 and COM3, not appended.
  EXPECT_EQ(Texts(BuildComPortList(table, 2)),
            (std::vector<std::string>{"COM1", "(COM2-n/a)", "COM3", "COM200"}));

  // A chosen number outside 1..255 is not listed and nothing is selected.
  ComPortList outside = BuildComPortList(table, 0);
  // Port 0 is outside 1..255, so the list has only COM1, COM3 and COM200, and selected stays 0
  // rather than -1.
  EXPECT_EQ(outside.items.size(), 3u);
  EXPECT_EQ(outside.selected, 0);
  EXPECT_FALSE(outside.chosenMissing);
  EXPECT_TRUE(BuildComPortList(ComTable{}, 300).items.empty());
}

// Only a link named COM plus a number in 1..255 counts: COMx and COM300 set no entry, and entry 0
// stays clear.
TEST(ComPortsTest, SystemPortsSeeALinkComeAndGo) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows numbers its ports itself: there is no ports directory";
#endif
  TempDir dir;
  ScopedEnv ports("PELMORA_PORTS_DIR", dir.Path().c_str());
  const fs::path device = dir.Write("device", "");
  SystemComPorts system;
  ComTable table{};
  ScanComPorts(system, table);
  // Establishes that the empty directory has no COM201 before the link is made, so the later true
  // comes from the link.
  ASSERT_EQ(table[201], 0);

  fs::create_symlink(device, dir.Path() / "COM201");
  fs::create_symlink(device, dir.Path() / "COMx");
  fs::create_symlink(device, dir.Path() / "COM300");
  EXPECT_TRUE(ScanComPorts(system, table));
  EXPECT_EQ(table[201], 1);
  EXPECT_EQ(table[0], 0);
  EXPECT_FALSE(ScanComPorts(system, table));

  fs::remove(dir.Path() / "COM201");
  EXPECT_TRUE(ScanComPorts(system, table));
  EXPECT_EQ(table[201], 0);
}

}  // namespace
}  // namespace pelmora::app_test
