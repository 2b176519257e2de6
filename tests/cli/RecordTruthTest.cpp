// The record a line keeps, end to end over pseudo-terminals: it names the
// bytes that went in even when the file is replaced while a station runs,
// carries the attempt's own times, waits in the spool while the database
// is locked, and no name or password leaks into a text it should not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/CliTestUtil.h"
#include "device/DeviceTestUtil.h"
#include "files/HexFile.h"
#include "files/Sha256.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


std::string UtcText(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string FileSha(const fs::path& file) { return FileSha256Hex(file).value_or("?"); }

class RecordTruth : public ::testing::Test {
 protected:
  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    more.push_back("PELMORA_STATION_DIR=" + station.Path().string());
    return more;
  }
  ProgramRun Cli(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    return RunProgram(kCli, args, Env(std::move(env)), 60);
  }
  // The example firmware with other bytes, under `name`.
  void WriteOtherFirmware(const fs::path& to) {
    THexFile image(0x7000);
    ASSERT_EQ(image.LoadHex(kExample), 0);
    for (uint32_t a = 0; a < 0x40; ++a) image.data[a] = static_cast<uint8_t>(~image.data[a]);
    ASSERT_EQ(image.StoreHex(to), 0);
  }

  TempDir station;
  TempDir work;
};

// A new release copied over the file while the station loops: the station
// goes on with the bytes it started with, says once that the file changed,
// and every record names those bytes. Each record carries its own start
// and end, and --since finds a device just programmed.
TEST_F(RecordTruth, AStationProgramsAndRecordsTheFirmwareItStartedWith) {
  const fs::path firmware = work.Path() / "261216a_CD265.hex";
  fs::copy_file(kExample, firmware);
  const std::string started = FileSha(firmware);
  const fs::path log = work.Path() / "line.log", db = work.Path() / "line.db", dump = work.Path() / "dev.json";
  std::string second;
  {
    auto sim = StartSim("avr328", dump);
    ASSERT_TRUE(sim->ok());
    RunningProgram run(kCli, {"--json", "station", firmware.string(), "--port", sim->port(), "--loop", "--log",
                              log.string(), "--db", db.string()},
                       Env());
    ASSERT_TRUE(WaitForLogLines(log, 1)) << run.Err();
    // The next release, renamed over the old file, as a copy tool does.
    const fs::path next = work.Path() / "next.hex";
    WriteOtherFirmware(next);
    fs::rename(next, firmware);
    ASSERT_NE(FileSha(firmware), started);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    second = UtcText(std::time(nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    sim->PowerCycle();
    ASSERT_TRUE(WaitForLogLines(log, 2)) << run.Err();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 130) << run.Err();
    const std::string& err = run.Err();
    const size_t told = err.find("changed on disk");
    EXPECT_NE(told, std::string::npos) << err;
    EXPECT_EQ(err.find("changed on disk", told + 1), std::string::npos) << "said once: " << err;
  }
  const auto records = LogRecords(log);
  ASSERT_EQ(records.size(), 2u);
  for (const json& r : records) {
    EXPECT_EQ(r["result"], "programmed") << r.dump();
    EXPECT_EQ(r["firmwareSha256"], started) << r.dump();
    EXPECT_LE(r["started"].get<std::string>(), r["time"].get<std::string>()) << r.dump();
  }
  // The second attempt began with its power-on, not when the wait for it did.
  EXPECT_GE(records[1]["started"].get<std::string>(), second) << records[1].dump();
  // The device holds what the record says: the bytes the station started with.
  std::ifstream in(dump);
  const json d = json::parse(in);
  THexFile image(0x7000);
  ASSERT_EQ(image.LoadHex(kExample), 0);
  const std::string hex = d["flash"][0]["hex"];
  for (uint32_t a = 0; a < 0x40; ++a) ASSERT_EQ(std::stoi(hex.substr(2 * a, 2), nullptr, 16), image.data[a]) << a;

  const auto history = Cli({"--json", "history", "--db", db.string(), "--since", second});
  ASSERT_EQ(history.exitCode, 0) << history.err;
  const json found = json::parse(history.out)["records"];
  ASSERT_EQ(found.size(), 1u) << history.out;
  EXPECT_EQ(found[0]["uid"], records[1]["uid"]);
}

// The database locked past the wait by another writer: the device's record
// waits in the spool (history says so), and goes in, before the next one
// and once only, when the database takes records again.
TEST_F(RecordTruth, ARecordTheDatabaseCannotTakeWaitsInTheSpool) {
  const fs::path log = work.Path() / "line.log", db = work.Path() / "line.db";
  ASSERT_EQ(Cli({"history", "--db", db.string()}).exitCode, 1);  // no such database yet
  // The store exists, then another process holds its write lock.
  {
    auto sim = StartSim("avr328");
    ASSERT_TRUE(sim->ok());
    ASSERT_EQ(Cli({"--port", sim->port(), "--yes", "upload", kExample.string(), "--db", db.string()}).exitCode, 0);
  }
  // The board's firmware runs: the station opens its database and waits
  // for the power-on that the test gives once the lock is held.
  auto sim = std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile", "avr328", "--firmware-running"});
  ASSERT_TRUE(sim->ok());
  RunningProgram run(kCli, {"--json", "station", kExample.string(), "--port", sim->port(), "--loop", "--log",
                            log.string(), "--db", db.string()},
                     Env({"PELMORA_DB_BUSY_MS=300"}));
  ASSERT_TRUE(run.ReadUntil("power the devices on")) << run.Err();
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  sim->PowerCycle();
  ASSERT_TRUE(WaitForLogLines(log, 1)) << run.Err();
  EXPECT_TRUE(run.ReadUntil("waits in the spool")) << run.Err();
  sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  const auto waiting = Cli({"history", "--db", db.string()});
  EXPECT_NE(waiting.err.find("1 record(s) wait in the spool"), std::string::npos) << waiting.err;

  sim->PowerCycle();
  ASSERT_TRUE(WaitForLogLines(log, 2)) << run.Err();
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 130) << run.Err();

  const auto history = Cli({"--json", "history", "--db", db.string()});
  ASSERT_EQ(history.exitCode, 0) << history.err;
  EXPECT_EQ(history.err.find("spool"), std::string::npos) << history.err;
  const json found = json::parse(history.out)["records"];
  const auto logged = LogRecords(log);
  ASSERT_EQ(found.size(), 3u) << history.out;  // the upload's, then the station's two in their order
  EXPECT_EQ(found[1]["uid"], logged[0]["uid"]);
  EXPECT_EQ(found[2]["uid"], logged[1]["uid"]);
}

// A store the station cannot write is refused before any device is
// touched. (Root writes anything; CI's unprivileged run covers it there.)
TEST_F(RecordTruth, AStoreThatCannotBeWrittenIsRefusedAtStart) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes a read-only file";
  const fs::path db = work.Path() / "line.db";
  ASSERT_EQ(Cli({"history", "--db", db.string()}).exitCode, 1);
  {
    sqlite3* made = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &made), SQLITE_OK);
    sqlite3_close(made);
  }
  auto sim = StartSim("avr328");
  ASSERT_TRUE(sim->ok());
  ASSERT_EQ(Cli({"--port", sim->port(), "info"}).exitCode, 0);
  fs::permissions(work.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(db, fs::perms::owner_read);
  const auto run = Cli({"station", kExample.string(), "--port", sim->port(), "--db", db.string()});
  fs::permissions(work.Path(), fs::perms::owner_all);
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("cannot"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("programmed"), std::string::npos) << run.out;
}

TEST_F(RecordTruth, RecordsThatCannotBeKeptAreNoSuccess) {
  auto sim = StartSim("avr328");
  ASSERT_TRUE(sim->ok());
  // A log on a full disk.
  const auto full = Cli({"--port", sim->port(), "--yes", "upload", kExample.string(), "--log", "/dev/full"});
  EXPECT_EQ(full.exitCode, 1) << full.err;
  EXPECT_NE(full.err.find("cannot write the log /dev/full"), std::string::npos) << full.err;

  // A database name mistyped: an error, and no new empty file.
  const fs::path missing = work.Path() / "recrods.db";
  for (const char* command : {"history", "yield"}) {
    const auto run = Cli({command, "--db", missing.string()});
    EXPECT_EQ(run.exitCode, 1) << command;
    EXPECT_NE(run.err.find("no such record database"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(missing));
}

// Every form of a PostgreSQL password stays out of every text, libpq's own
// messages included; a key=value connection string is PostgreSQL, never a
// SQLite file of that name.
TEST_F(RecordTruth, NoFormOfAPasswordIsPrinted) {
  const std::string targets[] = {
      "postgresql://line:Zq7sekret@127.0.0.1:1/records?connect_timeout=2",
      "postgresql://line@127.0.0.1:1/records?password=Zq7sekret&connect_timeout=2",
      "postgresql://line:Zq7sekret@127.0.0.1:1/records?connect_timeout=2&bogus=1",
      "postgresql://line:Zq7sekret@[::1",
      "host=127.0.0.1 port=1 dbname=records password=Zq7sekret connect_timeout=2",
  };
  for (const std::string& target : targets) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "history", "--db", target}, std::vector<std::string>{"history"}}) {
      const auto run = Cli(args, {"PELMORA_DB=" + target});
      EXPECT_EQ(run.exitCode, 1) << target << run.err;
      EXPECT_EQ(run.out.find("Zq7sekret"), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find("Zq7sekret"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("PostgreSQL"), std::string::npos) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
    }
  }
  EXPECT_TRUE(fs::is_empty(work.Path()));
}

// A port name with a line break and an escape sequence (a link a fixture
// made): the station's line and history show it escaped, so it cannot
// forge a line of its own.
TEST_F(RecordTruth, ACraftedPortNameCannotForgeALine) {
  const fs::path db = work.Path() / "line.db";
  const fs::path link = work.Path() / "tty\n12:00:00  COM1  SN 1  programmed verified\x1b[2K";
  {
    auto sim = std::make_unique<SimProcess>(kSim, std::vector<std::string>{"--profile", "avr128", "--link",
                                                                           link.string()});
    ASSERT_TRUE(sim->ok());
    const auto run = Cli({"--wait", "10", "station", kExample.string(), "--port", link.string(), "--db", db.string()});
    EXPECT_EQ(run.exitCode, 1) << run.err;  // refused: the example is not for this device
    EXPECT_NE(run.out.find("tty\\n12:00:00"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\\x1b[2K"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\n12:00:00"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  }
  const auto history = Cli({"history", "--db", db.string()});
  ASSERT_EQ(history.exitCode, 0) << history.err;
  EXPECT_EQ(history.out.find("\n12:00:00"), std::string::npos) << history.out;
  EXPECT_EQ(history.out.find('\x1b'), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("refused"), std::string::npos) << history.out;
}

}  // namespace
}  // namespace pelmora::test
