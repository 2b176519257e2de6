// The Windows window without a display: the form as designed, what the logic
// draws, and the events other programs and the operator raise, as a test
// driver raises them (GetDlgItem, WM_SETTEXT, BM_CLICK, a posted CBN_SELCHANGE,
// the companion message).
#include "ui/win32/Win32Window.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "ui/win32/Win32Text.h"

namespace pelmora::win32 {
namespace {

// Records each callback the window raises, in order, so tests can compare the exact sequence;
// MayClose answers with allowClose and counts how often it was asked.
struct Recorder : WindowEvents {
  std::vector<std::pair<std::string, Control>> controls;  // "pressed"/"changed"
  int ticks = 0;
  std::vector<int> hotKeys;
  std::vector<std::pair<std::int64_t, std::int64_t>> companions;
  // False by default, so a stray WM_CLOSE during a test cannot end the message loop.
  bool allowClose = false;
  int closeQueries = 0;

  void Pressed(Control c) override { controls.emplace_back("pressed", c); }
  void Changed(Control c) override { controls.emplace_back("changed", c); }
  void Tick() override { ++ticks; }
  void HotKey(int id) override { hotKeys.push_back(id); }
  void Companion(std::int64_t first, std::int64_t second) override { companions.emplace_back(first, second); }
  bool MayClose() override {
    ++closeQueries;
    return allowClose;
  }
};

// Runs the thread's messages for `ms` milliseconds; true when WM_QUIT came.
bool Pump(int ms = 0) {
  // With ms of 0 the loop runs once and drains only what is already queued; otherwise it drains
  // and sleeps 5 ms until the deadline passes, which gives timers the chance to fire.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool quit = false;
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // WM_QUIT is noted but the draining goes on, so messages queued after it are still
      // dispatched.
      if (msg.message == WM_QUIT) quit = true;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (ms > 0) Sleep(5);
  } while (std::chrono::steady_clock::now() < end);
  return quit;
}

// Class names longer than 63 characters are cut by the buffer.
std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

std::wstring TextOf(HWND hwnd) {
  wchar_t text[512] = {};
  // Texts longer than 511 characters are cut by the fixed buffer.
  SendMessageW(hwnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
  return text;
}

LONG_PTR StyleOf(HWND hwnd) { return GetWindowLongPtrW(hwnd, GWL_STYLE); }

// A control's window place in the main window's client area.
RECT PlaceOf(HWND hwnd) {
  // GetWindowRect gives screen coordinates; mapping both corners into the parent's client area
  // gives the place the design table holds.
  RECT r{};
  GetWindowRect(hwnd, &r);
  MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

LOGFONTW FontOf(HWND hwnd) {
  LOGFONTW font{};
  // If the font cannot be read, the zeroed structure is returned.
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)), sizeof font, &font);
  return font;
}

// Each test gets a fresh window whose events go to a fresh Recorder, and the test is skipped where
// creating the window fails.
class Win32WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The progress bar class has to be registered before the window creates its children.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    window = std::make_unique<Win32Window>(GetModuleHandleW(nullptr));
    if (!window->Created()) GTEST_SKIP() << "no window can be created here";
    window->Attach(&events);
    main = window->Handle();
  }
  void TearDown() override {
    // Detaching first keeps callbacks raised during destruction away from the Recorder; the final
    // Pump drains messages left over for the destroyed window.
    if (window) window->Attach(nullptr);
    window.reset();
    Pump();
  }
  // Finds a control the way an outside driver does, by its dialog ID under the main window.
  HWND Item(Control c) const { return GetDlgItem(main, ControlId(c)); }

  Recorder events;
  std::unique_ptr<Win32Window> window;
  HWND main = nullptr;
};

TEST_F(Win32WindowTest, TopLevelWindowIsTForm1FixedAndOnTop) {
  EXPECT_EQ(ClassOf(main), L"TForm1");
  // FindWindowW shows the window can be found by its class alone.
  EXPECT_NE(FindWindowW(L"TForm1", nullptr), nullptr);
  EXPECT_TRUE(GetWindowLongPtrW(main, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_FALSE(StyleOf(main) & WS_THICKFRAME);
  EXPECT_FALSE(StyleOf(main) & WS_MAXIMIZEBOX);
  EXPECT_EQ(window->ClientWidth(), kDesignedClientWidth);
  EXPECT_EQ(window->ClientHeight(), kDesignedClientHeight);
  // A caption set as UTF-8 must reach the window as a UTF-16 surrogate pair.
  window->SetCaption("Pelmora 250115a \xF0\x9D\x84\x9E");
  const std::wstring clef{0xD834, 0xDD1E};
  EXPECT_EQ(TextOf(main), L"Pelmora 250115a " + clef);
}

TEST_F(Win32WindowTest, EveryControlIsAChildAtItsDesignedPlace) {
  // Each designed control is checked against the design table for its class, parent, text,
  // visibility and place.
  for (const DesignedControl& d : DesignedControls()) {
    SCOPED_TRACE(std::string(d.name));
    const HWND hwnd = Item(d.id);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(hwnd, window->ControlWindow(d.id));
    EXPECT_EQ(GetParent(hwnd), main);
    const wchar_t* expected = L"";
    switch (d.kind) {
      case ControlKind::Label:
      case ControlKind::Bevel: expected = L"Static"; break;
      case ControlKind::Edit: expected = L"Edit"; break;
      case ControlKind::Button:
      case ControlKind::CheckBox:
      case ControlKind::Group: expected = L"Button"; break;
      case ControlKind::ComboBox: expected = L"ComboBox"; break;
      case ControlKind::ProgressBar: expected = PROGRESS_CLASSW; break;
    }
    // lstrcmpiW is used because window class names compare without regard to case.
    EXPECT_EQ(lstrcmpiW(ClassOf(hwnd).c_str(), expected), 0) << Narrow(ClassOf(hwnd));
    if (d.kind != ControlKind::ComboBox && d.kind != ControlKind::ProgressBar && d.kind != ControlKind::Bevel) {
      EXPECT_EQ(TextOf(hwnd), Widen(d.text));
    }
    EXPECT_EQ((StyleOf(hwnd) & WS_VISIBLE) != 0, d.visible);

    // Controls of a group sit relative to it; labels fit their text.
    const int dx = d.group ? Designed(*d.group).place.left : 0;
    const int dy = d.group ? Designed(*d.group).place.top : 0;
    const RECT r = PlaceOf(hwnd);
    EXPECT_EQ(r.top, d.place.top + dy);
    if (d.id == Control::EditEEfrom) {
      // It grows to the left to hold its text; the "-" after it stays put.
      EXPECT_LE(r.left, d.place.left);
      EXPECT_EQ(r.right, d.place.Right());
      // Its left edge moves, so the remaining place checks do not apply to it.
      continue;
    }
    EXPECT_EQ(r.left, d.place.left + dx);
    // Labels are resized to fit their text, so only their left and top edges are fixed.
    if (d.kind != ControlKind::Label) {
      EXPECT_EQ(r.right - r.left, d.place.width);
      EXPECT_EQ(window->GetGeometry(d.id), d.place);
    }
    if (d.kind != ControlKind::Label && d.kind != ControlKind::ComboBox) {
      EXPECT_EQ(r.bottom - r.top, d.place.height);
    }
  }
}

TEST_F(Win32WindowTest, StylesAndFontsAsDesigned) {
  // Upload is the only default push button, which is what Enter reaches through DM_GETDEFID.
  EXPECT_EQ(StyleOf(Item(Control::ButtonUpload)) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(StyleOf(Item(Control::ButtonConnect)) & BS_TYPEMASK, BS_PUSHBUTTON);
  // Mask 3 isolates the combo box type bits, and CBS_DROPDOWNLIST is the value 3.
  EXPECT_EQ(StyleOf(Item(Control::ComboBoxComPort)) & 3, CBS_DROPDOWNLIST);
  EXPECT_EQ(StyleOf(Item(Control::CheckBoxAutoUpload)) & BS_TYPEMASK, BS_AUTOCHECKBOX);
  EXPECT_EQ(StyleOf(Item(Control::GroupHW)) & BS_TYPEMASK, BS_GROUPBOX);
  for (const DesignedControl& d : DesignedControls()) {
    if (d.kind == ControlKind::Edit) {
      EXPECT_EQ((StyleOf(Item(d.id)) & ES_READONLY) != 0, DesignedReadOnly(d.id)) << d.name;
    }
  }

  const LOGFONTW ew = FontOf(Item(Control::ButtonEW));
  // A negative lfHeight is a character height in pixels, so -11 is an 11-pixel font; SetFontSize
  // with 15 below shows the same mapping.
  EXPECT_EQ(ew.lfHeight, -11);
  EXPECT_GE(ew.lfWeight, FW_BOLD);
  EXPECT_TRUE(ew.lfItalic);
  EXPECT_EQ(std::wstring(ew.lfFaceName), FormFaceName());
  EXPECT_EQ(FontOf(Item(Control::LabelInfo)).lfHeight, -20);
  EXPECT_FALSE(FontOf(Item(Control::ButtonUpload)).lfItalic);
  window->SetFontSize(Control::ButtonAuto, 15);
  EXPECT_EQ(FontOf(Item(Control::ButtonAuto)).lfHeight, -15);
}

TEST_F(Win32WindowTest, TextsGoBothWaysAsUtf8) {
  const std::string text = "C:\\fw\\P\xC5\x99\xC3\xADli\xC5\xA1 \xF0\x9D\x84\x9E.hex";
  // An edit, a label, a button and a group box must each take and return UTF-8 unchanged,
  // including a character outside the BMP.
  for (Control c : {Control::EditFile, Control::LabelInfo, Control::ButtonConnect, Control::GroupHW}) {
    window->SetText(c, text);
    EXPECT_EQ(window->GetText(c), text) << ControlName(c);
    EXPECT_EQ(Narrow(TextOf(Item(c))), text) << ControlName(c);
  }
  // A driver's WM_SETTEXT is what the logic reads.
  SendMessageW(Item(Control::EditNote), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"pozn\u00E1mka"));
  EXPECT_EQ(window->GetText(Control::EditNote), "pozn\xC3\xA1mka");
}

// The driver's WM_SETTEXT with a new path raises one change, setting that same path again raises
// none, and the logic's own SetText with a new text raises one.
TEST_F(Win32WindowTest, EditChangesReachTheLogicOnlyWhenTheTextChanges) {
  SendMessageW(Item(Control::EditFile), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"C:\\fw\\a.hex"));
  window->SetText(Control::EditFile, "C:\\fw\\a.hex");  // the same text
  window->SetText(Control::EditNote, "new");
  const std::vector<std::pair<std::string, Control>> expected = {{"changed", Control::EditFile},
                                                                 {"changed", Control::EditNote}};
  EXPECT_EQ(events.controls, expected);
}

// Only the Connect and EW clicks and the checkbox click may arrive; the click on the disabled
// Upload and the commands for disabled Upload and hidden SpecTunnel must raise nothing.
TEST_F(Win32WindowTest, ClicksReachTheLogicWhileTheButtonCanBePressed) {
  SendMessageW(Item(Control::ButtonConnect), BM_CLICK, 0, 0);
  SendMessageW(Item(Control::ButtonEW), BM_CLICK, 0, 0);  // drawn by the window
  window->SetEnabled(Control::ButtonUpload, false);
  SendMessageW(Item(Control::ButtonUpload), BM_CLICK, 0, 0);
  // Enter through the dialog manager reaches a hidden or disabled default
  // button as a command of its ID.
  SendMessageW(main, WM_COMMAND, MAKEWPARAM(ControlId(Control::ButtonUpload), BN_CLICKED),
               reinterpret_cast<LPARAM>(Item(Control::ButtonUpload)));
  SendMessageW(main, WM_COMMAND, MAKEWPARAM(ControlId(Control::ButtonSpecTunnel), BN_CLICKED),
               reinterpret_cast<LPARAM>(Item(Control::ButtonSpecTunnel)));  // designed hidden
  // Posted rather than sent, so the click is handled only during Pump, after the others, which
  // keeps the expected order.
  PostMessageW(Item(Control::CheckBoxAutoUpload), BM_CLICK, 0, 0);
  Pump();
  const std::vector<std::pair<std::string, Control>> expected = {{"pressed", Control::ButtonConnect},
                                                                 {"pressed", Control::ButtonEW},
                                                                 {"changed", Control::CheckBoxAutoUpload}};
  EXPECT_EQ(events.controls, expected);
  // The auto checkbox toggles its own state, so a single click leaves it checked.
  EXPECT_TRUE(window->IsChecked(Control::CheckBoxAutoUpload));
}

TEST_F(Win32WindowTest, EnterPressesUploadWhileItCanBePressed) {
  // While Upload is enabled and visible, DM_GETDEFID reports its ID with DC_HASDEFID; disabling it
  // or hiding it must clear the high word so that Enter presses nothing.
  EXPECT_EQ(SendMessageW(main, DM_GETDEFID, 0, 0), MAKELRESULT(ControlId(Control::ButtonUpload), DC_HASDEFID));
  window->SetEnabled(Control::ButtonUpload, false);
  EXPECT_EQ(HIWORD(SendMessageW(main, DM_GETDEFID, 0, 0)), 0);
  window->SetEnabled(Control::ButtonUpload, true);
  window->SetVisible(Control::ButtonUpload, false);
  EXPECT_EQ(HIWORD(SendMessageW(main, DM_GETDEFID, 0, 0)), 0);
}

// Each SetChecked that changes the state raises Changed, but repeating the same state does not, so
// true, true, false gives two events.
TEST_F(Win32WindowTest, CheckBoxesTellEveryChangeAndKeepTheirState) {
  window->SetChecked(Control::CheckBoxAutoDisconnect, true);
  window->SetChecked(Control::CheckBoxAutoDisconnect, true);  // no change
  EXPECT_TRUE(window->IsChecked(Control::CheckBoxAutoDisconnect));
  EXPECT_EQ(SendMessageW(Item(Control::CheckBoxAutoDisconnect), BM_GETCHECK, 0, 0), BST_CHECKED);
  window->SetChecked(Control::CheckBoxAutoDisconnect, false);
  const std::vector<std::pair<std::string, Control>> expected = {{"changed", Control::CheckBoxAutoDisconnect},
                                                                 {"changed", Control::CheckBoxAutoDisconnect}};
  EXPECT_EQ(events.controls, expected);
}

// Each item carries a number apart from its text; the logic's own ComboSelect raises no event, and
// only the driver's selection notification counts as a change.
TEST_F(Win32WindowTest, PortListCarriesNumbersAndOnlyTheChoiceIsAChange) {
  const Control combo = Control::ComboBoxComPort;
  // With nothing selected, as in an empty list, there is no number.
  EXPECT_EQ(window->ComboSelectedNumber(combo), std::nullopt);
  window->ComboAdd(combo, "COM3", 3);
  window->ComboAdd(combo, "COM9 (pelmora-sim)", 9);
  window->ComboAdd(combo, "COM20", 20);
  // Index 2 is the third item added, so its number is 20.
  window->ComboSelect(combo, 2);
  EXPECT_EQ(window->ComboSelectedNumber(combo), 20);
  EXPECT_TRUE(events.controls.empty());  // the logic's own selection

  // The driver's way: select, then post the notification to the window.
  SendMessageW(Item(combo), CB_SETCURSEL, 1, 0);
  PostMessageW(main, WM_COMMAND, MAKEWPARAM(ControlId(combo), CBN_SELCHANGE), reinterpret_cast<LPARAM>(Item(combo)));
  // The posted CBN_SELCHANGE is handled here, after CB_SETCURSEL has already moved the selection
  // to index 1, whose number is 9.
  Pump();
  ASSERT_EQ(events.controls.size(), 1u);
  EXPECT_EQ(events.controls[0], std::make_pair(std::string("changed"), combo));
  EXPECT_EQ(window->ComboSelectedNumber(combo), 9);
  EXPECT_EQ(window->GetText(combo), "COM9 (pelmora-sim)");

  // Clearing removes every item together with the selection.
  window->ComboClear(combo);
  EXPECT_EQ(window->ComboSelectedNumber(combo), std::nullopt);
  EXPECT_EQ(SendMessageW(Item(combo), CB_GETCOUNT, 0, 0), 0);
}

// Moving a group moves its children while their own geometry stays relative to it; hiding a group
// hides its children, and showing it again restores only those not hidden on their own.
TEST_F(Win32WindowTest, GroupsCarryTheirControls) {
  // The first two values are the group's new left and top, which the child's expected place adds.
  window->SetGeometry(Control::GroupHW, {20, 150, 844, 140});
  RECT r = PlaceOf(Item(Control::EditProcessor));
  EXPECT_EQ(r.left, 20 + Designed(Control::EditProcessor).place.left);
  EXPECT_EQ(r.top, 150 + Designed(Control::EditProcessor).place.top);
  EXPECT_EQ(window->GetGeometry(Control::EditProcessor), Designed(Control::EditProcessor).place);

  window->SetVisible(Control::GroupSet, false);
  EXPECT_FALSE(StyleOf(Item(Control::EditNote)) & WS_VISIBLE);
  EXPECT_FALSE(StyleOf(Item(Control::LabelSN)) & WS_VISIBLE);
  EXPECT_TRUE(StyleOf(Item(Control::EditProcessor)) & WS_VISIBLE);
  window->SetVisible(Control::EditSN, false);
  window->SetVisible(Control::GroupSet, true);
  EXPECT_TRUE(StyleOf(Item(Control::EditNote)) & WS_VISIBLE);
  EXPECT_FALSE(StyleOf(Item(Control::EditSN)) & WS_VISIBLE);  // hidden on its own
}

// A label's width follows its text but stops at the left edge of the next visible control to its
// right; an empty text gives a width of 0.
TEST_F(Win32WindowTest, LabelsFitTheirTextUpToTheNextControl) {
  window->SetText(Control::LabelInfo, "OK");
  const int shortWidth = window->GetGeometry(Control::LabelInfo).width;
  window->SetText(Control::LabelInfo, std::string(90, 'W'));
  const Geometry wide = window->GetGeometry(Control::LabelInfo);
  EXPECT_GT(shortWidth, 0);
  EXPECT_GT(wide.width, shortWidth);
  // The EEPROM label is the next control on its right; once it is hidden,
  // FW Download is.
  EXPECT_EQ(wide.Right(), Designed(Control::LabelEEinfo).place.left);
  window->SetVisible(Control::LabelEEinfo, false);
  const Geometry wider = window->GetGeometry(Control::LabelInfo);
  EXPECT_EQ(wider.Right(), Designed(Control::ButtonDownload).place.left);
  const RECT r = PlaceOf(Item(Control::LabelInfo));
  // The window's actual width matches the geometry the logic reports.
  EXPECT_EQ(r.right - r.left, wider.width);
  window->SetText(Control::LabelInfo, "");
  EXPECT_EQ(window->GetGeometry(Control::LabelInfo).width, 0);
}

// The whole text a control's tooltip shows; nothing when it has no tool.
std::optional<std::wstring> ToolTipOf(HWND toolTip, HWND owner, HWND control) {
  // The tool is looked up by the owner window and the control's handle in uId; if TTM_GETTOOLINFOW
  // fails, the control has no tool and nothing is returned.
  std::vector<wchar_t> text(2048, L'\0');
  TTTOOLINFOW tool{};
  tool.cbSize = TTTOOLINFOW_V2_SIZE;
  tool.hwnd = owner;
  tool.uId = reinterpret_cast<UINT_PTR>(control);
  if (!SendMessageW(toolTip, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&tool))) return std::nullopt;
  tool.lpszText = text.data();
  SendMessageW(toolTip, TTM_GETTEXTW, text.size(), reinterpret_cast<LPARAM>(&tool));
  return std::wstring(text.data());
}

// Texts that do not fit are cut where the next control begins (or at the
// field's edge) and shown whole as the tooltip; the rest have none.
TEST_F(Win32WindowTest, TextsThatDoNotFitAreShownWholeAsTooltips) {
  // The tooltip window is fetched from the window itself, since every tool is registered on it.
  const HWND tip = window->ToolTipWindow();
  ASSERT_NE(tip, nullptr);
  auto tipOf = [&](Control c) { return ToolTipOf(tip, main, Item(c)); };
  const std::string reason =
      "COM Open - port \\\\.\\COM20 cann't be opened: busy: another program holds it; close it and try again";
  window->ShowStatus(reason, Colour::Red, 0, kPriorityConnection);
  EXPECT_EQ(window->GetText(Control::LabelInfo), reason) << "the status line keeps the whole reason";
  EXPECT_EQ(tipOf(Control::LabelInfo), Widen(reason));
  // The label is cut no further right than the EEPROM label, while GetText still returns the whole
  // reason.
  EXPECT_LE(window->GetGeometry(Control::LabelInfo).Right(), Designed(Control::LabelEEinfo).place.left);
  // The mouse must reach a static for its tooltip to show.
  EXPECT_TRUE(StyleOf(Item(Control::LabelInfo)) & SS_NOTIFY);
  // A status that fits removes the tooltip instead of leaving the old one in place.
  window->ShowStatus("Ignition connected", Colour::Lime, 0, kPriorityConnection);
  EXPECT_EQ(tipOf(Control::LabelInfo), std::nullopt);

  std::string accepted;
  // Thirty entries of the form "0x100(CD100) " make a list far wider than the label.
  for (int key = 100; key < 130; ++key) accepted += "0x" + std::to_string(key) + "(CD" + std::to_string(key) + ") ";
  window->ShowCreateList(accepted);
  EXPECT_EQ(tipOf(Control::LabelCreateList), Widen(accepted));
  // The create list is cut where the EEPROM from field begins.
  EXPECT_LE(window->GetGeometry(Control::LabelCreateList).Right(), window->GetGeometry(Control::EditEEfrom).left);

  const std::string processor =
      "0x14 - ATmega328P /pagesize: 128/  (Lock fuse:BLB1=3  BLB0=1   LB=3)[0-FL]1111_1111  [1-Lock]1100_1111  "
      "[2-FE]1111_1101  [3-FH]1101_1010  ";
  window->SetText(Control::EditProcessor, processor);
  EXPECT_EQ(tipOf(Control::EditProcessor), Widen(processor));
  // A shorter processor text that fits drops the tooltip again.
  window->SetText(Control::EditProcessor, "0x14 - ATmega328P");
  EXPECT_EQ(tipOf(Control::EditProcessor), std::nullopt);
  // A file path that fits its field gets no tooltip.
  window->SetText(Control::EditFile, "C:\\fw\\261216a_CD265.hex");
  EXPECT_EQ(tipOf(Control::EditFile), std::nullopt);
}

// Every address the EEPROM fields show fits inside them whole.
TEST_F(Win32WindowTest, AddressFieldsShowTheirWholeText) {
  // Each sample is measured with the edit's own font against EM_GETRECT's formatting rectangle,
  // which is the room the text gets inside the borders and margins.
  for (Control c : {Control::EditEEfrom, Control::EditEEto}) {
    const HWND edit = Item(c);
    RECT room{};
    SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&room));
    HDC dc = GetDC(edit);
    const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(edit, WM_GETFONT, 0, 0)));
    // Both letter cases of the hex digits are measured, since their widths may differ in a
    // proportional font.
    for (const wchar_t* text : {L"0x0000", L"0x3fff", L"0xffff", L"0xFFFF"}) {
      SIZE size{};
      GetTextExtentPoint32W(dc, text, lstrlenW(text), &size);
      EXPECT_LE(size.cx, room.right - room.left) << ControlName(c) << " " << Narrow(text);
    }
    // The old font is selected back before the DC is released.
    SelectObject(dc, old);
    ReleaseDC(edit, dc);
  }
  // The "-" between them is not covered.
  EXPECT_LE(PlaceOf(Item(Control::EditEEfrom)).right, Designed(Control::LabelEE1).place.left + 1);
}

// AUTO's small caption (8 px while AUTO is off) is drawn in the text
// colour, not smoothed to the grey of a disabled button.
TEST_F(Win32WindowTest, SmallCaptionsAreDrawnInTheTextColour) {
  // The caption is rendered into a 32-bit DIB through WM_PRINTCLIENT, so its pixels can be read
  // without anything shown on screen.
  window->SetFontSize(Control::ButtonAuto, 8);
  const HWND button = Item(Control::ButtonAuto);
  RECT r{};
  GetClientRect(button, &r);
  BITMAPINFO info{};
  // The negative height makes the DIB top-down, so row y begins at pixel y times the width.
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), r.right, -r.bottom, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  const HGDIOBJ old = SelectObject(dc, bitmap);
  SendMessageW(button, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
  // GdiFlush finishes any pending drawing before the bits are read.
  GdiFlush();
  // The caption's pixels: inside the frame, not the face colour.
  const COLORREF face = GetSysColor(COLOR_BTNFACE), ink = GetSysColor(COLOR_BTNTEXT);
  int text = 0, full = 0;
  const auto* pixel = static_cast<const std::uint32_t*>(bits);
  // A 4-pixel margin on every side skips the button's frame.
  for (int y = 4; y < r.bottom - 4; ++y)
    for (int x = 4; x < r.right - 4; ++x) {
      const std::uint32_t p = pixel[y * r.right + x];
      // DIB pixels are stored as 0x00RRGGBB while COLORREF is 0x00BBGGRR, so the channels are
      // swapped back.
      const COLORREF c = RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
      // Face pixels are skipped, and every other pixel must be exactly the text colour, so a
      // smoothed edge in any other shade fails the test.
      if (c == face) continue;
      ++text;
      if (c == ink) ++full;
    }
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  // Ten or fewer non-face pixels means no caption was drawn.
  ASSERT_GT(text, 10) << "no caption was drawn";
  EXPECT_EQ(full, text) << "caption pixels in another colour than the text's";
}

TEST_F(Win32WindowTest, ColoursAreDrawnThroughControlColourMessages) {
  // WM_CTLCOLOR messages are sent the way a control sends them, with a memory DC in place of the
  // control's DC.
  HDC dc = CreateCompatibleDC(nullptr);
  auto colour = [&](Control c, UINT message) {
    // Returns the brush the window answers with, as the raw LRESULT.
    return SendMessageW(main, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(Item(c)));
  };
  auto brushColour = [](LRESULT brush) {
    LOGBRUSH b{};
    GetObjectW(reinterpret_cast<HBRUSH>(brush), sizeof b, &b);
    return b.lbColor;
  };
  window->SetColour(Control::LabelInfo, Colour::Red);
  const LRESULT red = colour(Control::LabelInfo, WM_CTLCOLORSTATIC);
  EXPECT_EQ(brushColour(red), RGB(255, 0, 0));
  // The background colour of the DC is set to match the brush.
  EXPECT_EQ(GetBkColor(dc), RGB(255, 0, 0));
  EXPECT_EQ(colour(Control::LabelInfo, WM_CTLCOLORSTATIC), red);  // one brush per colour

  window->SetColour(Control::EditFile, Colour::Aqua);
  EXPECT_EQ(brushColour(colour(Control::EditFile, WM_CTLCOLOREDIT)), RGB(0, 255, 255));
  window->SetColour(Control::EditFile, Colour::ButtonFace);
  // ButtonFace gives the current system face colour, just as ColourRef does.
  EXPECT_EQ(brushColour(colour(Control::EditFile, WM_CTLCOLOREDIT)), GetSysColor(COLOR_BTNFACE));

  // A text colour holds while the control is enabled.
  window->SetFontColour(Control::LabelEE1, Colour::Gray);
  // The DC's text colour is reset first, so the read afterwards shows only what the window itself
  // set.
  SetTextColor(dc, RGB(1, 2, 3));
  colour(Control::LabelEE1, WM_CTLCOLORSTATIC);
  EXPECT_EQ(GetTextColor(dc), RGB(128, 128, 128));
  window->SetEnabled(Control::LabelEE1, false);
  SetTextColor(dc, RGB(1, 2, 3));
  colour(Control::LabelEE1, WM_CTLCOLORSTATIC);
  // Once the label is disabled, the text colour is no longer set to Gray.
  EXPECT_NE(GetTextColor(dc), RGB(128, 128, 128));
  DeleteDC(dc);
}

TEST_F(Win32WindowTest, ProgressBars) {
  const HWND bar = Item(Control::ProgressBarTotal);
  window->SetProgressRange(Control::ProgressBarTotal, 0, 0);
  EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 1);  // never an empty range
  // PBM_GETRANGE with FALSE returns the upper limit, so a 0..0 range reads 1 and the 0..1000 range
  // reads 1000.
  window->SetProgressRange(Control::ProgressBarTotal, 0, 1000);
  window->SetProgressPosition(Control::ProgressBarTotal, 420);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 420);
  EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 1000);
}

TEST_F(Win32WindowTest, WindowPlaceAndClientSize) {
  // SetClientSize sets the client area and not the outer frame; moving the window while keeping
  // its outer size must leave the client height unchanged.
  window->SetClientSize(800, 300);
  EXPECT_EQ(window->ClientWidth(), 800);
  EXPECT_EQ(window->ClientHeight(), 300);
  WindowRect r = window->GetWindowRect();
  const int width = r.right - r.left, height = r.bottom - r.top;
  window->SetWindowRect({100, 120, 100 + width, 120 + height});
  r = window->GetWindowRect();
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 120);
  EXPECT_EQ(r.right - r.left, width);
  EXPECT_EQ(window->ClientHeight(), 300);
}

TEST_F(Win32WindowTest, TimerHotKeyAndCompanionMessagesReachTheLogic) {
  window->StartTimer(10);
  Pump(300);
  // A 10 ms timer over 300 ms must tick more than twice, which leaves room for late timer
  // messages.
  EXPECT_GT(events.ticks, 2);

  // The lParam carries the modifiers in the low word and the virtual key in the high word, here no
  // modifiers and F11.
  SendMessageW(main, WM_HOTKEY, kHotKeyId, MAKELPARAM(0, VK_F11));
  EXPECT_EQ(events.hotKeys, std::vector<int>{kHotKeyId});

  PostMessageW(main, kCompanionMessage, 5, static_cast<LPARAM>(kCalibrationCode));
  // Only kCompanionMessage itself may reach Companion; the next message number must be ignored.
  PostMessageW(main, kCompanionMessage + 1, 6, 7);  // not ours
  Pump();
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{5, kCalibrationCode}};
  EXPECT_EQ(events.companions, expected);
}

// A companion's window that records what it is posted.
std::vector<std::pair<WPARAM, LPARAM>> companionHeard;
// Records only kCompanionMessage and leaves every other message to DefWindowProcW.
LRESULT CALLBACK CompanionProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kCompanionMessage) {
    companionHeard.emplace_back(wParam, lParam);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Two windows share the companion's class and one window has another class; PostToWindowClass must
// reach both companion windows and not the third.
TEST_F(Win32WindowTest, PostsToEveryWindowOfTheCompanionsClass) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = CompanionProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TFormHlav";
  // If the class is already registered in this process, the call fails but the existing class
  // keeps being used.
  RegisterClassW(&wc);
  wc.lpszClassName = L"TOther";
  RegisterClassW(&wc);
  const HWND first = CreateWindowExW(0, L"TFormHlav", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
  const HWND second = CreateWindowExW(0, L"TFormHlav", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
  const HWND other = CreateWindowExW(0, L"TOther", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_TRUE(first && second && other);
  companionHeard.clear();
  window->PostToWindowClass("TFormHlav", kCompanionMessage, 9, kPortWanted);
  Pump();
  const std::vector<std::pair<WPARAM, LPARAM>> expected = {{9, static_cast<LPARAM>(kPortWanted)},
                                                           {9, static_cast<LPARAM>(kPortWanted)}};
  EXPECT_EQ(companionHeard, expected);
  // Only the windows are destroyed; both classes stay registered.
  for (HWND w : {first, second, other}) DestroyWindow(w);
}

// MayClose is asked on each close attempt; a refusal keeps the window and posts no quit, while
// consent ends the message loop but leaves the window alive.
TEST_F(Win32WindowTest, CloseAsksTheLogic) {
  events.allowClose = false;
  SendMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_EQ(events.closeQueries, 1);
  EXPECT_FALSE(Pump());
  EXPECT_TRUE(IsWindow(main));

  events.allowClose = true;
  // CloseWindow goes through the same MayClose query as a WM_CLOSE.
  window->CloseWindow();
  EXPECT_EQ(events.closeQueries, 2);
  EXPECT_TRUE(Pump());  // the message loop ends
  EXPECT_TRUE(IsWindow(main));  // the logic may still draw while it ends
}

TEST_F(Win32WindowTest, BoxesAreOwnedByTheWindowAndAnsweredByTheirButtons) {
  struct Case {
    BoxButtons buttons;
    int button;
    BoxAnswer answer;
  };
  for (const Case& c : {Case{BoxButtons::YesNo, IDYES, BoxAnswer::Yes}, Case{BoxButtons::YesNo, IDNO, BoxAnswer::No},
                        Case{BoxButtons::Ok, IDOK, BoxAnswer::Ok}}) {
    HWND owner = nullptr;
    // A helper thread waits up to about 5 seconds (500 tries of 10 ms) for the dialog-class box
    // titled Warning, records its owner and clicks the chosen button, while ShowMessageBox blocks
    // on the test thread.
    std::thread driver([&] {
      for (int i = 0; i < 500; ++i) {
        if (HWND box = FindWindowW(L"#32770", L"Warning")) {
          owner = GetWindow(box, GW_OWNER);
          // Posted rather than sent, so the click is handled on the box's own thread and the
          // helper does not block.
          PostMessageW(GetDlgItem(box, c.button), BM_CLICK, 0, 0);
          return;
        }
        Sleep(10);
      }
    });
    const BoxAnswer answer = window->ShowMessageBox("Are you sure?", "Warning", c.buttons, BoxIcon::Warning);
    // Joining before the checks makes the helper's write to owner visible to this thread.
    driver.join();
    EXPECT_EQ(owner, main);
    EXPECT_EQ(answer, c.answer);
    // Once the box has been answered, the window no longer reports a box as open.
    EXPECT_FALSE(window->MessageBoxOpen());
  }
}

}  // namespace
}  // namespace pelmora::win32
