// What only the SQLite file has: the file itself (its journal mode, an
// empty or foreign file, a place where none can be made).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "StoreFixture.h"

namespace pelmora::records_test {
namespace {

class SqliteStore : public StoreTest {};

TEST_P(SqliteStore, AnEmptyFileBecomesAStoreInWalMode) {
  std::ofstream(Target()).close();
  ASSERT_EQ(fs::file_size(Target()), 0u);
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Add(MakeRecord("2026-12-17T04:51:02Z", "programmed"), error)) << error;
  EXPECT_EQ(Raw("SELECT version FROM schema_version"), (Rows{{"3"}}));
  // Bytes 18 and 19 of the header are 2 once the file is in WAL mode, for
  // every connection that opens it later.
  std::ifstream file(Target(), std::ios::binary);
  char header[20] = {};
  ASSERT_TRUE(file.read(header, sizeof header));
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
}

TEST_P(SqliteStore, WhatCannotBeAStoreIsAnError) {
  struct Case {
    const char* what;
    std::string target;
    std::string says;  // a part of the message
  };
  std::ofstream(dir_ / "notes.txt") << "these are notes, not a database\n" << std::string(600, 'x');
  const Case cases[] = {
      {"no name", "", "no record store"},
      {"a missing directory", (dir_ / "missing" / "records.db").string(), "missing"},
      {"a directory", dir_.string(), dir_.string()},
      {"a text file", (dir_ / "notes.txt").string(), "not a database"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(RecordStore::Open(c.target, error)) << c.what;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
  }
  // The text file is left as it was.
  std::ifstream notes(dir_ / "notes.txt");
  std::string first;
  std::getline(notes, first);
  EXPECT_EQ(first, "these are notes, not a database");
}

// A store made by the first version of the program: its records stay, the
// new columns are empty, and a record with them can be added.
TEST_P(SqliteStore, AStoreOfTheFirstSchemaIsBroughtUpToDate) {
  Raw("CREATE TABLE schema_version (version INTEGER NOT NULL)");
  Raw("INSERT INTO schema_version VALUES (1)");
  Raw("CREATE TABLE trace_records (id INTEGER PRIMARY KEY, time TEXT NOT NULL, station TEXT, host TEXT, port TEXT, "
      "tool_version TEXT, build_mark TEXT, firmware_file TEXT, firmware_sha256 TEXT, firmware_version TEXT, "
      "processor TEXT, hardware_key TEXT, hardware_name TEXT, customer_code TEXT, command_set TEXT, "
      "serial_before TEXT, serial_after TEXT, version_before TEXT, version_after TEXT, result TEXT NOT NULL, "
      "reason_code INTEGER NOT NULL, reason_text TEXT, failed_stage TEXT, verified INTEGER, seconds REAL NOT NULL)");
  Raw("INSERT INTO trace_records (time, result, reason_code, seconds) VALUES ('2026-12-01T08:00:00Z', 'programmed', 0, "
      "3.5)");
  auto store = Open();
  ASSERT_TRUE(store);
  TraceRecord r = MakeRecord("2026-12-17T04:51:02Z", "failed");
  r.started = "2026-12-17T04:50:40Z";
  r.uid = "u1";
  std::string error;
  ASSERT_TRUE(store->Add(r, error)) << error;
  const auto records = All(*store);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].time, "2026-12-01T08:00:00Z");
  EXPECT_FALSE(records[0].started);
  EXPECT_EQ(records[1].started, "2026-12-17T04:50:40Z");
  EXPECT_EQ(records[0].reason, "ok") << "an older record gets its reason code from its result";
  EXPECT_EQ(records[1].reason, "job-failed");
  EXPECT_EQ(Raw("SELECT version FROM schema_version"), (Rows{{"3"}}));
}

// history and yield read a store; a name mistyped is not made into a new,
// empty one that answers "0 records".
TEST_P(SqliteStore, AStoreOnlyReadIsNotMadeWhenMissing) {
  records::OpenOptions options;
  options.create = false;
  std::string error;
  EXPECT_FALSE(RecordStore::Open(Target(), options, error));
  EXPECT_NE(error.find("no such record database"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(Target()));
  ASSERT_TRUE(Open());
  EXPECT_TRUE(RecordStore::Open(Target(), options, error)) << error;
}

// A station proves at open that it can write: a file it may only read is
// refused before any device is touched. (Root writes anything: the check
// needs an ordinary user; the unprivileged end-to-end run covers it too.)
TEST_P(SqliteStore, AStoreThatCannotBeWrittenIsRefusedWhenWritingIsProved) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
  ASSERT_TRUE(Open());
  fs::permissions(Target(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  records::OpenOptions options;
  options.proveWritable = true;
  std::string error;
  EXPECT_FALSE(RecordStore::Open(Target(), options, error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  EXPECT_TRUE(RecordStore::Open(Target(), error)) << error;  // reading still works
}

// A reader (a station checking a serial number, a web view) neither waits
// for a writer's lock held elsewhere nor writes anything itself.
TEST_P(SqliteStore, AReaderIsNotHeldByAWriterAndWritesNothing) {
  ASSERT_TRUE(Open());
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(Target().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  records::OpenOptions options;
  options.readOnly = true;
  options.busyTimeoutMs = 60000;
  std::string error;
  auto reader = RecordStore::Open(Target(), options, error);
  ASSERT_TRUE(reader) << error;
  std::vector<TraceRecord> found;
  EXPECT_TRUE(reader->History({}, found, error)) << error;
  sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_FALSE(reader->Add(MakeRecord("2026-12-17T04:51:02Z", "programmed"), error));
  EXPECT_TRUE(All(*Open()).empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteStore, ::testing::Values(Backend::Sqlite), BackendName);

}  // namespace
}  // namespace pelmora::records_test
