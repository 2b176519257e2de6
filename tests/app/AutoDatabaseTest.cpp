/*
 * Exercises FirmwareDatabase, which reads a key-to-directory file into rows that Find looks up by
 * hardware key and customer and records one located message in Problems for each rejected line. It
 * also exercises SearchNewestHex, which asks a FirmwareFiles source for a directory's names and
 * picks the fitting file with the newest version mark. The search runs either on
 * SystemFirmwareFiles over a TempDir, or on ScriptedFiles, whose fixed name order and question
 * counter expose tie-breaking and the short cut after a network failure.
 */
#include "app/AutoDatabase.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "app/AppTestUtil.h"

namespace pelmora::app_test {
namespace {

// The names the hardware table gives the CD265 (key 265).
constexpr const char* kCd265Names = "CD265;EN265";

TEST(AutoDatabaseTest, LooksUpKeysAndCustomerRows) {
  TempDir dir;
  // The file mixes a comment, leading spaces, a CRLF ending, a space inside a path, a hexadecimal
  // key (0x1080 is 4224), a blank line and a comma list of two keys, and every one of them must
  // load without a problem.
  const fs::path file = dir.Write("firmware-dirs.conf",
                                  "# released firmware\n"
                                  "265 = /srv/fw/cd265\n"
                                  "  4224 customer 0 = /srv/fw/tc4224/\r\n"
                                  "4224 customer 2 = /srv/fw/tc4224 c2/\n"
                                  "0x1080 customer 3 = /srv/fw/tc4224-c3/\n"
                                  "\n"
                                  "17027 = /srv/fw/shared/\n"
                                  "21255, 21257 = /srv/fw/mot\n");
  const FirmwareDatabase db = FirmwareDatabase::Load(file);
  // The streamed front() is only evaluated when the expectation fails, that is when Problems is
  // not empty, so it never reads an empty vector.
  EXPECT_TRUE(db.Problems().empty()) << db.Problems().front();

  struct Case {
    std::uint16_t key;
    std::uint8_t customer;
    AutoLookup lookup;
    const char* directory;
    const char* extension;
  };
  // Key 265 has a row without a customer, which answers customer 7 too, while 4224 has only
  // customer rows, so customers 1 and 255 get noCustomerRow. 17539 has no line of its own but is
  // found with 17027's directory, and 21257 from the comma line gets the extension mot. Keys 72
  // and 21253 are known but left out of the file, and 999 is unknown; both cases give
  // notInDatabase.
  const Case cases[] = {
      {265, 7, AutoLookup::found, "/srv/fw/cd265/", "hex"},  // '/' added
      {4224, 0, AutoLookup::found, "/srv/fw/tc4224/", "hex"},
      {4224, 2, AutoLookup::found, "/srv/fw/tc4224 c2/", "hex"},
      {4224, 3, AutoLookup::found, "/srv/fw/tc4224-c3/", "hex"},
      {4224, 1, AutoLookup::noCustomerRow, "", ""},
      {4224, 255, AutoLookup::noCustomerRow, "", ""},
      {17539, 0, AutoLookup::found, "/srv/fw/shared/", "hex"},  // shares 17027's directory
      {21257, 0, AutoLookup::found, "/srv/fw/mot/", "mot"},
      {72, 0, AutoLookup::notInDatabase, "", ""},     // in the table, not configured
      {21253, 0, AutoLookup::notInDatabase, "", ""},  // in the table, not configured
      {999, 0, AutoLookup::notInDatabase, "", ""},    // not in the table
  };
  for (const Case& c : cases) {
    AutoRow row;
    EXPECT_EQ(db.Find(c.key, c.customer, row), c.lookup) << c.key << "/" << int(c.customer);
    if (c.lookup != AutoLookup::found) continue;
    EXPECT_EQ(row.hwKey, c.key);
    std::string directory = c.directory;
    // The loader adds the system's own separator where the file left it off.
    if (c.key == 265 || c.key == 21257) directory.back() = fs::path::preferred_separator;
    // Keys 265 and 21257 had their directories written without a trailing slash, so the last
    // character of the expected value becomes the platform separator; on POSIX that is '/' again
    // and the value is unchanged.
    EXPECT_EQ(row.directory, directory) << c.key;
    EXPECT_EQ(row.extension, c.extension) << c.key;
  }
}

// Of the eleven lines only the ninth, '265 = /first/', is taken; every other line, including the
// second row for 265 and the key list with an unknown 999, yields one problem, ten in all.
TEST(AutoDatabaseTest, FaultyLinesAreSkippedAndDescribed) {
  TempDir dir;
  const fs::path file = dir.Write("dirs.conf",
                                  "999 = /x/\n"
                                  "4224 = /y/\n"
                                  "4224 customer 1 = /y/\n"
                                  "265 customer 2 = /z/\n"
                                  "just some words\n"
                                  "100 =\n"
                                  "= /nokey/\n"
                                  "261 customer = /w/\n"
                                  "265 = /first/\n"
                                  "265 = /second/\n"
                                  "72 999 = /half/\n");
  const FirmwareDatabase db = FirmwareDatabase::Load(file);
  ASSERT_EQ(db.Problems().size(), 10u);
  for (std::size_t i = 0; i < db.Problems().size(); ++i) {
    const int line = static_cast<int>(i < 8 ? i + 1 : i + 2);
    // rfind with position 0 can only match at the start, so this checks that each message begins
    // with 'path:line: '.
    EXPECT_EQ(db.Problems()[i].rfind(file.string() + ":" + std::to_string(line) + ": ", 0), 0u)
        << db.Problems()[i];
  }
  AutoRow row;
  EXPECT_EQ(db.Find(265, 0, row), AutoLookup::found);
  // The first of two rows for a key wins, and a directory already ending in '/' is kept as
  // written.
  EXPECT_EQ(row.directory, "/first/");
  // A faulty line sets none of its keys.
  EXPECT_EQ(db.Find(72, 0, row), AutoLookup::notInDatabase);
  EXPECT_EQ(db.Find(4224, 0, row), AutoLookup::notInDatabase);
  EXPECT_EQ(db.Find(261, 0, row), AutoLookup::notInDatabase);
}

TEST(AutoDatabaseTest, MissingFileConfiguresNothing) {
  TempDir dir;
  const FirmwareDatabase db = FirmwareDatabase::Load(dir.Path() / "absent.conf");
  EXPECT_TRUE(db.Problems().empty());
  AutoRow row;
  EXPECT_EQ(db.Find(265, 0, row), AutoLookup::notInDatabase);
  // Even with no rows at all, 4224 with customer 1 answers noCustomerRow rather than
  // notInDatabase, so that result does not come from anything loaded.
  EXPECT_EQ(db.Find(4224, 1, row), AutoLookup::noCustomerRow);

  // A directory in the file's place cannot be read.
  EXPECT_EQ(FirmwareDatabase::Load(dir.Path()).Problems().size(), 1u);
}

// The example in the docs is a file the program takes as it is.
TEST(AutoDatabaseTest, DocumentedExampleLoadsCleanly) {
  const FirmwareDatabase db =
      FirmwareDatabase::Load(fs::path(PELMORA_TEST_DATA) / "../../docs/example/firmware-dirs.conf");
  EXPECT_TRUE(db.Problems().empty()) << db.Problems().front();
  AutoRow row;
  EXPECT_EQ(db.Find(4224, 2, row), AutoLookup::found);
  EXPECT_EQ(db.Find(17539, 0, row), AutoLookup::found);
  EXPECT_EQ(row.directory, "/srv/firmware/released/cdi-17k/");
}

// A non-empty PELMORA_FIRMWARE_DIRS names the file directly; set to the empty string it counts as
// unset, and the file becomes firmware-dirs.conf inside PELMORA_STATION_DIR.
TEST(AutoDatabaseTest, DefaultFileFromEnvironmentOrStation) {
  ScopedEnv station("PELMORA_STATION_DIR", "/opt/station");
  {
    ScopedEnv file("PELMORA_FIRMWARE_DIRS", "/etc/fw.conf");
    EXPECT_EQ(FirmwareDatabase::DefaultFile(), fs::path("/etc/fw.conf"));
  }
  ScopedEnv empty("PELMORA_FIRMWARE_DIRS", "");
  EXPECT_EQ(FirmwareDatabase::DefaultFile(), fs::path("/opt/station/firmware-dirs.conf"));
}

// A file system from a script: the names of one directory, in the order
// given, and whether directories exist. Counts the questions.
class ScriptedFiles : public FirmwareFiles {
 public:
  std::vector<std::string> names;
  bool exists = true;
  // Both overrides ignore the path and bump this counter, so a test can prove that a search never
  // touched the file system.
  int asked = 0;
  bool DirectoryExists(const fs::path&) override {
    ++asked;
    return exists;
  }
  std::vector<std::string> FileNames(const fs::path&) override {
    ++asked;
    return names;
  }
};

// Builds the expected multi-file warning: a header, each mark on its own line after fourteen
// spaces, and the closing advice, matching the program's text character for character.
std::string Warning(const std::vector<std::string>& marks) {
  std::string text = "There is more valid HEX files in directory !\n";
  for (const std::string& m : marks) text += "\n              " + m;
  return text + "\n\nVerify correct version manually !";
}

class AutoDatabaseSearchTest : public ::testing::Test {
 protected:
  TempDir temp;
  SystemFirmwareFiles system;
  std::string Dir() const { return temp.Path().string() + "/"; }
  void Files(std::initializer_list<const char*> names) {
    for (const char* n : names) temp.Write(n, ":00000001FF\n");
  }
};

// Only three names fit customer 0: the CD265 and EN265 files (both names are in kCd265Names) and
// '.HEX' in capitals. The '_2' file, 'CD2650', the '.mot', '.hex.bak' and text files, and the
// directory named like a HEX file are left out.
TEST_F(AutoDatabaseSearchTest, NewestFittingFileWinsAndSeveralWarn) {
  Files({"250115a_CD265.hex", "250120a_EN265.hex", "250122b_cd265.HEX",
         "250125a_CD265_2.hex",  // another customer's
         "250130a_CD2650.hex",   // another product's name
         "250131a_CD265.mot", "250131a_CD265.hex.bak", "notes.txt"});
  fs::create_directory(temp.Path() / "250201a_CD265.hex");  // no regular file

  const AutoSearchResult r = SearchNewestHex(system, Dir(), kCd265Names, "hex", 0, false);
  EXPECT_EQ(r.text, Dir() + "250122b_cd265.HEX");
  EXPECT_FALSE(r.networkFailed);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.marks, (std::vector<std::string>{"250115a", "250120a", "250122b"}));
  EXPECT_EQ(r.warning, Warning(r.marks));

  // The customer's own file fits customer 2, and is the newest.
  const AutoSearchResult c2 = SearchNewestHex(system, Dir(), kCd265Names, "hex", 2, false);
  EXPECT_EQ(c2.text, Dir() + "250125a_CD265_2.hex");
  // Customer 2 also accepts files without a customer suffix, so the count rises from 3 to 4, and
  // the '_2' file is the newest.
  EXPECT_EQ(c2.count, 4);
}

TEST_F(AutoDatabaseSearchTest, OneFileGivesNoWarningAndNoneGivesNotFound) {
  const AutoSearchResult none = SearchNewestHex(system, Dir(), kCd265Names, "hex", 0, false);
  EXPECT_EQ(none.text, kAutoNotFound);
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(none.warning.empty());

  Files({"250115a_CD265.mot"});
  const AutoSearchResult one = SearchNewestHex(system, Dir(), kCd265Names, "mot", 0, false);
  EXPECT_EQ(one.text, Dir() + "250115a_CD265.mot");
  EXPECT_EQ(one.count, 1);
  EXPECT_TRUE(one.warning.empty());
}

TEST_F(AutoDatabaseSearchTest, WarningListsTheFirstEightMarks) {
  for (int day = 1; day <= 10; ++day) {
    char name[32];
    std::snprintf(name, sizeof name, "2501%02ia_CD265.hex", day);
    temp.Write(name, "");
  }
  const AutoSearchResult r = SearchNewestHex(system, Dir(), kCd265Names, "hex", 0, false);
  EXPECT_EQ(r.text, Dir() + "250110a_CD265.hex");
  EXPECT_EQ(r.count, 10);
  ASSERT_EQ(r.marks.size(), 8u);
  // Ten files fit, but marks keeps only the first eight in listing order, ending at 250108a, while
  // the newest, 250110a, is still the one chosen.
  EXPECT_EQ(r.marks.back(), "250108a");
  EXPECT_EQ(r.warning, Warning(r.marks));
}

TEST_F(AutoDatabaseSearchTest, EqualMarksFirstReportedWins) {
  Files({"250201a_EN265.hex", "250201a_CD265.hex"});
  // With equal marks the first name the source reports wins; SystemFirmwareFiles lists in name
  // order, and CD265 sorts before EN265.
  EXPECT_EQ(SearchNewestHex(system, Dir(), kCd265Names, "hex", 0, false).text,
            Dir() + "250201a_CD265.hex");  // name order

  ScriptedFiles scripted;
  scripted.names = {"250201a_EN265.hex", "250201a_CD265.hex"};
  EXPECT_EQ(SearchNewestHex(scripted, "/fw/", kCd265Names, "hex", 0, false).text,
            "/fw/250201a_EN265.hex");
}

TEST_F(AutoDatabaseSearchTest, MarkWithFFBytesNeverWins) {
  // Without a mark in its name and with no file behind it, a name has no
  // version mark at all.
  ScriptedFiles scripted;
  scripted.names = {"CD265_release.hex"};
  // The scripted directory exists while the real path does not, so no file date can supply a mark.
  // The markless name still counts as a candidate (count 1) but is never chosen, which leaves
  // kAutoNotFound.
  const AutoSearchResult alone = SearchNewestHex(scripted, "/nonexistent-fw/", kCd265Names, "hex", 0, false);
  EXPECT_EQ(alone.text, kAutoNotFound);
  EXPECT_EQ(alone.count, 1);
  EXPECT_EQ(alone.marks, (std::vector<std::string>{"255255255\xff"}));

  scripted.names = {"CD265_release.hex", "240101a_CD265.hex"};
  EXPECT_EQ(SearchNewestHex(scripted, "/nonexistent-fw/", kCd265Names, "hex", 0, false).text,
            "/nonexistent-fw/240101a_CD265.hex");
}

TEST_F(AutoDatabaseSearchTest, UnreachableDirectoryStaysFailed) {
  const std::string gone = Dir() + "missing/";
  const AutoSearchResult r = SearchNewestHex(system, gone, kCd265Names, "hex", 0, false);
  EXPECT_TRUE(r.networkFailed);
  EXPECT_EQ(r.text, "...Directory " + gone +
                        " not accesible, autodetection failed, reconnect network and restart "
                        "application...");
  EXPECT_EQ(r.count, 0);

  // Once failed, a later search only repeats the message for its own
  // directory, and does not look at the file system.
  ScriptedFiles scripted;
  scripted.names = {"250115a_CD265.hex"};
  // Passing true as the last argument carries an earlier failure forward: the result fails again,
  // now naming /fw/, and asked stays 0 although the script holds a fitting file.
  const AutoSearchResult later = SearchNewestHex(scripted, "/fw/", kCd265Names, "hex", 0, true);
  EXPECT_TRUE(later.networkFailed);
  EXPECT_EQ(later.text, "...Directory /fw/ not accesible, autodetection failed, reconnect "
                        "network and restart application...");
  EXPECT_EQ(scripted.asked, 0);
}

}  // namespace
}  // namespace pelmora::app_test
