// Note code pages: every byte survives bytes -> UTF-8 -> bytes, the tables
// agree with the system's converter, and text that is not UTF-8 is made safe.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <iconv.h>
#endif

#include "app/CodePage.h"
#include "app/DeviceInfo.h"

namespace pelmora::test {
namespace {

std::string AllHighBytes() {
  std::string s;
  for (int b = 0x20; b < 0x100; ++b) s += static_cast<char>(b);
  return s;
}

// The C library's own converter for the defined bytes of a page (the
// undefined ones are the C1 controls of the same number, which it refuses).
// Windows has none: the round trip is checked there alone.
std::string SystemDecode(const char* name, uint8_t byte) {
#ifdef _WIN32
  (void)name;
  (void)byte;
  return {};
#else
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "no converter";
  char in[1] = {static_cast<char>(byte)};
  char out[8] = {};
  char* ip = in;
  char* op = out;
  size_t il = 1, ol = sizeof out;
  const size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  return r == static_cast<size_t>(-1) ? std::string() : std::string(out, op);
#endif
}

TEST(CodePage, EveryPageRoundTripsEveryByteAndMatchesTheSystem) {
  const struct {
    const char* ours;
    const char* system;
  } pages[] = {{"windows-1250", "CP1250"}, {"windows-1252", "CP1252"},
               {"iso-8859-1", "ISO-8859-1"}, {"iso-8859-2", "ISO-8859-2"}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.ours);
    const CodePage* page = FindCodePage(p.ours);
    ASSERT_NE(page, nullptr);
    const std::string bytes = AllHighBytes();
    const std::string text = CodePageToUtf8(bytes, *page);
    EXPECT_TRUE(IsValidUtf8(text));
    bool lossless = false;
    EXPECT_EQ(Utf8ToCodePage(text, *page, &lossless), bytes);
    EXPECT_TRUE(lossless);
    for (int b = 0x80; b < 0x100; ++b) {
      const std::string system = SystemDecode(p.system, static_cast<uint8_t>(b));
      if (!system.empty()) {
        EXPECT_EQ(CodePageToUtf8(std::string(1, static_cast<char>(b)), *page), system) << b;
      }
    }
  }
}

TEST(CodePage, NamesAndTheDefault) {
  EXPECT_EQ(&DefaultNoteCodePage(), FindCodePage("windows-1250"));
  EXPECT_EQ(FindCodePage("CP1250"), FindCodePage("windows-1250"));
  EXPECT_EQ(FindCodePage("Latin2"), FindCodePage("iso-8859-2"));
  EXPECT_EQ(FindCodePage("utf-8"), nullptr);
  EXPECT_EQ(FindCodePage(""), nullptr);
}

TEST(CodePage, CharactersThePageCannotHoldAndBrokenUtf8BecomeQuestionMarks) {
  const CodePage& cp = DefaultNoteCodePage();
  bool lossless = true;
  EXPECT_EQ(Utf8ToCodePage("a\xE6\x97\xA5" "b", cp, &lossless), "a?b");  // a CJK character
  EXPECT_FALSE(lossless);
  EXPECT_EQ(Utf8ToCodePage("a\xE9" "b", cp, &lossless), "a?b");  // a Latin-1 byte, not UTF-8
  EXPECT_FALSE(lossless);
  EXPECT_EQ(Utf8ToCodePage("\xC5\xBE" "\xC3\xBC", cp, &lossless), "\x9E\xFC");  // ž ü
  EXPECT_TRUE(lossless);
}

TEST(CodePage, InvalidUtf8IsReplacedValidIsKept) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xBC", "\xC3\xBC"},
      {"A\xE9" "B", "A\xEF\xBF\xBD" "B"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.out);
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out);
  }
}

TEST(Note, BytesAboveAsciiSurviveDecodeAndEncode) {
  std::array<uint8_t, 128> note;
  note.fill(0xFF);
  const uint8_t bytes[] = {0x41, 0xE9, 0x42, 0x80, 0x43, 0x81};
  std::copy(std::begin(bytes), std::end(bytes), note.begin());
  const std::string text = DecodeNote(note);
  EXPECT_EQ(text, "A\xC3\xA9" "B\xE2\x82\xAC" "C\xC2\x81");
  EXPECT_EQ(EncodeNote(text), note);
  EXPECT_EQ(EncodeNote("\xC3\xBC")[0], 0xFC);  // ü typed in the window is one byte
  EXPECT_EQ(DecodeNote(note, *FindCodePage("windows-1252")), "A\xC3\xA9" "B\xE2\x82\xAC" "C\xC2\x81");
}

}  // namespace
}  // namespace pelmora::test
