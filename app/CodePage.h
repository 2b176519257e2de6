// The 8-bit code pages that device notes are written in, and text that is
// not UTF-8 made safe to show or to put into JSON.
//
// A note is bytes: the device keeps whatever the tool that wrote it sent.
// The front ends speak UTF-8, so a note is decoded with one code page and
// encoded back with the same one. Every byte maps to exactly one character
// (bytes a code page leaves undefined map to the C1 control of the same
// number, as Windows does), so bytes -> text -> bytes is exact.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora {

struct CodePage {
  const char* name;                   // "windows-1250", ...
  std::array<char16_t, 128> high;     // characters of the bytes 0x80..0xFF
};

// The code page notes use unless a setting names another.
const CodePage& DefaultNoteCodePage();
inline constexpr std::string_view kDefaultNoteCodePageName = "windows-1250";
// A code page by name: "windows-1250", "windows-1252", "iso-8859-1",
// "iso-8859-2"; letter case and the spellings "cp1250" / "1250" /
// "latin1" / "latin2" are accepted. nullptr for any other name.
const CodePage* FindCodePage(std::string_view name);
// The names FindCodePage knows, for help texts: "windows-1250, ...".
std::string CodePageNames();

// Bytes in `page` to UTF-8. Total: every byte has a character.
std::string CodePageToUtf8(std::string_view bytes, const CodePage& page);
// UTF-8 to bytes in `page`. A character the page cannot hold, and a byte
// that is not valid UTF-8, becomes '?'; `lossless` tells whether that
// happened.
std::string Utf8ToCodePage(std::string_view text, const CodePage& page, bool* lossless = nullptr);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);
// `text` with every byte that is not part of valid UTF-8 replaced by
// U+FFFD: for names and texts of unknown encoding on their way to a
// terminal or into JSON.
std::string ValidUtf8(std::string_view text);

}  // namespace pelmora
