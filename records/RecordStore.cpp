// The record store over either database. The SQL is written once, with
// $n parameters, where the two dialects agree; only the table definitions
// and the way a writer takes its lock differ.
#include "records/RecordStore.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "records/ReasonCodes.h"
#include "records/RecordFields.h"
#include "records/SqlConnection.h"

namespace pelmora::records {

namespace {

using detail::Dialect;
using detail::SqlConnection;
using detail::SqlRow;
using detail::SqlValue;

// The schema's history. Each step brings a store from the version before
// it to its own; a new version appends a step and never edits an old one,
// since stores made by older programs still run through it.
struct Statement {
  std::string_view sqlite;
  std::string_view postgres;  // empty: the same text as for SQLite
};
struct Step {
  int version;
  std::vector<Statement> statements;
};

const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {1,
       {{R"(CREATE TABLE trace_records (
              id INTEGER PRIMARY KEY,
              time TEXT NOT NULL,
              station TEXT, host TEXT, port TEXT, tool_version TEXT, build_mark TEXT,
              firmware_file TEXT, firmware_sha256 TEXT, firmware_version TEXT,
              processor TEXT, hardware_key TEXT, hardware_name TEXT, customer_code TEXT, command_set TEXT,
              serial_before TEXT, serial_after TEXT, version_before TEXT, version_after TEXT,
              result TEXT NOT NULL, reason_code INTEGER NOT NULL, reason_text TEXT, failed_stage TEXT,
              verified INTEGER, seconds REAL NOT NULL))",
         // "C": text compares by code point, as in SQLite, whatever the
         // database's locale (times and group keys sort alike in both).
         R"(CREATE TABLE trace_records (
              id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
              time TEXT COLLATE "C" NOT NULL,
              station TEXT COLLATE "C", host TEXT COLLATE "C", port TEXT COLLATE "C",
              tool_version TEXT COLLATE "C", build_mark TEXT COLLATE "C",
              firmware_file TEXT COLLATE "C", firmware_sha256 TEXT COLLATE "C", firmware_version TEXT COLLATE "C",
              processor TEXT COLLATE "C", hardware_key TEXT COLLATE "C", hardware_name TEXT COLLATE "C",
              customer_code TEXT COLLATE "C", command_set TEXT COLLATE "C",
              serial_before TEXT COLLATE "C", serial_after TEXT COLLATE "C",
              version_before TEXT COLLATE "C", version_after TEXT COLLATE "C",
              result TEXT COLLATE "C" NOT NULL, reason_code INTEGER NOT NULL, reason_text TEXT COLLATE "C",
              failed_stage TEXT COLLATE "C", verified BOOLEAN, seconds DOUBLE PRECISION NOT NULL))"},
        {"CREATE INDEX trace_records_time ON trace_records (time, id)", {}},
        // Also finds a device's first attempt for the yield.
        {"CREATE INDEX trace_records_serial_before ON trace_records (serial_before, time, id)", {}},
        {"CREATE INDEX trace_records_serial_after ON trace_records (serial_after)", {}}}},
      // When the attempt began (time being its end), and the attempt's own
      // name, unique, so a record stored twice is kept once.
      {2,
       {{"ALTER TABLE trace_records ADD COLUMN started TEXT", R"(ALTER TABLE trace_records ADD COLUMN started TEXT COLLATE "C")"},
        {"ALTER TABLE trace_records ADD COLUMN uid TEXT", R"(ALTER TABLE trace_records ADD COLUMN uid TEXT COLLATE "C")"},
        {"CREATE UNIQUE INDEX trace_records_uid ON trace_records (uid)", {}}}},
      // Which board and the work around it, and a reason code for
      // machines (filled in for older records after the step).
      {3,
       {{"ALTER TABLE trace_records ADD COLUMN unit_id TEXT", R"(ALTER TABLE trace_records ADD COLUMN unit_id TEXT COLLATE "C")"},
        {"ALTER TABLE trace_records ADD COLUMN work_order TEXT",
         R"(ALTER TABLE trace_records ADD COLUMN work_order TEXT COLLATE "C")"},
        {"ALTER TABLE trace_records ADD COLUMN operator_name TEXT",
         R"(ALTER TABLE trace_records ADD COLUMN operator_name TEXT COLLATE "C")"},
        {"ALTER TABLE trace_records ADD COLUMN lot TEXT", R"(ALTER TABLE trace_records ADD COLUMN lot TEXT COLLATE "C")"},
        {"ALTER TABLE trace_records ADD COLUMN reason TEXT", R"(ALTER TABLE trace_records ADD COLUMN reason TEXT COLLATE "C")"},
        // Finds a board's first attempt for the yield, and its story.
        {"CREATE INDEX trace_records_unit ON trace_records (unit_id, time, id)", {}}}},
  };
  return steps;
}

constexpr std::string_view kResultList = "programmed, refused, failed, no device, broken off, in progress";

// Serialises migrations of one PostgreSQL database between stations that
// open it at the same moment (CREATE TABLE IF NOT EXISTS alone races).
constexpr std::int64_t kMigrationLock = 0x50656c6d52656331;  // "PelmRec1"

// `time >= coalesce($n, '')` rather than `$n IS NULL OR time >= $n`: every
// time is text at or after '', and so the time index serves the filter.
constexpr std::string_view kHistoryFilter = R"(
    WHERE ($1 IS NULL OR serial_after = $1 OR serial_before = $1)
      AND ($2 IS NULL OR firmware_file = $2 OR firmware_version = $2
           OR lower(firmware_sha256) = lower($2)
           OR (length(firmware_file) > length($2)
               AND substr(firmware_file, length(firmware_file) - length($2)) IN ('/' || $2, '\' || $2)))
      AND time >= coalesce($3, '')
      AND ($4 IS NULL OR result = $4 OR ($4 = 'broken off' AND result = 'in progress'))
      AND ($5 IS NULL OR unit_id = $5)
      AND ($6 IS NULL OR work_order = $6)
      AND ($7 IS NULL OR operator_name = $7)
      AND ($8 IS NULL OR lot = $8)
      AND ($9 IS NULL OR host = $9)
      AND ($10 IS NULL OR port = $10)
      AND ($11 IS NULL OR reason = $11))";

// A device is known by its board ID when it has one, else by serial_before
// when it had one; its first attempt is its earliest record in the whole
// store (by time, then id). Without either, every attempt is a device of
// its own; an attempt that found no device is none. The filters (@FILTERS,
// only those given, each a fixed clause with a bound parameter) choose the
// records counted, not what came first.
constexpr std::string_view kYieldTemplate = R"(
    SELECT g.key, g.attempts, g.programmed, g.refused, g.failed, g.devices, g.first_pass, g.boards FROM (
      SELECT @KEY AS key,
             count(*) AS attempts,
             sum(CASE WHEN result = 'programmed' THEN 1 ELSE 0 END) AS programmed,
             sum(CASE WHEN result = 'refused' THEN 1 ELSE 0 END) AS refused,
             sum(CASE WHEN result = 'failed' THEN 1 ELSE 0 END) AS failed,
             sum(first_attempt) AS devices,
             sum(CASE WHEN first_attempt = 1 AND result = 'programmed' THEN 1 ELSE 0 END) AS first_pass,
             sum(CASE WHEN first_attempt = 1 AND unit_id IS NOT NULL AND unit_id <> '' THEN 1 ELSE 0 END) AS boards
      FROM (SELECT r.*,
                   CASE WHEN r.result = 'no device' THEN 0
                        WHEN r.unit_id IS NOT NULL AND r.unit_id <> '' THEN
                          CASE WHEN EXISTS (SELECT 1 FROM trace_records e
                                            WHERE e.unit_id = r.unit_id AND e.result <> 'no device'
                                              AND (e.time < r.time OR (e.time = r.time AND e.id < r.id)))
                               THEN 0 ELSE 1 END
                        WHEN r.serial_before IS NULL OR r.serial_before = '' THEN 1
                        WHEN EXISTS (SELECT 1 FROM trace_records e
                                     WHERE e.serial_before = r.serial_before AND e.result <> 'no device'
                                       AND (e.time < r.time OR (e.time = r.time AND e.id < r.id))) THEN 0
                        ELSE 1 END AS first_attempt
            FROM trace_records r
            WHERE r.time >= coalesce($1, '')@FILTERS) a
      GROUP BY @KEY) g
    ORDER BY g.key IS NULL, g.key)";

// The group keys; fixed text chosen by the enum, never outside input.
std::string_view KeyExpression(YieldGroup group) {
  switch (group) {
    case YieldGroup::Port: return "port";
    case YieldGroup::Firmware: return "firmware_file";
    case YieldGroup::Station: return "station";
    case YieldGroup::Order: return "work_order";
    case YieldGroup::Operator: return "operator_name";
    case YieldGroup::Lot: return "lot";
    case YieldGroup::Host: return "host";
    case YieldGroup::Reason: return "reason";
    case YieldGroup::Stage: return "failed_stage";
    case YieldGroup::Hour: return "substr(time, 1, 13)";
    case YieldGroup::Day: break;
  }
  return "substr(time, 1, 10)";
}

std::string ColumnList() {
  std::string list;
  for (const auto& field : detail::Fields()) {
    if (!list.empty()) list += ", ";
    list += field.column;
  }
  return list;
}

const std::string& InsertSql() {
  static const std::string sql = [] {
    std::string columns, params;
    int n = 0;
    for (const auto& field : detail::Fields()) {
      if (field.column == "id") continue;
      columns += (n ? ", " : "") + std::string(field.column);
      params += (n ? ", $" : "$") + std::to_string(n + 1);
      ++n;
    }
    // A record already kept (the same uid) is not kept again, except that
    // an attempt kept "in progress" takes its end.
    std::string update;
    for (const auto& field : detail::Fields()) {
      if (field.column == "id") continue;
      update += (update.empty() ? "" : ", ") + std::string(field.column) + " = excluded." + std::string(field.column);
    }
    return "INSERT INTO trace_records (" + columns + ") VALUES (" + params + ") ON CONFLICT (uid) DO UPDATE SET " +
           update + " WHERE trace_records.result = 'in progress'";
  }();
  return sql;
}

std::vector<SqlValue> RecordValues(const TraceRecord& record) {
  std::vector<SqlValue> values;
  for (const auto& field : detail::Fields()) {
    if (field.column == "id") continue;
    std::visit(
        [&](auto member) {
          const auto& v = record.*member;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            values.emplace_back(std::optional<std::string>(v));
          } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::int64_t>) {
            values.emplace_back(std::optional<std::int64_t>(v));
          } else if constexpr (std::is_same_v<T, double>) {
            values.emplace_back(std::optional<double>(v));
          } else {
            values.emplace_back(v);  // std::optional<std::string> or std::optional<bool>
          }
        },
        field.member);
  }
  return values;
}

TraceRecord RecordFromRow(const SqlRow& row) {
  TraceRecord record;
  int column = 0;
  for (const auto& field : detail::Fields()) {
    std::visit(
        [&](auto member) {
          auto& v = record.*member;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            v = row.Text(column);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            v = row.OptionalText(column);
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            v = row.IsNull(column) ? std::nullopt : std::optional<bool>(row.Bool(column));
          } else if constexpr (std::is_same_v<T, double>) {
            v = row.Real(column);
          } else {
            v = static_cast<T>(row.Int(column));
          }
        },
        field.member);
    ++column;
  }
  return record;
}

// The record as stored: time normalised, text valid UTF-8, no empty station.
bool Normalised(const TraceRecord& in, TraceRecord& out, std::string& error) {
  out = in;
  // A record needs the time of day, not only the date (10 characters).
  if (in.time.size() <= 10 || !NormaliseTime(in.time, out.time)) {
    error = "the record's time '" + ToValidUtf8(in.time) + "' is not a UTC date and time like 2026-12-17T04:51:02Z";
    return false;
  }
  if (!IsKnownResult(in.result)) {
    error = "the record's result '" + ToValidUtf8(in.result) + "' is none of " + std::string(kResultList);
    return false;
  }
  if (!out.reason || out.reason->empty()) out.reason = ReasonFor(out);
  if (in.started && (in.started->size() <= 10 || !NormaliseTime(*in.started, *out.started))) {
    error = "the record's start '" + ToValidUtf8(*in.started) + "' is not a UTC date and time like 2026-12-17T04:51:02Z";
    return false;
  }
  if (!std::isfinite(in.seconds)) {
    error = "the record's seconds are not a finite number";
    return false;
  }
  for (const auto& field : detail::Fields()) {
    std::visit(
        [&](auto member) {
          auto& v = out.*member;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            v = ToValidUtf8(v);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (v) v = ToValidUtf8(*v);
          }
        },
        field.member);
  }
  if (out.station && out.station->empty()) out.station.reset();
  return true;
}

std::optional<std::string> ValidText(const std::optional<std::string>& text) {
  return text ? std::optional<std::string>(ToValidUtf8(*text)) : std::nullopt;
}

bool NormalisedSince(const std::optional<std::string>& since, std::optional<std::string>& out, std::string& error) {
  out.reset();
  if (!since) return true;
  std::string time;
  if (!NormaliseTime(*since, time)) {
    error = "'" + ToValidUtf8(*since) + "' is not a date or time like 2026-12-17 or 2026-12-17T04:00:00Z";
    return false;
  }
  out = time;
  return true;
}

// History's filters as the statement's parameters $1 to $11.
bool HistoryParams(const HistoryQuery& query, std::vector<SqlValue>& params, std::string& error) {
  std::optional<std::string> since;
  if (!NormalisedSince(query.since, since, error)) return false;
  if (query.result && !IsKnownResult(*query.result)) {
    error = "'" + ToValidUtf8(*query.result) + "' is none of " + std::string(kResultList);
    return false;
  }
  params = {ValidText(query.serial), ValidText(query.firmware), since, query.result,
            ValidText(query.unitId),  ValidText(query.order),    ValidText(query.operatorName),
            ValidText(query.lot),     ValidText(query.host),     ValidText(query.port),
            ValidText(query.reason)};
  return true;
}

class SqlRecordStore final : public RecordStore {
 public:
  explicit SqlRecordStore(std::unique_ptr<SqlConnection> db) : db_(std::move(db)) {}

  bool Migrate(std::string& error) {
    return Transaction(error, [&] {
      if (db_->dialect() == Dialect::Postgres &&
          !db_->Exec("SELECT pg_advisory_xact_lock($1)", {std::optional<std::int64_t>(kMigrationLock)}, error)) {
        return false;
      }
      if (!db_->Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {}, error)) return false;
      std::int64_t version = 0;
      if (!db_->Exec("SELECT max(version) FROM schema_version", {}, error,
                     [&](const SqlRow& row) { version = row.IsNull(0) ? 0 : row.Int(0); })) {
        return false;
      }
      const int latest = Steps().back().version;
      if (version > latest) {
        error = "the record store has schema version " + std::to_string(version) + "; this program knows up to " +
                std::to_string(latest) + " (a newer program made it)";
        return false;
      }
      if (version == latest) return true;
      for (const Step& step : Steps()) {
        if (step.version <= version) continue;
        for (const Statement& statement : step.statements) {
          const bool pg = db_->dialect() == Dialect::Postgres && !statement.postgres.empty();
          if (!db_->Exec(pg ? statement.postgres : statement.sqlite, {}, error)) return false;
        }
      }
      if (version > 0 && version < 3 && !FillReasons(error)) return false;
      return db_->Exec("DELETE FROM schema_version", {}, error) &&
             db_->Exec("INSERT INTO schema_version (version) VALUES ($1)",
                       {std::optional<std::int64_t>(latest)}, error);
    });
  }

  // Records kept before reason codes existed get theirs from their text.
  bool FillReasons(std::string& error) {
    std::vector<std::pair<std::int64_t, std::string>> reasons;
    const bool read = db_->Exec("SELECT id, result, reason_text, failed_stage FROM trace_records WHERE reason IS NULL", {},
                                error, [&](const SqlRow& row) {
                                  TraceRecord r;
                                  r.result = row.Text(1);
                                  r.reasonText = row.OptionalText(2);
                                  r.failedStage = row.OptionalText(3);
                                  reasons.emplace_back(row.Int(0), ReasonFor(r));
                                });
    if (!read) return false;
    for (const auto& [id, reason] : reasons) {
      if (!db_->Exec("UPDATE trace_records SET reason = $1 WHERE id = $2",
                     {std::optional<std::string>(reason), std::optional<std::int64_t>(id)}, error)) {
        return false;
      }
    }
    return true;
  }

  // A reader takes the schema as it is, or not at all.
  bool CheckVersion(std::string& error) {
    std::int64_t version = 0;
    if (!db_->Exec("SELECT max(version) FROM schema_version", {}, error,
                   [&](const SqlRow& row) { version = row.IsNull(0) ? 0 : row.Int(0); })) {
      return false;
    }
    if (version == Steps().back().version) return true;
    error = "the record store has schema version " + std::to_string(version) + ", this program reads version " +
            std::to_string(Steps().back().version) + " (a station of this version brings it up to date)";
    return false;
  }

  // A write that changes nothing, committed: a file or a role that may
  // only read fails here, before any device is touched.
  bool ProveWritable(std::string& error) {
    return Transaction(error, [&] { return db_->Exec("UPDATE schema_version SET version = version", {}, error); });
  }

  bool Add(const TraceRecord& record, std::string& error) override {
    TraceRecord stored;
    if (!Normalised(record, stored, error)) return false;
    const auto values = RecordValues(stored);
    return Transaction(error, [&] { return db_->Exec(InsertSql(), values, error); });
  }

  bool History(const HistoryQuery& query, std::vector<TraceRecord>& records, std::string& error) override {
    records.clear();
    static const std::string sql =
        "SELECT " + ColumnList() + " FROM trace_records" + std::string(kHistoryFilter) + " ORDER BY time, id";
    std::vector<SqlValue> params;
    if (!HistoryParams(query, params, error)) return false;
    std::vector<TraceRecord> found;
    if (!db_->Exec(sql, params, error, [&](const SqlRow& row) { found.push_back(RecordFromRow(row)); })) return false;
    records = std::move(found);
    return true;
  }

  bool Yield(const YieldQuery& query, std::vector<YieldRow>& rows, std::string& error) override {
    rows.clear();
    std::optional<std::string> since;
    if (!NormalisedSince(query.since, since, error)) return false;
    std::string sql(kYieldTemplate);
    for (std::size_t at; (at = sql.find("@KEY")) != std::string::npos;) sql.replace(at, 4, KeyExpression(query.by));
    // Only the filters given become clauses: a clause "$n IS NULL OR ..."
    // for each absent one costs every row of a large store its test.
    std::vector<SqlValue> params = {since};
    std::string filters;
    const auto filter = [&](const std::optional<std::string>& value, std::string_view clause) {
      if (!value) return;
      params.emplace_back(ValidText(value));
      std::string text(clause);
      const std::string n = "$" + std::to_string(params.size());
      for (std::size_t at; (at = text.find("$n")) != std::string::npos;) text.replace(at, 2, n);
      filters += "\n              AND " + text;
    };
    filter(query.order, "r.work_order = $n");
    filter(query.operatorName, "r.operator_name = $n");
    filter(query.lot, "r.lot = $n");
    filter(query.host, "r.host = $n");
    filter(query.port, "r.port = $n");
    filter(query.firmware, "(r.firmware_file = $n OR r.firmware_version = $n OR lower(r.firmware_sha256) = lower($n))");
    sql.replace(sql.find("@FILTERS"), 8, filters);
    std::vector<YieldRow> found;
    const bool ok = db_->Exec(sql, params, error, [&](const SqlRow& row) {
      YieldRow y;
      y.key = row.OptionalText(0);
      y.attempts = row.Int(1);
      y.programmed = row.Int(2);
      y.refused = row.Int(3);
      y.failed = row.Int(4);
      y.devices = row.Int(5);
      y.firstPass = row.Int(6);
      y.boards = row.Int(7);
      found.push_back(std::move(y));
    });
    if (!ok) return false;
    rows = std::move(found);
    return true;
  }

  bool Recent(const HistoryQuery& query, std::size_t limit, std::vector<TraceRecord>& records, bool& more,
              std::string& error) override {
    records.clear();
    more = false;
    // The newest first through the time index, one beyond the limit to
    // tell whether more matched.
    static const std::string sql = "SELECT " + ColumnList() + " FROM trace_records" + std::string(kHistoryFilter) +
                                   " ORDER BY time DESC, id DESC LIMIT $12";
    std::vector<SqlValue> params;
    if (!HistoryParams(query, params, error)) return false;
    params.emplace_back(std::optional<std::int64_t>(static_cast<std::int64_t>(limit) + 1));
    std::vector<TraceRecord> found;
    if (!db_->Exec(sql, params, error, [&](const SqlRow& row) { found.push_back(RecordFromRow(row)); })) return false;
    if (found.size() > limit) {
      more = true;
      found.resize(limit);
    }
    records.assign(found.rbegin(), found.rend());
    return true;
  }

  bool LatestPerPort(const std::string& since, std::vector<TraceRecord>& records, std::string& error) override {
    records.clear();
    std::optional<std::string> from;
    if (!NormalisedSince(since, from, error)) return false;
    // One port's attempts follow one another, each kept when it begins or
    // ends, so its newest record is its highest id (an attempt "in
    // progress" takes its end under its own id). The span comes through
    // the time index; a window function sorting whole rows costs 5 times more.
    static const std::string sql = "SELECT " + ColumnList() +
                                   " FROM trace_records WHERE id IN (SELECT max(id) FROM trace_records"
                                   " WHERE time >= $1 GROUP BY host, port) ORDER BY host, port";
    std::vector<TraceRecord> found;
    if (!db_->Exec(sql, {from}, error, [&](const SqlRow& row) { found.push_back(RecordFromRow(row)); })) return false;
    records = std::move(found);
    return true;
  }

  bool ChangeMark(std::string& mark, std::string& error) override {
    // A new record raises the highest id; an attempt "in progress" keeps
    // its id when its end replaces it, but that is one of the last few
    // records, whose results are part of the mark. Both read by the key.
    static const std::string sql =
        "SELECT id, result, time FROM trace_records WHERE id > "
        "(SELECT coalesce(max(id), 0) - 64 FROM trace_records) ORDER BY id";
    std::string text;
    if (!db_->Exec(sql, {}, error, [&](const SqlRow& row) {
          text += std::to_string(row.Int(0)) + ':' + row.Text(1) + '@' + row.Text(2) + ';';
        })) {
      return false;
    }
    // FNV-1a keeps the mark short whatever the texts.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
    mark = buffer;
    return true;
  }

 private:
  // Runs body in a write transaction and commits; rolls back when either
  // fails. SQLite takes its write lock at BEGIN IMMEDIATE, waiting out
  // other writers with the busy timeout (a lock taken later could fail at
  // once instead of waiting).
  template <typename Body>
  bool Transaction(std::string& error, Body body) {
    const char* begin = db_->dialect() == Dialect::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
    if (!db_->Exec(begin, {}, error)) return false;
    if (body() && db_->Exec("COMMIT", {}, error)) return true;
    std::string ignored;
    db_->Exec("ROLLBACK", {}, ignored);
    return false;
  }

  std::unique_ptr<SqlConnection> db_;
};

}  // namespace

bool IsPostgresTarget(std::string_view target) {
  if (target.starts_with("postgresql://") || target.starts_with("postgres://")) return true;
  // A libpq "key=value ..." connection string: a word, then '=' (a file
  // name holding '=' after a path separator or a dot is still a file).
  std::size_t i = 0;
  while (i < target.size() && (target[i] == ' ' || target[i] == '\t')) ++i;
  const std::size_t word = i;
  while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '_')) ++i;
  if (i == word) return false;
  while (i < target.size() && (target[i] == ' ' || target[i] == '\t')) ++i;
  return i < target.size() && target[i] == '=';
}

bool ParseYieldGroup(std::string_view text, YieldGroup& group) {
  static constexpr std::pair<std::string_view, YieldGroup> kNames[] = {
      {"day", YieldGroup::Day},         {"port", YieldGroup::Port},         {"firmware", YieldGroup::Firmware},
      {"station", YieldGroup::Station}, {"order", YieldGroup::Order},       {"operator", YieldGroup::Operator},
      {"lot", YieldGroup::Lot},         {"host", YieldGroup::Host},         {"reason", YieldGroup::Reason},
      {"stage", YieldGroup::Stage},     {"hour", YieldGroup::Hour}};
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      group = value;
      return true;
    }
  }
  return false;
}

std::unique_ptr<RecordStore> RecordStore::Open(const std::string& target, std::string& error) {
  return Open(target, OpenOptions{}, error);
}

std::unique_ptr<RecordStore> RecordStore::Open(const std::string& target, const OpenOptions& options,
                                               std::string& error) {
  if (target.empty()) {
    error = "no record store given (a file name or a postgresql:// address)";
    return nullptr;
  }
  const bool postgres = IsPostgresTarget(target);
  if (!postgres && !options.create) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(std::u8string(target.begin(), target.end())), ec)) {
      error = "no such record database: " + ToValidUtf8(target);
      return nullptr;
    }
  }
  auto db = postgres ? detail::OpenPostgres(target, error, options.readOnly)
                     : detail::OpenSqlite(target, options.create && !options.readOnly, options.busyTimeoutMs, error,
                                          options.readOnly);
  if (!db) return nullptr;
  auto store = std::make_unique<SqlRecordStore>(std::move(db));
  if (!(options.readOnly ? store->CheckVersion(error) : store->Migrate(error))) return nullptr;
  if (options.proveWritable && !store->ProveWritable(error)) {
    error = "cannot write records there: " + error;
    return nullptr;
  }
  return store;
}

}  // namespace pelmora::records
