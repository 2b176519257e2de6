/*
 * Holds the table that ties each TraceRecord member to its field name and its store column, plus
 * the text helpers the store applies to a record. Fields exposes the table, and RecordFieldNames
 * and RecordColumns each copy one string per entry into a static array built on first call.
 * ToValidUtf8 copies bytes one sequence at a time and replaces what cannot be UTF-8. NormaliseTime
 * parses a local time with an offset, reduces it to days and seconds in UTC, and prints it back in
 * one fixed form.
 */
#include "records/TraceRecord.h"

#include <array>
#include <cstdio>

#include "records/RecordFields.h"

namespace pelmora::records {

namespace detail {

namespace {
using R = TraceRecord;
// Entry order sets the order of both name lists, and the count of 32 sizes Names, so a new member
// needs both a new entry and a new count. A field name and its column can differ, as with "order"
// and "work_order".
const std::array<Field, 32> kFields = {{
    {"id", "id", &R::id},
    {"time", "time", &R::time},
    {"station", "station", &R::station},
    {"host", "host", &R::host},
    {"port", "port", &R::port},
    {"toolVersion", "tool_version", &R::toolVersion},
    {"buildMark", "build_mark", &R::buildMark},
    {"firmwareFile", "firmware_file", &R::firmwareFile},
    {"firmwareSha256", "firmware_sha256", &R::firmwareSha256},
    {"firmwareVersion", "firmware_version", &R::firmwareVersion},
    {"processor", "processor", &R::processor},
    {"hardwareKey", "hardware_key", &R::hardwareKey},
    {"hardwareName", "hardware_name", &R::hardwareName},
    {"customerCode", "customer_code", &R::customerCode},
    {"commandSet", "command_set", &R::commandSet},
    {"serialBefore", "serial_before", &R::serialBefore},
    {"serialAfter", "serial_after", &R::serialAfter},
    {"versionBefore", "version_before", &R::versionBefore},
    {"versionAfter", "version_after", &R::versionAfter},
    {"result", "result", &R::result},
    {"reasonCode", "reason_code", &R::reasonCode},
    {"reasonText", "reason_text", &R::reasonText},
    {"failedStage", "failed_stage", &R::failedStage},
    {"verified", "verified", &R::verified},
    {"seconds", "seconds", &R::seconds},
    {"started", "started", &R::started},
    {"uid", "uid", &R::uid},
    {"unitId", "unit_id", &R::unitId},
    {"order", "work_order", &R::workOrder},
    {"operator", "operator_name", &R::operatorName},
    {"lot", "lot", &R::lot},
    {"reason", "reason", &R::reason},
}};
}  // namespace

std::span<const Field> Fields() { return kFields; }

}  // namespace detail

namespace {
using Names = std::array<std::string_view, std::tuple_size_v<decltype(detail::kFields)>>;
// The pointer to member picks which string of each entry is copied, so one loop serves both name
// lists.
Names NamesOf(std::string_view detail::Field::*which) {
  Names names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = detail::kFields[i].*which;
  return names;
}
}  // namespace

std::span<const std::string_view> RecordFieldNames() {
  // Built once, on first call; the span then points into storage that lives until the program
  // ends.
  static const Names names = NamesOf(&detail::Field::name);
  return names;
}

std::span<const std::string_view> RecordColumns() {
  static const Names columns = NamesOf(&detail::Field::column);
  return columns;
}

bool IsKnownResult(std::string_view result) {
  return result == kProgrammed || result == kRefused || result == kFailed || result == kNoDevice ||
         result == kBrokenOff || result == kInProgress;
}

std::string ToValidUtf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < n) {
    const unsigned char lead = byte(i);
    // Checked before the ASCII branch, which would otherwise copy the NUL as it is.
    if (lead == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, which rules out
    // overlong forms, surrogates and code points above U+10FFFF.
    std::size_t length = 0;
    // Example: E0 80 80 would be an overlong form, and low = 0xA0 rejects its second byte. ED A0
    // 80 would be a surrogate, and high = 0x9F rejects it. Leads 80 to C1 and F5 to FF leave
    // length at 0, so that single byte becomes one U+FFFD.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t j = i + 1;
    if (length != 0) {
      // Stops at the first byte out of range or at the end of input, leaving j on the first byte
      // not taken.
      for (; j < i + length && j < n; ++j) {
        const unsigned char b = byte(j);
        const bool ok = j == i + 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
      }
    }
    // Example: E2 82 at the end of input leaves j = i + 2, not i + 3, so both bytes become one
    // U+FFFD. Because i moves to j, the byte that broke a sequence is read again as a new lead.
    if (length != 0 && j == i + length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;  // the maximal invalid subpart i..j-1
    }
    i = j;
  }
  return out;
}

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts from March so that a leap day falls at the end of the year, which puts January and
  // February in the year before. Example: 1970-01-01 gives era 4, yoe 369, doy 306, and the result
  // is 0.
  y -= m <= 2;
  // Floors the division for negative years, so each era always covers 400 whole years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

unsigned DaysInMonth(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

bool NormaliseTime(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  // Reads exactly `count` digits.
  auto number = [&](std::size_t count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const char c = text[pos + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
  };
  auto take = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
  if (!number(4, year) || !take('-') || !number(2, month) || !take('-') || !number(2, day)) return false;
  // After a bare date pos is 10, so withTime is true only when a separator was taken.
  // "2026-01-01T" with nothing after it then fails when the hour is read.
  if (pos < text.size() && !take('T') && !take('t') && !take(' ')) return false;
  const bool withTime = pos > 10;
  if (withTime) {
    if (!number(2, hour) || !take(':') || !number(2, minute)) return false;
    if (take(':')) {
      if (!number(2, second)) return false;
      // At least one digit must follow the mark; the digits are skipped and not kept.
      if (take('.') || take(',')) {
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start) return false;
      }
    }
    // Both 'Z' and no suffix at all leave offset at 0, which means UTC.
    if (take('Z') || take('z')) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      const int sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      int oh = 0, om = 0;
      // An offset is taken only as hh:mm, with the colon.
      if (!number(2, oh) || !take(':') || !number(2, om) || oh > 23 || om > 59) return false;
      offset = sign * (oh * 60 + om) * 60;
    }
  }
  if (pos != text.size()) return false;
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }

  // Example: "2026-12-17T01:00+02:00" has offset 7200, so utc falls on the day before and the
  // output is "2026-12-16T23:00:00Z".
  const std::int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  const std::int64_t utc = local - offset;
  // Floors the division, so a time before 1970 still leaves rest between 0 and 86399.
  const std::int64_t days = utc >= 0 ? utc / 86400 : (utc - 86399) / 86400;
  const std::int64_t rest = utc - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  // The offset can move the year out of range: "0000-01-01T00:30+01:00" lands in year -1 and is
  // refused.
  if (y < 0 || y > 9999) return false;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(y), m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  out = buffer;
  return true;
}

std::string UtcTimeText(std::time_t t) {
  std::tm utc{};
#ifdef _WIN32
  // Each platform's reentrant form fills the local struct. The 20 characters of the form and the
  // NUL fit in the buffer.
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

}  // namespace pelmora::records
