// history and yield: what the records of the devices programmed say.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cli/Commands.h"
#include "cli/Printable.h"
#include "cli/Records.h"
#include "files/OpenFile.h"
#ifdef PELMORA_RECORDS
#include "records/ReasonCodes.h"
#include "records/RecordJson.h"
#include "records/RecordStore.h"
#endif

using nlohmann::json;

namespace pelmora::cli {
namespace {

}  // namespace

// history and yield: what the records say, from the database of --db.
int CmdRecords(const Options& o, bool yield) {
  // The database comes from --db, PELMORA_DB or station.conf, in that order. Without one, both
  // commands stop as a command-line error before anything is opened.
  const std::string target = DatabaseTarget(o.database);
  if (target.empty())
    return BadCommandLine(o, std::string(yield ? "yield" : "history") +
                                 " reads the records' database: give --db FILE (or set PELMORA_DB)");
#ifndef PELMORA_RECORDS
  // Without the records library, only the target check above runs; every other case ends here.
  return Usage(o, "this build keeps no database (no SQLite or PostgreSQL here)");
#else
  std::string error;
  std::string since;
  // Each filter is checked before the store is opened, so a mistyped value fails fast.
  // NormaliseTime rewrites --since into `since`, the form the query receives.
  if (!o.historySince.empty() && !records::NormaliseTime(o.historySince, since))
    return BadCommandLine(o, "--since must be a date and time such as 2026-12-17 or 2026-12-17T08:00, not '" +
                                 o.historySince + "'");
  if (!o.historyResult.empty() && !records::IsKnownResult(o.historyResult))
    return BadCommandLine(o, "--result must be programmed, refused, failed, \"no device\", \"broken off\" or "
                             "\"in progress\", not '" + o.historyResult + "'");
  if (!o.historyReason.empty() && !records::IsKnownReason(o.historyReason))
    return BadCommandLine(o, "--reason must be a reason code such as hw-key-mismatch or verify-mismatch (the "
                             "manual page lists them), not '" + o.historyReason + "'");
  // History leaves this Day value unused; only yield reads --by.
  records::YieldGroup group = records::YieldGroup::Day;
  if (yield && !records::ParseYieldGroup(o.yieldBy, group))
    return BadCommandLine(o, "--by must be day, hour, port, host, station, firmware, order, operator, lot, reason "
                             "or stage, not '" + o.yieldBy + "'");
  int status = EXIT_OK;
  // A null store ends the command with the status OpenStoreToRead left in `status`.
  auto store = OpenStoreToRead(o, target, false, status);
  if (!store) return status;
  // Records a failed store left waiting are not in the database yet.
  const size_t waiting = SpoolCount(target);
  // The note goes to stderr, so it does not mix into CSV or JSON on stdout.
  if (waiting > 0)
    std::fprintf(stderr, "Note: %zu record(s) wait in the spool %s; the next station or upload with this database "
                         "stores them\n", waiting, Printable(Utf8FromPath(SpoolPath(target))).c_str());
  if (o.csv && o.json) return BadCommandLine(o, "give --csv or --json, not both");
#ifdef _WIN32
  // The rows end in CRLF themselves; stdout in text mode would make it CR CR LF.
  if (o.csv) _setmode(_fileno(stdout), _O_BINARY);
#endif
  // Empty options become absent filters, so an unset flag matches every record.
  const auto optional = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional(text); };
  // The work around a board selects alike in history and yield.
  const auto selectWork = [&](auto& query) {
    // The lambda takes auto&, so these same assignments fill a HistoryQuery and a YieldQuery
    // alike.
    query.since = optional(since);
    query.firmware = optional(o.historyFirmware);
    query.order = optional(o.order);
    query.operatorName = optional(o.operatorName);
    query.lot = optional(o.lot);
    query.host = optional(o.historyHost);
    query.port = optional(o.port);
  };
  if (!yield) {
    records::HistoryQuery query;
    selectWork(query);
    query.serial = optional(o.historySerial);
    query.result = optional(o.historyResult);
    query.unitId = optional(o.historyUnit);
    query.reason = optional(o.historyReason);
    std::vector<TraceRecord> found;
    if (!store->History(query, found, error)) {
      error = WithoutSecrets(error, target);
      std::fprintf(stderr, "%s\n", Printable(error).c_str());
      return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", error}});
    }
    json list = json::array();
    // The columns in the record's field order, as the JSON names them.
    std::vector<json> columns;
    // The header and every CSV row follow this one list, so the columns line up with their fields.
    for (std::string_view name : records::RecordFieldNames()) columns.emplace_back(name);
    if (o.csv) std::fputs(records::CsvLine(columns).c_str(), stdout);
    // Each record is a copy, so rewriting an unfinished result below leaves `found` as it was
    // read.
    for (TraceRecord r : found) {
      // Still "in progress" when read: its program was killed before the
      // attempt ended (or it runs this very moment).
      if (r.result == records::kInProgress) {
        r.result = std::string(records::kBrokenOff) + " (no end)";
        r.reason = "no-end";
      }
      json j = RecordJson(r);
      // The log's schema and type keys are dropped for this listing, and the database row id is
      // added.
      j.erase("schema");
      j.erase("type");
      j["id"] = r.id;
      if (o.csv) {
        std::vector<json> fields;
        // A field missing from the record's JSON is written as null in its column.
        for (const json& column : columns) fields.push_back(j.value(column.get<std::string>(), json(nullptr)));
        std::fputs(records::CsvLine(fields).c_str(), stdout);
        // CSV rows are neither kept for the JSON result nor printed as text lines.
        continue;
      }
      list.push_back(j);
      if (o.json) continue;
      // The serial after programming is shown when known, else the one before, else "-".
      std::string line = r.time + "  " + r.station.value_or("-") + "  " + r.port.value_or("-") + "  SN " +
                         r.serialAfter.value_or(r.serialBefore.value_or("-")) +
                         (r.unitId ? "  board " + *r.unitId : std::string()) + "  " + r.firmwareFile.value_or("-");
      // The text line shows only the first 12 hex digits of the firmware hash.
      if (r.firmwareSha256) line += " (sha256 " + r.firmwareSha256->substr(0, 12) + ")";
      line += "  " + r.result;
      if (r.verified) line += *r.verified ? " verified" : " not verified";
      // A programmed record shows no reason code or reason text, even when it holds one.
      if (r.result != "programmed" && r.reason) line += " (" + *r.reason + ")";
      if (r.reasonText && r.result != "programmed") line += ": " + *r.reasonText;
      // Printable keeps file names, serials and reason texts from the records from breaking the
      // line or steering the terminal.
      std::printf("%s\n", Printable(line).c_str());
    }
    if (!o.json && !o.csv) std::printf("%zu record(s)\n", found.size());
    if (o.csv) return EXIT_OK;
    return Finish(o, EXIT_OK, {{"ok", true}, {"records", list}});
  }
  std::vector<records::YieldRow> rows;
  records::YieldQuery query;
  query.by = group;
  selectWork(query);
  if (!store->Yield(query, rows, error)) {
    error = WithoutSecrets(error, target);
    std::fprintf(stderr, "%s\n", Printable(error).c_str());
    return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", error}});
  }
  // First pass counts boards where they carry an ID, devices by serial
  // number otherwise, and attempts where neither is known.
  const std::string countedBy = records::CountedBy(rows);
  json list = json::array();
  if (o.csv) {
    // The header's first column takes the --by word, so a CSV grouped by port starts with "port".
    std::fputs(records::CsvLine({o.yieldBy, "attempts", "programmed", "refused", "failed", "devices", "firstPass",
                                 "firstPassYield", "boards"})
                   .c_str(),
               stdout);
    for (const records::YieldRow& row : rows) {
      char share[32];
      // The CSV keeps the fraction FirstPassYield returns with four decimals, while the table
      // prints 100 times it as a percentage, so 0.9375 shows as 93.8%.
      std::snprintf(share, sizeof share, "%.4f", row.FirstPassYield());
      std::fputs(records::CsvLine({row.key.value_or(""), row.attempts, row.programmed, row.refused, row.failed,
                                   row.devices, row.firstPass, std::string(share), row.boards})
                     .c_str(),
                 stdout);
    }
    return EXIT_OK;
  }
  if (!o.json)
    std::printf("%-24s %8s %10s %8s %7s %8s %10s\n", o.yieldBy.c_str(), "attempts", "programmed", "refused",
                "failed", "devices", "first-pass");
  for (const records::YieldRow& row : rows) {
    list.push_back(records::YieldRowJson(row));
    // A group without a key is labelled "(none)". The key goes through Printable because it comes
    // from stored values.
    if (!o.json)
      std::printf("%-24s %8lld %10lld %8lld %7lld %8lld %9.1f%%\n", Printable(row.key.value_or("(none)")).c_str(),
                  static_cast<long long>(row.attempts), static_cast<long long>(row.programmed),
                  static_cast<long long>(row.refused), static_cast<long long>(row.failed),
                  static_cast<long long>(row.devices), 100.0 * row.FirstPassYield());
  }
  // Nothing is printed when CountedBy reports "none". Any answer other than board or
  // serial-or-attempt gets the mixed wording.
  if (!o.json && countedBy != "none")
    std::printf("First pass counted %s\n",
                countedBy == "board" ? "per board (every device has a board ID)"
                : countedBy == "serial-or-attempt"
                    ? "per device by its serial number before, per attempt where it had none (no board IDs)"
                    : "per board where boards have IDs, else by serial number or per attempt");
  // The JSON result carries the grouping word and the counting rule along with the groups.
  return Finish(o, EXIT_OK, {{"ok", true}, {"by", o.yieldBy}, {"countedBy", countedBy}, {"groups", list}});
#endif
}

}  // namespace pelmora::cli
