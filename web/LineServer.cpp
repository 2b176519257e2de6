/*
 * Serves the line view, a read-only HTTP page and JSON API over a record store, using cpp-httplib.
 * The constructor fills Impl and calls Routes, which installs Gate as a pre-routing token check,
 * the compiled-in assets and the API handlers; the owner then calls Bind, Run (blocking) and Stop,
 * and the destructor stops as well. Each API handler first validates its query parameters,
 * replying 400 and returning on the first bad one. It then makes its store calls under storeMutex
 * and builds the JSON or CSV answer after releasing the lock. The change mark is cached in Impl
 * and read through the same lock.
 */
#include "web/LineServer.h"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "records/ReasonCodes.h"
#include "records/RecordJson.h"
#include "web/WebAssets.h"

namespace pelmora::web {

using nlohmann::json;

namespace {

// Gate looks for this cookie through CookieValue, and the ?token= login sets it.
constexpr std::string_view kTokenCookie = "pelmora_token";
// A filter longer than this is no serial, order or port of a line.
constexpr std::size_t kMaxParameter = 256;
// A tile shows its port's last record of this span: a weekend long, so
// Monday's first shift still sees Friday's ports.
constexpr auto kTileSpan = std::chrono::hours(24 * 3);

// The page and the API: only the program's own script, style and
// requests; no frames, no plugins, no form sent elsewhere.
const httplib::Headers& SafetyHeaders() {
  // Built once, on the first call; Routes installs it as the default headers of every answer, API
  // and assets alike.
  static const httplib::Headers headers = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cache-Control", "no-store"}};
  return headers;
}

// The start of today on this machine's clock (the line's day), in UTC.
std::string LocalMidnight(std::time_t now) {
  // localtime_r is the thread-safe form; handlers run on several server threads at once.
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // tm_isdst -1 lets mktime work out whether daylight saving applies at midnight itself, so a day
  // that changes clocks still gets the right instant, e.g. 14:30 local becomes 00:00 local, then
  // its UTC text.
  local.tm_isdst = -1;
  return records::UtcTimeText(std::mktime(&local));
}

// Compares without leaving the length of the common prefix in the time taken.
bool SameSecret(std::string_view given, std::string_view secret) {
  // An empty secret never matches, so an empty given value cannot pass for one.
  if (secret.empty()) return false;
  // The length difference is folded into diff, so a prefix of the secret fails: "abc" against
  // "abcd" starts at 3^4 = 7. The loop runs over the given length and indexes the secret modulo
  // its size, so it never reads past the secret.
  std::size_t diff = given.size() ^ secret.size();
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(secret[i % secret.size()]);
  return diff == 0;
}

// The first cookie whose name matches exactly, or nullopt. The '=' check makes "pelmora_token2=x"
// miss. "pelmora_token=" yields an empty value, and only leading spaces are stripped from each
// part.
std::optional<std::string> CookieValue(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + at, end - at);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    // Skips the ';'; after the last part, end equals the size, so at goes past it and the loop
    // ends.
    at = end + 1;
  }
  return std::nullopt;
}

// A compact dump; the replace handler puts U+FFFD for bad UTF-8 instead of throwing.
void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Invalid UTF-8 cannot be in the store, but a reply never fails on it.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

// Error replies share the shape {"ok": false, "error": text}, next to the ok:true replies.
void SendError(httplib::Response& res, int status, const std::string& text) {
  SendJson(res, status, {{"ok", false}, {"error", text}});
}

}  // namespace

bool IsLoopback(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr v4{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool ParseListen(std::string_view text, std::string& host, int& port, std::string& error) {
  // The defaults are set first, so a result that names only one part keeps the default for the
  // other; on failure, host and port may be partly changed.
  host = std::string(kDefaultHost);
  port = kDefaultPort;
  std::string_view portText;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      error = "'" + std::string(text) + "' lacks the ']' of an IPv6 address";
      return false;
    }
    // "[::1]" gives host "::1" and the default port; "[::1]:9000" gives port 9000. "[]" leaves the
    // host empty and fails below.
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        error = "'" + std::string(text) + "' is not ADDRESS:PORT";
        return false;
      }
      portText = rest.substr(1);
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // A second colon outside brackets means a bare IPv6 address, e.g. "::1:80", which is refused
    // because its port would be ambiguous.
    if (text.find(':') != colon) {
      error = "an IPv6 address goes in brackets: [" + std::string(text) + "]:PORT";
      return false;
    }
    // ":9000" keeps the default host.
    if (colon > 0) host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  } else if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    portText = text;
  } else {
    // Anything else is a host with the default port.
    host = std::string(text);
  }
  if (host.empty()) {
    error = "no address in '" + std::string(text) + "'";
    return false;
  }
  // A trailing colon, as in "host:", gives an empty port text, which still has to pass the check
  // and fails it.
  if (!portText.empty() || text.ends_with(':')) {
    int value = 0;
    // At most 5 digits keeps value far from int overflow; the range check then refuses "0" and
    // "65536".
    bool digits = !portText.empty() && portText.size() <= 5;
    for (char c : portText) {
      if (c < '0' || c > '9') digits = false;
      else value = value * 10 + (c - '0');
    }
    if (!digits || value < 1 || value > 65535) {
      error = "the port in '" + std::string(text) + "' must be a number from 1 to 65535";
      return false;
    }
    port = value;
  }
  return true;
}

// Only the first line counts; an empty file fails at getline, and getline has already removed the
// '\n'.
bool ReadTokenFile(const std::string& path, std::string& token, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) {
    error = "cannot read the token file " + path;
    return false;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  std::size_t start = 0;
  while (start < line.size() && blank(line[start])) ++start;
  token = line.substr(start);
  if (token.size() < 16) {
    error = "the token in " + path + " is shorter than 16 characters";
    return false;
  }
  for (unsigned char c : token) {
    // It travels in a cookie and a URL: printable ASCII without ; , or space.
    if (c <= ' ' || c >= 0x7f || c == ';' || c == ',' || c == '"' || c == '\\') {
      error = "the token in " + path + " may hold only printable ASCII letters, digits and marks (no ; , \" \\)";
      return false;
    }
  }
  return true;
}

struct LineServer::Impl {
  std::unique_ptr<records::RecordStore> store;
  ServerOptions options;
  httplib::Server http;
  // httplib runs handlers on worker threads; every store call, and CurrentMark's cached mark, is
  // used only while holding this lock.
  std::mutex storeMutex;  // one request at a time on the store's connection
  int boundPort = 0;
  bool bound = false;
  // The change mark, read at most every 250 ms however many pages poll.
  std::string mark;
  // Steady clock, so a change of the wall clock does not stretch or shorten the 250 ms.
  std::chrono::steady_clock::time_point markRead{};

  // With no scrub function, error texts pass unchanged.
  std::string Scrub(const std::string& text) const { return options.scrub ? options.scrub(text) : text; }

  // A query parameter: nullopt when absent or empty, false for one too long.
  bool Param(const httplib::Request& req, const char* name, std::optional<std::string>& value,
             httplib::Response& res) {
    // Reset first, so an earlier value is never kept. A false return means the 400 has already
    // been sent, and the caller must return.
    value.reset();
    if (!req.has_param(name)) return true;
    std::string text = req.get_param_value(name);
    if (text.size() > kMaxParameter) {
      SendError(res, 400, std::string("the parameter '") + name + "' is longer than " +
                              std::to_string(kMaxParameter) + " characters");
      return false;
    }
    // An empty parameter is the same as an absent one: no filter.
    if (!text.empty()) value = std::move(text);
    return true;
  }

  bool HistoryFilters(const httplib::Request& req, records::HistoryQuery& q, httplib::Response& res) {
    // Query names mapped to HistoryQuery fields; "unit" and "operator" fill unitId and
    // operatorName.
    const std::pair<const char*, std::optional<std::string>*> names[] = {
        {"serial", &q.serial}, {"firmware", &q.firmware}, {"since", &q.since},         {"result", &q.result},
        {"unit", &q.unitId},   {"order", &q.order},       {"operator", &q.operatorName}, {"lot", &q.lot},
        {"host", &q.host},     {"port", &q.port},         {"reason", &q.reason}};
    for (const auto& [name, field] : names)
      if (!Param(req, name, *field, res)) return false;
    if (q.result && !records::IsKnownResult(*q.result)) {
      SendError(res, 400, "result must be programmed, refused, failed, no device, broken off or in progress");
      return false;
    }
    if (q.reason && !records::IsKnownReason(*q.reason)) {
      SendError(res, 400, "reason must be a reason code such as hw-key-mismatch or verify-mismatch");
      return false;
    }
    std::string normal;
    // Only checks that since parses as a date and time.
    if (q.since && !records::NormaliseTime(*q.since, normal)) {
      SendError(res, 400, "since must be a date and time such as 2026-12-17 or 2026-12-17T08:00");
      return false;
    }
    return true;
  }

  // Absent gives fallback. Up to 9 digits cannot overflow size_t, and 0 or a non-digit is a 400. A
  // value above most is clamped, not refused: limit=5000 with most 1000 gives 1000.
  bool Limit(const httplib::Request& req, std::size_t fallback, std::size_t most, std::size_t& limit,
             httplib::Response& res) {
    limit = fallback;
    if (!req.has_param("limit")) return true;
    const std::string text = req.get_param_value("limit");
    std::size_t value = 0;
    bool ok = !text.empty() && text.size() <= 9;
    for (char c : text) {
      if (c < '0' || c > '9') ok = false;
      else value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!ok || value == 0) {
      SendError(res, 400, "limit must be a number from 1 to " + std::to_string(most));
      return false;
    }
    limit = std::min(value, most);
    return true;
  }

  void StoreFailed(httplib::Response& res, const std::string& error) {
    // The store's error goes through Scrub before it reaches the client.
    SendError(res, 500, "the record database did not answer: " + Scrub(error));
  }

  void Records(const httplib::Request& req, httplib::Response& res, bool csv) {
    records::HistoryQuery query;
    std::size_t limit = 0;
    if (!HistoryFilters(req, query, res)) return;
    // For CSV, the default equals the maximum, so an export without limit gets up to maxCsvRows.
    // JSON defaults to 200 rows, capped at maxRecords.
    if (!Limit(req, csv ? options.maxCsvRows : 200, csv ? options.maxCsvRows : options.maxRecords, limit, res)) return;
    std::vector<records::TraceRecord> found;
    bool more = false;
    std::string error;
    {
      std::lock_guard lock(storeMutex);
      if (!store->Recent(query, limit, found, more, error)) return StoreFailed(res, error);
    }
    if (csv) {
      std::vector<json> columns;
      // The header comes from RecordFieldNames. Each row takes the same names from the record's
      // JSON, with null for a missing field, so the columns always line up.
      for (std::string_view name : records::RecordFieldNames()) columns.emplace_back(name);
      std::string text = records::CsvLine(columns);
      for (const auto& record : found) {
        const json j = records::StoredRecordJson(record);
        std::vector<json> values;
        for (const json& column : columns) values.push_back(j.value(column.get<std::string>(), json()));
        text += records::CsvLine(values);
      }
      res.set_header("Content-Disposition", "attachment; filename=\"records.csv\"");
      res.set_content(std::move(text), "text/csv; charset=utf-8");
      return;
    }
    json list = json::array();
    for (const auto& record : found) list.push_back(records::StoredRecordJson(record));
    // more is the store's sign that rows exist beyond limit.
    SendJson(res, 200, {{"ok", true}, {"records", std::move(list)}, {"more", more}});
  }

  void Yield(const httplib::Request& req, httplib::Response& res) {
    records::YieldQuery query;
    std::optional<std::string> by;
    const std::pair<const char*, std::optional<std::string>*> names[] = {
        {"by", &by},         {"since", &query.since}, {"order", &query.order}, {"operator", &query.operatorName},
        {"lot", &query.lot}, {"host", &query.host},   {"port", &query.port},   {"firmware", &query.firmware}};
    for (const auto& [name, field] : names)
      if (!Param(req, name, *field, res)) return;
    // Without by, rows are grouped by day; the reply echoes the group used.
    const std::string group = by.value_or("day");
    if (!records::ParseYieldGroup(group, query.by))
      return SendError(res, 400, "by must be day, hour, port, host, station, firmware, order, operator, lot, reason or stage");
    std::string normal;
    if (query.since && !records::NormaliseTime(*query.since, normal))
      return SendError(res, 400, "since must be a date and time such as 2026-12-17 or 2026-12-17T08:00");
    std::vector<records::YieldRow> rows;
    std::string error;
    {
      std::lock_guard lock(storeMutex);
      if (!store->Yield(query, rows, error)) return StoreFailed(res, error);
    }
    json list = json::array();
    for (const auto& row : rows) list.push_back(records::YieldRowJson(row));
    SendJson(res, 200, {{"ok", true}, {"by", group}, {"countedBy", records::CountedBy(rows)}, {"groups", list}});
  }

  // A board's story: the records that name it by board ID or by serial
  // number, by time.
  void Board(const httplib::Request& req, httplib::Response& res) {
    // matches[1] is the capture of "/api/boards/(.+)".
    const std::string id = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    if (id.empty() || id.size() > kMaxParameter) return SendError(res, 400, "give a board ID or serial number");
    std::vector<records::TraceRecord> all;
    bool more = false;
    std::string error;
    {
      std::lock_guard lock(storeMutex);
      std::vector<records::TraceRecord> found;
      bool moreHere = false;
      records::HistoryQuery byUnit;
      byUnit.unitId = id;
      // Both queries run under one lock, each capped at maxRecords; more is true when either one
      // hit its cap.
      if (!store->Recent(byUnit, options.maxRecords, found, moreHere, error)) return StoreFailed(res, error);
      all = std::move(found);
      more = moreHere;
      records::HistoryQuery bySerial;
      bySerial.serial = id;
      if (!store->Recent(bySerial, options.maxRecords, found, moreHere, error)) return StoreFailed(res, error);
      more = more || moreHere;
      all.insert(all.end(), found.begin(), found.end());
    }
    // A record found by both queries has the same time and id, so after this sort its copies are
    // adjacent and unique keeps one.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return std::tie(a.time, a.id) < std::tie(b.time, b.id); });
    all.erase(std::unique(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id == b.id; }), all.end());
    json list = json::array();
    for (const auto& record : all) list.push_back(records::StoredRecordJson(record));
    SendJson(res, 200, {{"ok", true}, {"board", id}, {"records", std::move(list)}, {"more", more}});
  }

  // The caller must hold storeMutex. The store is read only when there is no mark yet or 250 ms
  // have passed, so pages polling every 100 ms cause at most 4 reads a second.
  bool CurrentMark(std::string& out, std::string& error) {
    const auto now = std::chrono::steady_clock::now();
    if (mark.empty() || now - markRead >= std::chrono::milliseconds(250)) {
      if (!store->ChangeMark(mark, error)) return false;
      markRead = now;
    }
    out = mark;
    return true;
  }

  // Everything the page shows at once, read in one go.
  void Line(httplib::Response& res) {
    // One instant for every span in the answer: today from local midnight, the last 24 hours, and
    // the tile span of 72 hours.
    const std::time_t now = std::time(nullptr);
    const std::string today = LocalMidnight(now);
    const std::string dayAgo = records::UtcTimeText(now - 24 * 3600);
    const std::string tileSince = records::UtcTimeText(now - std::chrono::duration_cast<std::chrono::seconds>(kTileSpan).count());
    std::vector<records::TraceRecord> latest;
    std::vector<records::YieldRow> days, orders, hours, reasons;
    std::string currentMark, error;
    {
      std::lock_guard lock(storeMutex);
      records::YieldQuery q;
      q.since = today;
      // The chained && skips every later call after the first failure, and error keeps that
      // failure's message.
      bool ok = CurrentMark(currentMark, error) && store->LatestPerPort(tileSince, latest, error);
      q.by = records::YieldGroup::Day;
      ok = ok && store->Yield(q, days, error);
      q.by = records::YieldGroup::Order;
      ok = ok && store->Yield(q, orders, error);
      // Days and orders count from local midnight; hours and reasons cover the last 24 hours.
      q.since = dayAgo;
      q.by = records::YieldGroup::Hour;
      ok = ok && store->Yield(q, hours, error);
      q.by = records::YieldGroup::Reason;
      ok = ok && store->Yield(q, reasons, error);
      if (!ok) return StoreFailed(res, error);
    }
    // The line's day may span two UTC days.
    records::YieldRow line;
    // The day rows are summed into one row, because the local day can fall into two UTC day
    // groups.
    for (const auto& d : days) {
      line.attempts += d.attempts;
      line.programmed += d.programmed;
      line.refused += d.refused;
      line.failed += d.failed;
      line.devices += d.devices;
      line.firstPass += d.firstPass;
      line.boards += d.boards;
    }
    json ports = json::array(), orderList = json::array(), hourList = json::array(), failures = json::array();
    for (const auto& r : latest) ports.push_back(records::StoredRecordJson(r));
    for (const auto& o : orders) orderList.push_back(records::YieldRowJson(o));
    for (const auto& h : hours) hourList.push_back(records::YieldRowJson(h));
    // Failures by reason: every ended attempt that did not program, largest first.
    std::sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) {
      // Sorted by attempts that did not program, largest first.
      return a.attempts - a.programmed > b.attempts - b.programmed;
    });
    for (const auto& r : reasons) {
      const std::int64_t count = r.attempts - r.programmed;
      // Zero counts and the "ok" and "in-progress" keys are left out; a row without a key is
      // reported with a null reason.
      if (count > 0 && r.key != "ok" && r.key != "in-progress")
        failures.push_back({{"reason", r.key ? json(*r.key) : json(nullptr)}, {"count", count}});
    }
    json lineJson = records::YieldRowJson(line);
    // The line total is no group, so its key is dropped.
    lineJson.erase("key");
    SendJson(res, 200,
             {{"ok", true}, {"now", records::UtcTimeText(now)}, {"today", today}, {"since24h", dayAgo}, {"mark", currentMark},
              {"ports", ports}, {"line", lineJson}, {"orders", orderList}, {"hours", hourList},
              {"reasons", failures}});
  }

  // The token from a cookie, "Authorization: Bearer", or ?token= (which
  // also sets the cookie, so the page's own requests carry it).
  httplib::Server::HandlerResponse Gate(const httplib::Request& req, httplib::Response& res) {
    // With no token configured, every request passes; Unhandled lets routing go on.
    if (options.token.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const std::string bearer = req.get_header_value("Authorization");
    // substr(7) skips "Bearer ".
    if (bearer.starts_with("Bearer ") && SameSecret(std::string_view(bearer).substr(7), options.token))
      return httplib::Server::HandlerResponse::Unhandled;
    if (const auto cookie = CookieValue(req, kTokenCookie); cookie && SameSecret(*cookie, options.token))
      return httplib::Server::HandlerResponse::Unhandled;
    if (req.has_param("token") && SameSecret(req.get_param_value("token"), options.token)) {
      // Keep it in a cookie and take it out of the address bar (and the history).
      res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + options.token +
                                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000");
      // req.path carries no query string, so the redirect drops the token together with any other
      // parameter.
      res.set_redirect(req.path, 303);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Any other request without a valid token gets a plain-text 401 and no route runs.
    res.status = 401;
    res.set_content("401: this line view asks for its token: open it once as /?token=... (or send Authorization: "
                    "Bearer ...)\n",
                    "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }

  // Called once, from the constructor, before Bind.
  void Routes() {
    http.set_default_headers(SafetyHeaders());
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return Gate(req, res); });
    // Requests are GETs of a few hundred bytes; the answers are bounded
    // by the row limits, and a client too slow to take them is cut off.
    http.set_payload_max_length(4096);
    http.set_read_timeout(5, 0);
    http.set_write_timeout(10, 0);
    http.set_keep_alive_timeout(5);
    // Small answers go out at once, not after the peer's delayed ACK (40 ms).
    http.set_tcp_nodelay(true);
    // Fills in a body only when the answer has none yet, so a reply that already carries a JSON
    // body keeps it.
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
    });
    // An exception from a handler becomes a JSON 500 without detail.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      SendError(res, 500, "the request failed");
    });
    for (const Asset& asset : Assets()) {
      // Each request copies the asset's body into the answer; the lambda refers to the element of
      // Assets().
      http.Get(std::string(asset.path), [&asset](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(asset.body), std::string(asset.type));
      });
    }
    http.Get("/api/records", [this](const httplib::Request& req, httplib::Response& res) { Records(req, res, false); });
    http.Get("/api/records.csv", [this](const httplib::Request& req, httplib::Response& res) { Records(req, res, true); });
    http.Get("/api/yield", [this](const httplib::Request& req, httplib::Response& res) { Yield(req, res); });
    http.Get("/api/boards/(.+)", [this](const httplib::Request& req, httplib::Response& res) { Board(req, res); });
    http.Get("/api/line", [this](const httplib::Request&, httplib::Response& res) { Line(res); });
    // Only the cached mark, so polling pages cost at most one store read per 250 ms.
    http.Get("/api/changes", [this](const httplib::Request&, httplib::Response& res) {
      std::string current, error;
      bool ok;
      {
        std::lock_guard lock(storeMutex);
        ok = CurrentMark(current, error);
      }
      if (!ok) return StoreFailed(res, error);
      SendJson(res, 200, {{"ok", true}, {"mark", current}});
    });
  }
};

LineServer::LineServer(std::unique_ptr<records::RecordStore> store, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->store = std::move(store);
  impl_->options = std::move(options);
  // The routes are installed before Bind, so they are in place before the server takes any
  // request.
  impl_->Routes();
}

LineServer::~LineServer() { Stop(); }

bool LineServer::Bind(std::string& error) {
  const ServerOptions& o = impl_->options;
  // This refusal comes before any socket is opened.
  if (!IsLoopback(o.host) && o.token.empty()) {
    error = "listening on " + o.host + " lets every machine that reaches it read the records: give --token-file FILE";
    return false;
  }
  std::string host = o.host;
  // "[::1]" becomes "::1" for the bind call.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (o.port == 0) {
    // Port 0 lets the system choose; bind_to_any_port returns the port taken, which must be
    // positive for success.
    impl_->boundPort = impl_->http.bind_to_any_port(host);
    impl_->bound = impl_->boundPort > 0;
  } else {
    impl_->bound = impl_->http.bind_to_port(host, o.port);
    impl_->boundPort = o.port;
  }
  if (!impl_->bound) {
    error = "cannot listen on " + o.host + ":" + std::to_string(o.port) + " (in use, or not an address of this machine)";
    return false;
  }
  return true;
}

// The system's choice when the options asked for port 0, otherwise the configured port.
int LineServer::Port() const { return impl_->boundPort; }

// False without a successful Bind; otherwise blocks until Stop.
bool LineServer::Run() { return impl_->bound && impl_->http.listen_after_bind(); }

// Also called by the destructor.
void LineServer::Stop() { impl_->http.stop(); }

}  // namespace pelmora::web
