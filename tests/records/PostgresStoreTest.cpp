// What only the PostgreSQL connection has: libpq loaded only when a
// database is opened, a server that is not there, and a connection the
// server drops under a station that stays open for days.
#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "records/SqlConnection.h"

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

// Without a usable libpq the open fails with what to install, and the
// reason from the loader; it does not crash calling a function not found.
TEST(PostgresLibrary, WithoutLibpqTheOpenSaysWhatToInstall) {
  struct Case {
    const char* library;
    const char* reason;  // in the loader's text
  };
  const Case cases[] = {
      {"libpelmora-no-such-library.so.5", "libpelmora-no-such-library.so.5"},  // no such file
      {"libsqlite3.so.0", "PQconnectdbParams"},                                 // a library, but not libpq
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    std::string error;
    EXPECT_FALSE(records::detail::OpenPostgresWith(c.library, "postgresql://pelmora@127.0.0.1:1/records", error));
    const std::string lead = "PostgreSQL: cannot load " + std::string(c.library) + " (install the libpq5 package): ";
    EXPECT_EQ(error.rfind(lead, 0), 0u) << error;
    EXPECT_NE(error.find(c.reason, lead.size()), std::string::npos) << error;
  }
}

// With the library there, a failure is libpq's own message.
TEST(PostgresLibrary, WithLibpqABadUriGetsLibpqsMessage) {
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second one from the library already loaded
    std::string error;
    EXPECT_FALSE(records::detail::OpenPostgresWith("libpq.so.5", "postgres://[broken", error));
    EXPECT_EQ(error.rfind("PostgreSQL: ", 0), 0u) << error;
    EXPECT_EQ(error.find("cannot load"), std::string::npos) << error;
    EXPECT_NE(error.find("\"postgres://[broken\""), std::string::npos) << error;  // libpq quotes the URI
  }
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
