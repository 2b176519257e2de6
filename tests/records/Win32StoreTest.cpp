// The record store on Windows (under wine): SQLite files only, named in
// UTF-8 whatever the code page, written by several stations at once, read
// past a writer's open transaction; a PostgreSQL target refused at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "records/RecordStore.h"

namespace pelmora::records_test {
namespace {

namespace fs = std::filesystem;
using records::RecordStore;
using records::TraceRecord;

TraceRecord Programmed(const std::string& serial) {
  TraceRecord r;
  r.time = "2026-12-17T05:26:47Z";
  r.result = std::string(records::kProgrammed);
  r.port = "COM20";
  r.serialAfter = serial;
  return r;
}

// A scratch folder whose name no 8-bit code page holds: the store's path
// must reach the file system as UTF-8, not through the ANSI code page.
class Win32Store : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    const std::string folder = "pelmora-průběh-αβ-" + std::to_string(random());
    dir_ = fs::temp_directory_path() / fs::path(std::u8string(folder.begin(), folder.end()));
    ASSERT_TRUE(fs::create_directory(dir_));
    const std::u8string file = (dir_ / "records.db").u8string();
    target_.assign(file.begin(), file.end());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::string target_;  // UTF-8
};

TEST(Win32Postgres, EveryPostgresTargetIsRefusedWithWhatToGiveInstead) {
  const char* const targets[] = {"postgresql://pelmora@127.0.0.1:1/records", "postgres://pelmora@dbhost/line3",
                                 "host=127.0.0.1 port=1 dbname=records"};
  for (const char* target : targets) {
    for (const bool readOnly : {false, true}) {
      SCOPED_TRACE(std::string(target) + (readOnly ? " (read only)" : ""));
      records::OpenOptions options;
      options.readOnly = readOnly;
      std::string error;
      EXPECT_FALSE(RecordStore::Open(target, options, error));
      EXPECT_EQ(error, "PostgreSQL record databases are not supported on Windows; give a SQLite file (--db records.db)");
    }
  }
}

TEST_F(Win32Store, AStoreInAFolderNamedOutsideTheCodePageKeepsItsRecords) {
  std::string error;
  {
    auto store = RecordStore::Open(target_, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->Add(Programmed("261217-052647-01248"), error)) << error;
  }
  // The file is where the wide path says, not under a mangled name.
  EXPECT_TRUE(fs::exists(dir_ / "records.db"));
  records::OpenOptions readOnly;
  readOnly.readOnly = true;
  readOnly.create = false;
  auto store = RecordStore::Open(target_, readOnly, error);
  ASSERT_TRUE(store) << error;
  std::vector<TraceRecord> found;
  ASSERT_TRUE(store->History({}, found, error)) << error;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].serialAfter, "261217-052647-01248");
  EXPECT_EQ(found[0].result, records::kProgrammed);
}

// Stations on one PC write one file at once: Windows file locks and the
// WAL's shared memory take turns, no record is lost.
TEST_F(Win32Store, WritersOnSeveralConnectionsAtOnceLoseNothing) {
  std::string error;
  ASSERT_TRUE(RecordStore::Open(target_, error)) << error;  // the schema, once
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto store = RecordStore::Open(target_, errors[w]);
      for (int i = 0; store && i < kEach; ++i) {
        if (!store->Add(Programmed(std::to_string(w) + "-" + std::to_string(i)), errors[w])) return;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  auto store = RecordStore::Open(target_, error);
  ASSERT_TRUE(store) << error;
  std::vector<TraceRecord> found;
  ASSERT_TRUE(store->History({}, found, error)) << error;
  EXPECT_EQ(found.size(), static_cast<size_t>(kWriters * kEach));
}

// history reads while a station holds the file for a write (in WAL mode a
// writer never shuts readers out): the reader sees what was committed, at
// once, and not the write in progress.
TEST_F(Win32Store, AReaderIsNotHeldByAWritersOpenTransaction) {
  std::string error;
  {
    auto store = RecordStore::Open(target_, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->Add(Programmed("committed"), error)) << error;
  }
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(target_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; DELETE FROM trace_records", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(writer);
  records::OpenOptions readOnly;
  readOnly.readOnly = true;
  readOnly.busyTimeoutMs = 0;  // a wait would be a failure here
  auto reader = RecordStore::Open(target_, readOnly, error);
  std::vector<TraceRecord> found;
  const bool read = reader && reader->History({}, found, error);
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].serialAfter, "committed");
}

}  // namespace
}  // namespace pelmora::records_test
