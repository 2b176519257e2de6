// The PostgreSQL side of the record store: one libpq connection, every
// statement sent with PQexecParams (parameters apart from the SQL text),
// all values as text in UTF-8.
//
// libpq is loaded with dlopen when the first PostgreSQL database is opened,
// not linked: it brings OpenSSL, Kerberos, LDAP and more, about 10 ms of
// dynamic loading that every start of the program would pay otherwise. The
// header still gives every function's type.
//
// Windows has no libpq here: a PostgreSQL target is refused at open, and
// none of the code below is built.
#ifndef _WIN32
#include <dlfcn.h>
#include <libpq-fe.h>

#include <charconv>
#include <map>
#include <mutex>
#include <type_traits>

#include "records/SqlConnection.h"

namespace pelmora::records::detail {

namespace {

// The libpq functions used here, each looked up by its own name.
#define PELMORA_LIBPQ_FUNCTIONS(X)                                                                              \
  X(PQconnectdbParams) X(PQstatus) X(PQerrorMessage) X(PQfinish) X(PQreset) X(PQsetNoticeProcessor)             \
  X(PQtransactionStatus) X(PQexecParams) X(PQresultStatus) X(PQresultErrorMessage) X(PQntuples) X(PQgetisnull) \
  X(PQgetvalue) X(PQgetlength) X(PQclear)

struct Libpq {
#define PELMORA_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  PELMORA_LIBPQ_FUNCTIONS(PELMORA_LIBPQ_MEMBER)
#undef PELMORA_LIBPQ_MEMBER
};

// The library's functions, loaded once per library name and kept for the
// rest of the process (connections point into the table, and unloading
// OpenSSL and the rest midway gains nothing). A failure is not kept: once
// the package is installed, the next open succeeds without a restart.
const Libpq* LoadLibpq(const std::string& library, std::string& error) {
  static std::mutex mutex;
  static std::map<std::string, Libpq> loaded;
  const std::lock_guard lock(mutex);
  if (const auto it = loaded.find(library); it != loaded.end()) return &it->second;

  const auto fail = [&](const char* reason) {
    error = "PostgreSQL: cannot load " + library + " (install the libpq5 package): " + (reason ? reason : "");
    return nullptr;
  };
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(dlerror());
  dlerror();
  Libpq pq;
  const char* missing = nullptr;
  // POSIX: a function's address from dlsym is called through a pointer of
  // the function's type.
#define PELMORA_LIBPQ_LOOKUP(name) \
  if (!missing && !(pq.name = reinterpret_cast<decltype(pq.name)>(dlsym(handle, #name)))) missing = #name;
  PELMORA_LIBPQ_FUNCTIONS(PELMORA_LIBPQ_LOOKUP)
#undef PELMORA_LIBPQ_LOOKUP
  if (missing) {
    const char* reason = dlerror();
    const std::string text = reason ? reason : std::string("no function ") + missing;
    dlclose(handle);
    return fail(text.c_str());
  }
  return &loaded.emplace(library, pq).first->second;
}

// pg_type OIDs of the parameter types.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;

// libpq's messages run over several lines (an error, then "DETAIL:",
// "HINT:" or a second host tried); a message here is one line.
std::string Trimmed(const char* message) {
  std::string text;
  for (const char* p = message ? message : ""; *p; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\t') {
      while (p[1] == ' ' || p[1] == '\t') ++p;
      if (!text.empty() && text.back() != ' ') text += ' ';
      continue;
    }
    text += *p;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

class PostgresRow final : public SqlRow {
 public:
  PostgresRow(const Libpq& pq, const PGresult* result, int row) : pq_(pq), result_(result), row_(row) {}
  bool IsNull(int column) const override { return pq_.PQgetisnull(result_, row_, column) != 0; }
  std::string Text(int column) const override {
    return std::string(pq_.PQgetvalue(result_, row_, column),
                       static_cast<std::size_t>(pq_.PQgetlength(result_, row_, column)));
  }
  std::int64_t Int(int column) const override { return Parse<std::int64_t>(column); }
  double Real(int column) const override { return Parse<double>(column); }
  bool Bool(int column) const override { return pq_.PQgetvalue(result_, row_, column)[0] == 't'; }

 private:
  template <typename T>
  T Parse(int column) const {
    const char* text = pq_.PQgetvalue(result_, row_, column);
    T value{};
    std::from_chars(text, text + pq_.PQgetlength(result_, row_, column), value);
    return value;
  }

  const Libpq& pq_;
  const PGresult* result_;
  int row_;
};

class PostgresConnection final : public SqlConnection {
 public:
  PostgresConnection(const Libpq& pq, PGconn* conn, bool readOnly) : pq_(pq), conn_(conn), readOnly_(readOnly) {}
  ~PostgresConnection() override { pq_.PQfinish(conn_); }

  Dialect dialect() const override { return Dialect::Postgres; }

  bool Exec(std::string_view sql, const std::vector<SqlValue>& params, std::string& error,
            const RowHandler& onRow) override {
    if (pq_.PQstatus(conn_) == CONNECTION_BAD) Reset();
    // A server restart or a dropped link leaves the connection broken, which
    // libpq only finds when it next sends. Outside a transaction the
    // statement can then be sent again on a new connection: the store only
    // writes inside transactions, so what ran outside one changed nothing.
    const bool idle = pq_.PQtransactionStatus(conn_) == PQTRANS_IDLE;
    if (Run(sql, params, error, onRow)) return true;
    if (!idle || pq_.PQstatus(conn_) != CONNECTION_BAD) return false;
    if (!Reset()) return false;  // keeps the first failure's message
    return Run(sql, params, error, onRow);
  }

 private:
  // A new connection is a new session: a reader's stays read-only.
  bool Reset() {
    pq_.PQreset(conn_);
    if (pq_.PQstatus(conn_) != CONNECTION_OK) return false;
    std::string ignored;
    if (readOnly_ && !Run("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", {}, ignored, {})) {
      pq_.PQfinish(conn_);  // no session that could write
      conn_ = nullptr;
      return false;
    }
    return true;
  }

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
    PGresult* result = pq_.PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(),
                                        values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = pq_.PQresultStatus(result);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) {
      std::string message = Trimmed(result ? pq_.PQresultErrorMessage(result) : nullptr);
      if (message.empty()) message = Trimmed(pq_.PQerrorMessage(conn_));
      error = "PostgreSQL: " + message;
    } else if (onRow) {
      const int rows = pq_.PQntuples(result);
      for (int r = 0; r < rows; ++r) onRow(PostgresRow(pq_, result, r));
    }
    pq_.PQclear(result);
    return ok;
  }

  const Libpq& pq_;
  PGconn* conn_;
  bool readOnly_;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenPostgresWith(const std::string& library, const std::string& uri,
                                                std::string& error, bool readOnly) {
  const Libpq* loaded = LoadLibpq(library, error);
  if (!loaded) return nullptr;
  const Libpq& pq = *loaded;
  // Entries before dbname are defaults the URI may override; entries after
  // it override the URI. The store always sends UTF-8.
  const char* const keywords[] = {"connect_timeout", "fallback_application_name", "dbname", "client_encoding",
                                  nullptr};
  const char* const values[] = {"10", "pelmora", uri.c_str(), "UTF8", nullptr};
  PGconn* conn = pq.PQconnectdbParams(keywords, values, 1);
  if (!conn) {
    error = "PostgreSQL: out of memory";
    return nullptr;
  }
  if (pq.PQstatus(conn) != CONNECTION_OK) {
    error = "PostgreSQL: " + Trimmed(pq.PQerrorMessage(conn));
    pq.PQfinish(conn);
    return nullptr;
  }
  // Keep the server's notices ("relation already exists, skipping") off stderr.
  pq.PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  auto connection = std::make_unique<PostgresConnection>(pq, conn, readOnly);
  // Every transaction of this session only reads: the server refuses a
  // write, whatever the role may do.
  if (readOnly && !connection->Exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", {}, error, {}))
    return nullptr;
  return connection;
}

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& uri, std::string& error, bool readOnly) {
  return OpenPostgresWith("libpq.so.5", uri, error, readOnly);
}

}  // namespace pelmora::records::detail

#else  // _WIN32

#include "records/SqlConnection.h"

namespace pelmora::records::detail {

std::unique_ptr<SqlConnection> OpenPostgresWith(const std::string&, const std::string&, std::string& error, bool) {
  error = "PostgreSQL record databases are not supported on Windows; give a SQLite file (--db records.db)";
  return nullptr;
}

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& uri, std::string& error, bool readOnly) {
  return OpenPostgresWith({}, uri, error, readOnly);
}

}  // namespace pelmora::records::detail

#endif  // _WIN32
