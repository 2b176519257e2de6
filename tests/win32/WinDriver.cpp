// pelmora_windriver: drives the pelmora.exe window from outside, as an
// operator would, through window messages only: finds the "TForm1" window,
// reads and sets its controls (child IDs 1000 + Control), clicks, presses
// the F11 hot key, answers its message boxes and waits for status texts.
//
// Commands come from the command line, one after another, each with a
// fixed number of arguments (see Usage). Every step prints what it saw;
// the first failed step ends the program with status 1 after a dump of
// the window, a bad command line with status 2.
//
// Only W messages are used: the ANSI forms convert through the code page,
// and wine's CB_GETLBTEXT in ANSI form returns a single character.
#include <windows.h>
#include <shellapi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Ui.h"

namespace {

using pelmora::Control;

// The form names in the order of Control, so that a name gives the ID.
constexpr const char* kNames[] = {
    "LabelPSWD", "EditFile", "ButtonSetFile", "ButtonSetFileExe", "ComboBoxComPort", "ButtonConnect", "ButtonUpload",
    "LabelInfo", "LabelInfo1", "ProgressBarTotal", "ProgressBarPart", "CheckBoxAutoDisconnect", "CheckBoxAutoUpload",
    "ButtonAuto", "ButtonSpecial", "ButtonDownload", "ButtonSpecTunnel", "ButtonER", "ButtonEW", "EditEEfrom",
    "EditEEto", "LabelEE1", "LabelEEinfo", "LabelCreateList", "Label1", "Label2", "Label3", "Label4", "Bevel1",
    "Bevel2", "Bevel3", "Bevel4", "GroupHW", "LabelProcessor", "EditProcessor", "LabelCustomer", "EditCustomer",
    "LabelHWKey", "EditHWKey", "LabelBLlen", "EditBLlen", "LabelBLver", "EditBLver", "GroupSet", "LabelSetInfo",
    "LabelBoot", "EditBoot", "LabelSN", "EditSN", "LabelLastProg", "EditLastProg", "LabelVerHex", "EditVerHex",
    "Label5", "EditNote"};
static_assert(sizeof kNames / sizeof kNames[0] == pelmora::kControlCount, "a name for every control");
static_assert(static_cast<int>(Control::LabelInfo) == 7 && static_cast<int>(Control::EditNote) == 54);

constexpr int kFirstId = 1000;
constexpr DWORD kPollMs = 50;

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Line breaks shown as \n, so that every field stays on one output line.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') continue;
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::wstring TextOf(HWND hwnd) {
  if (!hwnd) return {};
  const LRESULT n = SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  const LRESULT got = SendMessageW(hwnd, WM_GETTEXT, static_cast<WPARAM>(w.size()), reinterpret_cast<LPARAM>(w.data()));
  w.resize(static_cast<size_t>(got));
  return w;
}

std::string ClassOf(HWND hwnd) {
  wchar_t name[64] = L"";
  GetClassNameW(hwnd, name, 64);
  return Utf8(name);
}

int ControlIndex(const std::string& name) {
  for (int i = 0; i < static_cast<int>(pelmora::kControlCount); ++i)
    if (name == kNames[i]) return i;
  return -1;
}

struct BoxSearch {
  HWND main;
  DWORD process;
  HWND found = nullptr;
};

// A message box of the window: a visible "#32770" dialog owned by it (or,
// for a box without an owner, made by its process).
BOOL CALLBACK FindBox(HWND hwnd, LPARAM param) {
  auto* s = reinterpret_cast<BoxSearch*>(param);
  if (!IsWindowVisible(hwnd) || ClassOf(hwnd) != "#32770") return TRUE;
  DWORD process = 0;
  GetWindowThreadProcessId(hwnd, &process);
  if (GetWindow(hwnd, GW_OWNER) == s->main || process == s->process) {
    s->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

class Driver {
 public:
  int Run(const std::vector<std::string>& args);

 private:
  bool Step(const std::vector<std::string>& a, size_t& i);
  HWND Main() {
    if (!main_ || !IsWindow(main_)) main_ = FindWindowW(L"TForm1", nullptr);
    return main_;
  }
  HWND Child(int index) { return Main() ? GetDlgItem(main_, kFirstId + index) : nullptr; }
  HWND Box() {
    if (!Main()) return nullptr;
    BoxSearch s{main_, 0};
    GetWindowThreadProcessId(main_, &s.process);
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&s));
    return s.found;
  }
  std::string BoxText(HWND box) { return Utf8(TextOf(GetDlgItem(box, 0xFFFF))); }
  bool Answer(HWND box, const std::string& how);
  // Waits until `done` holds; answers boxes by the auto-answer rule meanwhile.
  template <class F>
  bool WaitFor(double seconds, F done);
  bool HandleBoxWhileWaiting();
  void Dump();
  bool Fail(const std::string& why) {
    std::printf("FAIL %s\n", why.c_str());
    return false;
  }

  void MarkStatus() {
    HWND h = Child(static_cast<int>(Control::LabelInfo));
    markedStatus_ = OneLine(Utf8(TextOf(h)));
    marked_ = true;
  }

  HWND main_ = nullptr;
  bool marked_ = false;
  std::string markedStatus_;
  std::string autoAnswer_ = "off";  // off: a box while waiting is a failure
};

bool Driver::Answer(HWND box, const std::string& how) {
  const int id = how == "yes" ? IDYES : how == "no" ? IDNO : how == "ok" ? IDOK : how == "cancel" ? IDCANCEL : 0;
  if (!id) return Fail("unknown answer " + how);
  HWND button = GetDlgItem(box, id);
  // A box with OK alone answers any question with OK.
  if (!button && (id == IDYES || id == IDNO)) button = GetDlgItem(box, IDOK);
  if (!button) return Fail("the box has no " + how + " button");
  std::printf("box: \"%s\" -> %s\n", OneLine(BoxText(box)).c_str(), how.c_str());
  std::fflush(stdout);
  PostMessageW(button, BM_CLICK, 0, 0);
  // The box must go before the next step looks for the next one.
  for (int i = 0; i < 100 && IsWindow(box) && IsWindowVisible(box); ++i) Sleep(kPollMs);
  return true;
}

bool Driver::HandleBoxWhileWaiting() {
  HWND box = Box();
  if (!box) return true;
  if (autoAnswer_ == "off") return Fail("a box is open: \"" + OneLine(BoxText(box)) + "\"");
  return Answer(box, autoAnswer_);
}

template <class F>
bool Driver::WaitFor(double seconds, F done) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    if (done()) return true;
    if (!HandleBoxWhileWaiting()) return false;
    if (GetTickCount64() >= deadline) return false;
    Sleep(kPollMs);
  }
}

void Driver::Dump() {
  if (!Main()) {
    std::printf("(no TForm1 window)\n");
    return;
  }
  std::printf("caption=%s\n", OneLine(Utf8(TextOf(main_))).c_str());
  for (int i = 0; i < static_cast<int>(pelmora::kControlCount); ++i) {
    HWND c = Child(i);
    if (!c) {
      std::printf("%s: (missing)\n", kNames[i]);
      continue;
    }
    std::printf("%s%s=%s\n", kNames[i], IsWindowVisible(c) ? "" : " (hidden)", OneLine(Utf8(TextOf(c))).c_str());
  }
  if (HWND box = Box()) std::printf("open box: \"%s\"\n", OneLine(BoxText(box)).c_str());
}

std::wstring Wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool Matches(const std::string& mode, const std::string& text, const std::string& want) {
  if (mode == "equals") return text == want;
  if (mode == "contains") return text.find(want) != std::string::npos;
  if (mode == "starts") return text.rfind(want, 0) == 0;
  return false;
}

bool Driver::Step(const std::vector<std::string>& a, size_t& i) {
  const std::string& cmd = a[i++];
  auto need = [&](size_t n) {
    if (i + n > a.size()) {
      std::printf("FAIL %s needs %zu argument(s)\n", cmd.c_str(), n);
      std::exit(2);
    }
    i += n;
    return i - n;
  };
  auto control = [&](const std::string& name) -> HWND {
    const int index = ControlIndex(name);
    if (index < 0) {
      std::printf("FAIL no control named %s\n", name.c_str());
      std::exit(2);
    }
    HWND h = Child(index);
    if (!h) std::printf("FAIL the window has no control %s (ID %d)\n", name.c_str(), kFirstId + index);
    return h;
  };
  auto seconds = [](const std::string& s) { return std::atof(s.c_str()); };

  if (cmd == "wait-window") {
    const size_t k = need(1);
    const bool ok = WaitFor(seconds(a[k]), [&] { return Main() && IsWindowVisible(main_); });
    if (!ok) return Fail("no visible TForm1 window within " + a[k] + " s");
    std::printf("window: \"%s\"\n", OneLine(Utf8(TextOf(main_))).c_str());
    return true;
  }
  if (cmd == "wait-gone") {
    const size_t k = need(1);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds(a[k]) * 1000);
    while (FindWindowW(L"TForm1", nullptr)) {
      if (GetTickCount64() >= deadline) return Fail("the window is still there after " + a[k] + " s");
      Sleep(kPollMs);
    }
    main_ = nullptr;
    std::printf("window: gone\n");
    return true;
  }
  if (cmd == "auto-answer") {
    autoAnswer_ = a[need(1)];
    return true;
  }
  if (cmd == "sleep") {
    Sleep(static_cast<DWORD>(seconds(a[need(1)]) * 1000));
    return true;
  }
  if (cmd == "set") {
    const size_t k = need(2);
    HWND h = control(a[k]);
    if (!h) return false;
    SendMessageW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(a[k + 1]).c_str()));
    const std::string now = Utf8(TextOf(h));
    std::printf("set %s=%s\n", a[k].c_str(), now.c_str());
    return now == a[k + 1] || Fail(a[k] + " reads \"" + now + "\" after setting");
  }
  if (cmd == "click") {
    const size_t k = need(1);
    HWND h = control(a[k]);
    if (!h) return false;
    if (!IsWindowEnabled(h)) return Fail(a[k] + " is disabled");
    std::printf("click %s\n", a[k].c_str());
    MarkStatus();
    PostMessageW(h, BM_CLICK, 0, 0);
    return true;
  }
  if (cmd == "key") {
    const std::string& name = a[need(1)];
    if (name != "F11") return Fail("only F11 is known");
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = VK_F11;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    MarkStatus();
    if (SendInput(2, in, sizeof(INPUT)) != 2) return Fail("SendInput refused F11");
    std::printf("key F11\n");
    return true;
  }
  if (cmd == "port") {
    const std::string& want = a[need(1)];
    HWND combo = control("ComboBoxComPort");
    if (!combo) return false;
    // The window lists its ports once a second: give a new one time to show.
    const ULONGLONG deadline = GetTickCount64() + 5000;
    for (;;) {
      const auto count = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
      std::string items;
      for (int n = 0; n < count; ++n) {
        const LRESULT len = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(n), 0);
        if (len == CB_ERR) continue;
        std::wstring w(static_cast<size_t>(len) + 1, L'\0');
        const LRESULT got = SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(w.data()));
        w.resize(got == CB_ERR ? 0 : static_cast<size_t>(got));
        const std::string text = Utf8(w);
        items += (items.empty() ? "" : ", ") + text;
        // "COM2" must not pick "COM20 ...": the number ends where a digit does not follow.
        const bool hit = text.rfind(want, 0) == 0 && (text.size() == want.size() || !isdigit(static_cast<unsigned char>(text[want.size()])));
        if (!hit) continue;
        SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(n), 0);
        PostMessageW(Main(), WM_COMMAND, MAKEWPARAM(kFirstId + static_cast<int>(Control::ComboBoxComPort), CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(combo));
        std::printf("port: item %d \"%s\"\n", n, text.c_str());
        return true;
      }
      if (GetTickCount64() >= deadline) return Fail("no port " + want + " among: " + items);
      Sleep(kPollMs);
    }
  }
  if (cmd == "wait-status" || cmd == "wait-field") {
    const bool status = cmd == "wait-status";
    const size_t k = need(status ? 3 : 4);
    const std::string name = status ? "LabelInfo" : a[k];
    const size_t m = status ? k : k + 1;
    HWND h = control(name);
    if (!h) return false;
    std::string last;
    // After a click or a key the line must change first: the text it
    // showed before (the last upload's result, say) is no answer.
    bool changed = !status || !marked_;
    const bool ok = WaitFor(seconds(a[m + 2]), [&] {
      const std::string now = OneLine(Utf8(TextOf(h)));
      if (now != last && !now.empty()) {
        std::printf("  %s: %s\n", name.c_str(), now.c_str());
        std::fflush(stdout);
      }
      last = now;
      if (now != markedStatus_) changed = true;
      return changed && Matches(a[m], now, a[m + 1]);
    });
    if (status) marked_ = false;
    if (!ok) return Fail(name + " did not become (" + a[m] + ") \"" + a[m + 1] + "\" within " + a[m + 2] + " s");
    std::printf("%s %s \"%s\"\n", name.c_str(), a[m].c_str(), a[m + 1].c_str());
    return true;
  }
  if (cmd == "wait-box") {
    const size_t k = need(3);  // contains-text, answer, seconds
    HWND box = nullptr;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds(a[k + 2]) * 1000);
    while (!(box = Box())) {
      if (GetTickCount64() >= deadline) return Fail("no box within " + a[k + 2] + " s");
      Sleep(kPollMs);
    }
    // The box's text is set right after it appears.
    std::string text;
    for (int n = 0; n < 40 && (text = BoxText(box)).empty(); ++n) Sleep(kPollMs);
    if (text.find(a[k]) == std::string::npos) return Fail("the box says \"" + OneLine(text) + "\"");
    return Answer(box, a[k + 1]);
  }
  if (cmd == "expect-no-box") {
    if (HWND box = Box()) return Fail("a box is open: \"" + OneLine(BoxText(box)) + "\"");
    return true;
  }
  if (cmd == "read") {
    const std::string& name = a[need(1)];
    HWND h = control(name);
    if (!h) return false;
    std::printf("%s=%s\n", name.c_str(), OneLine(Utf8(TextOf(h))).c_str());
    return true;
  }
  if (cmd == "expect") {
    const size_t k = need(3);  // control, mode, text
    HWND h = control(a[k]);
    if (!h) return false;
    const std::string now = OneLine(Utf8(TextOf(h)));
    if (!Matches(a[k + 1], now, a[k + 2]))
      return Fail(a[k] + " is \"" + now + "\", not (" + a[k + 1] + ") \"" + a[k + 2] + "\"");
    std::printf("%s %s \"%s\"\n", a[k].c_str(), a[k + 1].c_str(), a[k + 2].c_str());
    return true;
  }
  if (cmd == "expect-caption") {
    const size_t k = need(2);
    if (!Main()) return Fail("no window");
    const std::string now = OneLine(Utf8(TextOf(main_)));
    if (!Matches(a[k], now, a[k + 1])) return Fail("the caption is \"" + now + "\"");
    std::printf("caption %s \"%s\"\n", a[k].c_str(), a[k + 1].c_str());
    return true;
  }
  if (cmd == "expect-hidden" || cmd == "expect-visible") {
    const std::string& name = a[need(1)];
    HWND h = control(name);
    if (!h) return false;
    const bool visible = IsWindowVisible(h) != 0;
    if (visible != (cmd == "expect-visible")) return Fail(name + (visible ? " is visible" : " is hidden"));
    std::printf("%s %s\n", name.c_str(), visible ? "visible" : "hidden");
    return true;
  }
  if (cmd == "rect") {
    if (!Main()) return Fail("no window");
    RECT r{};
    GetWindowRect(main_, &r);
    std::printf("rect=%ld,%ld,%ld,%ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    return true;
  }
  if (cmd == "dump") {
    Dump();
    return true;
  }
  if (cmd == "close") {
    if (!Main()) return Fail("no window to close");
    PostMessageW(main_, WM_CLOSE, 0, 0);
    std::printf("close\n");
    return true;
  }
  std::printf("FAIL unknown command %s\n", cmd.c_str());
  std::exit(2);
}

int Driver::Run(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const bool ok = Step(args, i);
    std::fflush(stdout);
    if (!ok) {
      std::printf("-- the window as it was:\n");
      Dump();
      std::fflush(stdout);
      return 1;
    }
  }
  return 0;
}

void Usage() {
  std::printf(
      "usage: pelmora_windriver COMMAND [ARG...] [COMMAND [ARG...]]...\n"
      "  wait-window SECONDS            wait for the visible TForm1 window\n"
      "  wait-gone SECONDS              wait until it has closed\n"
      "  port COMn                      choose the port by its text\n"
      "  set CONTROL TEXT               set an edit's text\n"
      "  click CONTROL                  click a button or check box\n"
      "  key F11                        press F11 (the window's hot key)\n"
      "  auto-answer off|yes|no|ok      what to do with a box that opens while waiting\n"
      "  wait-status MODE TEXT SECONDS  wait until the status line equals|contains|starts TEXT\n"
      "  wait-field CONTROL MODE TEXT SECONDS\n"
      "  wait-box TEXT yes|no|ok SECONDS  wait for a box saying TEXT and answer it\n"
      "  expect CONTROL MODE TEXT       check a control's text now\n"
      "  expect-caption MODE TEXT       check the window's caption\n"
      "  expect-visible|expect-hidden CONTROL\n"
      "  expect-no-box                  no box is open\n"
      "  read CONTROL | dump | rect | close | sleep SECONDS\n");
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int n = 1; n < argc; ++n) args.push_back(Utf8(argv[n]));
  LocalFree(argv);
  if (args.empty() || args[0] == "--help") {
    Usage();
    return args.empty() ? 2 : 0;
  }
  return Driver().Run(args);
}
