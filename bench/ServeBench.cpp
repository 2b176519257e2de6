// The line view's speed targets (docs/line-view.md): over a SQLite file of
// 100,000 records, /api/yield and the page's first load each within 100 ms
// and /api/yield at most 1.5 times the same statement in the sqlite3 shell
// (run here, on the same file); the live feed (a page polling
// /api/changes every second) under 1 % of a core.
//   pelmora_serve_bench [--records N] [--keep FILE]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "records/RecordStore.h"
#include "web/LineServer.h"

using namespace pelmora;
using Clock = std::chrono::steady_clock;

namespace {

// Fractional milliseconds, so a 0.4 ms answer is not rounded down to 0.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The vector must not be empty; with 15 runs this takes index 7, the eighth smallest, and for an
// even count the upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Only the command's standard output is read, and its exit status is dropped; if popen fails the
// answer is an empty string.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// CPU time of the whole process, so the server's thread and the client's requests both count.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The store's yield statement (records/RecordStore.cpp) grouped by day,
// with only `since` given, as the sqlite3 shell runs it.
std::string YieldSql(const std::string& since) {
  // The text goes in as a quoted SQL literal exactly as given, so the shell compares time against
  // the same midnight text that the API receives.
  const std::string s = "'" + since + "'";
  // A record's first_attempt is 0 for 'no device', and otherwise 1 only when no earlier record for
  // the same unit_id, or for the same serial_before when unit_id is empty, was anything but 'no
  // device'; earlier means an older time, or the same time with a lower id.
  return "SELECT g.key, g.attempts, g.programmed, g.refused, g.failed, g.devices, g.first_pass, g.boards FROM ("
         " SELECT substr(time, 1, 10) AS key, count(*) AS attempts,"
         " sum(CASE WHEN result = 'programmed' THEN 1 ELSE 0 END) AS programmed,"
         " sum(CASE WHEN result = 'refused' THEN 1 ELSE 0 END) AS refused,"
         " sum(CASE WHEN result = 'failed' THEN 1 ELSE 0 END) AS failed,"
         " sum(first_attempt) AS devices,"
         " sum(CASE WHEN first_attempt = 1 AND result = 'programmed' THEN 1 ELSE 0 END) AS first_pass,"
         " sum(CASE WHEN first_attempt = 1 AND unit_id IS NOT NULL AND unit_id <> '' THEN 1 ELSE 0 END) AS boards"
         " FROM (SELECT r.*, CASE WHEN r.result = 'no device' THEN 0"
         " WHEN r.unit_id IS NOT NULL AND r.unit_id <> '' THEN"
         " CASE WHEN EXISTS (SELECT 1 FROM trace_records e WHERE e.unit_id = r.unit_id AND e.result <> 'no device'"
         " AND (e.time < r.time OR (e.time = r.time AND e.id < r.id))) THEN 0 ELSE 1 END"
         " WHEN r.serial_before IS NULL OR r.serial_before = '' THEN 1"
         " WHEN EXISTS (SELECT 1 FROM trace_records e WHERE e.serial_before = r.serial_before AND e.result <> 'no device'"
         " AND (e.time < r.time OR (e.time = r.time AND e.id < r.id))) THEN 0 ELSE 1 END AS first_attempt"
         " FROM trace_records r WHERE r.time >= coalesce(" + s + ", '')) a GROUP BY substr(time, 1, 10)) g"
         " ORDER BY g.key IS NULL, g.key;";
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100000;
  std::string keep;
  // Arguments are read in pairs, so a last one without a value is ignored, and atoi turns a
  // non-number into 0 records.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--records") count = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--keep") keep = argv[i + 1];
  }
  // The process ID in the name keeps runs started at the same time from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("pelmora-serve-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = keep.empty() ? (dir / "line.db").string() : keep;
  // Any file already at that path is deleted first, including one named by --keep, so every run
  // starts from an empty database.
  std::filesystem::remove(db);
  std::string error;
  // This store is only checked and then let go; the shell's insert below needs trace_records to be
  // in the file already.
  if (!records::RecordStore::Open(db, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // A line's month: 8 ports, 3 orders, one record every ~26 s, one in 12
  // failed and retried later under the same serial and board.
  const std::time_t now = std::time(nullptr);
  // Record i is stamped now − (count − i)·26 s, so 100,000 records reach about 30 days back and
  // the last one is now. Pairs share serial and board (i/2): i=12 fails, and i=13 programs under
  // SN6 and B6.
  const std::string fill =
      "sqlite3 " + db + " \"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(count) +
      ") INSERT INTO trace_records (time, station, host, port, firmware_file, firmware_sha256, firmware_version,"
      " serial_before, serial_after, result, reason_code, reason, seconds, uid, unit_id, work_order, operator_name)"
      " SELECT strftime('%Y-%m-%dT%H:%M:%SZ', " + std::to_string(now) + " - (" + std::to_string(count) +
      " - i) * 26, 'unixepoch'), '1', 'line1', '/dev/ttyUSB' || (i % 8), '/srv/fw/pump-2.4.hex',"
      " 'ab12cd34', '2.4', 'SN' || (i / 2), CASE WHEN i % 12 = 0 THEN NULL ELSE 'SN' || (i / 2) END,"
      " CASE WHEN i % 12 = 0 THEN 'failed' ELSE 'programmed' END, 0,"
      " CASE WHEN i % 12 = 0 THEN 'verify-mismatch' ELSE 'ok' END, 4.2, 'u' || i, 'B' || (i / 2),"
      " 'WO-' || (i / 30000), 'op' FROM n;\"";
  // A non-zero status, for example when sqlite3 is not installed, ends the run with no message.
  if (std::system(fill.c_str()) != 0) return 1;

  // Opened read-only and without create, so the server can only read the records just written.
  auto store = records::RecordStore::Open(db, records::OpenOptions{.create = false, .readOnly = true}, error);
  web::ServerOptions options;
  // Port 0 lets the system pick a free port, which Port() reads back for the client.
  options.port = 0;
  web::LineServer server(std::move(store), options);
  if (!server.Bind(error)) return 1;
  std::thread runner([&] { server.Run(); });
  httplib::Client client("127.0.0.1", server.Port());
  // Every request reuses one connection, so the timings leave out connection setup.
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as a browser does
  while (!client.Get("/app.css")) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::tm local{};
  localtime_r(&now, &local);
  // Local midnight with tm_isdst at -1 lets mktime work out daylight saving itself; at UTC+2 the
  // text is 22:00 of the previous UTC day.
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  const std::string today = records::UtcTimeText(std::mktime(&local));
  const int runs = 15;
  std::vector<double> yield, page, shell;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto res = client.Get("/api/yield?since=" + today);
    yield.push_back(Ms(Clock::now() - t));
    if (!res || res->status != 200) return 1;
    t = Clock::now();
    // The five requests run back to back on one connection and are timed together as one load.
    for (const char* path : {"/", "/app.js", "/app.css", "/api/line", "/api/records?limit=200"}) {
      auto r = client.Get(path);
      if (!r || r->status != 200) return 1;
    }
    page.push_back(Ms(Clock::now() - t));
  }
  // The shell's own timer: the statement alone, without its start-up.
  // Its answer must be the API's (the same rows), or the figure means nothing.
  const std::string script = (dir / "yield.sql").string();
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    // With the timer on, the shell prints a "Run Time: real …" line after each of the 15
    // statements.
    std::fprintf(f, ".timer on\n");
    for (int i = 0; i < runs; ++i) std::fprintf(f, "%s\n", YieldSql(today).c_str());
    std::fclose(f);
  }
  const std::string out = Shell("sqlite3 " + db + " < " + script + " 2>&1");
  // The seconds are read right after the 15-character prefix, so "Run Time: real 0.042 …" gives 42
  // ms; ++at moves past each match.
  for (std::size_t at = 0; (at = out.find("Run Time: real ", at)) != std::string::npos; ++at)
    shell.push_back(std::atof(out.c_str() + at + 15) * 1000);
  // "rror" catches both "Error" and "error"; the date of today must also appear, since that is the
  // key of a row the statement returns.
  if (out.find("rror") != std::string::npos || static_cast<int>(shell.size()) != runs ||
      out.find(today.substr(0, 10)) == std::string::npos) {
    std::fprintf(stderr, "the sqlite3 shell did not answer the statement:\n%s\n", out.substr(0, 2000).c_str());
    return 1;
  }
  // The live feed: a page polling once a second for 10 s.
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < 10; ++i) {
    client.Get("/api/changes");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // CPU seconds divided by wall seconds: 0.05 s over 10.02 s gives 0.5 %, inside the bound.
  const double idleShare = (ProcessCpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  server.Stop();
  runner.join();
  if (keep.empty()) std::filesystem::remove_all(dir);

  const double y = Median(yield), p = Median(page), s = shell.empty() ? 0 : Median(shell);
  std::printf("records                       %d\n", count);
  std::printf("/api/yield (today)            %.1f ms (bound 100 ms: %.2f)\n", y, y / 100);
  std::printf("sqlite3 shell, same statement %.1f ms; ratio %.2f (bound 1.5)\n", s, s > 0 ? y / s : 0);
  std::printf("page first load (5 requests)  %.1f ms (bound 100 ms: %.2f)\n", p, p / 100);
  std::printf("live feed, polled 1/s         %.3f %% of a core (bound 1 %%)\n", idleShare * 100);
  // A shell time of 0 leaves the ratio unchecked; the exit status is 0 only when every bound
  // holds.
  const bool ok = y <= 100 && p <= 100 && (s <= 0 || y / s <= 1.5) && idleShare < 0.01;
  std::printf("%s\n", ok ? "within the bounds" : "OUT OF BOUNDS");
  return ok ? 0 : 1;
}
