// The traceability record store: one TraceRecord per device attempt, kept
// in a SQLite file or a PostgreSQL database, with the history of devices
// and the yield of a line read back from it.
//
//   std::string error;
//   auto store = RecordStore::Open("records.db", error);   // or "postgresql://..."
//   if (!store || !store->Add(record, error)) ...;
//
// Open creates or migrates the schema. Add commits each record in its own
// transaction before it returns true, so a record reported added survives
// the process being killed. Several processes (stations) may write one
// store at once. Nothing here throws: failures are false plus a message in
// `error`. A store object is used by one thread at a time; separate objects
// (separate connections) may run on separate threads.
//
// records/README.md tells what the filters match and how the yield counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/TraceRecord.h"

namespace pelmora::records {

struct HistoryQuery {
  std::optional<std::string> serial;    // serialAfter or serialBefore equals it
  std::optional<std::string> firmware{};  // file name, SHA-256 or version mark
  std::optional<std::string> since;     // a time NormaliseTime takes
  std::optional<std::string> result;    // one of the six results; "broken off" also finds "in progress"
  std::optional<std::string> unitId{};    // the board's own ID
  std::optional<std::string> order{};     // work order
  std::optional<std::string> operatorName{};
  std::optional<std::string> lot{};
  std::optional<std::string> host{};
  std::optional<std::string> port{};
  std::optional<std::string> reason{};    // reason code
};

enum class YieldGroup { Day, Port, Firmware, Station, Order, Operator, Lot, Host, Reason, Stage, Hour };

// "day", "port", "firmware", "station", "order", "operator", "lot", "host",
// "reason", "stage" (the failed stage), "hour" (UTC, "2026-12-17T04").
bool ParseYieldGroup(std::string_view text, YieldGroup& group);

struct YieldQuery {
  YieldGroup by = YieldGroup::Day;
  std::optional<std::string> since;
  // Only the records that match each given value are counted.
  std::optional<std::string> order{};
  std::optional<std::string> operatorName{};
  std::optional<std::string> lot{};
  std::optional<std::string> host{};
  std::optional<std::string> port{};
  std::optional<std::string> firmware{};  // file name as recorded, version mark or SHA-256
};

struct YieldRow {
  std::optional<std::string> key;  // nullopt: the records that have no value there
  std::int64_t attempts = 0;       // every result
  std::int64_t programmed = 0;
  std::int64_t refused = 0;
  std::int64_t failed = 0;      // "failed" only; "no device" and "broken off" count as attempts alone
  std::int64_t devices = 0;     // devices whose first attempt lies in the group
  std::int64_t firstPass = 0;   // of those, programmed at that first attempt
  std::int64_t boards = 0;      // of the devices, those known by a board ID (the rest by serial, or per attempt)

  // firstPass / devices, 0 without devices.
  double FirstPassYield() const { return devices ? static_cast<double>(firstPass) / devices : 0.0; }
  bool operator==(const YieldRow&) const = default;
};

// A libpq connection URI (postgresql://, postgres://) or a libpq
// "key=value" connection string; anything else names a SQLite file.
bool IsPostgresTarget(std::string_view target);

struct OpenOptions {
  bool create = true;         // a SQLite file that is missing is made (else "no such record database")
  bool proveWritable = false;  // a write at open: refuse a store this process cannot write
  int busyTimeoutMs = 30000;  // SQLite: how long a writer waits for another's lock
  // Only read: nothing is written (no schema made or migrated, no journal
  // mode set), so a writer's lock held elsewhere delays nothing. A store
  // of another schema version than this program's is refused.
  bool readOnly = false;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  static std::unique_ptr<RecordStore> Open(const std::string& target, const OpenOptions& options,
                                           std::string& error);

  // "postgresql://...", "postgres://..." or "host=... dbname=..." opens a
  // PostgreSQL database (IsPostgresTarget); anything else names a SQLite
  // file, made when missing. Null, with the reason in `error`, when the store cannot be
  // opened or its schema is newer than this program knows.
  static std::unique_ptr<RecordStore> Open(const std::string& target, std::string& error);

  // Stores the record (its id is ignored) and commits. A record whose uid
  // is already kept is not kept again, unless the kept one is "in
  // progress": then this one replaces it. A record without a reason code
  // gets one (ReasonFor). False, and nothing stored, when the time is not
  // a full date and time, the result is not one of the six, seconds is
  // not finite, or the database fails.
  virtual bool Add(const TraceRecord& record, std::string& error) = 0;

  // The records that match every given filter, by time and then id.
  virtual bool History(const HistoryQuery& query, std::vector<TraceRecord>& records,
                       std::string& error) = 0;

  // One row per group, ordered by key, the group without a key last.
  virtual bool Yield(const YieldQuery& query, std::vector<YieldRow>& rows, std::string& error) = 0;

  // The newest `limit` records that match every given filter, in History's
  // order (time, then id); `more` tells whether older ones matched too.
  virtual bool Recent(const HistoryQuery& query, std::size_t limit, std::vector<TraceRecord>& records, bool& more,
                      std::string& error) = 0;

  // Each port's last record at or after `since` (a time NormaliseTime
  // takes), one per host and port, ordered by host and port.
  virtual bool LatestPerPort(const std::string& since, std::vector<TraceRecord>& records, std::string& error) = 0;

  // A short text that changes whenever a record is added or an attempt
  // "in progress" gets its end: a reader polls it to learn that something
  // is new without reading the records.
  virtual bool ChangeMark(std::string& mark, std::string& error) = 0;
};

}  // namespace pelmora::records
