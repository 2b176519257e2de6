// What the record store needs of a database: run one parameterised
// statement and read its rows. SQLite and PostgreSQL each implement it;
// the store's SQL is written once against it. Internal to records/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmora::records::detail {

enum class Dialect { Sqlite, Postgres };

// A parameter; the type it carries is its SQL type even when it is NULL.
using SqlValue = std::variant<std::optional<std::string>, std::optional<std::int64_t>,
                              std::optional<double>, std::optional<bool>>;

class SqlRow {
 public:
  virtual bool IsNull(int column) const = 0;
  virtual std::string Text(int column) const = 0;
  virtual std::int64_t Int(int column) const = 0;
  virtual double Real(int column) const = 0;
  virtual bool Bool(int column) const = 0;

  std::optional<std::string> OptionalText(int column) const {
    return IsNull(column) ? std::nullopt : std::optional<std::string>(Text(column));
  }

 protected:
  ~SqlRow() = default;
};

class SqlConnection {
 public:
  using RowHandler = std::function<void(const SqlRow&)>;

  virtual ~SqlConnection() = default;
  virtual Dialect dialect() const = 0;
  // Runs one statement whose parameters are written $1, $2, ...; onRow
  // (when given) sees each row of the result.
  virtual bool Exec(std::string_view sql, const std::vector<SqlValue>& params, std::string& error,
                    const RowHandler& onRow = {}) = 0;
};

// `create`: make the file when missing. `busyTimeoutMs`: how long a writer
// waits for another process's lock.
std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, bool create, int busyTimeoutMs,
                                          std::string& error, bool readOnly = false);
// Loads libpq (libpq.so.5) on its first call. On Windows both fail at once:
// PostgreSQL is not supported there.
std::unique_ptr<SqlConnection> OpenPostgres(const std::string& uri, std::string& error, bool readOnly = false);
// The same with libpq taken from the file `library`; for the tests.
std::unique_ptr<SqlConnection> OpenPostgresWith(const std::string& library, const std::string& uri,
                                                std::string& error, bool readOnly = false);

}  // namespace pelmora::records::detail
