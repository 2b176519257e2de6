/*
 * Builds and runs the main window on plain Win32. The constructor registers the class and creates
 * a fixed-frame, topmost window sized to the designed client area. Build then creates one child
 * window per designed control, using the control's ID. WindowProc finds the object through
 * GWLP_USERDATA, stored at WM_NCCREATE, and Handle turns commands, ticks, hot keys and companion
 * messages into WindowEvents calls once Attach has given a receiver. Each control's place,
 * visibility, font and colours live in its ControlState: Ui setters change that state and then
 * reapply it, while fonts and brushes are cached until the destructor.
 */
#include "ui/win32/Win32Window.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "ui/win32/Win32Text.h"

namespace pelmora::win32 {

namespace {

// The one timer the window runs. WM_TIMER with any other id is ignored.
constexpr UINT_PTR kTimerId = 1;
// What a drop-down list opens below its field.
constexpr int kComboDropHeight = 200;
constexpr int kFaceLength = LF_FACESIZE;
// Smoothing thins the strokes of so small a font to grey, which reads as a
// disabled control (AUTO's caption while AUTO is off): drawn crisp instead.
constexpr int kCrispBelowSize = 10;
// A tooltip wider than this wraps.
constexpr int kToolTipWidth = 600;
// The EEPROM address fields hold "0x" and four hexadecimal digits.
constexpr const wchar_t* kAddressTexts[] = {L"0x0000", L"0xffff", L"0xFFFF", L"0x3fff"};

ControlKind KindOf(Control c) { return Designed(c).kind; }

COLORREF ButtonFace() { return GetSysColor(COLOR_BTNFACE); }

// Allocates length+1 for the NUL that GetWindowTextW writes, then trims to what was actually
// copied.
std::wstring WindowText(HWND hwnd) {
  const int length = GetWindowTextLengthW(hwnd);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(got, 0)));
  return text;
}

// A failure inside a handler ends neither the handler's message nor the
// program; a GUI program has no console, so it goes to the debugger too.
void Report(const char* what) {
  std::fprintf(stderr, "pelmora: %s\n", what);
  OutputDebugStringW(Widen(std::string("pelmora: ") + what + "\n").c_str());
}

// Flags the bool that FaceInstalled passed in, then returns 0 to stop the enumeration at the first
// family found.
int CALLBACK FaceFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

// The width `text` takes in `hwnd`'s font.
int TextWidth(HWND hwnd, const std::wstring& text) {
  // Measures with the control's own font selected into a screen DC, and restores the old font
  // before releasing the DC.
  HDC dc = GetDC(hwnd);
  if (!dc) return 0;
  const HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, oldFont);
  ReleaseDC(hwnd, dc);
  return size.cx;
}

// The room an edit draws its text in: inside its frame and margins.
int EditRoom(HWND hwnd) {
  RECT r{};
  SendMessageW(hwnd, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&r));
  return r.right - r.left;
}

// Enumerates only the families matching the face name. lstrcpynW cuts a longer name to
// LF_FACESIZE, including its NUL.
bool FaceInstalled(HDC dc, const wchar_t* face) {
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  lstrcpynW(wanted.lfFaceName, face, kFaceLength);
  bool found = false;
  EnumFontFamiliesExW(dc, &wanted, FaceFound, reinterpret_cast<LPARAM>(&found), 0);
  return found;
}

// What PostToWindowClass hands to EnumWindows through its LPARAM.
struct PostTarget {
  std::wstring className;
  UINT message;
  WPARAM first;
  LPARAM second;
};

BOOL CALLBACK PostIfClass(HWND hwnd, LPARAM data) {
  const auto* target = reinterpret_cast<const PostTarget*>(data);
  wchar_t name[256];
  // Class names compare without case, as FindWindow compares them.
  if (GetClassNameW(hwnd, name, 256) > 0 && lstrcmpiW(name, target->className.c_str()) == 0)
    PostMessageW(hwnd, target->message, target->first, target->second);
  // Always continues, so every top-level window of that class gets the message, not only the first
  // one found.
  return TRUE;
}

BOOL CALLBACK AddMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* monitors = reinterpret_cast<std::vector<MonitorArea>*>(data);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  // A monitor whose info cannot be read is skipped, and the enumeration goes on. Areas are the
  // full monitor rectangles.
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& r = info.rcMonitor;
  const MonitorArea area{r.left, r.top, r.right - r.left, r.bottom - r.top};
  // The primary monitor first, as the logic expects the platform's order.
  if (info.dwFlags & MONITORINFOF_PRIMARY)
    monitors->insert(monitors->begin(), area);
  else
    monitors->push_back(area);
  return TRUE;
}

}  // namespace

// Picks the first installed face in the listed order. The check runs once, when the static is
// first initialised. Without a screen DC, or with none of the faces installed, MS Shell Dlg 2
// remains.
std::wstring FormFaceName() {
  static const std::wstring face = [] {
    HDC dc = GetDC(nullptr);
    std::wstring chosen = L"MS Shell Dlg 2";
    for (const wchar_t* candidate : {L"Tahoma", L"Liberation Sans", L"Arial", L"DejaVu Sans", L"Microsoft Sans Serif"})
      if (dc && FaceInstalled(dc, candidate)) {
        chosen = candidate;
        break;
      }
    if (dc) ReleaseDC(nullptr, dc);
    return chosen;
  }();
  return face;
}

// ---- the window ----

Win32Window::Win32Window(HINSTANCE instanceIn, std::vector<std::string> commandLineIn)
    : instance(instanceIn), commandLine(std::move(commandLineIn)), faceName(FormFaceName()) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // A system colour index plus one is how a class brush names a system colour.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kWindowClass;
  // A second window in one process (tests) finds the class registered.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;

  // There is no sizing border and no maximise box, so only the logic changes the window's size.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
  const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST;
  // The outer size is derived from the designed client size with the same style and exStyle, so
  // the client area comes out at exactly the designed size.
  RECT outer{0, 0, kDesignedClientWidth, kDesignedClientHeight};
  AdjustWindowRectEx(&outer, style, FALSE, exStyle);
  // this travels as the creation parameter. Until CreateWindowExW returns and sets window,
  // WindowProc passes every message on to DefWindowProcW.
  window = CreateWindowExW(exStyle, kWindowClass, L"", style, CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                           outer.bottom - outer.top, nullptr, nullptr, instance, this);
  // Build creates the children inside the window, so it runs only when creation succeeded.
  if (window) Build();
}

Win32Window::~Win32Window() {
  // events is cleared first, so messages sent while the window is destroyed reach no logic.
  events = nullptr;
  if (window) {
    if (hotKeyGlobal) UnregisterHotKey(window, hotKeyId);
    DestroyWindow(window);
  }
  if (hotKeyAccelerator) DestroyAcceleratorTable(hotKeyAccelerator);
  // Fonts and brushes are deleted only after the window and the controls that use them are
  // destroyed.
  for (auto& [key, font] : fonts) DeleteObject(font);
  for (auto& [colour, brush] : brushes) DeleteObject(brush);
}

void Win32Window::Attach(WindowEvents* eventsIn) { events = eventsIn; }

void Win32Window::Build() {
  // Texts a control cuts show whole in a tooltip, as the Qt window's do.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  toolTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr, instance,
                            nullptr);
  if (toolTip) SendMessageW(toolTip, TTM_SETMAXTIPWIDTH, 0, kToolTipWidth);
  for (const DesignedControl& d : DesignedControls()) {
    // The state is filled from the design before the child window exists, because ApplyFont and
    // Place read it.
    ControlState& s = controls[Index(d.id)];
    const DesignedLook look = DesignedStyle(d.id);
    s.place = d.place;
    s.shown = d.visible;
    s.fontSize = d.fontSize;
    s.bold = look.bold;
    s.italic = look.italic;
    s.fontColour = look.fontColour;

    // Labels and bevels stay STATIC; each other kind below sets its own class and styles.
    const wchar_t* windowClass = L"STATIC";
    DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
    DWORD exStyle = 0;
    switch (d.kind) {
      case ControlKind::Label:
        // SS_NOTIFY: a static lets the mouse through to the window below
        // otherwise, and its tooltip would never show.
        style |= SS_NOPREFIX | SS_NOTIFY | (look.centred ? SS_CENTER : SS_LEFTNOWORDWRAP);
        break;
      case ControlKind::Edit:
        windowClass = L"EDIT";
        style |= WS_TABSTOP | ES_AUTOHSCROLL | (DesignedReadOnly(d.id) ? ES_READONLY : 0);
        exStyle = WS_EX_CLIENTEDGE;
        break;
      case ControlKind::Button:
        windowClass = L"BUTTON";
        // A designed text colour needs a button the window draws itself.
        s.ownerDrawn = look.fontColour.has_value();
        // An owner-drawn button gets no default-button style. The DM_GETDEFID answer in Handle
        // decides which button Enter presses.
        style |= WS_TABSTOP | (s.ownerDrawn ? BS_OWNERDRAW : look.defaultButton ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        break;
      case ControlKind::ComboBox:
        windowClass = L"COMBOBOX";
        style |= WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
        break;
      case ControlKind::ProgressBar:
        windowClass = PROGRESS_CLASSW;
        style |= PBS_SMOOTH;
        break;
      case ControlKind::CheckBox:
        windowClass = L"BUTTON";
        style |= WS_TABSTOP | BS_AUTOCHECKBOX;
        break;
      case ControlKind::Group:
        windowClass = L"BUTTON";
        style |= BS_GROUPBOX;
        break;
      case ControlKind::Bevel: style |= SS_ETCHEDHORZ; break;
    }
    // Each control is created at size zero and moved into place by Place once its font is set. The
    // control ID in the HMENU slot is what WM_COMMAND and ControlOfId later map back to the
    // control.
    s.hwnd = CreateWindowExW(exStyle, windowClass, Widen(d.text).c_str(), style, 0, 0, 0, 0, window,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(ControlId(d.id))), instance, nullptr);
    if (!s.hwnd) continue;
    ApplyFont(d.id);
    // Narrow fields need their whole width for the text; the address
    // fields ("0xFFFF" in a field 47 wide) all of it.
    const bool address = d.id == Control::EditEEfrom || d.id == Control::EditEEto;
    if (d.kind == ControlKind::Edit)
      SendMessageW(s.hwnd, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, address ? MAKELPARAM(0, 0) : MAKELPARAM(1, 1));
    Place(d.id);
    // The first address field is too narrow for "0x0000" inside its frame:
    // it grows to the left, where nothing stands, so that its right edge
    // and the "-" after it stay.
    if (d.id == Control::EditEEfrom) {
      int widest = 0;
      // Measures each sample text in the field's font and keeps the widest, so that any of them
      // fits.
      for (const wchar_t* text : kAddressTexts) widest = std::max(widest, TextWidth(s.hwnd, text));
      // One pixel more for the caret behind the last digit.
      const int missing = widest + 1 - EditRoom(s.hwnd);
      if (missing > 0) {
        s.place.left -= missing;
        s.place.width += missing;
        Place(d.id);
      }
    }
  }
  // The groups lie under their controls, which are their siblings here.
  for (Control group : {Control::GroupHW, Control::GroupSet})
    SetWindowPos(ControlWindow(group), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The design lays both layouts over each other: its labels keep their
  // text's size until the window shows a layout.
  for (const DesignedControl& d : DesignedControls())
    if (d.kind == ControlKind::Label) FitLabel(d.id, false);
  // Visibility is applied last, after fitting, so each control shows at its final size. A child of
  // a hidden group stays hidden.
  for (const DesignedControl& d : DesignedControls()) ApplyVisibility(d.id);
}

void Win32Window::Show(int showCommand) {
  if (!window) return;
  ShowWindow(window, showCommand);
  UpdateWindow(window);
  SetForegroundWindow(window);
}

int Win32Window::Run() {
  MSG msg;
  BOOL got;
  // GetMessageW returns -1 on failure, which ends the loop with code 1. It returns 0 on WM_QUIT,
  // whose wParam holds the code given to PostQuitMessage.
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
    if (got == -1) return 1;
    // The accelerator exists only when the key could not be grabbed globally. It is tried first,
    // and a key it translates goes no further.
    if (hotKeyAccelerator && TranslateAcceleratorW(window, hotKeyAccelerator, &msg)) continue;
    // Tab between the controls; Enter presses the default button.
    if (window && IsDialogMessageW(window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

LRESULT CALLBACK Win32Window::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages before WM_NCCREATE, or while window is not yet set or already cleared, go straight to
  // DefWindowProcW.
  if (!self || self->window != hwnd) return DefWindowProcW(hwnd, message, wParam, lParam);
  // No exception may unwind through the system's frames.
  try {
    return self->Handle(message, wParam, lParam);
  } catch (const std::exception& e) {
    Report(e.what());
  } catch (...) {
    Report("unknown failure in a window handler");
  }
  // A handler that failed answers 0.
  return 0;
}

LRESULT Win32Window::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND: OnCommand(wParam, lParam); return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      // A control without colours of its own keeps the default drawing from DefWindowProcW.
      if (const std::optional<LRESULT> brush = OnControlColour(message, wParam, lParam)) return *brush;
      break;
    case WM_DRAWITEM: DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)); return TRUE;
    case DM_GETDEFID: {
      // Enter presses the upload button only while it is enabled and effectively shown, which
      // includes its group. Otherwise no button is the default.
      const HWND upload = ControlWindow(Control::ButtonUpload);
      if (upload && EffectivelyShown(Control::ButtonUpload) && IsWindowEnabled(upload))
        return MAKELRESULT(ControlId(Control::ButtonUpload), DC_HASDEFID);
      return 0;
    }
    case WM_TIMER:
      if (wParam == kTimerId && events) events->Tick();
      return 0;
    case WM_HOTKEY:
      if (events) events->HotKey(static_cast<int>(wParam));
      return 0;
    case kCompanionMessage:
      if (events) events->Companion(static_cast<std::int64_t>(wParam), static_cast<std::int64_t>(lParam));
      return 0;
    case WM_CLOSE: OnClose(); return 0;
    // Clearing window sends later messages to DefWindowProcW and keeps the destructor from
    // destroying the window a second time.
    case WM_DESTROY: window = nullptr; return 0;
    default: break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// A pointer to member lets one guard against a missing receiver serve both Pressed and Changed.
void Win32Window::Emit(void (WindowEvents::*event)(Control), Control c) {
  if (events) (events->*event)(c);
}

void Win32Window::OnCommand(WPARAM wParam, LPARAM) {
  const int id = LOWORD(wParam);
  const int code = HIWORD(wParam);
  // The accelerator that stands in for a hot key the system refused.
  if (code == 1 && !hotKeyGlobal && hotKeyAccelerator && id == hotKeyId) {
    if (events) events->HotKey(id);
    return;
  }
  const std::optional<Control> c = ControlOfId(id);
  // IDs outside the control range are ignored.
  if (!c) return;
  const HWND hwnd = ControlWindow(*c);
  switch (KindOf(*c)) {
    case ControlKind::Button:
      // Enter reaches the default button through the dialog manager even
      // while it cannot be pressed.
      if (code == BN_CLICKED && IsWindowEnabled(hwnd) && EffectivelyShown(*c)) Emit(&WindowEvents::Pressed, *c);
      break;
    case ControlKind::CheckBox:
      if (code == BN_CLICKED) Emit(&WindowEvents::Changed, *c);
      break;
    case ControlKind::Edit:
      if (code == EN_CHANGE) Emit(&WindowEvents::Changed, *c);
      break;
    case ControlKind::ComboBox:
      // Only the operator's choice: CB_SETCURSEL sends nothing.
      if (code == CBN_SELCHANGE) Emit(&WindowEvents::Changed, *c);
      break;
    default: break;
  }
}

std::optional<LRESULT> Win32Window::OnControlColour(UINT message, WPARAM wParam, LPARAM lParam) {
  const auto hwnd = reinterpret_cast<HWND>(lParam);
  const std::optional<Control> c = ControlOfId(GetDlgCtrlID(hwnd));
  // The handle must be this control's own, not some other child window that reports the same ID.
  if (!c || controls[Index(*c)].hwnd != hwnd) return std::nullopt;
  const ControlState& s = controls[Index(*c)];
  if (!s.background && !s.fontColour) return std::nullopt;
  const auto dc = reinterpret_cast<HDC>(wParam);
  // The default answer also prepares the DC's usual colours, which the lines below then override.
  const LRESULT standard = DefWindowProcW(window, message, wParam, lParam);
  // A text colour holds only while the control is enabled: disabled is grey.
  if (s.fontColour && IsWindowEnabled(hwnd)) SetTextColor(dc, ColourRef(*s.fontColour, GetSysColor(COLOR_BTNTEXT)));
  if (!s.background) return standard;
  const COLORREF background = ColourRef(*s.background, ButtonFace());
  SetBkColor(dc, background);
  // The brush is cached per colour, so repainting creates no new brush, and the window keeps
  // ownership of it.
  return reinterpret_cast<LRESULT>(Brush(background));
}

void Win32Window::DrawButton(const DRAWITEMSTRUCT& item) {
  const std::optional<Control> c = ControlOfId(static_cast<int>(item.CtlID));
  if (!c || item.CtlType != ODT_BUTTON) return;
  const ControlState& s = controls[Index(*c)];
  RECT r = item.rcItem;
  const bool pushed = item.itemState & ODS_SELECTED;
  const bool disabled = item.itemState & ODS_DISABLED;
  // Draws the button face and frame first. While the button is pushed, the text is then offset one
  // pixel down and to the right.
  DrawFrameControl(item.hDC, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));
  if (pushed) OffsetRect(&r, 1, 1);
  const HGDIOBJ oldFont = SelectObject(item.hDC, Font(s.fontSize, s.bold, s.italic));
  SetBkMode(item.hDC, TRANSPARENT);
  // A disabled button always draws grey text. Otherwise it uses the designed colour, or the
  // system's button text colour when none is designed.
  SetTextColor(item.hDC, disabled || !s.fontColour ? GetSysColor(disabled ? COLOR_GRAYTEXT : COLOR_BTNTEXT)
                                                   : ColourRef(*s.fontColour, GetSysColor(COLOR_BTNTEXT)));
  const std::wstring text = WindowText(item.hwndItem);
  DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &r,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(item.hDC, oldFont);
  if (item.itemState & ODS_FOCUS) {
    RECT focus = item.rcItem;
    // The focus rectangle sits 3 pixels inside the frame.
    InflateRect(&focus, -3, -3);
    DrawFocusRect(item.hDC, &focus);
  }
}

bool Win32Window::OnClose() {
  // A WM_CLOSE arriving after a close has already succeeded returns at once.
  if (closed) return true;
  // The logic may refuse, and then nothing changes.
  if (events && !events->MayClose()) return false;
  closed = true;
  if (timerRunning) KillTimer(window, kTimerId);
  timerRunning = false;
  // The window itself stays until its owner is done with the logic, which
  // still draws into it while it ends.
  ShowWindow(window, SW_HIDE);
  // Ends Run's loop with exit code 0.
  PostQuitMessage(0);
  return true;
}

// ---- fonts, brushes, places ----

HFONT Win32Window::Font(int size, bool bold, bool italic) {
  // Fonts are shared by size, weight and slant. Each combination is created once and kept until
  // the destructor.
  const auto key = std::make_tuple(size, bold, italic);
  if (const auto found = fonts.find(key); found != fonts.end()) return found->second;
  // A negative height is the character height in pixels, as designed.
  const DWORD quality = size < kCrispBelowSize ? NONANTIALIASED_QUALITY : DEFAULT_QUALITY;
  // For example, size 8 asks for a character height of 8 pixels, drawn without smoothing because 8
  // is below kCrispBelowSize.
  HFONT font = CreateFontW(-size, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, italic, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, quality, DEFAULT_PITCH | FF_SWISS,
                           faceName.c_str());
  fonts.emplace(key, font);
  return font;
}

HBRUSH Win32Window::Brush(COLORREF colour) {
  if (const auto found = brushes.find(colour); found != brushes.end()) return found->second;
  HBRUSH brush = CreateSolidBrush(colour);
  brushes.emplace(colour, brush);
  return brush;
}

void Win32Window::ApplyFont(Control c) {
  const ControlState& s = controls[Index(c)];
  SendMessageW(s.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(Font(s.fontSize, s.bold, s.italic)), TRUE);
}

void Win32Window::Place(Control c) {
  const ControlState& s = controls[Index(c)];
  int left = s.place.left, top = s.place.top;
  // Controls in a group keep places relative to the group but are its siblings here, so the
  // group's left and top are added. A control at 10,20 in a group at 100,50 lands at 110,70.
  if (const std::optional<Control> group = Designed(c).group) {
    left += controls[Index(*group)].place.left;
    top += controls[Index(*group)].place.top;
  }
  // A drop-down list's window reaches down over its list.
  const int height = s.place.height + (KindOf(c) == ControlKind::ComboBox ? kComboDropHeight : 0);
  MoveWindow(s.hwnd, left, top, s.place.width, height, TRUE);
}

bool Win32Window::EffectivelyShown(Control c) const {
  const std::optional<Control> group = Designed(c).group;
  // A control inside a hidden group counts as hidden even when its own flag says shown.
  return controls[Index(c)].shown && (!group || controls[Index(*group)].shown);
}

void Win32Window::ApplyVisibility(Control c) {
  // SW_SHOWNA shows the control without activating it, so the focus stays where it was.
  ShowWindow(ControlWindow(c), EffectivelyShown(c) ? SW_SHOWNA : SW_HIDE);
}

// Only shown siblings under the same parent count, and only those that start right of this control
// and overlap its vertical band. The nearest left edge bounds the room. A label at 10 with such a
// control at 90 gets 80; with none, it may reach the parent's width.
int Win32Window::RoomRightOf(Control c, int height) const {
  const std::optional<Control> parent = Designed(c).group;
  const Geometry& g = controls[Index(c)].place;
  int right = parent ? controls[Index(*parent)].place.width : ClientWidth();
  for (const DesignedControl& other : DesignedControls()) {
    const ControlState& o = controls[Index(other.id)];
    if (other.id == c || other.group != parent || !o.shown) continue;
    if (o.place.left > g.left && o.place.top < g.top + height && o.place.Bottom() > g.top)
      right = std::min(right, o.place.left);
  }
  return std::max(0, right - g.left);
}

void Win32Window::FitLabel(Control c, bool cutAtNext) {
  ControlState& s = controls[Index(c)];
  if (KindOf(c) != ControlKind::Label || !s.hwnd) return;
  const std::wstring text = WindowText(s.hwnd);
  HDC dc = GetDC(s.hwnd);
  const HGDIOBJ oldFont = SelectObject(dc, Font(s.fontSize, s.bold, s.italic));
  // A large box lets DT_CALCRECT report the text's natural width and height.
  RECT needed{0, 0, 4000, 4000};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &needed, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, oldFont);
  ReleaseDC(s.hwnd, dc);

  // Adds two pixels to the measured width; an empty text takes no width at all.
  const int wanted = text.empty() ? 0 : static_cast<int>(needed.right) + 2;
  // A label is at least one line high, even when its text is empty.
  const int height = std::max(static_cast<int>(needed.bottom), static_cast<int>(metrics.tmHeight));
  // Without cutting, as during Build, the label keeps its full text width.
  const int room = cutAtNext ? RoomRightOf(c, height) : wanted;
  // A cut text keeps its beginning, so it is drawn from the left.
  const bool cut = wanted > room;
  s.place.width = std::min(wanted, room);
  s.place.height = height;
  // Only the SS_TYPEMASK bits are replaced; SS_NOTIFY and the other flags stay.
  const LONG_PTR style = GetWindowLongPtrW(s.hwnd, GWL_STYLE) & ~static_cast<LONG_PTR>(SS_TYPEMASK);
  const LONG_PTR align = DesignedStyle(c).centred && !cut ? SS_CENTER : SS_LEFTNOWORDWRAP;
  SetWindowLongPtrW(s.hwnd, GWL_STYLE, style | align);
  Place(c);
  InvalidateRect(s.hwnd, nullptr, TRUE);
  // The tooltip carries the whole text only while the label cuts it; an empty text removes the
  // tooltip.
  SetToolTip(c, cut ? text : std::wstring());
}

void Win32Window::FitEdit(Control c) {
  const HWND hwnd = ControlWindow(c);
  if (KindOf(c) != ControlKind::Edit || !hwnd) return;
  const std::wstring text = WindowText(hwnd);
  // Edits work the same way: the tooltip appears only while the text is wider than the room the
  // edit draws in.
  SetToolTip(c, TextWidth(hwnd, text) > EditRoom(hwnd) ? text : std::wstring());
}

void Win32Window::SetToolTip(Control c, const std::wstring& whole) {
  ControlState& s = controls[Index(c)];
  // Nothing is done when the tip already holds this text, which keeps the add, update and delete
  // calls in step with toolText.
  if (!toolTip || !s.hwnd || s.toolText == whole) return;
  // The size of the first tool record every comctl32 knows: a program
  // without a manifest gets version 5, which refuses a larger one.
  TTTOOLINFOW tool{};
  tool.cbSize = TTTOOLINFOW_V2_SIZE;
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = window;
  tool.uId = reinterpret_cast<UINT_PTR>(s.hwnd);
  // The text is copied because lpszText takes a non-const pointer.
  std::wstring text = whole;
  tool.lpszText = text.data();
  // An empty text deletes the tool, a first text adds it, and a new text replaces it. s.toolText
  // records which of these states holds.
  if (whole.empty())
    SendMessageW(toolTip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  else if (s.toolText.empty())
    SendMessageW(toolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  else
    SendMessageW(toolTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  s.toolText = whole;
}

// Refits all labels under one parent, because each label's room depends on its siblings' places
// and visibility.
void Win32Window::RefitLabels(std::optional<Control> group) {
  for (const DesignedControl& d : DesignedControls())
    if (d.kind == ControlKind::Label && d.group == group) FitLabel(d.id);
}

// ---- Ui: boxes ----

void Win32Window::ShowSystemMessage(const std::string& text, const std::string& caption) {
  // Before the window exists: no owner.
  MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(), BoxStyle(BoxButtons::Ok, BoxIcon::Error));
}

BoxAnswer Win32Window::RunMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons,
                                     BoxIcon icon) {
  // The box is owned by the window, so it is modal to it.
  const int result = MessageBoxW(window, Widen(text).c_str(), Widen(caption).c_str(), BoxStyle(buttons, icon));
  return BoxAnswerOf(buttons, result);
}

// ---- Ui: controls ----

void Win32Window::SetText(Control c, const std::string& text) {
  const HWND hwnd = ControlWindow(c);
  const std::wstring wide = Widen(text);
  // A label resizes to its new text, and an edit only updates its tooltip. Combo boxes, progress
  // bars and bevels ignore the text.
  switch (KindOf(c)) {
    case ControlKind::Label:
      SetWindowTextW(hwnd, wide.c_str());
      FitLabel(c);
      break;
    case ControlKind::Edit:
      // Only a change is a change (EN_CHANGE reaches the logic).
      if (WindowText(hwnd) != wide) SetWindowTextW(hwnd, wide.c_str());
      FitEdit(c);
      break;
    case ControlKind::Button:
    case ControlKind::CheckBox:
    case ControlKind::Group: SetWindowTextW(hwnd, wide.c_str()); break;
    default: break;
  }
}

std::string Win32Window::GetText(Control c) const {
  const HWND hwnd = ControlWindow(c);
  switch (KindOf(c)) {
    case ControlKind::ComboBox: {
      // A combo box's text is that of its selected entry; with nothing selected it is empty.
      const LRESULT index = SendMessageW(hwnd, CB_GETCURSEL, 0, 0);
      if (index == CB_ERR) return {};
      const LRESULT length = SendMessageW(hwnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
      if (length == CB_ERR) return {};
      // One extra character for the NUL that CB_GETLBTEXT writes, which the resize then cuts off.
      std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
      SendMessageW(hwnd, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
      text.resize(static_cast<std::size_t>(length));
      return Narrow(text);
    }
    case ControlKind::ProgressBar:
    case ControlKind::Bevel: return {};
    default: return Narrow(WindowText(hwnd));
  }
}

void Win32Window::SetColour(Control c, Colour colour) {
  ControlState& s = controls[Index(c)];
  // The colour is kept in the state for the WM_CTLCOLOR* answers. A progress bar paints its own
  // background, so it also gets PBM_SETBKCOLOR.
  s.background = colour;
  if (KindOf(c) == ControlKind::ProgressBar)
    SendMessageW(s.hwnd, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(ColourRef(colour, ButtonFace())));
  InvalidateRect(s.hwnd, nullptr, TRUE);
}

void Win32Window::SetFontColour(Control c, Colour colour) {
  controls[Index(c)].fontColour = colour;
  InvalidateRect(ControlWindow(c), nullptr, TRUE);
}

void Win32Window::SetFontSize(Control c, int size) {
  controls[Index(c)].fontSize = size;
  ApplyFont(c);
  // A new size changes the text's extent, so the label is refitted. FitLabel returns at once for
  // other kinds of control.
  FitLabel(c);
}

void Win32Window::SetVisible(Control c, bool visible) {
  ControlState& s = controls[Index(c)];
  // An unchanged visibility returns early and skips all the refits.
  if (s.shown == visible) return;
  s.shown = visible;
  ApplyVisibility(c);
  // Hiding or showing a group reapplies each of its children, whose effective visibility follows
  // the group.
  if (KindOf(c) == ControlKind::Group)
    for (const DesignedControl& d : DesignedControls())
      if (d.group == c) ApplyVisibility(d.id);
  // The labels beside c are refitted, because their room may have grown or shrunk.
  RefitLabels(Designed(c).group);
}

void Win32Window::SetEnabled(Control c, bool enabled) {
  EnableWindow(ControlWindow(c), enabled);
  // Repaints so the text colour switches between the designed colour and grey.
  InvalidateRect(ControlWindow(c), nullptr, TRUE);
}

void Win32Window::SetReadOnly(Control c, bool readOnly) {
  if (KindOf(c) == ControlKind::Edit) SendMessageW(ControlWindow(c), EM_SETREADONLY, readOnly, 0);
}

void Win32Window::SetGeometry(Control c, const Geometry& g) {
  controls[Index(c)].place = g;
  Place(c);
  if (KindOf(c) == ControlKind::Group)
    for (const DesignedControl& d : DesignedControls())
      if (d.group == c) Place(d.id);
  // Refitting comes after every move, because label room depends on the new places.
  RefitLabels(Designed(c).group);
}

Geometry Win32Window::GetGeometry(Control c) const { return controls[Index(c)].place; }

void Win32Window::SetProgressRange(Control c, int min, int max) {
  // An empty range would leave the bar undrawable.
  SendMessageW(ControlWindow(c), PBM_SETRANGE32, static_cast<WPARAM>(min), std::max(max, min + 1));
}

void Win32Window::SetProgressPosition(Control c, int position) {
  SendMessageW(ControlWindow(c), PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void Win32Window::ComboClear(Control c) { SendMessageW(ControlWindow(c), CB_RESETCONTENT, 0, 0); }

void Win32Window::ComboAdd(Control c, const std::string& text, int number) {
  const std::wstring wide = Widen(text);
  // The number is attached to the entry at the index CB_ADDSTRING returned. A negative result
  // means the add failed, and nothing is attached.
  const LRESULT index = SendMessageW(ControlWindow(c), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
  if (index >= 0)
    SendMessageW(ControlWindow(c), CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(number));
}

void Win32Window::ComboSelect(Control c, int index) {
  SendMessageW(ControlWindow(c), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

std::optional<int> Win32Window::ComboSelectedNumber(Control c) const {
  const LRESULT index = SendMessageW(ControlWindow(c), CB_GETCURSEL, 0, 0);
  if (index == CB_ERR) return std::nullopt;
  // Returns the number stored by ComboAdd, not the entry's position in the list.
  return static_cast<int>(SendMessageW(ControlWindow(c), CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
}

void Win32Window::SetChecked(Control c, bool checked) {
  // An unchanged state sends no message and raises no event.
  if (IsChecked(c) == checked) return;
  SendMessageW(ControlWindow(c), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  // A change is a change, the window's own included, as the form's check
  // box handlers always heard it.
  Emit(&WindowEvents::Changed, c);
}

bool Win32Window::IsChecked(Control c) const {
  return SendMessageW(ControlWindow(c), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// ---- Ui: the window ----

void Win32Window::SetCaption(const std::string& caption) { SetWindowTextW(window, Widen(caption).c_str()); }

void Win32Window::SetClientSize(int width, int height) {
  RECT outer{0, 0, width, height};
  // The outer size comes from the window's current styles, so the client area gets exactly width
  // by height.
  AdjustWindowRectEx(&outer, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)));
  SetWindowPos(window, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int Win32Window::ClientWidth() const {
  RECT r{};
  GetClientRect(window, &r);
  return r.right - r.left;
}

int Win32Window::ClientHeight() const {
  RECT r{};
  GetClientRect(window, &r);
  return r.bottom - r.top;
}

WindowRect Win32Window::GetWindowRect() const {
  RECT r{};
  ::GetWindowRect(window, &r);
  // Returns screen coordinates of the whole window, frame included, as left, top, right and
  // bottom.
  return {r.left, r.top, r.right, r.bottom};
}

void Win32Window::SetWindowRect(const WindowRect& rect) {
  // The frame stays fixed: an outer size only changes the client area by
  // what the frame takes.
  const WindowRect now = GetWindowRect();
  // The frame's thickness is the outer size minus the client size.
  const int frameWidth = (now.right - now.left) - ClientWidth();
  const int frameHeight = (now.bottom - now.top) - ClientHeight();
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  // A size no larger than the frame would leave no client area, so only the position is applied.
  // With a frame 16 pixels wide, a requested width of 16 moves the window but keeps its size.
  if (width <= frameWidth || height <= frameHeight) flags |= SWP_NOSIZE;
  SetWindowPos(window, nullptr, rect.left, rect.top, width, height, flags);
}

void Win32Window::CloseWindow() {
  // The close goes through WM_CLOSE, so the logic's MayClose is asked just as for the operator's
  // own close.
  if (window) SendMessageW(window, WM_CLOSE, 0, 0);
}

std::optional<std::string> Win32Window::RunFileDialog(FileDialog which, const FileDialogRequest& request) {
  const bool save = IsSaveDialog(which);
  std::wstring name = DialogPath(request.fileName);
  // The buffer holds 32768 wide characters. The initial name is cut so it always leaves room for a
  // terminating NUL.
  std::vector<wchar_t> buffer(32768, L'\0');
  std::copy_n(name.begin(), std::min(name.size(), buffer.size() - 1), buffer.begin());
  const std::wstring filters = DialogFilterList(request.filter);
  const std::wstring directory = DialogPath(request.initialDirectory);
  const std::wstring extension = DefaultExtension(request.filter, request.filterIndex);

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = window;
  ofn.lpstrFilter = filters.c_str();
  // Filter indices start at 1; an index of 0 or below is raised to the first pair.
  ofn.nFilterIndex = static_cast<DWORD>(std::max(request.filterIndex, 1));
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = static_cast<DWORD>(buffer.size());
  ofn.lpstrInitialDir = directory.empty() ? nullptr : directory.c_str();
  ofn.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
  // OFN_NOCHANGEDIR leaves the process's current directory alone. A save dialog asks before
  // overwriting, and an open dialog requires an existing file.
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST |
              (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
  const BOOL chosen = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
  // Cancel and failure both give nullopt.
  if (!chosen) return std::nullopt;
  return Narrow(buffer.data());
}

std::vector<MonitorArea> Win32Window::Monitors() const {
  std::vector<MonitorArea> monitors;
  EnumDisplayMonitors(nullptr, nullptr, AddMonitor, reinterpret_cast<LPARAM>(&monitors));
  return monitors;
}

std::filesystem::path Win32Window::OwnPath() const {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // When the result equals the buffer's size, the path was cut. With MAX_PATH at 260, a result
    // of 260 retries with 520, and the buffer keeps doubling until the path fits.
    const DWORD got = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // On failure the base class's answer is used.
    if (got == 0) return Ui::OwnPath();
    if (got < path.size()) {
      path.resize(got);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);  // cut: a longer path
  }
}

bool Win32Window::RegisterHotKey(int id, std::string_view keyName) {
  const UINT key = VirtualKeyOf(keyName);
  // An unknown key name, or no window, registers nothing.
  if (!key || !window) return false;
  // Any previous global key is released first, so at most one is held.
  if (hotKeyGlobal) UnregisterHotKey(window, hotKeyId);
  hotKeyId = id;
  // The key is registered without modifiers.
  hotKeyGlobal = ::RegisterHotKey(window, id, 0, key) != 0;
  if (hotKeyGlobal) return true;
  // Another program holds the key: it still works while the window is
  // active, through the window's own accelerator.
  if (hotKeyAccelerator) DestroyAcceleratorTable(hotKeyAccelerator);
  // A one-entry table maps the bare virtual key to a WM_COMMAND carrying the hot key's id, which
  // OnCommand passes on as HotKey.
  ACCEL accelerator{FVIRTKEY, static_cast<WORD>(key), static_cast<WORD>(id)};
  hotKeyAccelerator = CreateAcceleratorTableW(&accelerator, 1);
  // false tells the caller the key is not global, although it still works through the accelerator.
  return false;
}

void Win32Window::PostToWindowClass(std::string_view className, std::uint32_t message, std::int64_t first,
                                    std::int64_t second) {
  PostTarget target{Widen(className), message, static_cast<WPARAM>(first), static_cast<LPARAM>(second)};
  // target lives on the stack for the whole EnumWindows call, which finishes every callback before
  // it returns.
  EnumWindows(PostIfClass, reinterpret_cast<LPARAM>(&target));
}

void Win32Window::StartTimer(int intervalMs) {
  // timerRunning is set only when SetTimer succeeded, so OnClose kills only a timer that exists. A
  // second call reuses the same timer id with the new interval.
  if (window && SetTimer(window, kTimerId, static_cast<UINT>(intervalMs), nullptr)) timerRunning = true;
}

}  // namespace pelmora::win32
