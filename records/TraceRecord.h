// One traceability record: what a production station did with one device
// in one attempt, and the text helpers the store applies to it.
//
// Absent values are std::nullopt and are stored as SQL NULL; an empty
// string stays an empty string (except station, where empty means none).
// Text may arrive as any bytes (device notes need not be UTF-8); the store
// keeps valid UTF-8 as it is and replaces the rest (ToValidUtf8).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmora::records {

// The values of TraceRecord::result.
inline constexpr std::string_view kProgrammed = "programmed";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kNoDevice = "no device";
inline constexpr std::string_view kBrokenOff = "broken off";
// Kept before the first page is written and replaced by the attempt's end
// result; one still stored so was never finished (its station was killed).
inline constexpr std::string_view kInProgress = "in progress";

struct TraceRecord {
  std::int64_t id = 0;  // given by the store; Add ignores it
  std::string time;     // UTC, "2026-12-17T04:51:02Z" (Add normalises, see NormaliseTime)
  std::optional<std::string> station;  // station number; empty is stored as NULL
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> toolVersion;
  std::optional<std::string> buildMark;
  std::optional<std::string> firmwareFile;
  std::optional<std::string> firmwareSha256;
  std::optional<std::string> firmwareVersion;  // the firmware's version mark
  std::optional<std::string> processor;
  std::optional<std::string> hardwareKey;
  std::optional<std::string> hardwareName;
  std::optional<std::string> customerCode;
  std::optional<std::string> commandSet;
  std::optional<std::string> serialBefore;
  std::optional<std::string> serialAfter;
  std::optional<std::string> versionBefore;
  std::optional<std::string> versionAfter;
  std::string result;  // one of kProgrammed ... kBrokenOff
  int reasonCode = 0;
  std::optional<std::string> reasonText;
  std::optional<std::string> failedStage;
  std::optional<bool> verified;  // nullopt: no read-back was asked for
  double seconds = 0;
  // When the attempt began (UTC, as time); `time` is when it ended, the
  // moment its result was known.
  std::optional<std::string> started;
  // Names the attempt once and for all, so a record stored again (from the
  // spool after a failed store) is not kept twice.
  std::optional<std::string> uid;
  // Which board (its label, a fixture's ID chip) and the work around it.
  std::optional<std::string> unitId;
  std::optional<std::string> workOrder;
  std::optional<std::string> operatorName;
  std::optional<std::string> lot;
  // A short stable code beside reasonText ("hw-key-mismatch", "ok", ...;
  // ReasonCodes.h). Add fills it in from the other fields when absent.
  std::optional<std::string> reason;

  bool operator==(const TraceRecord&) const = default;
};

// TraceRecord's field names ("id", "time", ..., "toolVersion", ...) and the
// store's column names ("id", "time", ..., "tool_version", ...), both in
// the order of the fields.
std::span<const std::string_view> RecordFieldNames();
std::span<const std::string_view> RecordColumns();

// True for the six result values.
bool IsKnownResult(std::string_view result);

// The bytes as UTF-8: valid sequences stay, each maximal invalid
// subsequence (and each NUL, which PostgreSQL text cannot hold) becomes
// U+FFFD.
std::string ToValidUtf8(std::string_view bytes);

// Brings a time to the stored form "YYYY-MM-DDTHH:MM:SSZ". Takes
// "YYYY-MM-DD" (midnight), "YYYY-MM-DDTHH:MM" and "YYYY-MM-DDTHH:MM:SS"
// ('T' or a space; a fraction of a second is dropped), followed by 'Z',
// "+hh:mm", "-hh:mm" or nothing (UTC). False for anything else, or a date
// or time that does not exist.
bool NormaliseTime(std::string_view text, std::string& out);

// A moment in the stored form, "YYYY-MM-DDTHH:MM:SSZ".
std::string UtcTimeText(std::time_t t);

}  // namespace pelmora::records
