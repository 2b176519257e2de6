// The line view's server in-process on a free port over a SQLite file, asked
// with httplib's client as a browser or an MES would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "records/RecordJson.h"
#include "records/RecordStore.h"
#include "support/RunProgram.h"
#include "web/LineServer.h"

namespace pelmora::web {
namespace {

using nlohmann::json;
using records::TraceRecord;

std::string Now(int secondsAgo = 0) {
  const std::time_t t = std::time(nullptr) - secondsAgo;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

TraceRecord Record(const std::string& uid, int secondsAgo, const std::string& port, const std::string& result,
                   const std::string& serial) {
  TraceRecord r;
  r.uid = uid;
  r.time = Now(secondsAgo);
  r.host = "line1";
  r.station = "3";
  r.port = port;
  r.result = result;
  r.serialBefore = serial;
  if (result == "programmed") r.serialAfter = serial;
  r.firmwareFile = "/srv/fw/pump-2.4.hex";
  r.firmwareSha256 = "ab12" + std::string(60, '0');
  r.firmwareVersion = "2.4";
  r.workOrder = "WO-1";
  r.seconds = 3.2;
  if (result == "failed") {
    r.reasonText = "page 12 not acknowledged";
    r.reason = "link-failed";
    r.failedStage = "upload";
  }
  return r;
}

class LineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pelmora-web-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_ = (dir_ / "records.db").string();
    std::string error;
    writer_ = records::RecordStore::Open(db_, error);
    ASSERT_TRUE(writer_) << error;
    // Port A: failed after programmed; B: programmed; C: refused long ago.
    Add(Record("u1", 300, "/dev/ttyA", "programmed", "SN-0001"));
    Add(Record("u2", 200, "/dev/ttyB", "programmed", "SN-0002"));
    auto failed = Record("u3", 100, "/dev/ttyA", "failed", "SN-0003");
    failed.unitId = "BOARD-7";
    Add(failed);
    auto refused = Record("u4", 3 * 3600, "/dev/ttyC", "refused", "SN-0004");
    refused.workOrder = "WO-2";
    refused.reason = "hw-key-mismatch";
    Add(refused);
    // Text a query could mistake for SQL, and markup.
    auto odd = Record("u5", 50, "/dev/ttyB", "failed", "SN-0005");
    odd.workOrder = "x' OR '1'='1";
    odd.reasonText = "<script>alert(1)</script>";
    Add(odd);
  }

  void TearDown() override {
    StopServer();
    std::filesystem::remove_all(dir_);
  }

  void Add(const TraceRecord& r) {
    std::string error;
    ASSERT_TRUE(writer_->Add(r, error)) << error;
  }

  void StartServer(ServerOptions options = {}, std::unique_ptr<records::RecordStore> store = nullptr) {
    std::string error;
    if (!store) {
      store = records::RecordStore::Open(db_, records::OpenOptions{.create = false, .readOnly = true}, error);
      ASSERT_TRUE(store) << error;
    }
    options.port = 0;
    server_ = std::make_unique<LineServer>(std::move(store), options);
    ASSERT_TRUE(server_->Bind(error)) << error;
    thread_ = std::thread([this] { server_->Run(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    client_->set_read_timeout(10, 0);
    for (int i = 0; i < 200 && !client_->Get("/app.css"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void StopServer() {
    if (!server_) return;
    server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  // GET, expecting `status`; the JSON body (null when it is none).
  json Get(const std::string& path, int status = 200, httplib::Headers headers = {}) {
    auto res = client_->Get(path, headers);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, status) << path << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  static std::set<std::string> Uids(const json& records) {
    std::set<std::string> uids;
    for (const auto& r : records) uids.insert(r.value("uid", ""));
    return uids;
  }

  std::filesystem::path dir_;
  std::string db_;
  std::unique_ptr<records::RecordStore> writer_;
  std::unique_ptr<LineServer> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

#ifdef PELMORA_CLI_EXE
// The API answers with the very objects the command line prints.
TEST_F(LineServerTest, RecordsAndYieldAreWhatTheCommandLinePrints) {
  StartServer();
  const auto cli = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--db", db_, "--json"});
    const auto run = test::RunProgram(PELMORA_CLI_EXE, args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return json::parse(run.out, nullptr, false);
  };
  EXPECT_EQ(Get("/api/records")["records"], cli({"history"})["records"]);
  EXPECT_EQ(Get("/api/records?result=failed&order=WO-1")["records"],
            cli({"history", "--result", "failed", "--order", "WO-1"})["records"]);
  for (const std::string by : {"port", "order", "reason", "day"}) {
    json api = Get("/api/yield?by=" + by);
    json line = cli({"yield", "--by", by});
    // The command line's envelope (ok, exit, error) is its own.
    for (const char* key : {"ok", "exit", "error"}) {
      api.erase(key);
      line.erase(key);
    }
    EXPECT_EQ(api, line) << by;
  }
}
#endif

TEST_F(LineServerTest, FiltersMatchAndBindTheirValues) {
  StartServer();
  const struct {
    std::string query;
    std::set<std::string> uids;
  } cases[] = {
      {"", {"u1", "u2", "u3", "u4", "u5"}},
      {"result=failed", {"u3", "u5"}},
      {"port=%2Fdev%2FttyA", {"u1", "u3"}},
      {"serial=SN-0003", {"u3"}},
      {"unit=BOARD-7", {"u3"}},
      {"order=WO-2", {"u4"}},
      {"firmware=pump-2.4.hex", {"u1", "u2", "u3", "u4", "u5"}},
      {"firmware=2.5", {}},
      {"reason=hw-key-mismatch", {"u4"}},
      {"since=" + Now(150), {"u3", "u5"}},
      // Quotes and SQL reach the database as values, never as SQL.
      {"order=x'%20OR%20'1'%3D'1", {"u5"}},
      {"order=WO-1'%20OR%20'1'%3D'1", {}},
      {"serial=%25", {}},
      {"port=%2Fdev%2FttyA%3B%20DROP%20TABLE%20trace_records", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Uids(Get("/api/records?" + c.query)["records"]), c.uids) << c.query;
  EXPECT_EQ(Uids(Get("/api/records")["records"]).size(), 5u) << "the table is still there";
}

TEST_F(LineServerTest, BadRequestsAreRefusedAndSizesBounded) {
  ServerOptions options;
  options.maxRecords = 3;
  StartServer(options);
  for (const std::string& query : std::vector<std::string>{"result=exploded", "since=yesterday", "reason=no-such-code", "limit=0", "limit=-1",
                                  "limit=abc", "order=" + std::string(300, 'x')}) {
    const json body = Get("/api/records?" + query, 400);
    EXPECT_EQ(body.value("ok", true), false) << query;
  }
  Get("/api/yield?by=colour", 400);
  // The newest three of five, in history's order, with word of the rest.
  const json body = Get("/api/records?limit=500");
  ASSERT_EQ(body["records"].size(), 3u);
  EXPECT_EQ(body["records"][0]["uid"], "u2");
  EXPECT_EQ(body["records"][2]["uid"], "u5");
  EXPECT_TRUE(body["more"].get<bool>());
  const json portA = Get("/api/records?limit=2&port=%2Fdev%2FttyA");
  EXPECT_EQ(Uids(portA["records"]), (std::set<std::string>{"u1", "u3"}));
  EXPECT_FALSE(portA["more"].get<bool>());
}

TEST_F(LineServerTest, BoardStoryByBoardIdOrSerial) {
  auto retry = Record("u6", 20, "/dev/ttyB", "programmed", "SN-0003");
  retry.unitId = "BOARD-7";
  retry.verified = true;
  Add(retry);
  auto slash = Record("u7", 10, "/dev/ttyC", "programmed", "SN 8/9");
  Add(slash);
  StartServer();
  json body = Get("/api/boards/BOARD-7");
  ASSERT_EQ(body["records"].size(), 2u);
  EXPECT_EQ(body["records"][0]["uid"], "u3");  // by time
  EXPECT_EQ(body["records"][1]["uid"], "u6");
  EXPECT_EQ(body["records"][1]["verified"], true);
  EXPECT_EQ(body["records"][1]["firmwareSha256"], retry.firmwareSha256.value());
  EXPECT_EQ(Uids(Get("/api/boards/SN-0003")["records"]), (std::set<std::string>{"u3", "u6"}));
  EXPECT_EQ(Uids(Get("/api/boards/SN%208%2F9")["records"]), (std::set<std::string>{"u7"}));
  EXPECT_TRUE(Get("/api/boards/NOPE")["records"].empty());
}

TEST_F(LineServerTest, LineHoldsEachPortsLastRecordTodayAndReasons) {
  auto busy = Record("u8", 5, "/dev/ttyC", "in progress", "SN-0008");
  Add(busy);
  StartServer();
  const json line = Get("/api/line");
  std::map<std::string, json> ports;
  for (const auto& p : line["ports"]) ports[p["port"]] = p;
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports["/dev/ttyA"]["uid"], "u3");
  EXPECT_EQ(ports["/dev/ttyA"]["reason"], "link-failed");
  EXPECT_EQ(ports["/dev/ttyB"]["uid"], "u5");
  EXPECT_EQ(ports["/dev/ttyC"]["reason"], "no-end");  // running now
  // Failures of the last day, largest first, "ok" not among them.
  ASSERT_GE(line["reasons"].size(), 2u);
  EXPECT_EQ(line["reasons"][0]["reason"], "link-failed");
  EXPECT_EQ(line["reasons"][0]["count"], 2);
  for (const auto& r : line["reasons"]) EXPECT_NE(r["reason"], "ok");
  std::int64_t hourly = 0;
  for (const auto& h : line["hours"]) hourly += h["attempts"].get<std::int64_t>();
  EXPECT_EQ(hourly, 6);
  // Today (this machine's day) counts what history finds since its start.
  const std::string today = line["today"];
  EXPECT_EQ(line["line"]["attempts"], Get("/api/records?since=" + today)["records"].size());
  EXPECT_EQ(line["line"]["programmed"], Get("/api/records?result=programmed&since=" + today)["records"].size());
  EXPECT_EQ(line["line"]["failed"], Get("/api/records?result=failed&since=" + today)["records"].size());
  std::int64_t perOrder = 0;
  for (const auto& o : line["orders"]) perOrder += o["attempts"].get<std::int64_t>();
  EXPECT_EQ(perOrder, line["line"]["attempts"].get<std::int64_t>());
}

TEST_F(LineServerTest, ChangeMarkMovesWithNewRecordsAndEnds) {
  StartServer();
  const auto mark = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the mark's cache
    return Get("/api/changes")["mark"].get<std::string>();
  };
  const std::string first = mark();
  EXPECT_EQ(mark(), first);
  auto begun = Record("u9", 0, "/dev/ttyA", "in progress", "SN-0009");
  Add(begun);
  const std::string second = mark();
  EXPECT_NE(second, first);
  // The end replaces the attempt in place (same id): still a change.
  auto ended = Record("u9", 0, "/dev/ttyA", "programmed", "SN-0009");
  Add(ended);
  EXPECT_NE(mark(), second);
}

TEST_F(LineServerTest, EveryAnswerCarriesTheScriptPolicy) {
  StartServer();
  for (const std::string path : {"/", "/app.js", "/app.css", "/api/line", "/api/records?result=bad", "/nothing"}) {
    auto res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    const std::string csp = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << path;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
  // The page loads nothing from elsewhere and has no inline script.
  auto page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("http://"), std::string::npos);
  EXPECT_EQ(page->body.find("https://"), std::string::npos);
  EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  // Markup in a record is JSON text, and the CSV a download.
  auto csv = client_->Get("/api/records.csv?result=failed");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(csv->body.find("<script>alert(1)</script>"), std::string::npos);
  EXPECT_EQ(std::count(csv->body.begin(), csv->body.end(), '\n'), 3) << csv->body;  // header and two rows
}

TEST_F(LineServerTest, TokenIsAskedByCookieBearerOrOnce) {
  ServerOptions options;
  options.token = "0123456789abcdef-line";
  StartServer(options);
  Get("/api/line", 401);
  Get("/", 401);
  Get("/api/line", 401, {{"Authorization", "Bearer 0123456789abcdef-lin"}});
  Get("/api/line", 401, {{"Cookie", "pelmora_token=0123456789abcdef-line2"}});
  Get("/api/line", 200, {{"Authorization", "Bearer 0123456789abcdef-line"}});
  Get("/api/line", 200, {{"Cookie", "theme=dark; pelmora_token=0123456789abcdef-line"}});
  auto res = client_->Get("/?token=0123456789abcdef-line");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  const std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("pelmora_token=0123456789abcdef-line;"), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(client_->Get("/?token=wrong-token-0123456789")->status, 401);
}

TEST_F(LineServerTest, OtherThanLoopbackNeedsAToken) {
  std::string error;
  auto store = records::RecordStore::Open(db_, records::OpenOptions{.create = false, .readOnly = true}, error);
  ASSERT_TRUE(store) << error;
  ServerOptions options;
  options.host = "0.0.0.0";
  options.port = 0;
  LineServer server(std::move(store), options);
  EXPECT_FALSE(server.Bind(error));
  EXPECT_NE(error.find("--token-file"), std::string::npos) << error;
}

// A store that fails with its connection's secret in the message.
class FailingStore final : public records::RecordStore {
 public:
  bool Add(const TraceRecord&, std::string& e) override { return Fail(e); }
  bool History(const records::HistoryQuery&, std::vector<TraceRecord>&, std::string& e) override { return Fail(e); }
  bool Yield(const records::YieldQuery&, std::vector<records::YieldRow>&, std::string& e) override { return Fail(e); }
  bool Recent(const records::HistoryQuery&, std::size_t, std::vector<TraceRecord>&, bool&, std::string& e) override {
    return Fail(e);
  }
  bool LatestPerPort(const std::string&, std::vector<TraceRecord>&, std::string& e) override { return Fail(e); }
  bool ChangeMark(std::string&, std::string& e) override { return Fail(e); }

 private:
  static bool Fail(std::string& e) {
    e = "connection to server at db (password=hunter2hunter2) failed";
    return false;
  }
};

TEST_F(LineServerTest, DatabaseErrorsNeverShowThePassword) {
  ServerOptions options;
  options.scrub = [](std::string text) {
    for (std::size_t at; (at = text.find("hunter2hunter2")) != std::string::npos;) text.replace(at, 14, "***");
    return text;
  };
  StartServer(options, std::make_unique<FailingStore>());
  for (const std::string path : {"/api/records", "/api/records.csv", "/api/yield", "/api/boards/X", "/api/line",
                                 "/api/changes"}) {
    auto res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 500) << path;
    EXPECT_NE(res->body.find("failed"), std::string::npos) << path;
    EXPECT_EQ(res->body.find("hunter2"), std::string::npos) << path << ": " << res->body;
    for (const auto& [name, value] : res->headers) EXPECT_EQ(value.find("hunter2"), std::string::npos) << name;
  }
}

TEST(ListenAddress, Parses) {
  const struct {
    std::string text;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"127.0.0.1:9000", true, "127.0.0.1", 9000}, {":9001", true, "127.0.0.1", 9001},
      {"9002", true, "127.0.0.1", 9002},           {"0.0.0.0", true, "0.0.0.0", kDefaultPort},
      {"[::1]:9003", true, "::1", 9003},           {"10.1.2.3:0", false, "", 0},
      {"10.1.2.3:65536", false, "", 0},            {"10.1.2.3:80x", false, "", 0},
      {"::1:80", false, "", 0},                    {"[::1", false, "", 0},
      {"host:", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host, error;
    int port = 0;
    EXPECT_EQ(ParseListen(c.text, host, port, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  for (const std::string loop : {"127.0.0.1", "127.8.9.10", "::1", "localhost"}) EXPECT_TRUE(IsLoopback(loop)) << loop;
  for (const std::string other : {"0.0.0.0", "10.0.0.1", "::", "128.0.0.1", "example"})
    EXPECT_FALSE(IsLoopback(other)) << other;
}

#ifdef PELMORA_CLI_EXE
// The command: refused on another address without a token; with one, a
// request without it gets 401; SIGTERM ends it cleanly.
TEST_F(LineServerTest, ServeCommandGuardsOtherAddresses) {
  const auto refused = test::RunProgram(PELMORA_CLI_EXE, {"serve", "--db", db_, "--listen", "0.0.0.0:18471"});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("--token-file"), std::string::npos) << refused.err;
  const std::string tokenFile = (dir_ / "token").string();
  std::ofstream(tokenFile) << "line-token-0123456789\n";
  int port = 18472 + static_cast<int>(::getpid() % 500);
  test::RunningProgram serve(PELMORA_CLI_EXE,
                             {"serve", "--db", db_, "--listen", "0.0.0.0:" + std::to_string(port), "--token-file", tokenFile});
  ASSERT_TRUE(serve.ReadUntil("Line view of")) << serve.Err();
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/api/line");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  res = client.Get("/api/line", {{"Authorization", "Bearer line-token-0123456789"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0) << serve.Err();
}

TEST(ServeCommand, PasswordOfTheTargetIsNotShown) {
  const auto run = test::RunProgram(
      PELMORA_CLI_EXE, {"serve", "--db", "postgresql://line:s3cr3t-pass@127.0.0.1:1/records?connect_timeout=2"});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.find("s3cr3t-pass"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("s3cr3t-pass"), std::string::npos) << run.out;
}
#endif

}  // namespace
}  // namespace pelmora::web
