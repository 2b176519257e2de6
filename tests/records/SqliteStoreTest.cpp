// What only the SQLite file has: the file itself (its journal mode, an
// empty or foreign file, a place where none can be made).
#include <gtest/gtest.h>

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
  EXPECT_EQ(Raw("SELECT version FROM schema_version"), (Rows{{"1"}}));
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

INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteStore, ::testing::Values(Backend::Sqlite), BackendName);

}  // namespace
}  // namespace pelmora::records_test
