// The SQLite side of the record store: one connection to one file, in WAL
// mode with synchronous=FULL (a commit is on disk before Add returns) and a
// busy timeout, so that several processes can write the file at once.
#include <sqlite3.h>

#include <type_traits>

#include "records/SqlConnection.h"

namespace pelmora::records::detail {

namespace {

class SqliteRow final : public SqlRow {
 public:
  explicit SqliteRow(sqlite3_stmt* statement) : statement_(statement) {}
  bool IsNull(int column) const override { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string Text(int column) const override {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
  }
  std::int64_t Int(int column) const override { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const override { return sqlite3_column_double(statement_, column); }
  bool Bool(int column) const override { return sqlite3_column_int64(statement_, column) != 0; }

 private:
  sqlite3_stmt* statement_;
};

class SqliteConnection final : public SqlConnection {
 public:
  SqliteConnection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  Dialect dialect() const override { return Dialect::Sqlite; }

  bool Exec(std::string_view sql, const std::vector<SqlValue>& params, std::string& error,
            const RowHandler& onRow) override {
    // SQLite numbers parameters ?1, ?2, ...; the store's SQL holds no other '$'.
    std::string text(sql);
    for (char& c : text) {
      if (c == '$') c = '?';
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &statement, nullptr) != SQLITE_OK) {
      return Fail(error);
    }
    bool ok = true;
    for (std::size_t i = 0; ok && i < params.size(); ++i) ok = Bind(statement, static_cast<int>(i + 1), params[i]);
    int status = SQLITE_ROW;
    if (ok) {
      const SqliteRow row(statement);
      while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
        if (onRow) onRow(row);
      }
      ok = status == SQLITE_DONE;
    }
    if (!ok) Fail(error);
    sqlite3_finalize(statement);
    return ok;
  }

 private:
  static bool Bind(sqlite3_stmt* statement, int index, const SqlValue& value) {
    return std::visit(
        [&](const auto& v) {
          using T = typename std::decay_t<decltype(v)>::value_type;
          if (!v) return sqlite3_bind_null(statement, index) == SQLITE_OK;
          if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(statement, index, v->data(), v->size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
                   SQLITE_OK;
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(statement, index, *v) == SQLITE_OK;
          } else {
            return sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(*v)) == SQLITE_OK;
          }
        },
        value);
  }

  bool Fail(std::string& error) const {
    error = "SQLite " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }

  sqlite3* db_;
  std::string path_;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, bool create, int busyTimeoutMs,
                                          std::string& error, bool readOnly) {
  sqlite3* db = nullptr;
  const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  const int status = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (status != SQLITE_OK) {
    error = "SQLite " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(status));
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, busyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<SqlConnection> connection = std::make_unique<SqliteConnection>(db, path);
  if (readOnly) return connection;  // the journal mode is the writers' to set

  // WAL lets readers run beside a writer; the mode stays with the file.
  // Switching needs the file to itself, so a file already in WAL mode is
  // left alone.
  std::string mode;
  const auto readMode = [&](const SqlRow& row) { mode = row.Text(0); };
  if (!connection->Exec("PRAGMA journal_mode", {}, error, readMode)) return nullptr;
  if (mode != "wal" && !connection->Exec("PRAGMA journal_mode=WAL", {}, error, readMode)) return nullptr;
  if (mode != "wal") {
    error = "SQLite " + path + ": the file cannot be put in WAL journal mode (it is in " + mode + " mode)";
    return nullptr;
  }
  // FULL: every commit is synced, WAL file included.
  if (!connection->Exec("PRAGMA synchronous=FULL", {}, error)) return nullptr;
  return connection;
}

}  // namespace pelmora::records::detail
