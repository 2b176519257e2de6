// A fresh, empty store for each test, on either backend: a SQLite file in
// a scratch directory, or a schema of its own in the PostgreSQL database
// that PELMORA_TEST_PG names (scripts/postgres-test.sh starts one). Without
// PELMORA_TEST_PG the PostgreSQL cases are skipped. Raw() reads the
// database directly, past the store.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "records/RecordStore.h"

namespace pelmora::records_test {

namespace fs = std::filesystem;
using records::RecordStore;
using records::TraceRecord;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

enum class Backend { Sqlite, Postgres };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

inline void PrintTo(Backend backend, std::ostream* os) { *os << (backend == Backend::Sqlite ? "Sqlite" : "Postgres"); }

// A record with the fields that the store checks filled in.
inline TraceRecord MakeRecord(std::string time, std::string result) {
  TraceRecord r;
  r.time = std::move(time);
  r.result = std::move(result);
  return r;
}

// Runs body in a child process: exit status 0 when it returns true.
inline pid_t Spawn(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

inline int WaitStatus(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? status : -1;
}

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Sqlite) {
      std::random_device random;
      for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
        const fs::path dir = fs::temp_directory_path() / ("pelmora-records-" + std::to_string(random()));
        std::error_code ec;
        if (fs::create_directory(dir, ec)) dir_ = dir;
      }
      ASSERT_FALSE(dir_.empty());
      target_ = (dir_ / "records.db").string();
      return;
    }
    const char* base = std::getenv("PELMORA_TEST_PG");
    if (!base || !*base) GTEST_SKIP() << "PELMORA_TEST_PG is not set: scripts/postgres-test.sh runs these";
    admin_ = PQconnectdb(base);
    ASSERT_EQ(PQstatus(admin_), CONNECTION_OK) << PQerrorMessage(admin_);
    schema_ = "pelmora_test_" + std::to_string(getpid()) + "_" + std::to_string(std::random_device()() % 100000);
    Admin("CREATE SCHEMA " + schema_);
    ASSERT_FALSE(HasFailure());
    const std::string uri = base;
    // The schema first on the search path; the application name lets a
    // test find the store's own server process.
    target_ = uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-c%20search_path%3D" + schema_ +
              "&application_name=" + schema_;
  }

  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    if (admin_) {
      if (!schema_.empty()) Admin("DROP SCHEMA " + schema_ + " CASCADE");
      PQfinish(admin_);
    }
  }

  bool IsPostgres() const { return GetParam() == Backend::Postgres; }
  const std::string& Target() const { return target_; }

  // Opens the store; a failure fails the test and returns null.
  std::unique_ptr<RecordStore> Open() {
    std::string error;
    auto store = RecordStore::Open(target_, error);
    EXPECT_TRUE(store) << error;
    return store;
  }

  std::vector<TraceRecord> All(RecordStore& store) {
    std::vector<TraceRecord> records;
    std::string error;
    EXPECT_TRUE(store.History({}, records, error)) << error;
    return records;
  }

  // Runs one statement on a connection of its own; every value as text.
  Rows Raw(const std::string& sql) {
    Rows rows;
    if (IsPostgres()) {
      PGconn* conn = PQconnectdb(target_.c_str());
      PGresult* result = PQexec(conn, sql.c_str());
      const auto status = PQresultStatus(result);
      EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn);
      for (int r = 0; r < PQntuples(result); ++r) {
        auto& row = rows.emplace_back();
        for (int c = 0; c < PQnfields(result); ++c) {
          row.push_back(PQgetisnull(result, r, c) ? std::nullopt
                                                  : std::optional<std::string>(PQgetvalue(result, r, c)));
        }
      }
      PQclear(result);
      PQfinish(conn);
      return rows;
    }
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(target_.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* message = nullptr;
    const auto collect = [](void* out, int n, char** values, char**) {
      auto& row = static_cast<Rows*>(out)->emplace_back();
      for (int c = 0; c < n; ++c) row.push_back(values[c] ? std::optional<std::string>(values[c]) : std::nullopt);
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), collect, &rows, &message), SQLITE_OK) << sql << ": "
                                                                                  << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
    return rows;
  }

  // The columns of the records table, in order.
  std::vector<std::string> Columns() {
    const Rows rows = Raw(IsPostgres() ? "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                         "current_schema() AND table_name = 'trace_records' ORDER BY ordinal_position"
                                       : "SELECT name FROM pragma_table_info('trace_records') ORDER BY cid");
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.at(0).value_or("NULL"));
    return names;
  }

  // Runs one statement on the administrator's connection (outside the
  // test's schema); the first value of its result, "" when none.
  std::string Admin(const std::string& sql) {
    PGresult* result = PQexec(admin_, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    if (!ok) ADD_FAILURE() << sql << ": " << PQerrorMessage(admin_);
    std::string value = PQntuples(result) > 0 && PQnfields(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return value;
  }

  fs::path dir_;
  std::string target_;
  std::string schema_;
  PGconn* admin_ = nullptr;
};

}  // namespace pelmora::records_test
