// The traceability record of the command line: one record per device
// attempt of `upload` and `station` (an updater run headless is an
// upload), appended as a JSON line to --log and kept in the database of
// --db (or PELMORA_DB, or a `db` line of the station directory's
// station.conf). A record is committed to the database before the device's
// result is printed, so a station killed at any moment loses nothing it
// reported.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/ProgramValues.h"
#include "link/ZamChannel.h"
#include "records/TraceRecord.h"

namespace pelmora::records {
class RecordStore;
}

namespace pelmora::cli {

using records::TraceRecord;

// The version of the log lines' layout ("schema" of every line).
inline constexpr int kLogSchema = 1;

// What an attempt programs: the file's name as given, its SHA-256 and its
// version mark; from the program's own archive in an updater.
struct FirmwareIdentity {
  std::string file;
  std::optional<std::string> sha256;
  std::optional<std::string> versionMark;
};
// `sha256`, when given, is of the bytes already read (a snapshot's): the
// file is not read again.
FirmwareIdentity IdentifyFirmware(ProgramValues& values, const std::string& file,
                                  const std::string& sha256 = {});

// Now, UTC: "2026-12-17T04:51:02Z".
std::string UtcNow();

// The record from a log or spool line (RecordJson's object); false when a
// field has the wrong type or the result or time is missing.
bool RecordFromJson(const nlohmann::json& j, TraceRecord& record);

// A record with what this machine and program say: time, station number
// (from the test-mode marker), host, tool version and build mark, the port
// and the firmware.
TraceRecord NewRecord(const ProgramValues& values, const std::string& port, const FirmwareIdentity& firmware);
// The device as its head was read: processor, hardware, customer code,
// command set, serial number and version mark before.
void NoteDeviceBefore(TraceRecord& record, const CZAMchan& chan);
// The serial number and version mark the finish wrote.
void NoteDeviceAfter(TraceRecord& record, const CZAMchan& chan);

// The record as a log line's object: the schema, "type": "record" and
// every field, null where absent.
nlohmann::json RecordJson(const TraceRecord& record);

// The values of every `key = value` line of station.conf in the station
// directory, in file order ('#' starts a comment).
std::vector<std::string> StationConfValues(const std::string& key);

// The database to keep records in: `given` (--db), else PELMORA_DB, else
// the `db` line of station.conf in the station directory; empty for none.
std::string DatabaseTarget(const std::string& given);
// The target for messages: a password in a connection URI (user:PW@ or
// ?password=PW) or a "key=value" connection string is not shown.
std::string MaskedTarget(const std::string& target);
// `text` with the target's password removed wherever it appears, as given
// and percent-decoded: libpq echoes parts of the target in its messages.
std::string WithoutSecrets(const std::string& text, const std::string& target);

// Where records wait that the database could not take: beside a SQLite
// file ("records.db.spool"), for PostgreSQL in the station directory.
std::filesystem::path SpoolPath(const std::string& target);
// How many records wait there (lines); 0 when there is no spool.
size_t SpoolCount(const std::string& target);

// Gives the record its reason code from its result and text when it has
// none (records/ReasonCodes.h), as the store would.
void FillReason(TraceRecord& record);

// What became of a record.
enum class Kept {
  Stored,   // in the database (and the log), or in the log when there is no database
  Spooled,  // the database failed; the record waits in the spool for the next store
  Lost,     // neither the database nor the spool (nor, without a database, the log) took it
};

class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Opens the log for appending and the database, proving that both can
  // be written, and stores what waits in the spool; false with the reason
  // in `error`. Either may be empty.
  bool Open(const std::string& logFile, const std::string& database, std::string& error);
  bool Active() const { return log_ != nullptr || store_ != nullptr; }

  // The session's first and last log lines (the end also after Ctrl-C).
  void SessionStart(const std::string& command, const nlohmann::json& details);
  void SessionEnd(int exitStatus, const nlohmann::json& details);
  // The database first (committed; what waits in the spool before it, so
  // the order holds), else the spool; then the log. Anything but Stored
  // comes with the reason in `error`. A log line that cannot be written
  // makes it Lost when there is no database, and sets LogFailed(). A
  // record "in progress" (kept before the first page write) is logged as
  // type "record-begun". Safe to call from several threads.
  Kept Add(const TraceRecord& record, std::string& error);
  bool LogFailed() const {
    std::lock_guard lock(mutex_);
    return !logError_.empty();
  }
  std::string LogError() const {
    std::lock_guard lock(mutex_);
    return logError_;
  }

 private:
  bool WriteLine(const nlohmann::json& line);
  // Stores the spooled records in order; true when none waits any more.
  bool Replay(std::string& error);

  std::FILE* log_ = nullptr;
  std::string logFile_;
  std::string logError_;
  std::string target_;
  std::unique_ptr<records::RecordStore> store_;
  mutable std::mutex mutex_;  // Add may be called from several threads
};

}  // namespace pelmora::cli
