// The JSON form of records and yield rows, shared by every reader that
// answers in JSON (the command line's log lines and --json, the line
// view's API), so the field names cannot drift apart. Header only: the
// command line writes log lines also in a build without a database.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/RecordStore.h"
#include "records/TraceRecord.h"

namespace pelmora::records {

namespace detail {

inline nlohmann::json JsonValue(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace detail

// Every field of the record but its id, null where absent ("order",
// "operator" for workOrder and operatorName; seconds to a tenth).
inline nlohmann::json RecordFieldsJson(const TraceRecord& r) {
  nlohmann::json j;
  j["time"] = r.time;
  j["station"] = detail::JsonValue(r.station);
  j["host"] = detail::JsonValue(r.host);
  j["port"] = detail::JsonValue(r.port);
  j["toolVersion"] = detail::JsonValue(r.toolVersion);
  j["buildMark"] = detail::JsonValue(r.buildMark);
  j["firmwareFile"] = detail::JsonValue(r.firmwareFile);
  j["firmwareSha256"] = detail::JsonValue(r.firmwareSha256);
  j["firmwareVersion"] = detail::JsonValue(r.firmwareVersion);
  j["processor"] = detail::JsonValue(r.processor);
  j["hardwareKey"] = detail::JsonValue(r.hardwareKey);
  j["hardwareName"] = detail::JsonValue(r.hardwareName);
  j["customerCode"] = detail::JsonValue(r.customerCode);
  j["commandSet"] = detail::JsonValue(r.commandSet);
  j["serialBefore"] = detail::JsonValue(r.serialBefore);
  j["serialAfter"] = detail::JsonValue(r.serialAfter);
  j["versionBefore"] = detail::JsonValue(r.versionBefore);
  j["versionAfter"] = detail::JsonValue(r.versionAfter);
  j["result"] = r.result;
  j["reasonCode"] = r.reasonCode;
  j["reasonText"] = detail::JsonValue(r.reasonText);
  j["failedStage"] = detail::JsonValue(r.failedStage);
  j["verified"] = r.verified ? nlohmann::json(*r.verified) : nlohmann::json(nullptr);
  j["seconds"] = static_cast<double>(static_cast<std::int64_t>(r.seconds * 10 + 0.5)) / 10;
  j["started"] = detail::JsonValue(r.started);
  j["uid"] = detail::JsonValue(r.uid);
  j["unitId"] = detail::JsonValue(r.unitId);
  j["order"] = detail::JsonValue(r.workOrder);
  j["operator"] = detail::JsonValue(r.operatorName);
  j["lot"] = detail::JsonValue(r.lot);
  j["reason"] = detail::JsonValue(r.reason);
  return j;
}

// A record as read back: RecordFieldsJson with the id, and an attempt still "in
// progress" (its program was killed before the end, or it runs this very
// moment) as "broken off (no end)" with the reason "no-end".
inline nlohmann::json StoredRecordJson(const TraceRecord& record) {
  nlohmann::json j;
  if (record.result == kInProgress) {
    TraceRecord r = record;
    r.result = std::string(kBrokenOff) + " (no end)";
    r.reason = "no-end";
    j = RecordFieldsJson(r);
  } else {
    j = RecordFieldsJson(record);
  }
  j["id"] = record.id;
  return j;
}

// One yield group: key (null for the records without one), attempts,
// programmed, refused, failed, devices, firstPass, firstPassYield, boards.
inline nlohmann::json YieldRowJson(const YieldRow& row) {
  return {{"key", row.key ? nlohmann::json(*row.key) : nlohmann::json(nullptr)},
          {"attempts", row.attempts},
          {"programmed", row.programmed},
          {"refused", row.refused},
          {"failed", row.failed},
          {"devices", row.devices},
          {"firstPass", row.firstPass},
          {"firstPassYield", row.FirstPassYield()},
          {"boards", row.boards}};
}

// How first pass counted the devices of these rows: "board" (every device
// by its board ID), "serial-or-attempt" (none by board ID), "mixed", or
// "none" without devices.
inline std::string CountedBy(const std::vector<YieldRow>& rows) {
  std::int64_t devices = 0, boards = 0;
  for (const YieldRow& row : rows) {
    devices += row.devices;
    boards += row.boards;
  }
  return devices == 0 ? "none" : boards == devices ? "board" : boards == 0 ? "serial-or-attempt" : "mixed";
}

// One CSV line (RFC 4180, ending in CRLF) of JSON values: null is empty;
// text is quoted when it holds a comma, a quote or a line break, and text
// a spreadsheet would take for a formula starts with a quote mark.
inline std::string CsvLine(const std::vector<nlohmann::json>& values) {
  std::string line;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const nlohmann::json& value = values[i];
    std::string text = value.is_null() ? "" : value.is_string() ? value.get<std::string>() : value.dump();
    if (value.is_string() && !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
      text.insert(text.begin(), '\'');
    if (text.find_first_of(",\"\r\n") != std::string::npos) {
      std::string quoted = "\"";
      for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      text = quoted + "\"";
    }
    line += (i ? "," : "") + text;
  }
  return line + "\r\n";
}

}  // namespace pelmora::records
