// Serial numbers unique on a line: programs on one host that finish
// devices in the same second never draw the same random byte, and a serial
// number the line's records hold is not handed out again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cli/SerialLedger.h"
#include "device/DeviceTestUtil.h"
#include "device/VersionMarks.h"
#include "records/RecordStore.h"

namespace pelmora::test {
namespace {

using cli::SerialLedger;

// Two processes (two stations) claim bytes for the same second and
// station at once, each drawing the same unlucky byte every time: all 256
// bytes of that second come out once each, then the next second's.
TEST(SerialLedger, TwoProcessesNeverHandOutTheSameByteInASecond) {
  TempDir dir;
  const auto path = dir.Path() / "serials";
  constexpr std::time_t kSecond = 1797500000;
  constexpr int kEach = 130;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      SerialLedger ledger(path, "", [] { return 7u; });
      std::ofstream out(dir.Path() / ("claims" + std::to_string(p)));
      for (int i = 0; i < kEach; ++i) {
        std::time_t now = kSecond;
        uint8_t byte = 7;
        ledger.Claim(now, 12, byte);
        out << now << " " << int(byte) << "\n";
      }
      out.close();  // _exit runs no destructor
      _exit(ledger.LastError().empty() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::pair<long long, int>> seen;
  int inFirst = 0;
  for (int p = 0; p < 2; ++p) {
    std::ifstream in(dir.Path() / ("claims" + std::to_string(p)));
    long long when = 0;
    int byte = 0;
    while (in >> when >> byte) {
      EXPECT_TRUE(seen.insert({when, byte}).second) << "handed out twice: " << when << " " << byte;
      inFirst += when == kSecond;
      EXPECT_LE(when, kSecond + 1);
    }
  }
  EXPECT_EQ(seen.size(), 2u * kEach);
  EXPECT_EQ(inFirst, 256);
}

// Another station (another PC) already gave the byte drawn in this second
// to a device in the records: another byte is chosen before it is written.
TEST(SerialLedger, ASerialTheRecordsHoldIsNotHandedOutAgain) {
  TempDir dir;
  const std::string db = (dir.Path() / "line.db").string();
  constexpr std::time_t kSecond = 1797500000;
  {
    std::string error;
    auto store = records::RecordStore::Open(db, error);
    ASSERT_TRUE(store) << error;
    records::TraceRecord r;
    r.time = "2026-12-17T04:51:02Z";
    r.result = "programmed";
    r.serialAfter = SerialText(MakeSerialNumber(7, 12, kSecond));
    ASSERT_TRUE(store->Add(r, error)) << error;
  }
  uint32_t draws = 7;
  SerialLedger ledger(dir.Path() / "serials", db, [&draws] { return draws++; });
  std::time_t now = kSecond;
  uint8_t byte = 7;
  ledger.Claim(now, 12, byte);
  EXPECT_EQ(now, kSecond);
  EXPECT_NE(byte, 7);
  // Another station number makes another serial number: 7 is free there.
  byte = 7;
  ledger.Claim(now, 13, byte);
  EXPECT_EQ(byte, 7);
}

}  // namespace
}  // namespace pelmora::test
