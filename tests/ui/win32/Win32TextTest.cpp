// The pure mappings of the Windows window: texts, filters, colours, IDs,
// boxes and the command line.
#include "ui/win32/Win32Text.h"

#include <gtest/gtest.h>

namespace pelmora::win32 {
namespace {

// Each case pairs a UTF-8 byte string with its UTF-16 form, and both directions are checked so
// that Widen and Narrow must agree with each other.
TEST(Win32Text, Utf8AndUtf16RoundTrip) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"COM9", L"COM9"},
      {"P\xC5\x99\xC3\xADli\xC5\xA1", L"P\u0159\u00EDli\u0161"},        // Czech, two-byte sequences
      {"\xE2\x82\xAC 5", L"\u20AC 5"},                                   // three bytes
      {"\xF0\x9D\x84\x9E.hex", std::wstring{0xD834, 0xDD1E} + L".hex"},  // outside the BMP: a surrogate pair
  };
  for (const Case& c : cases) {
    // Streaming the source bytes names the failing case in the test output.
    EXPECT_EQ(Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Narrow(c.utf16), c.utf8) << c.utf8;
  }
}

// Malformed input must come out as U+FFFD in place of the bad unit, with the characters around it
// kept.
TEST(Win32Text, InvalidInputIsReplacedNotLost) {
  // 0xFF can never begin a UTF-8 sequence, so exactly one replacement character must stand between
  // a and b.
  EXPECT_EQ(Widen("a\xFF" "b"), L"a\uFFFDb");
  EXPECT_EQ(Narrow(std::wstring{L'a', 0xD800, L'b'}), "a\xEF\xBF\xBD" "b");  // a lone surrogate
}

// Pipe-separated description and pattern pieces become a NUL-separated list that ends with one
// extra NUL, the layout the Windows file dialogs read; the s suffix keeps the embedded NULs in
// each literal.
TEST(Win32Text, DialogFilterListIsDoubleNulTerminated) {
  using namespace std::string_literals;
  struct Case {
    std::string filter;
    std::wstring list;
  };
  // The cases show blanks around pieces trimmed, a trailing description without a pattern dropped,
  // and an empty filter still giving the two terminating NULs.
  const Case cases[] = {
      {"Intel hex (*.hex)|*.hex", L"Intel hex (*.hex)\0*.hex\0\0"s},
      {"Hex|*.hex;*.HEX|All files|*.*", L"Hex\0*.hex;*.HEX\0All files\0*.*\0\0"s},
      {" Binary (*.bin) | *.BIN ", L"Binary (*.bin)\0*.BIN\0\0"s},
      {"Hex|*.hex|dangling", L"Hex\0*.hex\0\0"s},
      {"", L"\0\0"s},
      {"Pozn\xC3\xA1mka|*.txt", L"Pozn\u00E1mka\0*.txt\0\0"s},
  };
  for (const Case& c : cases) EXPECT_EQ(DialogFilterList(c.filter), c.list) << c.filter;
}

// The index counts pairs from 1 and 0 also picks the first pair; an index past the last pair gives
// nothing, only the first pattern of a pair counts, its case is kept, and "*.*", "*" or a wildcard
// inside the extension give no default.
TEST(Win32Text, DefaultExtensionFollowsTheChosenPair) {
  struct Case {
    std::string filter;
    int index;
    std::wstring extension;
  };
  const Case cases[] = {
      {"Binary (*.bin)|*.BIN", 1, L"BIN"},
      {"Hex|*.hex;*.s19|All|*.*", 1, L"hex"},
      {"Hex|*.hex|All|*.*", 2, L""},
      {"Hex|*.hex|Bin|*.bin", 2, L"bin"},
      {"Hex|*.hex", 3, L""},
      {"Hex|*.hex", 0, L"hex"},
      {"Any|*", 1, L""},
      {"Odd|*.h?x", 1, L""},
      {"", 1, L""},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultExtension(c.filter, c.index), c.extension) << c.filter << " #" << c.index;
}

TEST(Win32Text, DialogPathUsesBackslashes) {
  // Forward slashes become backslashes while the existing backslashes stay as they are.
  EXPECT_EQ(DialogPath("C:/fw/dir\\x.hex"), L"C:\\fw\\dir\\x.hex");
  EXPECT_EQ(DialogPath(""), L"");
}

// ButtonFace comes from the system colour passed in; every other listed colour comes from
// ColourRgb.
TEST(Win32Text, ColoursAreTheLogicsRgbAndTheSystemsFace) {
  const COLORREF face = RGB(1, 2, 3);
  EXPECT_EQ(ColourRef(Colour::ButtonFace, face), face);
  for (Colour c : {Colour::Red, Colour::Lime, Colour::Yellow, Colour::Aqua, Colour::White, Colour::Silver, Colour::Gray,
                   Colour::Black, Colour::SkyBlue}) {
    // The dereference relies on ColourRgb having a value for each colour in this list; ButtonFace
    // is the only one left out of the loop.
    const Rgb rgb = *ColourRgb(c);
    EXPECT_EQ(ColourRef(c, face), RGB(rgb.r, rgb.g, rgb.b)) << static_cast<int>(c);
  }
  // Red is also pinned to an absolute value, because a channel swap made in both ColourRgb and
  // ColourRef would still pass the loop.
  EXPECT_EQ(ColourRef(Colour::Red, face), RGB(255, 0, 0));  // COLORREF is 0x00BBGGRR
}

// IDs are 1000 plus the Control's position in the enum, and ControlOfId inverts this only inside
// [1000, 1000 + kControlCount).
TEST(Win32Text, ControlIdsFollowTheControlOrder) {
  for (std::size_t i = 0; i < kControlCount; ++i) {
    const auto c = static_cast<Control>(i);
    EXPECT_EQ(ControlId(c), 1000 + static_cast<int>(i));
    EXPECT_EQ(ControlOfId(ControlId(c)), c);
  }
  // What test drivers look for.
  EXPECT_EQ(ControlId(Control::ComboBoxComPort), 1004);
  EXPECT_EQ(ControlId(Control::ButtonUpload), 1006);
  EXPECT_EQ(ControlId(Control::LabelInfo), 1007);
  // The IDs just below and just past that range map to no control.
  EXPECT_EQ(ControlOfId(999), std::nullopt);
  EXPECT_EQ(ControlOfId(1000 + static_cast<int>(kControlCount)), std::nullopt);
  EXPECT_EQ(ControlOfId(IDOK), std::nullopt);  // Enter without a default button
}

// The masks separate the button bits from the icon bits, so the added window flags cannot disturb
// either check.
TEST(Win32Text, BoxStyles) {
  struct Case {
    BoxButtons buttons;
    BoxIcon icon;
    UINT type, iconBits;
  };
  const Case cases[] = {
      {BoxButtons::YesNo, BoxIcon::Warning, MB_YESNO, MB_ICONWARNING},
      {BoxButtons::Ok, BoxIcon::Error, MB_OK, MB_ICONERROR},
      {BoxButtons::Ok, BoxIcon::None, MB_OK, 0},
  };
  for (const Case& c : cases) {
    const UINT style = BoxStyle(c.buttons, c.icon);
    EXPECT_EQ(style & MB_TYPEMASK, c.type);
    EXPECT_EQ(style & MB_ICONMASK, c.iconBits);
    // A topmost window must never hide its own question.
    EXPECT_TRUE(style & MB_TOPMOST);
    EXPECT_TRUE(style & MB_SETFOREGROUND);
  }
}

// For a Yes/No box every result except IDYES counts as No, including the IDCANCEL of Escape; an Ok
// box answers Ok whatever came back.
TEST(Win32Text, BoxAnswers) {
  struct Case {
    BoxButtons buttons;
    int result;
    BoxAnswer answer;
  };
  const Case cases[] = {
      {BoxButtons::YesNo, IDYES, BoxAnswer::Yes}, {BoxButtons::YesNo, IDNO, BoxAnswer::No},
      {BoxButtons::YesNo, IDCANCEL, BoxAnswer::No}, {BoxButtons::YesNo, 0, BoxAnswer::No},  // the box failed
      {BoxButtons::Ok, IDOK, BoxAnswer::Ok},       {BoxButtons::Ok, 0, BoxAnswer::Ok},
  };
  for (const Case& c : cases) EXPECT_EQ(BoxAnswerOf(c.buttons, c.result), c.answer) << c.result;
}

// Only F1 to F24 are recognised, and anything else gives 0: a missing number, 0, 25, a trailing
// letter, another letter or an extra digit.
TEST(Win32Text, KeyNames) {
  EXPECT_EQ(VirtualKeyOf("F11"), static_cast<UINT>(VK_F11));
  EXPECT_EQ(VirtualKeyOf("F1"), static_cast<UINT>(VK_F1));
  EXPECT_EQ(VirtualKeyOf("F24"), static_cast<UINT>(VK_F24));
  for (const char* unknown : {"", "F", "F0", "F25", "F1a", "G11", "F111"}) EXPECT_EQ(VirtualKeyOf(unknown), 0u) << unknown;
}

// The first token, the program path, is dropped; quoted parameters keep their spaces, a backslash
// before a quote gives a literal quote, and each parameter is returned as UTF-8.
TEST(Win32Text, CommandLineParametersWithoutTheProgram) {
  struct Case {
    std::wstring line;
    std::vector<std::string> parameters;
  };
  const Case cases[] = {
      {L"", {}},
      {L"\"C:\\Program Files\\Pelmora\\pelmora.exe\"", {}},
      {L"pelmora.exe /EXEDIR \"C:\\My Firmware\" --connect", {"/EXEDIR", "C:\\My Firmware", "--connect"}},
      {L"pelmora.exe /UPLOADER_CREATE \"C:\\fw\\P\u0159\u00EDli\u0161 " + std::wstring{0xD834, 0xDD1E} + L".hex\"",
       {"/UPLOADER_CREATE", "C:\\fw\\P\xC5\x99\xC3\xADli\xC5\xA1 \xF0\x9D\x84\x9E.hex"}},
      {L"p.exe \"a\\\"b\" c", {"a\"b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandLineParameters(c.line.c_str()), c.parameters);
  // A null command line gives no parameters, just as an empty one does.
  EXPECT_TRUE(CommandLineParameters(nullptr).empty());
}

}  // namespace
}  // namespace pelmora::win32
