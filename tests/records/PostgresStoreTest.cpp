// What only the PostgreSQL connection has: a server that is not there, and
// a connection the server drops under a station that stays open for days.
#include <gtest/gtest.h>

#include "StoreFixture.h"

namespace pelmora::records_test {
namespace {

TEST(PostgresOpen, AServerThatDoesNotAnswerIsAnError) {
  std::string error;
  // Port 1 on the loopback: nothing listens there.
  EXPECT_FALSE(RecordStore::Open("postgresql://pelmora@127.0.0.1:1/records?connect_timeout=5", error));
  EXPECT_EQ(error.rfind("PostgreSQL: ", 0), 0u) << error;
  error.clear();
  EXPECT_FALSE(RecordStore::Open("postgres://[broken", error));
  EXPECT_EQ(error.rfind("PostgreSQL: ", 0), 0u) << error;
}

class PostgresStore : public StoreTest {};

TEST_P(PostgresStore, AStoreComesBackAfterTheServerDropsItsConnection) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::string error;
  ASSERT_TRUE(store->Add(MakeRecord("2026-12-17T04:51:02Z", "programmed"), error)) << error;
  // As a server restart or an administrator would: end the store's session.
  // (CASE: only the store's process, whatever order the planner picks.)
  ASSERT_EQ(Admin("SELECT count(*) FROM pg_stat_activity WHERE CASE WHEN application_name = '" + schema_ +
                  "' THEN pg_terminate_backend(pid) ELSE false END"),
            "1");
  EXPECT_TRUE(store->Add(MakeRecord("2026-12-17T04:51:03Z", "failed"), error)) << error;
  std::vector<TraceRecord> records;
  ASSERT_TRUE(store->History({}, records, error)) << error;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].result, "failed");
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresStore, ::testing::Values(Backend::Postgres), BackendName);

}  // namespace
}  // namespace pelmora::records_test
