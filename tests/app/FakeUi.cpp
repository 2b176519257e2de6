#include "FakeUi.h"

namespace pelmora::app_test {

// Controls start as designed, so tests see the form before any window logic runs.
FakeUi::FakeUi() { Reset(); }

void FakeUi::Reset() {
  boxes.clear();
  systemMessages.clear();
  dialogs.clear();
  posted.clear();
  hotKeys.clear();
  caption.clear();
  closed = false;
  timerInterval = 0;
  clientWidth = kDesignedClientWidth;
  clientHeight = kDesignedClientHeight;
  // The window starts at 100,100 and is one frame larger than the designed client area.
  // SetClientSize and SetWindowRect keep this same frame relation.
  window = {100, 100, 100 + kDesignedClientWidth + kFrameWidth, 100 + kDesignedClientHeight + kFrameHeight};
  ClearStatus(kClearAll);
  for (const DesignedControl& d : DesignedControls()) {
    ControlState& s = (*this)[d.id];
    s.text = std::string(d.text);
    s.fontSize = d.fontSize;
    s.fontColour = DesignedStyle(d.id).fontColour.value_or(Colour::Black);
    s.visible = d.visible;
    s.readOnly = DesignedReadOnly(d.id);
    s.place = d.place;
  }
}

FakeUi::~FakeUi() {
  // Leftover scripted boxes or dialog answers mean the code under test skipped a prompt.
  for (const auto& [text, answer] : expected) ADD_FAILURE() << "scripted box never shown: " << text;
  if (!dialogAnswers.empty()) ADD_FAILURE() << dialogAnswers.size() << " scripted dialog answer(s) never used";
}

void FakeUi::ExpectBox(const std::string& text, BoxAnswer answer) { expected.emplace_back(text, answer); }

void FakeUi::AnswerDialog(std::optional<std::string> path) { dialogAnswers.push_back(std::move(path)); }

std::vector<std::string> FakeUi::ItemTexts(Control c) const {
  std::vector<std::string> texts;
  for (const auto& item : (*this)[c].items) texts.push_back(item.first);
  return texts;
}

std::vector<std::string> FakeUi::BoxTexts() const {
  std::vector<std::string> texts;
  for (const ShownBox& b : boxes) texts.push_back(b.text);
  return texts;
}

void FakeUi::ShowSystemMessage(const std::string& text, const std::string& caption_) {
  systemMessages.push_back(caption_ + ": " + text);
}

void FakeUi::SetProgressRange(Control c, int min, int max) {
  (*this)[c].min = min;
  (*this)[c].max = max;
}

void FakeUi::ComboClear(Control c) {
  (*this)[c].items.clear();
  (*this)[c].selected = -1;
}

std::optional<int> FakeUi::ComboSelectedNumber(Control c) const {
  const ControlState& s = (*this)[c];
  // Any index outside the items, including the -1 left by ComboClear, yields no number.
  if (s.selected < 0 || s.selected >= static_cast<int>(s.items.size())) return std::nullopt;
  return s.items[static_cast<std::size_t>(s.selected)].second;
}

void FakeUi::SetClientSize(int width, int height) {
  clientWidth = width;
  clientHeight = height;
  // Example: width 800 with left 100 gives right 906.
  window.right = window.left + width + kFrameWidth;
  window.bottom = window.top + height + kFrameHeight;
}

void FakeUi::SetWindowRect(const WindowRect& rect) {
  window = rect;
  clientWidth = rect.right - rect.left - kFrameWidth;
  clientHeight = rect.bottom - rect.top - kFrameHeight;
}

std::optional<std::string> FakeUi::RunFileDialog(FileDialog dialog, const FileDialogRequest& request) {
  dialogs.push_back({dialog, request});
  // An unscripted dialog fails the test and is answered as a cancel.
  if (dialogAnswers.empty()) {
    ADD_FAILURE() << "unexpected dialog " << FileDialogName(dialog);
    return std::nullopt;
  }
  std::optional<std::string> answer = dialogAnswers.front();
  dialogAnswers.pop_front();
  return answer;
}

bool FakeUi::RegisterHotKey(int id, std::string_view keyName) {
  hotKeys.emplace_back(id, std::string(keyName));
  return true;
}

BoxAnswer FakeUi::RunMessageBox(const std::string& text, const std::string& caption_, BoxButtons buttons,
                                BoxIcon icon) {
  boxes.push_back({text, caption_, buttons, icon});
  EXPECT_TRUE(MessageBoxOpen()) << "a box must mark itself open while it shows";
  if (onBox) onBox();
  // The throw is one-shot. It also drops the next scripted box, so the destructor does not report
  // it as never shown.
  if (boxThrows) {
    boxThrows = false;
    if (!expected.empty()) expected.pop_front();
    throw std::runtime_error("the box could not be shown");
  }
  if (expected.empty()) {
    ADD_FAILURE() << "unexpected box: " << text;
    // Gives a neutral answer so the code under test can carry on after the failure is recorded.
    return buttons == BoxButtons::Ok ? BoxAnswer::Ok : BoxAnswer::No;
  }
  auto [want, answer] = expected.front();
  expected.pop_front();
  EXPECT_EQ(text, want) << "a box other than the one scripted next";
  // An OK box always answers Ok, whatever answer was scripted for it.
  if (buttons == BoxButtons::Ok) return BoxAnswer::Ok;
  return answer;
}

}  // namespace pelmora::app_test
