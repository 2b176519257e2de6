/*
 * Converts between the logic's values (UTF-8 texts, control positions, '|' filter strings,
 * colours, box choices, key names, the command line) and the forms Win32 calls take. The two text
 * converters measure first, since a call with no buffer returns the needed length, and then fill a
 * buffer of exactly that size. Both return empty on empty input or a failed measure. The filter
 * helpers share SplitBars and Trimmed, so one filter yields the same pairs for the dialog's list
 * and for its default extension.
 */
#include "ui/win32/Win32Text.h"

#include <shellapi.h>

namespace pelmora::win32 {

// The length is passed explicitly, so no terminating NUL is counted and the result carries none.
// For example, the two-byte UTF-8 "Ä" gives needed 1 and a one-character string.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), needed);
  return wide;
}

// Uses the same two passes as Widen, this time from UTF-16 to UTF-8.
std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

int ControlId(Control control) { return kFirstControlId + static_cast<int>(control); }

// The control at place 3 in Control has ID 1003, and this maps it back. Any ID below 1000, or at
// or above 1000 plus kControlCount, gives nullopt.
std::optional<Control> ControlOfId(int id) {
  if (id < kFirstControlId || id >= kFirstControlId + static_cast<int>(kControlCount)) return std::nullopt;
  return static_cast<Control>(id - kFirstControlId);
}

namespace {

// Empty parts are kept: "a||b" gives "a", "", "b". An empty filter gives one empty part, because
// the loop runs once with start equal to size.
std::vector<std::string_view> SplitBars(std::string_view filter) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= filter.size()) {
    const std::size_t bar = filter.find('|', start);
    const std::size_t end = bar == std::string_view::npos ? filter.size() : bar;
    parts.push_back(filter.substr(start, end - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return parts;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::wstring DialogFilterList(std::string_view filter) {
  const std::vector<std::string_view> parts = SplitBars(filter);
  std::wstring list;
  // Only whole pairs are taken. With an odd count the last description has no pattern and is
  // skipped, so "Hex|*.hex|All" yields one pair.
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    list += Widen(Trimmed(parts[i]));
    list += L'\0';
    list += Widen(Trimmed(parts[i + 1]));
    list += L'\0';
  }
  list += L'\0';
  // An empty filter is "no filter" (a lone NUL would end the list at once).
  if (list.size() == 1) list += L'\0';
  return list;
}

std::wstring DefaultExtension(std::string_view filter, int index) {
  const std::vector<std::string_view> parts = SplitBars(filter);
  // Pair n keeps its pattern at part 2n-1, and an index of 0 or below counts as 1. Index 2 on
  // "Hex|*.hex|All|*.*" picks part 3, "*.*", which the checks below reject.
  const std::size_t pattern = 2 * static_cast<std::size_t>(index < 1 ? 1 : index) - 1;
  if (pattern >= parts.size()) return {};
  // Only the text before the first ';' counts, so "*.hex;*.HEX" gives "hex".
  std::string_view first = Trimmed(parts[pattern].substr(0, parts[pattern].find(';')));
  if (first.substr(0, 2) != "*.") return {};
  first.remove_prefix(2);
  if (first.empty() || first.find_first_of("*?.") != std::string_view::npos) return {};
  return Widen(first);
}

std::wstring DialogPath(std::string_view utf8) {
  std::wstring path = Widen(utf8);
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

COLORREF ColourRef(Colour colour, COLORREF buttonFace) {
  const std::optional<Rgb> rgb = ColourRgb(colour);
  // When ColourRgb yields no value, the supplied system colour is used instead.
  return rgb ? RGB(rgb->r, rgb->g, rgb->b) : buttonFace;
}

UINT BoxStyle(BoxButtons buttons, BoxIcon icon) {
  // MB_TOPMOST and MB_SETFOREGROUND keep the box in front of the window, which is itself topmost.
  // An icon other than Warning or Error adds no icon flag.
  UINT style = (buttons == BoxButtons::YesNo ? MB_YESNO : MB_OK) | MB_TOPMOST | MB_SETFOREGROUND;
  if (icon == BoxIcon::Warning) style |= MB_ICONWARNING;
  if (icon == BoxIcon::Error) style |= MB_ICONERROR;
  return style;
}

BoxAnswer BoxAnswerOf(BoxButtons buttons, int result) {
  // An Ok box has the one answer Ok, whatever MessageBoxW returned.
  if (buttons == BoxButtons::Ok) return BoxAnswer::Ok;
  return result == IDYES ? BoxAnswer::Yes : BoxAnswer::No;
}

UINT VirtualKeyOf(std::string_view keyName) {
  // Accepts "F1" to "F24" with either case of F: two or three characters, and only digits after
  // the letter. "F0", "F25" and "F1x" give 0.
  if (keyName.size() < 2 || keyName.size() > 3 || (keyName[0] != 'F' && keyName[0] != 'f')) return 0;
  int number = 0;
  for (char c : keyName.substr(1)) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  // VK_F1 to VK_F24 are consecutive codes, so F11 maps to VK_F1 + 10.
  return number >= 1 && number <= 24 ? static_cast<UINT>(VK_F1 + number - 1) : 0;
}

std::vector<std::string> CommandLineParameters(const wchar_t* commandLine) {
  std::vector<std::string> parameters;
  // An empty line would make CommandLineToArgvW name this program.
  if (!commandLine || !*commandLine) return parameters;
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(commandLine, &count);
  if (!args) return parameters;
  // Starts at 1 to skip the program's name. LocalFree releases the array that CommandLineToArgvW
  // allocated.
  for (int i = 1; i < count; ++i) parameters.push_back(Narrow(args[i]));
  LocalFree(args);
  return parameters;
}

}  // namespace pelmora::win32
