// How the command line keeps a record: the spool that takes what the
// database cannot, the log's write errors, the secrets kept out of every
// text, and the text output no name can forge a line in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/Printable.h"
#include "cli/Records.h"
#include "device/DeviceTestUtil.h"
#include "records/RecordStore.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
using cli::Kept;
using cli::Recorder;
using nlohmann::json;

TEST(RecordText, ControlCharactersAreWrittenAsEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"COM3\n12:00:00  COM3  SN 1  programmed verified", "COM3\\n12:00:00  COM3  SN 1  programmed verified"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x7f", "\\x7f"},
      {"K\xc3\xbc" "bel", "K\xc3\xbc" "bel"},  // UTF-8 stays
      {"\xc2\x9b" "2J", "\\u009b2J"},           // a C1 control in UTF-8
      {"\x9b" "2J\xff", "\\x9b2J\\xff"},        // bytes that are no UTF-8
      {"C:\\fw\\a.hex", "C:\\fw\\a.hex"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::Printable(c.in), c.out) << c.out;
}

TEST(RecordText, NoFormOfAPasswordIsShown) {
  struct Case {
    std::string target;
    std::string masked;
    std::string secret;  // as libpq would quote it back: decoded
  };
  const Case cases[] = {
      {"postgresql://line:s3cr%40t@db:5432/rec", "postgresql://line:***@db:5432/rec", "s3cr@t"},
      {"postgresql://line@db/rec?password=s3cr%40t&sslmode=require",
       "postgresql://line@db/rec?password=***&sslmode=require", "s3cr@t"},
      {"host=db dbname=rec password=s3cr@t user=line", "host=db dbname=rec password=*** user=line", "s3cr@t"},
      {"host=db password = 's3cr@t x' dbname=rec", "host=db password = *** dbname=rec", "s3cr@t x"},
      {"records.db", "records.db", ""},
      {"postgresql://db/rec", "postgresql://db/rec", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::MaskedTarget(c.target), c.masked) << c.target;
    if (c.secret.empty()) continue;
    // libpq quotes what it could not use, and the target itself.
    const std::string message = "invalid URI query parameter: \"" + c.secret + "\" in " + c.target;
    const std::string clean = cli::WithoutSecrets(message, c.target);
    EXPECT_EQ(clean.find("s3cr"), std::string::npos) << clean;
  }
}

TEST(RecordText, ALogLineReadsBackAsTheRecord) {
  cli::TraceRecord r;
  r.time = "2026-12-17T04:51:02Z";
  r.started = "2026-12-17T04:50:40Z";
  r.uid = "0123456789abcdef0123456789abcdef";
  r.port = "/dev/ttyUSB0";
  r.firmwareFile = "261216a_CD265.hex";
  r.firmwareSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  r.serialAfter = "0C3C00FF";
  r.result = "failed";
  r.reasonCode = 1;
  r.reasonText = "Veryfying firmware - failed";
  r.failedStage = "Veryfying firmware";
  r.verified = false;
  r.seconds = 4.5;
  cli::TraceRecord back;
  ASSERT_TRUE(cli::RecordFromJson(json::parse(cli::RecordJson(r).dump()), back));
  EXPECT_EQ(back, r);
  EXPECT_FALSE(cli::RecordFromJson(json::parse(R"({"time":"2026-12-17T04:51:02Z"})"), back));
  EXPECT_FALSE(cli::RecordFromJson(json::parse(R"({"time":"x","result":"failed","seconds":"many"})"), back));
}

class Spool : public ::testing::Test {
 protected:
  void SetUp() override {
    db = (dir.Path() / "records.db").string();
    setenv("PELMORA_DB_BUSY_MS", "100", 1);
  }
  void TearDown() override {
    unsetenv("PELMORA_DB_BUSY_MS");
    Unlock();
  }
  // Another process's write transaction, held: the store's writers wait
  // their busy time and fail.
  void Lock() {
    ASSERT_EQ(sqlite3_open(db.c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void Unlock() {
    if (!locker) return;
    sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(locker);
    locker = nullptr;
  }
  static cli::TraceRecord Record(int n) {
    cli::TraceRecord r;
    r.time = "2026-12-17T04:5" + std::to_string(n) + ":00Z";
    r.uid = "attempt-" + std::to_string(n);
    r.result = "programmed";
    return r;
  }
  std::vector<cli::TraceRecord> Stored() {
    std::string error;
    auto store = records::RecordStore::Open(db, error);
    std::vector<cli::TraceRecord> found;
    EXPECT_TRUE(store && store->History({}, found, error)) << error;
    return found;
  }

  TempDir dir;
  std::string db;
  sqlite3* locker = nullptr;
};

// Records the database cannot take wait in the spool and go in first, in
// their order, at the next store; none is kept twice.
TEST_F(Spool, RecordsWaitWhileTheDatabaseIsLockedAndGoInInOrder) {
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open("", db, error)) << error;
  Lock();
  EXPECT_EQ(recorder.Add(Record(1), error), Kept::Spooled);
  EXPECT_NE(error.find("spool"), std::string::npos) << error;
  EXPECT_EQ(recorder.Add(Record(2), error), Kept::Spooled);
  EXPECT_EQ(cli::SpoolCount(db), 2u);
  Unlock();
  EXPECT_EQ(recorder.Add(Record(3), error), Kept::Stored) << error;
  EXPECT_EQ(cli::SpoolCount(db), 0u);
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stored[static_cast<size_t>(i)].uid, "attempt-" + std::to_string(i + 1));

  // A replay cut short after its store (the spool not yet emptied) is run
  // again at the next start: nothing is kept twice.
  std::ofstream(cli::SpoolPath(db)) << cli::RecordJson(Record(1)).dump() << "\n"
                                    << cli::RecordJson(Record(4)).dump() << "\n";
  Recorder next;
  ASSERT_TRUE(next.Open("", db, error)) << error;
  EXPECT_EQ(cli::SpoolCount(db), 0u);
  stored = Stored();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3].uid, "attempt-4");
}

TEST_F(Spool, ARecordNeitherTheDatabaseNorTheSpoolTakesIsLost) {
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open("", db, error)) << error;
  fs::create_directory(cli::SpoolPath(db));  // no file can be written there
  Lock();
  EXPECT_EQ(recorder.Add(Record(1), error), Kept::Lost);
  EXPECT_NE(error.find("neither the database"), std::string::npos) << error;
}

// A log on a full disk: the write fails and says so; without a database
// the record is lost, which the caller must not report as kept.
TEST_F(Spool, ALogThatCannotBeWrittenIsAFailure) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open("/dev/full", "", error)) << error;
  EXPECT_EQ(recorder.Add(Record(1), error), Kept::Lost);
  EXPECT_TRUE(recorder.LogFailed());
  EXPECT_NE(recorder.LogError().find("/dev/full"), std::string::npos) << recorder.LogError();
}

}  // namespace
}  // namespace pelmora::test
