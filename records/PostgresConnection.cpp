// The PostgreSQL side of the record store: one libpq connection, every
// statement sent with PQexecParams (parameters apart from the SQL text),
// all values as text in UTF-8.
#include <libpq-fe.h>

#include <charconv>
#include <type_traits>

#include "records/SqlConnection.h"

namespace pelmora::records::detail {

namespace {

// pg_type OIDs of the parameter types.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;

std::string Trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class PostgresRow final : public SqlRow {
 public:
  PostgresRow(const PGresult* result, int row) : result_(result), row_(row) {}
  bool IsNull(int column) const override { return PQgetisnull(result_, row_, column) != 0; }
  std::string Text(int column) const override {
    return std::string(PQgetvalue(result_, row_, column),
                       static_cast<std::size_t>(PQgetlength(result_, row_, column)));
  }
  std::int64_t Int(int column) const override { return Parse<std::int64_t>(column); }
  double Real(int column) const override { return Parse<double>(column); }
  bool Bool(int column) const override { return PQgetvalue(result_, row_, column)[0] == 't'; }

 private:
  template <typename T>
  T Parse(int column) const {
    const char* text = PQgetvalue(result_, row_, column);
    T value{};
    std::from_chars(text, text + PQgetlength(result_, row_, column), value);
    return value;
  }

  const PGresult* result_;
  int row_;
};

class PostgresConnection final : public SqlConnection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  Dialect dialect() const override { return Dialect::Postgres; }

  bool Exec(std::string_view sql, const std::vector<SqlValue>& params, std::string& error,
            const RowHandler& onRow) override {
    if (PQstatus(conn_) == CONNECTION_BAD) PQreset(conn_);
    // A server restart or a dropped link leaves the connection broken, which
    // libpq only finds when it next sends. Outside a transaction the
    // statement can then be sent again on a new connection: the store only
    // writes inside transactions, so what ran outside one changed nothing.
    const bool idle = PQtransactionStatus(conn_) == PQTRANS_IDLE;
    if (Run(sql, params, error, onRow)) return true;
    if (!idle || PQstatus(conn_) != CONNECTION_BAD) return false;
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) return false;  // keeps the first failure's message
    return Run(sql, params, error, onRow);
  }

 private:
  bool Run(std::string_view sql, const std::vector<SqlValue>& params, std::string& error, const RowHandler& onRow) {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<Oid> types(params.size(), kTextOid);
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::visit(
          [&](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_same_v<T, std::string>) {
              types[i] = kTextOid;
              if (v) texts[i] = *v;
            } else if constexpr (std::is_same_v<T, bool>) {
              types[i] = kBoolOid;
              if (v) texts[i] = *v ? "true" : "false";
            } else {
              types[i] = std::is_same_v<T, double> ? kFloat8Oid : kInt8Oid;
              if (v) {
                // to_chars: the shortest text that reads back exactly, in no locale.
                char buffer[64];
                const auto end = std::to_chars(buffer, buffer + sizeof buffer, *v).ptr;
                texts[i].assign(buffer, end);
              }
            }
            if (v) values[i] = texts[i].c_str();
          },
          params[i]);
    }
    const std::string text(sql);
    PGresult* result = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(),
                                    values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) {
      std::string message = Trimmed(result ? PQresultErrorMessage(result) : nullptr);
      if (message.empty()) message = Trimmed(PQerrorMessage(conn_));
      error = "PostgreSQL: " + message;
    } else if (onRow) {
      const int rows = PQntuples(result);
      for (int r = 0; r < rows; ++r) onRow(PostgresRow(result, r));
    }
    PQclear(result);
    return ok;
  }

  PGconn* conn_;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& uri, std::string& error) {
  // Entries before dbname are defaults the URI may override; entries after
  // it override the URI. The store always sends UTF-8.
  const char* const keywords[] = {"connect_timeout", "fallback_application_name", "dbname", "client_encoding",
                                  nullptr};
  const char* const values[] = {"10", "pelmora", uri.c_str(), "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (!conn) {
    error = "PostgreSQL: out of memory";
    return nullptr;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    error = "PostgreSQL: " + Trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }
  // Keep the server's notices ("relation already exists, skipping") off stderr.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return std::make_unique<PostgresConnection>(conn);
}

}  // namespace pelmora::records::detail
