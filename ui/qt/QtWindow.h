// The main window on Qt Widgets: the Ui that TForm1 draws into. It builds
// the designed form (every control at its designed place, font height and
// colour), carries the operator's presses, the 50 ms timer, F11 and the
// companion messages to the window logic, and asks questions in modal boxes.
// It decides nothing itself.
//
// Window's thread only.
#pragma once

#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Ui.h"

class QTimer;
class QShortcut;

namespace pelmora {
class TForm1;
}

namespace pelmora::qt {

class CompanionBus;
class GlobalHotKey;

class QtWindow : public QWidget, public Ui {
  Q_OBJECT
 public:
  // `commandLine`: the program's parameters without its name and without
  // what Qt and the program took for themselves.
  explicit QtWindow(std::vector<std::string> commandLine = {}, QWidget* parent = nullptr);
  ~QtWindow() override;

  // The logic the window's events go to. Until then events are dropped.
  void Attach(TForm1* form);
  // Companion messages go over `bus` (started by the caller); without one
  // they are dropped and none arrive.
  void SetCompanionBus(CompanionBus* bus);

  // The widget of a control (tests and the screenshot look at it).
  QWidget* Widget(Control control) const { return widgets[static_cast<std::size_t>(control)]; }
  // The hot key is grabbed for the whole desktop (else only the window's
  // own shortcut answers F11).
  bool HotKeyIsGlobal() const { return hotKeyGlobal; }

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
  bool RegisterHotKey(int id, std::string_view keyName) override;
  void PostToWindowClass(std::string_view className, std::uint32_t message, std::int64_t first,
                         std::int64_t second) override;
  void StartTimer(int intervalMs) override;

 protected:
  BoxAnswer RunMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons,
                          BoxIcon icon) override;

  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Build();
  void Connect();
  // Labels size themselves to their text, as the designed form's labels do,
  // up to the next visible control on their right (or the parent's edge).
  void FitLabel(Control control, bool cutAtNext = true);
  void RefitLabels(const QWidget* parent);
  // Pixels from the control's left edge to that next control, for a label
  // `height` pixels high.
  int RoomRightOf(Control control, int height) const;
  // Runs `handler` on the attached logic; nothing before Attach.
  void Call(const std::function<void(TForm1&)>& handler);

  std::array<QWidget*, kControlCount> widgets{};
  std::vector<std::string> commandLine;
  TForm1* form = nullptr;
  CompanionBus* bus = nullptr;
  QTimer* timer = nullptr;
  GlobalHotKey* hotKey = nullptr;
  QShortcut* hotKeyShortcut = nullptr;
  bool hotKeyGlobal = false;
};

// Qt's name filter ("Intel hex (*.hex) (*.HEX *.hex)") for a dialog filter
// of description and pattern pairs separated by '|'. Patterns match in
// either case, as on the file systems the filters were written for.
QStringList DialogFilters(const std::string& filter);

}  // namespace pelmora::qt
