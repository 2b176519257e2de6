// A UI for the window's tests: keeps the state of every control as the
// window logic set it (starting from the designed form), records every box,
// dialog, companion message and the window's own values, and answers boxes
// and dialogs from a script. A box that was not scripted, or whose text is
// not the one scripted next, fails the test; so does a scripted box that
// never came.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/Ui.h"

namespace pelmora::app_test {

struct ControlState {
  std::string text;
  Colour colour = Colour::ButtonFace;
  Colour fontColour = Colour::Black;
  int fontSize = 11;
  bool visible = true;
  bool enabled = true;
  bool readOnly = false;
  Geometry place;
  bool checked = false;
  std::vector<std::pair<std::string, int>> items;  // combo box
  int selected = -1;
  int min = 0, max = 100, position = 0;  // progress bar
};

struct ShownBox {
  std::string text;
  std::string caption;
  BoxButtons buttons;
  BoxIcon icon;
};

struct DialogCall {
  FileDialog dialog;
  FileDialogRequest request;
};

struct PostedMessage {
  std::string className;
  std::uint32_t message;
  std::int64_t first, second;
  bool operator==(const PostedMessage&) const = default;
};

class FakeUi : public Ui {
 public:
  FakeUi();
  ~FakeUi() override;
  // A fresh window: every control as designed, the records emptied (the
  // script and what the platform reports stay).
  void Reset();

  ControlState& operator[](Control c) { return controls[static_cast<std::size_t>(c)]; }
  const ControlState& operator[](Control c) const { return controls[static_cast<std::size_t>(c)]; }

  // ---- Script ----
  // The next box must show `text`; it is answered `answer` (Ok for an OK box).
  void ExpectBox(const std::string& text, BoxAnswer answer = BoxAnswer::Ok);
  // The next file dialog is answered with `path`, or cancelled.
  void AnswerDialog(std::optional<std::string> path);
  bool ScriptDone() const { return expected.empty() && dialogAnswers.empty(); }

  // ---- Operator ----
  // Types `text` into an edit (the window's change handler is the caller's).
  void Type(Control c, const std::string& text) { (*this)[c].text = text; }
  void Tick(Control c, bool on) { (*this)[c].checked = on; }
  // Picks item `index` of a combo box.
  void Pick(Control c, int index) { (*this)[c].selected = index; }
  std::vector<std::string> ItemTexts(Control c) const;

  // ---- Records ----
  std::vector<ShownBox> boxes;
  std::vector<std::string> BoxTexts() const;
  std::vector<std::string> systemMessages;
  std::vector<DialogCall> dialogs;
  std::vector<PostedMessage> posted;
  // Runs while a box shows (the platform's timer goes on meanwhile).
  std::function<void()> onBox;
  // A platform that fails: the next box throws once it was recorded, and
  // drawing text into `failingControl` throws.
  bool boxThrows = false;
  std::optional<Control> failingControl;
  std::vector<std::pair<int, std::string>> hotKeys;
  std::string caption;
  int clientWidth = kDesignedClientWidth, clientHeight = kDesignedClientHeight;
  WindowRect window;
  bool closed = false;
  int timerInterval = 0;

  // ---- What the platform reports ----
  std::vector<MonitorArea> monitors{{0, 0, 1920, 1080}};
  std::vector<std::string> commandLine;
  std::filesystem::path ownPath;

  // The outer frame around the client area.
  static constexpr int kFrameWidth = 6;
  static constexpr int kFrameHeight = 28;

  // ---- Ui ----
  void ShowSystemMessage(const std::string& text, const std::string& caption) override;
  void SetText(Control c, const std::string& text) override {
    if (failingControl == c) throw std::runtime_error("drawing failed");
    (*this)[c].text = text;
  }
  std::string GetText(Control c) const override { return (*this)[c].text; }
  void SetColour(Control c, Colour colour) override { (*this)[c].colour = colour; }
  void SetFontColour(Control c, Colour colour) override { (*this)[c].fontColour = colour; }
  void SetFontSize(Control c, int size) override { (*this)[c].fontSize = size; }
  void SetVisible(Control c, bool on) override { (*this)[c].visible = on; }
  void SetEnabled(Control c, bool on) override { (*this)[c].enabled = on; }
  void SetReadOnly(Control c, bool on) override { (*this)[c].readOnly = on; }
  void SetGeometry(Control c, const Geometry& g) override { (*this)[c].place = g; }
  Geometry GetGeometry(Control c) const override { return (*this)[c].place; }
  void SetProgressRange(Control c, int min, int max) override;
  void SetProgressPosition(Control c, int position) override { (*this)[c].position = position; }
  void ComboClear(Control c) override;
  void ComboAdd(Control c, const std::string& text, int number) override { (*this)[c].items.emplace_back(text, number); }
  void ComboSelect(Control c, int index) override { (*this)[c].selected = index; }
  std::optional<int> ComboSelectedNumber(Control c) const override;
  void SetChecked(Control c, bool on) override { (*this)[c].checked = on; }
  bool IsChecked(Control c) const override { return (*this)[c].checked; }
  void SetCaption(const std::string& text) override { caption = text; }
  void SetClientSize(int width, int height) override;
  int ClientWidth() const override { return clientWidth; }
  int ClientHeight() const override { return clientHeight; }
  WindowRect GetWindowRect() const override { return window; }
  void SetWindowRect(const WindowRect& rect) override;
  void CloseWindow() override { closed = true; }
  std::optional<std::string> RunFileDialog(FileDialog dialog, const FileDialogRequest& request) override;
  std::vector<MonitorArea> Monitors() const override { return monitors; }
  std::vector<std::string> CommandLine() const override { return commandLine; }
  std::filesystem::path OwnPath() const override { return ownPath; }
  bool RegisterHotKey(int id, std::string_view keyName) override;
  void PostToWindowClass(std::string_view className, std::uint32_t message, std::int64_t first,
                         std::int64_t second) override {
    posted.push_back({std::string(className), message, first, second});
  }
  void StartTimer(int intervalMs) override { timerInterval = intervalMs; }

 protected:
  BoxAnswer RunMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons,
                          BoxIcon icon) override;

 private:
  std::array<ControlState, kControlCount> controls;
  std::deque<std::pair<std::string, BoxAnswer>> expected;
  std::deque<std::optional<std::string>> dialogAnswers;
};

}  // namespace pelmora::app_test
