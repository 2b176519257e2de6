// The pure mappings between the window logic's values and Win32's: UTF-8 and
// UTF-16 texts, dialog filters, colours, control IDs, box styles and
// answers, the command line. No window is needed for any of them.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Ui.h"

namespace pelmora::win32 {

// The logic speaks UTF-8, every ...W function UTF-16. Invalid input is
// replaced, never thrown at.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// A control's child-window ID: 1000 plus its place in Control. Test drivers
// find a control by GetDlgItem(main window, ControlId(control)).
inline constexpr int kFirstControlId = 1000;
int ControlId(Control control);
std::optional<Control> ControlOfId(int id);

// A form filter of description and pattern pairs separated by '|'
// ("Intel hex (*.hex)|*.hex;*.HEX") as OPENFILENAMEW wants it: each part
// ended by NUL, the list by a second NUL. A description without a pattern
// is dropped.
std::wstring DialogFilterList(std::string_view filter);
// The extension a save dialog appends to a typed name without one: that of
// the `index`-th pair's (1 = first) first pattern "*.ext"; empty when that
// pattern has no plain extension ("*.*", "*").
std::wstring DefaultExtension(std::string_view filter, int index);
// The logic writes some paths with '/'; the common dialogs want '\'.
std::wstring DialogPath(std::string_view utf8);

// A colour as COLORREF; ButtonFace is `buttonFace` (the system's).
COLORREF ColourRef(Colour colour, COLORREF buttonFace);

// MessageBoxW's style for a box of the window: its buttons and icon, on top
// and brought to the front.
UINT BoxStyle(BoxButtons buttons, BoxIcon icon);
// What MessageBoxW returned, as the logic counts it: a Yes/No box closed any
// other way than Yes is No.
BoxAnswer BoxAnswerOf(BoxButtons buttons, int result);

// The virtual key of a key name without modifiers ("F11"); 0 for a name
// it does not know.
UINT VirtualKeyOf(std::string_view keyName);

// The parameters of a command line (GetCommandLineW), without the
// program's name, in UTF-8.
std::vector<std::string> CommandLineParameters(const wchar_t* commandLine);

}  // namespace pelmora::win32
