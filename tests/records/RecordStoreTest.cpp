// The record store, the same cases on SQLite and PostgreSQL: what goes in
// comes back, the filters and the yield mean the same on both, the schema
// is made once, and several writers at once lose nothing.
#include "records/RecordStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <latch>
#include <limits>
#include <thread>

#include "StoreFixture.h"

namespace pelmora::records {
// Found by argument lookup: a differing row shows its counts.
void PrintTo(const YieldRow& y, std::ostream* os) {
  *os << "{" << y.key.value_or("NULL") << ": " << y.attempts << " " << y.programmed << " " << y.refused << " "
      << y.failed << " " << y.devices << " " << y.firstPass << " " << y.boards << "}";
}
}  // namespace pelmora::records

namespace pelmora::records_test {
namespace {

using records::HistoryQuery;
using records::YieldGroup;
using records::YieldQuery;
using records::YieldRow;

// Sets every field, each to a value that is neither empty nor a default. The reason code is
// negative, so its sign has to survive, and verified is false rather than absent. Seconds carries
// more digits than a float holds.
TraceRecord FullRecord() {
  TraceRecord r;
  r.time = "2026-12-17T04:51:02Z";
  r.station = "7";
  r.host = "line-3";
  r.port = "/dev/ttyUSB0";
  r.toolVersion = "0.1.0";
  r.buildMark = "261216a";
  r.firmwareFile = "/fw/261216a_CD265.hex";
  r.firmwareSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  r.firmwareVersion = "261216a";
  r.processor = "ATmega328";
  r.hardwareKey = "0x1234";
  r.hardwareName = "CD265";
  r.customerCode = "12";
  r.commandSet = "3";
  r.serialBefore = "SN-0001";
  r.serialAfter = "SN-0002";
  r.versionBefore = "250101a";
  r.versionAfter = "261216a";
  r.result = "failed";
  r.reasonCode = -42;
  r.reasonText = "verify: byte 0x1F00 differs";
  r.failedStage = "Verify";
  r.verified = false;
  r.seconds = 12.345678901234567;
  r.started = "2026-12-17T04:50:49Z";
  r.uid = "3f2a9c1e5b7d40a68e1f2c3d4b5a6978";
  r.unitId = "PCB-000417";
  r.workOrder = "WO-2026-118";
  r.operatorName = "Jana N.";
  r.lot = "L7";
  r.reason = "verify-mismatch";
  return r;
}

// The store is given by the Backend parameter that StoreTest reads. The instantiations at the end
// run every test of this fixture once on SQLite and once on PostgreSQL.
class RecordStoreTest : public StoreTest {};

// Three records go in: one with every field set, one with only what MakeRecord fills, and a
// variant of the first. They must come back in the order they were added, with ids that rise.
TEST_P(RecordStoreTest, EveryFieldComesBackAsItWasAdded) {
  auto store = Open();
  ASSERT_TRUE(store);
  TraceRecord full = FullRecord();
  TraceRecord bare = MakeRecord("2026-12-17T05:00:00Z", "no device");
  TraceRecord checked = FullRecord();
  checked.time = "2026-12-17T06:00:00Z";
  checked.result = "programmed";
  checked.verified = true;
  checked.reasonCode = 0;
  checked.seconds = 1e-9;
  // A distinct uid is needed: a record whose uid is already stored is kept only once (see
  // ARecordStoredAgainIsKeptOnce), so with full's uid this record would be dropped and only two
  // would remain.
  checked.uid = "another attempt";
  std::string error;
  for (const TraceRecord* r : {&full, &bare, &checked}) ASSERT_TRUE(store->Add(*r, error)) << error;

  // All returns the records by id, which is the order they were added in, as the id checks below
  // rely on.
  const auto records = All(*store);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_GT(records[0].id, 0);
  EXPECT_LT(records[0].id, records[1].id);
  EXPECT_LT(records[1].id, records[2].id);
  const TraceRecord* expected[] = {&full, &bare, &checked};
  for (std::size_t i = 0; i < records.size(); ++i) {
    TraceRecord want = *expected[i];
    want.id = records[i].id;
    // The bare record was given no reason code, so the store derives one from its result "no
    // device". The other two keep the reason they were given, even though checked was programmed.
    if (!want.reason) want.reason = "no-device";  // given by the store
    EXPECT_EQ(records[i], want) << "record " << i;
  }
  // Each value in the column of its name (a swap of two fields would come
  // back right through History alone).
  const Rows raw = Raw(
      "SELECT time, station, host, port, tool_version, build_mark, firmware_file, firmware_sha256, "
      "firmware_version, processor, hardware_key, hardware_name, customer_code, command_set, serial_before, "
      "serial_after, version_before, version_after, result, reason_code, reason_text, failed_stage, "
      "unit_id, work_order, operator_name, lot, reason "
      "FROM trace_records ORDER BY id LIMIT 1");
  // Raw returns every column as text, so the numeric reason_code is compared as "-42". Seconds,
  // verified, uid and id are left out of this column list; the History comparison above covers
  // them.
  EXPECT_EQ(raw, (Rows{{full.time, full.station, full.host, full.port, full.toolVersion, full.buildMark,
                        full.firmwareFile, full.firmwareSha256, full.firmwareVersion, full.processor,
                        full.hardwareKey, full.hardwareName, full.customerCode, full.commandSet, full.serialBefore,
                        full.serialAfter, full.versionBefore, full.versionAfter, full.result, "-42",
                        full.reasonText, full.failedStage, full.unitId, full.workOrder, full.operatorName,
                        full.lot, full.reason}}));
}

// Six string fields are set to "" on one record, and a second record leaves them unset. Empty text
// must stay '' and unset text must become NULL, except station, where "" is stored as no station.
TEST_P(RecordStoreTest, AbsentIsNullAndEmptyStaysEmptyButAnEmptyStationIsNone) {
  auto store = Open();
  ASSERT_TRUE(store);
  TraceRecord empty = MakeRecord("2026-12-17T04:51:02Z", "refused");
  // Pointers to members let one loop clear six different optional<string> fields.
  for (auto field : {&TraceRecord::station, &TraceRecord::host, &TraceRecord::serialBefore,
                      &TraceRecord::serialAfter, &TraceRecord::reasonText, &TraceRecord::firmwareFile}) {
    empty.*field = "";
  }
  std::string error;
  ASSERT_TRUE(store->Add(empty, error)) << error;
  // This record leaves host and serialAfter unset, so it supplies the NULL side of the comparison
  // with record 0's empty strings.
  ASSERT_TRUE(store->Add(MakeRecord("2026-12-17T04:51:03Z", "refused"), error)) << error;

  const auto records = All(*store);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].station, std::nullopt);
  EXPECT_EQ(records[0].host, "");
  EXPECT_EQ(records[0].serialAfter, "");
  EXPECT_EQ(records[0].reasonText, "");
  // Verified was never set on either record, so both must read back as absent rather than false.
  EXPECT_EQ(records[0].verified, std::nullopt);
  EXPECT_EQ(records[1].host, std::nullopt);
  EXPECT_EQ(records[1].serialAfter, std::nullopt);
  // In the database itself: NULL for absent, '' for empty.
  EXPECT_EQ(Raw("SELECT count(*) FROM trace_records WHERE station IS NULL AND host = '' AND verified IS NULL"),
            (Rows{{"1"}}));
  // Only the second record matches here, because record 0's host is '' and '' is not NULL. Each
  // raw count of 1 therefore pins exactly one row.
  EXPECT_EQ(Raw("SELECT count(*) FROM trace_records WHERE station IS NULL AND host IS NULL"), (Rows{{"1"}}));
}

// Invalid UTF-8 is replaced with U+FFFD (EF BF BD) before it is stored, one replacement per bad
// byte. Valid multi-byte text is left alone.
TEST_P(RecordStoreTest, TextThatIsNotUtf8IsRepairedTheSameWayOnBothBackends) {
  auto store = Open();
  ASSERT_TRUE(store);
  TraceRecord r = MakeRecord("2026-12-17T04:51:02Z", "programmed");
  // The explicit lengths 12 and 4 keep the embedded NUL, which a plain const char* constructor
  // would stop at. Trace: 0xFF and 0xFE give two replacements, then 0xFC, 0xDF and the NUL give
  // three, and "end" follows.
  r.reasonText = std::string("note \xFF\xFE Gr\xFC\xDF", 12) + std::string("\0end", 4);
  r.hardwareName = "Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9F\x98\x80";  // valid: kept as is
  r.serialAfter = "SN\x80";
  std::string error;
  ASSERT_TRUE(store->Add(r, error)) << error;

  const auto records = All(*store);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].reasonText, "note \xEF\xBF\xBD\xEF\xBF\xBD Gr\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "end");
  EXPECT_EQ(records[0].hardwareName, r.hardwareName);
  // A lone continuation byte after "SN" becomes one replacement character.
  EXPECT_EQ(records[0].serialAfter, "SN\xEF\xBF\xBD");
  // A filter with the same bytes finds the record.
  std::vector<TraceRecord> found;
  HistoryQuery bySerial;
  // The filter is given the raw byte, yet it matches the stored replacement. The query value must
  // therefore be repaired the same way as the record.
  bySerial.serial = "SN\x80";
  ASSERT_TRUE(store->History(bySerial, found, error)) << error;
  EXPECT_EQ(found.size(), 1u);
}

// Add refuses each of these records with an error text: a time that is not a full timestamp, a
// result outside the known set, and seconds that are NaN or infinite. The table afterwards must
// still be empty.
TEST_P(RecordStoreTest, RecordsTheStoreCannotOrderOrCountAreRefused) {
  auto store = Open();
  ASSERT_TRUE(store);
  struct Case {
    const char* what;
    std::string time;
    std::string result;
    double seconds;
  };
  const Case cases[] = {
      {"a date without a time", "2026-12-17", "programmed", 1},
      {"not a time", "17.12.2026 04:51", "programmed", 1},
      {"no time", "", "programmed", 1},
      {"an unknown result", "2026-12-17T04:51:02Z", "ok", 1},
      {"no result", "2026-12-17T04:51:02Z", "", 1},
      {"seconds not a number", "2026-12-17T04:51:02Z", "failed", std::numeric_limits<double>::quiet_NaN()},
      {"endless seconds", "2026-12-17T04:51:02Z", "failed", std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    TraceRecord r = MakeRecord(c.time, c.result);
    r.seconds = c.seconds;
    std::string error;
    EXPECT_FALSE(store->Add(r, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  EXPECT_TRUE(All(*store).empty());

  // A time with an offset is stored in UTC.
  std::string error;
  // The offset is folded into UTC: 06:51:02 at +02:00 comes back as 04:51:02Z.
  ASSERT_TRUE(store->Add(MakeRecord("2026-12-17T06:51:02+02:00", "programmed"), error)) << error;
  const auto records = All(*store);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].time, "2026-12-17T04:51:02Z");
}

// Six attempts, added out of time order; reasonText names each.
class HistoryTest : public StoreTest {
 protected:
  // A failed ASSERT inside StoreTest::SetUp only returns from that function, and the base may also
  // skip the test. This check stops a store from being opened and filled when either has happened.
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Open();
    ASSERT_TRUE(store_);
    const std::string shaA = "aa11bb22cc33dd44ee55ff6600770088aa11bb22cc33dd44ee55ff6600770088";
    const std::string shaB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Row {
      const char* name;
      const char* time;
      std::optional<std::string> file, sha, version, before, after;
      const char* result;
    };
    // The rows are added out of time order, with r3 first, so any time ordering must come from the
    // store. The firmware paths come in three forms: Windows, POSIX and a bare name. r1 and r5
    // have no serial before, and r6 and r7 share a time, so their order comes from the id.
    const Row rows[] = {
        {"r3", "2026-12-17T04:51:02Z", "C:\\fw\\261217b_CD265.hex", shaB, "261217b", "SN2", "SN2", "programmed"},
        {"r1", "2026-12-16T10:00:00Z", "/fw/a/261216a_CD265.hex", shaA, "261216a", {}, "SN1", "programmed"},
        {"r2", "2026-12-16T11:00:00Z", "261216a_CD265.hex", shaA, "261216a", "SN2", "SN2", "failed"},
        {"r5", "2026-12-17T06:00:00Z", "261217b_CD265.hex", shaB, "261217b", {}, {}, "no device"},
        {"r4", "2026-12-17T05:00:00Z", "other.hex", "ef56", "261217c", "SN3", "SN4", "refused"},
        {"r6", "2026-12-18T00:00:00Z", {}, {}, {}, "SN5", "SN5", "broken off"},
        {"r7", "2026-12-18T00:00:00Z", {}, {}, {}, "SN5", "SN5", "programmed"},  // same time: by id
    };
    std::string error;
    for (const Row& row : rows) {
      TraceRecord r = MakeRecord(row.time, row.result);
      r.reasonText = row.name;
      r.firmwareFile = row.file;
      r.firmwareSha256 = row.sha;
      r.firmwareVersion = row.version;
      r.serialBefore = row.before;
      r.serialAfter = row.after;
      // r1-r3 belong to order O1 and board B1 on host h1, port P1; the
      // rest to O2 by operator Eva on host h2.
      const bool early = std::string_view(row.name) <= "r3";
      r.workOrder = early ? "O1" : "O2";
      // Only r1 to r3 carry a board ID; the others leave unitId unset.
      r.unitId = early ? std::optional<std::string>("B1") : std::nullopt;
      r.operatorName = early ? "Jan" : "Eva";
      r.lot = early ? "L1" : "L2";
      r.host = early ? "h1" : "h2";
      r.port = early ? "P1" : "P2";
      ASSERT_TRUE(store_->Add(r, error)) << error;
    }
  }

  // Joins the reasonText of each returned record with spaces, so one string comparison checks both
  // which records came back and their order. A failed query turns into "error: ..." text, so the
  // expectation fails and shows the message.
  std::string Names(const HistoryQuery& query) {
    std::vector<TraceRecord> records;
    std::string error;
    if (!store_->History(query, records, error)) return "error: " + error;
    std::string names;
    for (const auto& r : records) names += (names.empty() ? "" : " ") + r.reasonText.value_or("?");
    return names;
  }

  std::unique_ptr<RecordStore> store_;
};

TEST_P(HistoryTest, FiltersSelectAndTimeOrders) {
  struct Case {
    const char* what;
    HistoryQuery query;
    const char* expected;
  };
  // Builds a query from the four filters that FiltersSelectAndTimeOrders varies. Any filter left
  // as {} stays unset.
  auto q = [](std::optional<std::string> serial, std::optional<std::string> firmware,
              std::optional<std::string> since, std::optional<std::string> result) {
    HistoryQuery query;
    query.serial = std::move(serial);
    query.firmware = std::move(firmware);
    query.since = std::move(since);
    query.result = std::move(result);
    return query;
  };
  const std::string shaA = "aa11bb22cc33dd44ee55ff6600770088aa11bb22cc33dd44ee55ff6600770088";
  std::string shaUpper = shaA;
  std::transform(shaUpper.begin(), shaUpper.end(), shaUpper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The file filter matches the whole path or the last path segment after / or \, never a mere
  // tail of a name. The SHA-256 matches in any letter case. Since is inclusive, and 07:00+02:00
  // means 05:00Z, which takes in r4 at 05:00.
  const Case cases[] = {
      {"everything, by time then id", {}, "r1 r2 r3 r4 r5 r6 r7"},
      {"serial before or after", q("SN2", {}, {}, {}), "r2 r3"},
      {"serial after only", q("SN4", {}, {}, {}), "r4"},
      {"serial before only", q("SN3", {}, {}, {}), "r4"},
      {"unknown serial", q("SN9", {}, {}, {}), ""},
      {"file name, also as the last part of a path", q({}, "261216a_CD265.hex", {}, {}), "r1 r2"},
      {"file name after a Windows path", q({}, "261217b_CD265.hex", {}, {}), "r3 r5"},
      {"a tail of a name is not the name", q({}, "CD265.hex", {}, {}), ""},
      {"whole path", q({}, "/fw/a/261216a_CD265.hex", {}, {}), "r1"},
      {"SHA-256 in any case", q({}, shaUpper, {}, {}), "r1 r2"},
      {"version mark", q({}, "261217c", {}, {}), "r4"},
      {"since a day", q({}, {}, "2026-12-17", {}), "r3 r4 r5 r6 r7"},
      {"since is inclusive", q({}, {}, "2026-12-17T05:00:00Z", {}), "r4 r5 r6 r7"},
      {"since with an offset", q({}, {}, "2026-12-17T07:00:00+02:00", {}), "r4 r5 r6 r7"},
      {"since without a zone is UTC", q({}, {}, "2026-12-17 05:00", {}), "r4 r5 r6 r7"},
      {"result", q({}, {}, {}, "programmed"), "r1 r3 r7"},
      {"result with a space", q({}, {}, {}, "no device"), "r5"},
      {"all filters together", q("SN2", "261217b", "2026-12-17", "programmed"), "r3"},
      {"filters narrow", q("SN2", {}, {}, "refused"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.query), c.expected) << c.what;
}

TEST_P(HistoryTest, TheWorkAroundABoardSelects) {
  struct Case {
    const char* what;
    // The pointer to an optional<string> member of HistoryQuery lets one loop test each single
    // filter on its own.
    std::optional<std::string> HistoryQuery::*field;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"board ID", &HistoryQuery::unitId, "B1", "r1 r2 r3"},
      {"work order", &HistoryQuery::order, "O2", "r4 r5 r6 r7"},
      {"operator", &HistoryQuery::operatorName, "Jan", "r1 r2 r3"},
      {"lot", &HistoryQuery::lot, "L2", "r4 r5 r6 r7"},
      {"host", &HistoryQuery::host, "h1", "r1 r2 r3"},
      {"port", &HistoryQuery::port, "P2", "r4 r5 r6 r7"},
      {"reason code", &HistoryQuery::reason, "no-device", "r5"},
      {"an order nobody has", &HistoryQuery::order, "O3", ""},
  };
  for (const Case& c : cases) {
    HistoryQuery query;
    query.*c.field = c.value;
    EXPECT_EQ(Names(query), c.expected) << c.what;
  }
}

TEST_P(HistoryTest, BadFiltersAreErrors) {
  // The output starts with one element, so the check below shows that a failed History empties it
  // rather than leaving stale rows.
  std::vector<TraceRecord> records(1);
  std::string error;
  HistoryQuery query;
  query.since = "yesterday";
  EXPECT_FALSE(store_->History(query, records, error));
  EXPECT_NE(error.find("yesterday"), std::string::npos) << error;
  EXPECT_TRUE(records.empty());
  error.clear();
  // The query is reset so that only the result filter is bad in the second half.
  query = {};
  query.result = "ok";
  EXPECT_FALSE(store_->History(query, records, error));
  EXPECT_NE(error.find("ok"), std::string::npos) << error;
}

// Devices A, B, D, E have a serial before; N1 and N2 have none (N2's is
// empty); ND found no device. A's second attempt is added before its first;
// D's two attempts share their time and go by id.
class YieldTest : public StoreTest {
 protected:
  // A device is known by its serial before. An attempt without one (N1, and N2 with "") still
  // counts as its own device, while ND, which found no device, counts as none. A device belongs to
  // the group of its first attempt in time.
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Open();
    ASSERT_TRUE(store_);
    struct Row {
      const char* time;
      const char* port;
      std::optional<std::string> station, firmware, before;
      const char* result;
    };
    const Row rows[] = {
        {"2026-12-17T08:00:00Z", "P1", "2", "y.hex", "A", "programmed"},  // A2
        {"2026-12-16T08:00:00Z", "P0", "1", "x.hex", "A", "failed"},      // A1
        {"2026-12-16T09:00:00Z", "P1", "1", "x.hex", "B", "programmed"},  // B1
        {"2026-12-17T09:00:00Z", "P0", {}, "y.hex", {}, "programmed"},    // N1
        {"2026-12-17T09:30:00Z", "P0", "2", "y.hex", "", "refused"},      // N2
        {"2026-12-17T10:00:00Z", "P1", "2", "y.hex", {}, "no device"},    // ND
        {"2026-12-17T11:00:00Z", "P0", "2", {}, "D", "refused"},          // D1
        {"2026-12-17T11:00:00Z", "P0", "2", {}, "D", "programmed"},       // D2
        {"2026-12-17T12:00:00Z", "P1", "", "y.hex", "E", "broken off"},   // E1
    };
    std::string error;
    for (const Row& row : rows) {
      TraceRecord r = MakeRecord(row.time, row.result);
      r.port = row.port;
      r.station = row.station;
      r.firmwareFile = row.firmware;
      r.serialBefore = row.before;
      ASSERT_TRUE(store_->Add(r, error)) << error;
    }
  }

  // The function returns a value, so it uses EXPECT: gtest's ASSERT macros can only be used in
  // functions that return void.
  std::vector<YieldRow> Groups(YieldGroup by, std::optional<std::string> since = {}) {
    std::vector<YieldRow> rows;
    std::string error;
    EXPECT_TRUE(store_->Yield(YieldQuery{by, since}, rows, error)) << error;
    return rows;
  }

  std::unique_ptr<RecordStore> store_;
};

// key, attempts, programmed, refused, failed, devices, first pass
YieldRow Y(std::optional<std::string> key, std::int64_t a, std::int64_t p, std::int64_t r, std::int64_t f,
           std::int64_t d, std::int64_t fp) {
  // The boards count is left out and takes its default, so it is compared at that default. Only
  // ABoardWithAnIdIsOneDeviceAcrossItsAttempts spells it out.
  return YieldRow{std::move(key), a, p, r, f, d, fp};
}

TEST_P(YieldTest, GroupsCountAttemptsAndFirstPassDevices) {
  using V = std::vector<YieldRow>;
  // 2026-12-16 has A1 failed and B1 programmed: 2 devices, and only B passes first time.
  // 2026-12-17 has 7 attempts, and its devices are N1, N2, D and E (A was first seen the day
  // before). Only N1's first attempt was programmed.
  EXPECT_EQ(Groups(YieldGroup::Day), (V{Y("2026-12-16", 2, 1, 0, 1, 2, 1), Y("2026-12-17", 7, 3, 2, 0, 4, 1)}));
  // P0 holds A1, N1, N2, D1 and D2, with devices A, N1, N2 and D. P1 holds A2, B1, ND and E1, but
  // its only devices are B and E, because A started on P0 and ND found no device.
  EXPECT_EQ(Groups(YieldGroup::Port), (V{Y("P0", 5, 2, 2, 1, 4, 1), Y("P1", 4, 2, 0, 0, 2, 1)}));
  // An empty station is none: E1 joins N1 in the group without a key, last.
  EXPECT_EQ(Groups(YieldGroup::Station),
            (V{Y("1", 2, 1, 0, 1, 2, 1), Y("2", 5, 2, 2, 0, 2, 0), Y(std::nullopt, 2, 1, 0, 0, 2, 1)}));
  // The records without a firmware file are D1 and D2. They form the keyless group, sorted after
  // the named ones: one device, whose first attempt was refused.
  EXPECT_EQ(Groups(YieldGroup::Firmware),
            (V{Y("x.hex", 2, 1, 0, 1, 2, 1), Y("y.hex", 5, 2, 1, 0, 3, 1), Y(std::nullopt, 2, 1, 1, 0, 1, 0)}));
  const auto days = Groups(YieldGroup::Day);
  ASSERT_EQ(days.size(), 2u);
  // FirstPassYield is first pass over devices, here 1 of 4 on 2026-12-17. A row with no devices
  // gives 0 rather than dividing by zero.
  EXPECT_DOUBLE_EQ(days[1].FirstPassYield(), 0.25);
  EXPECT_DOUBLE_EQ(YieldRow{}.FirstPassYield(), 0.0);
}

TEST_P(YieldTest, SinceCountsLaterAttemptsButNotDevicesFirstSeenBefore) {
  using V = std::vector<YieldRow>;
  // A's first attempt lies before: A2 is an attempt here, A no device.
  EXPECT_EQ(Groups(YieldGroup::Port, "2026-12-17"), (V{Y("P0", 4, 2, 2, 0, 3, 1), Y("P1", 3, 1, 0, 0, 1, 0)}));
  EXPECT_TRUE(Groups(YieldGroup::Day, "2026-12-18").empty());
  // The vector is filled beforehand so the check below shows that a rejected since clears it.
  std::vector<YieldRow> rows(1);
  std::string error;
  EXPECT_FALSE(store_->Yield(YieldQuery{YieldGroup::Day, "12/17/2026"}, rows, error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(rows.empty());
}

// Boards with an ID count once however often they are tried, on whatever
// port; the filters choose what is counted.
TEST_P(YieldTest, ABoardWithAnIdIsOneDeviceAcrossItsAttempts) {
  std::string error;
  struct Row {
    const char* time;
    const char* unit;
    const char* order;
    const char* port;
    const char* result;
  };
  // These rows all lie on 2026-12-19, after every fixture row, so the since filter below counts
  // them alone.
  const Row rows[] = {
      {"2026-12-19T08:00:00Z", "U1", "W1", "Q0", "failed"},
      {"2026-12-19T08:05:00Z", "U1", "W1", "Q1", "programmed"},
      {"2026-12-19T08:10:00Z", "U2", "W1", "Q0", "programmed"},
      {"2026-12-19T08:20:00Z", "U3", "W2", "Q0", "programmed"},
      {"2026-12-19T08:30:00Z", "U3", "W2", "Q0", "programmed"},  // programmed again: not a new board
  };
  for (const Row& row : rows) {
    TraceRecord r = MakeRecord(row.time, row.result);
    r.unitId = row.unit;
    r.workOrder = row.order;
    r.port = row.port;
    ASSERT_TRUE(store_->Add(r, error)) << error;
  }
  using V = std::vector<YieldRow>;
  std::vector<YieldRow> rows_;
  YieldQuery byOrder{YieldGroup::Order, "2026-12-19"};
  ASSERT_TRUE(store_->Yield(byOrder, rows_, error)) << error;
  // W1 has U1 (failed, then programmed on Q1) and U2, so 3 attempts, 2 devices, 1 first pass (U2)
  // and 2 boards. W2's U3, programmed twice, stays 1 device and 1 board.
  EXPECT_EQ(rows_, (V{YieldRow{"W1", 3, 2, 0, 1, 2, 1, 2}, YieldRow{"W2", 2, 2, 0, 0, 1, 1, 1}}));
  // Yield replaces the contents of rows_ on each call, so the same vector can be reused.
  YieldQuery onePort{YieldGroup::Order, "2026-12-19"};
  // The port filter picks the attempts counted, but a device's first attempt is judged over all
  // ports. U1's programmed attempt on Q1 therefore adds no device, first pass or board here.
  onePort.port = "Q1";
  ASSERT_TRUE(store_->Yield(onePort, rows_, error)) << error;
  EXPECT_EQ(rows_, (V{YieldRow{"W1", 1, 1, 0, 0, 0, 0, 0}})) << "U1 was first tried on Q0";
  YieldQuery byReason{YieldGroup::Reason, "2026-12-19"};
  ASSERT_TRUE(store_->Yield(byReason, rows_, error)) << error;
  ASSERT_EQ(rows_.size(), 2u);
  // Keys come back sorted: the failed attempt without text takes the derived code "job-failed",
  // and the four programmed attempts take "ok".
  EXPECT_EQ(rows_[0].key, "job-failed");
  EXPECT_EQ(rows_[1].key, "ok");
  EXPECT_EQ(rows_[1].programmed, 4);
}

// A record that comes again (a spool replayed after a store that was cut
// short) is kept once; records without a name are all kept.
TEST_P(RecordStoreTest, ARecordStoredAgainIsKeptOnce) {
  auto store = Open();
  ASSERT_TRUE(store);
  TraceRecord first = MakeRecord("2026-12-17T04:51:02Z", "programmed");
  first.uid = "attempt-1";
  TraceRecord again = first;
  again.result = "failed";  // even when the rest differs: the name decides
  TraceRecord other = first;
  other.uid = "attempt-2";
  TraceRecord nameless = MakeRecord("2026-12-17T04:52:00Z", "failed");
  std::string error;
  // A second record with a known uid is ignored, so the first one's "programmed" stays. The
  // nameless record is added twice and kept twice, since it has no uid to match on.
  for (const TraceRecord* r : {&first, &again, &other, &nameless, &nameless})
    ASSERT_TRUE(store->Add(*r, error)) << error;
  const auto records = All(*store);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].result, "programmed");
  EXPECT_EQ(records[1].uid, "attempt-2");
  EXPECT_FALSE(records[2].uid);
  EXPECT_FALSE(records[3].uid);
}

TEST_P(RecordStoreTest, SchemaIsMadeOnceAndAReopenKeepsTheRecords) {
  {
    auto store = Open();
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(store->Add(FullRecord(), error)) << error;
  }
  // The stored columns must match RecordColumns in the same order, not just the same set.
  const std::vector<std::string> expected(records::RecordColumns().begin(), records::RecordColumns().end());
  EXPECT_EQ(Columns(), expected);
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(All(*again).size(), 1u);
  EXPECT_EQ(Raw("SELECT version FROM schema_version"), (Rows{{"3"}}));
}

TEST_P(RecordStoreTest, AStoreOfANewerSchemaIsNotTouched) {
  ASSERT_TRUE(Open());
  // Raw writes straight into the table, putting the schema above the version the code knows. Open
  // must then fail, name the version and leave it unchanged.
  Raw("UPDATE schema_version SET version = 99");
  std::string error;
  EXPECT_FALSE(RecordStore::Open(Target(), error));
  EXPECT_NE(error.find("99"), std::string::npos) << error;
  EXPECT_EQ(Raw("SELECT version FROM schema_version"), (Rows{{"99"}}));
}

TEST_P(RecordStoreTest, StationsOpeningANewStoreAtOnceAllSucceed) {
  constexpr int kStations = 4;
  // The latch releases all four threads at once, so they race on creating the schema of an empty
  // store.
  std::latch start(kStations);
  std::vector<std::string> errors(kStations);
  std::vector<bool> opened(kStations);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStations; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      opened[i] = RecordStore::Open(Target(), errors[i]) != nullptr;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStations; ++i) EXPECT_TRUE(opened[i]) << errors[i];
  EXPECT_EQ(Raw("SELECT version FROM schema_version"), (Rows{{"3"}}));
}

// Two forked processes (Spawn returns a pid) write 60 records each into the same store.
TEST_P(RecordStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  ASSERT_TRUE(Open());  // the schema exists; the writers race on records only
  constexpr int kEach = 60;
  std::vector<pid_t> writers;
  for (const char* station : {"1", "2"}) {
    writers.push_back(Spawn([&, station] {
      std::string error;
      auto store = RecordStore::Open(Target(), error);
      for (int i = 0; store && i < kEach; ++i) {
        // i % 3 is zero for i = 0, 3, ..., 57, so each writer adds 20 failed and 40 programmed
        // records.
        TraceRecord r = MakeRecord("2026-12-17T04:51:02Z", i % 3 ? "programmed" : "failed");
        r.station = station;
        r.serialAfter = std::string(station) + "-" + std::to_string(i);
        if (!store->Add(r, error)) break;
        // Clearing after each success leaves only a failed Add's text for the check after the
        // loop.
        error.clear();
      }
      if (!error.empty()) std::fprintf(stderr, "writer %s: %s\n", station, error.c_str());
      return store && error.empty();
    }));
  }
  for (pid_t pid : writers) {
    const int status = WaitStatus(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  auto store = Open();
  ASSERT_TRUE(store);
  const auto records = All(*store);
  EXPECT_EQ(records.size(), 2u * kEach);
  for (const char* station : {"1", "2"}) {
    for (int i = 0; i < kEach; ++i) {
      const std::string serial = std::string(station) + "-" + std::to_string(i);
      // Each serial must occur exactly once: neither lost nor written twice.
      EXPECT_EQ(std::count_if(records.begin(), records.end(), [&](const TraceRecord& r) { return r.serialAfter == serial; }), 1)
          << serial;
    }
  }
  std::vector<YieldRow> rows;
  std::string error;
  ASSERT_TRUE(store->Yield({YieldGroup::Station, {}}, rows, error)) << error;
  // No record has a serial before, so each of the 60 attempts per station counts as its own
  // device. The 40 programmed ones are first passes.
  EXPECT_EQ(rows, (std::vector<YieldRow>{Y("1", kEach, 40, 0, 20, kEach, 40), Y("2", kEach, 40, 0, 20, kEach, 40)}));
}

// A record that Add reported is committed: a writer killed at once, or
// killed by another process at any moment, leaves every reported record.
TEST_P(RecordStoreTest, ARecordReportedAddedSurvivesAKill) {
  ASSERT_TRUE(Open());
  constexpr int kRecords = 5;
  // The child kills itself right after its fifth Add, so no destructor or close runs. The records
  // must already be durable when Add returns. The trailing false only comes into play if the
  // process was not killed.
  const pid_t self = Spawn([&] {
    std::string error;
    auto store = RecordStore::Open(Target(), error);
    for (int i = 0; store && i < kRecords; ++i) {
      if (!store->Add(MakeRecord("2026-12-17T04:51:02Z", "programmed"), error)) return false;
    }
    if (store) raise(SIGKILL);  // right after the last Add, nothing closed
    return false;
  });
  int status = WaitStatus(self);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  {
    auto reopened = Open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(All(*reopened).size(), static_cast<std::size_t>(kRecords));
  }

  // Killed from outside while it adds: each acknowledged number is stored.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t writer = Spawn([&] {
    close(pipeFds[0]);
    std::string error;
    auto store = RecordStore::Open(Target(), error);
    for (int i = 0; store && i < 100000; ++i) {
      TraceRecord r = MakeRecord("2026-12-17T04:51:03Z", "failed");
      r.serialAfter = std::to_string(i);
      if (!store->Add(r, error)) return false;
      if (write(pipeFds[1], &i, sizeof i) != sizeof i) return false;
    }
    return false;
  });
  // The parent closes its write end so that once the killed child's end closes too, read returns
  // end of file and the drain loop below stops.
  close(pipeFds[1]);
  std::vector<int> acknowledged;
  int number = 0;
  while (acknowledged.size() < 30 && read(pipeFds[0], &number, sizeof number) == sizeof number) {
    acknowledged.push_back(number);
  }
  // Numbers already in the pipe when the kill lands are drained next, so they are counted as
  // acknowledged.
  kill(writer, SIGKILL);
  while (read(pipeFds[0], &number, sizeof number) == sizeof number) acknowledged.push_back(number);
  close(pipeFds[0]);
  status = WaitStatus(writer);
  // The 100000 bound only ends the loop if the kill never comes. An exit on its own fails this
  // check.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: status " << status;
  ASSERT_GE(acknowledged.size(), 30u);

  std::vector<TraceRecord> found;
  std::string error;
  auto store = Open();
  ASSERT_TRUE(store);
  // Since 04:51:03 leaves out the five records of the first half, which are stamped one second
  // earlier.
  ASSERT_TRUE(store->History({{}, {}, "2026-12-17T04:51:03Z", {}}, found, error)) << error;
  // Every acknowledged record, and at most the one Add that was under way.
  ASSERT_GE(found.size(), acknowledged.size());
  // One record more is allowed: the Add under way when the kill landed may have committed before
  // its number was written.
  EXPECT_LE(found.size(), acknowledged.size() + 1);
  // Records with equal times come back by id, which is the order they were added and acknowledged
  // in.
  for (std::size_t i = 0; i < acknowledged.size(); ++i) EXPECT_EQ(found[i].serialAfter, std::to_string(acknowledged[i]));
}

// An attempt kept before its first page write takes its end later; the end
// kept first (a spool replayed out of turn) is never undone by it.
TEST_P(RecordStoreTest, AnAttemptInProgressTakesItsEndAndNothingUndoesIt) {
  auto store = Open();
  ASSERT_TRUE(store);
  TraceRecord begun = MakeRecord("2026-12-17T04:51:00Z", "in progress");
  begun.uid = "a1";
  begun.unitId = "PCB-1";
  TraceRecord ended = begun;
  ended.time = "2026-12-17T04:51:09Z";
  ended.result = "programmed";
  ended.serialAfter = "SN1";
  TraceRecord unfinished = MakeRecord("2026-12-17T04:52:00Z", "in progress");
  unfinished.uid = "a2";
  std::string error;
  // The second add of begun comes after ended, as a replayed spool would bring it. It must not set
  // the record back to "in progress".
  for (const TraceRecord* r : {&begun, &ended, &begun, &unfinished}) ASSERT_TRUE(store->Add(*r, error)) << error;
  const auto records = All(*store);
  // begun and ended share uid a1 and make one record, which takes the end's time, result and
  // serial. a2 was never ended and keeps its state.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].result, "programmed");
  EXPECT_EQ(records[0].time, "2026-12-17T04:51:09Z");
  EXPECT_EQ(records[0].serialAfter, "SN1");
  EXPECT_EQ(records[0].reason, "ok");
  EXPECT_EQ(records[1].result, "in progress");
  EXPECT_EQ(records[1].reason, "in-progress");
}

// The reason code a record was given is kept; one without gets it from
// its result and text, the same on both backends.
TEST_P(RecordStoreTest, EveryRecordCarriesAReasonCode) {
  auto store = Open();
  ASSERT_TRUE(store);
  struct Case {
    const char* result;
    std::optional<std::string> text, stage, given;
    const char* expected;
  };
  // Where no code is given, the store derives one from the result, text and stage, for example
  // failed with stage "Verify" giving verify-mismatch. The one case with a given code keeps
  // "hook-failed" despite its text.
  const Case cases[] = {
      {"programmed", {}, {}, {}, "ok"},
      {"refused", "the file does not fit this device (hw-key-mismatch): key 0x0048", {}, {}, "hw-key-mismatch"},
      {"refused", "Ignition NOT Locked, programming disabled !", {}, {}, "not-locked"},
      {"failed", "Verifying - doesn't match (repeatly), UNFINISHED...: page 3", "Verify", {}, "verify-mismatch"},
      {"failed", "Uploading - comunication failed, UNFINISHED...", "Upload", {}, "link-failed"},
      {"failed", "COM port dismounted: the port is gone", {}, {}, "port-lost"},
      {"failed", "exit status 3", "Reset", {}, "reset-failed"},
      {"failed", "no board ID", "Board ID", {}, "no-board-id"},
      {"failed", "something new", {}, {}, "job-failed"},
      {"failed", "x", {}, "hook-failed", "hook-failed"},
      {"no device", {}, {}, {}, "no-device"},
      {"broken off", {}, {}, {}, "broken-off"},
  };
  std::string error;
  for (const Case& c : cases) {
    TraceRecord r = MakeRecord("2026-12-17T04:51:00Z", c.result);
    r.reasonText = c.text;
    r.failedStage = c.stage;
    r.reason = c.given;
    ASSERT_TRUE(store->Add(r, error)) << error;
  }
  const auto records = All(*store);
  // All cases share one time, so records come back by id in the order of the table.
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].reason, cases[i].expected) << cases[i].result << ": " << cases[i].text.value_or("");
  }
}

// What the line view reads, the same on both backends: the newest records
// in their order, each port's last record, and a mark that moves when a
// record comes or an attempt in progress ends.
TEST_P(RecordStoreTest, TheLineViewReadsTheNewestAndEachPortsLast) {
  auto store = Open();
  ASSERT_TRUE(store);
  // ChangeMark is read before any record, after the adds, and after an attempt ends. Each reading
  // must differ from the one before.
  std::string error, mark0, mark1, mark2;
  ASSERT_TRUE(store->ChangeMark(mark0, error)) << error;
  struct Row {
    const char* time;
    const char* port;
    const char* result;
  };
  const Row rows[] = {{"2026-12-17T08:00:00Z", "P1", "failed"},
                      {"2026-12-17T08:01:00Z", "P2", "programmed"},
                      {"2026-12-17T08:02:00Z", "P1", "programmed"},
                      {"2026-12-16T08:00:00Z", "P3", "programmed"}};
  for (const Row& row : rows) {
    TraceRecord r = MakeRecord(row.time, row.result);
    r.port = row.port;
    r.host = "h";
    ASSERT_TRUE(store->Add(r, error)) << error;
  }
  // An attempt in progress on P2, later than P2's programmed record, so it is P2's latest record.
  TraceRecord begun = MakeRecord("2026-12-17T08:03:00Z", "in progress");
  begun.port = "P2";
  begun.host = "h";
  begun.uid = "u";
  ASSERT_TRUE(store->Add(begun, error)) << error;
  ASSERT_TRUE(store->ChangeMark(mark1, error)) << error;
  EXPECT_NE(mark0, mark1);

  std::vector<TraceRecord> latest;
  // Only records on or after 2026-12-17 count, so P3, whose only record is from 2026-12-16, is
  // left out. P1's latest is its 08:02 programmed attempt.
  ASSERT_TRUE(store->LatestPerPort("2026-12-17", latest, error)) << error;
  ASSERT_EQ(latest.size(), 2u) << "P3's last record is older than the span";
  EXPECT_EQ(latest[0].port, "P1");
  EXPECT_EQ(latest[0].result, "programmed");
  EXPECT_EQ(latest[1].port, "P2");
  EXPECT_EQ(latest[1].result, "in progress");

  // Same uid as begun, so this replaces the in-progress record and the record count stays the
  // same. The mark must move all the same.
  TraceRecord ended = begun;
  ended.result = "programmed";
  ended.time = "2026-12-17T08:04:00Z";
  ASSERT_TRUE(store->Add(ended, error)) << error;
  ASSERT_TRUE(store->ChangeMark(mark2, error)) << error;
  EXPECT_NE(mark1, mark2) << "an attempt that ended is news";

  std::vector<TraceRecord> recent;
  bool more = false;
  // Recent keeps the newest 3 of the 5 records, oldest first: 08:01, 08:02 and the ended attempt
  // at 08:04. More is set because the 08:00 and the 2026-12-16 records were left out.
  ASSERT_TRUE(store->Recent(HistoryQuery{}, 3, recent, more, error)) << error;
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_TRUE(more);
  EXPECT_EQ(recent[0].time, "2026-12-17T08:01:00Z");
  EXPECT_EQ(recent[2].time, "2026-12-17T08:04:00Z");
  HistoryQuery onP1;
  onP1.port = "P1";
  // P1 has two records, fewer than the limit of 5, so nothing is left over and more is false.
  ASSERT_TRUE(store->Recent(onP1, 5, recent, more, error)) << error;
  EXPECT_EQ(recent.size(), 2u);
  EXPECT_FALSE(more);
}

// Each fixture runs once per backend; BackendName turns the parameter into the test name suffix.
INSTANTIATE_TEST_SUITE_P(Sqlite, RecordStoreTest, ::testing::Values(Backend::Sqlite), BackendName);
INSTANTIATE_TEST_SUITE_P(Postgres, RecordStoreTest, ::testing::Values(Backend::Postgres), BackendName);
INSTANTIATE_TEST_SUITE_P(Sqlite, HistoryTest, ::testing::Values(Backend::Sqlite), BackendName);
INSTANTIATE_TEST_SUITE_P(Postgres, HistoryTest, ::testing::Values(Backend::Postgres), BackendName);
INSTANTIATE_TEST_SUITE_P(Sqlite, YieldTest, ::testing::Values(Backend::Sqlite), BackendName);
INSTANTIATE_TEST_SUITE_P(Postgres, YieldTest, ::testing::Values(Backend::Postgres), BackendName);

}  // namespace
}  // namespace pelmora::records_test
