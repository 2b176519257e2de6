// The text the store takes in: bytes made valid UTF-8, times brought to
// the one form that sorts as text; and the CSV it gives out.
#include <gtest/gtest.h>

#include <string>

#include "records/RecordJson.h"
#include "records/RecordStore.h"
#include "records/TraceRecord.h"

namespace pelmora::records_test {
namespace {

using records::NormaliseTime;
using records::ToValidUtf8;

#define FFFD "\xEF\xBF\xBD"

TEST(RecordText, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ASCII 123", "plain ASCII 123"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"a\x80" "b", "a" FFFD "b"},                      // lone continuation byte
      {"Gr\xFC\xDF" "e", "Gr" FFFD FFFD "e"},           // Latin-1
      {"\xE2\x82", FFFD},                               // cut short at the end: one subpart
      {"\xE2\x82" "x", FFFD "x"},                       // cut short before ASCII
      {"\xF0\x9F\x98", FFFD},                           // four-byte form cut short
      {"\xC0\xAF", FFFD FFFD},                          // overlong '/'
      {"\xE0\x80\xAF", FFFD FFFD FFFD},                 // overlong, three bytes
      {"\xED\xA0\x80", FFFD FFFD FFFD},                 // UTF-16 surrogate
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},        // above U+10FFFF
      {"\xF5\x80", FFFD FFFD},                          // never a lead byte
      {"\xFF\xFE", FFFD FFFD},
      {std::string("a\0b", 3), "a" FFFD "b"},           // PostgreSQL text holds no NUL
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(RecordText, TimesAreBroughtToOneUtcForm) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"2026-12-17T04:51:02Z", "2026-12-17T04:51:02Z"},
      {"2026-12-17", "2026-12-17T00:00:00Z"},
      {"2026-12-17T04:00Z", "2026-12-17T04:00:00Z"},
      {"2026-12-17 04:51:02", "2026-12-17T04:51:02Z"},
      {"2026-12-17t04:51:02z", "2026-12-17T04:51:02Z"},
      {"2026-12-17T04:51:02.987Z", "2026-12-17T04:51:02Z"},
      {"2026-12-17T06:51:02+02:00", "2026-12-17T04:51:02Z"},
      {"2026-12-17T01:00:00+05:30", "2026-12-16T19:30:00Z"},    // back over the day
      {"2026-12-31T20:00:00-05:00", "2027-01-01T01:00:00Z"},    // and over the year
      {"2028-02-29T12:00:00Z", "2028-02-29T12:00:00Z"},         // leap day
      {"2000-02-29", "2000-02-29T00:00:00Z"},
      {"2026-02-29", nullptr},
      {"1900-02-29", nullptr},
      {"2026-04-31", nullptr},
      {"2026-13-01", nullptr},
      {"2026-12-00", nullptr},
      {"2026-12-17T24:00:00Z", nullptr},
      {"2026-12-17T04:60Z", nullptr},
      {"2026-12-17T04:51:60Z", nullptr},
      {"2026-12-17T04", nullptr},
      {"2026-12-17T04:51:02.Z", nullptr},
      {"2026-12-17T04:51:02+2", nullptr},
      {"2026-12-17T04:51:02Z ", nullptr},
      {"2026-12-17Z", nullptr},
      {"26-12-17", nullptr},
      {"17.12.2026", nullptr},
      {"0000-01-01T00:00:00+01:00", nullptr},  // before year 0 in UTC
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::string out = "unchanged";
    const bool ok = NormaliseTime(c.in, out);
    if (c.out) {
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(out, c.out) << c.in;
    } else {
      EXPECT_FALSE(ok) << c.in << " gave " << out;
    }
  }
}

TEST(RecordText, PostgresTargetsAreToldFromFileNames) {
  struct Case {
    const char* target;
    bool postgres;
  };
  const Case cases[] = {
      {"postgresql://line@db/records", true},
      {"postgres://db/records", true},
      {"host=db dbname=records user=line", true},
      {"  dbname = records", true},
      {"service=line", true},
      {"records.db", false},
      {"/srv/line/records.db", false},
      {"./a=b.db", false},
      {"C:\\line\\records.db", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(records::IsPostgresTarget(c.target), c.postgres) << c.target;
}

TEST(RecordText, YieldGroupNames) {
  records::YieldGroup group = records::YieldGroup::Day;
  EXPECT_TRUE(records::ParseYieldGroup("station", group));
  EXPECT_EQ(group, records::YieldGroup::Station);
  EXPECT_TRUE(records::ParseYieldGroup("firmware", group));
  EXPECT_EQ(group, records::YieldGroup::Firmware);
  EXPECT_TRUE(records::ParseYieldGroup("port", group));
  EXPECT_EQ(group, records::YieldGroup::Port);
  EXPECT_TRUE(records::ParseYieldGroup("day", group));
  EXPECT_EQ(group, records::YieldGroup::Day);
  for (const char* bad : {"", "Day", "days", "serial"}) EXPECT_FALSE(records::ParseYieldGroup(bad, group)) << bad;
}

// A record's text goes into a spreadsheet as text: a file name or a note
// that starts like a formula is not run as one, and the cells stay apart.
TEST(RecordText, CsvCellsHoldTheirTextAndNoFormula) {
  using nlohmann::json;
  struct Case {
    json value;
    std::string cell;
  } cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-5", "'-5"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {-5, "-5"},  // a number is a number
      {0.75, "0.75"},
      {nullptr, ""},
      {true, "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(records::CsvLine({c.value}), c.cell + "\r\n") << c.value.dump();
  EXPECT_EQ(records::CsvLine({"a", nullptr, 3}), "a,,3\r\n");
}

}  // namespace
}  // namespace pelmora::records_test
