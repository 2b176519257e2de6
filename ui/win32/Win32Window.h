// The main window on plain Win32: the Ui that TForm1 draws into. It builds
// the designed form (every control a child of the top-level window "TForm1"
// with the control ID 1000 + its place in Control, so other programs find
// it by GetDlgItem), carries the operator's presses, the 50 ms timer, F11
// and the companion message 0x8309 to the window logic, and asks questions
// in MessageBoxW boxes owned by the window. It decides nothing itself.
//
// Window's thread only.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/Ui.h"

namespace pelmora {
class TForm1;
}

namespace pelmora::win32 {

// The window class of the main window; companions and test drivers look
// for it.
inline constexpr wchar_t kWindowClass[] = L"TForm1";

// What the window carries to the logic.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void Pressed(Control button) = 0;
  // An edit's text changed (typed or set), a check box changed, or the
  // operator chose a port.
  virtual void Changed(Control control) = 0;
  virtual void Tick() = 0;
  virtual void HotKey(int id) = 0;
  virtual void Companion(std::int64_t first, std::int64_t second) = 0;
  // The close query: false keeps the window open.
  virtual bool MayClose() = 0;
};

// The window's events to the handlers of TForm1.
class FormEvents : public WindowEvents {
 public:
  explicit FormEvents(TForm1& form) : form(form) {}
  void Pressed(Control button) override;
  void Changed(Control control) override;
  void Tick() override;
  void HotKey(int id) override;
  void Companion(std::int64_t first, std::int64_t second) override;
  bool MayClose() override;

 private:
  TForm1& form;
};

// The face of the form's font: Tahoma where it is installed, else a sans
// face of about its width.
std::wstring FormFaceName();

class Win32Window : public Ui {
 public:
  // Creates the window (hidden) with the designed form. `commandLine`: the
  // program's parameters without its name and without what the program
  // took for itself.
  explicit Win32Window(HINSTANCE instance, std::vector<std::string> commandLine = {});
  ~Win32Window() override;
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // False when the system refused to create the window.
  bool Created() const { return window != nullptr; }
  // The events go to `events`; until then (and after Attach(nullptr)) they
  // are dropped and the window may always close.
  void Attach(WindowEvents* events);

  HWND Handle() const { return window; }
  HWND ControlWindow(Control control) const { return controls[Index(control)].hwnd; }
  // The tooltip that shows a text its control cuts, whole; each such
  // control is a tool of it (TTF_IDISHWND, the control's window).
  HWND ToolTipWindow() const { return toolTip; }
  // F11 is registered for the whole desktop (else only the window's own
  // accelerator answers it, while the window is active).
  bool HotKeyIsGlobal() const { return hotKeyGlobal; }

  void Show(int showCommand);
  // The message loop, until the window closes; the exit code.
  int Run();

  // ---- Ui ----
  void ShowSystemMessage(const std::string& text, const std::string& caption) override;
  void SetText(Control, const std::string&) override;
  std::string GetText(Control) const override;
  void SetColour(Control, Colour) override;
  void SetFontColour(Control, Colour) override;
  void SetFontSize(Control, int) override;
  void SetVisible(Control, bool) override;
  void SetEnabled(Control, bool) override;
  void SetReadOnly(Control, bool) override;
  void SetGeometry(Control, const Geometry&) override;
  Geometry GetGeometry(Control) const override;
  void SetProgressRange(Control, int min, int max) override;
  void SetProgressPosition(Control, int) override;
  void ComboClear(Control) override;
  void ComboAdd(Control, const std::string& text, int number) override;
  void ComboSelect(Control, int index) override;
  std::optional<int> ComboSelectedNumber(Control) const override;
  void SetChecked(Control, bool) override;
  bool IsChecked(Control) const override;
  void SetCaption(const std::string&) override;
  void SetClientSize(int width, int height) override;
  int ClientWidth() const override;
  int ClientHeight() const override;
  WindowRect GetWindowRect() const override;
  void SetWindowRect(const WindowRect&) override;
  void CloseWindow() override;
  std::optional<std::string> RunFileDialog(FileDialog, const FileDialogRequest&) override;
  std::vector<MonitorArea> Monitors() const override;
  std::vector<std::string> CommandLine() const override { return commandLine; }
  std::filesystem::path OwnPath() const override;
  bool RegisterHotKey(int id, std::string_view keyName) override;
  void PostToWindowClass(std::string_view className, std::uint32_t message, std::int64_t first,
                         std::int64_t second) override;
  void StartTimer(int intervalMs) override;

 protected:
  BoxAnswer RunMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons,
                          BoxIcon icon) override;

 private:
  struct ControlState {
    HWND hwnd = nullptr;
    Geometry place;  // as the logic sees it: inside a group relative to it
    bool shown = true;
    std::optional<Colour> background, fontColour;
    int fontSize = kFormFontSize;
    bool bold = false, italic = false;
    bool ownerDrawn = false;
    std::wstring toolText;  // what its tooltip shows; empty: it has none
  };

  static std::size_t Index(Control c) { return static_cast<std::size_t>(c); }
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Build();
  void OnCommand(WPARAM wParam, LPARAM lParam);
  std::optional<LRESULT> OnControlColour(UINT message, WPARAM wParam, LPARAM lParam);
  void DrawButton(const DRAWITEMSTRUCT& item);
  bool OnClose();

  HFONT Font(int size, bool bold, bool italic);
  HBRUSH Brush(COLORREF colour);
  void ApplyFont(Control c);
  // Moves the control's window to its place (inside its group).
  void Place(Control c);
  void ApplyVisibility(Control c);
  bool EffectivelyShown(Control c) const;
  // Labels size themselves to their text up to the next visible control on
  // their right (or the parent's edge); a longer text is cut there.
  void FitLabel(Control c, bool cutAtNext = true);
  // An edit's text wider than the field shows whole as its tooltip.
  void FitEdit(Control c);
  // The control's tooltip: `whole` when not empty, else none.
  void SetToolTip(Control c, const std::wstring& whole);
  void RefitLabels(std::optional<Control> group);
  int RoomRightOf(Control c, int height) const;
  void Emit(void (WindowEvents::*event)(Control), Control c);

  HINSTANCE instance;
  HWND window = nullptr;
  HWND toolTip = nullptr;
  std::array<ControlState, kControlCount> controls{};
  std::vector<std::string> commandLine;
  WindowEvents* events = nullptr;
  std::wstring faceName;
  std::map<std::tuple<int, bool, bool>, HFONT> fonts;
  std::map<COLORREF, HBRUSH> brushes;
  HACCEL hotKeyAccelerator = nullptr;
  bool hotKeyGlobal = false;
  int hotKeyId = 0;
  bool timerRunning = false;
  bool closed = false;
};

}  // namespace pelmora::win32
