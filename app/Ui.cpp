#include "app/Ui.h"

namespace pelmora {

std::optional<Rgb> ColourRgb(Colour colour) {
  switch (colour) {
    case Colour::Red: return Rgb{255, 0, 0};
    case Colour::Lime: return Rgb{0, 255, 0};
    case Colour::Yellow: return Rgb{255, 255, 0};
    case Colour::Aqua: return Rgb{0, 255, 255};
    case Colour::White: return Rgb{255, 255, 255};
    case Colour::Silver: return Rgb{192, 192, 192};
    case Colour::Gray: return Rgb{128, 128, 128};
    case Colour::Black: return Rgb{0, 0, 0};
    case Colour::SkyBlue: return Rgb{166, 202, 240};
    case Colour::ButtonFace: break;
  }
  return std::nullopt;
}

BoxAnswer Ui::ShowMessageBox(const std::string& text, const std::string& caption,
                             BoxButtons buttons, BoxIcon icon) {
  messageBoxOpen = true;
  BoxAnswer answer = RunMessageBox(text, caption, buttons, icon);
  messageBoxOpen = false;
  return answer;
}

void Ui::ShowStatus(const std::string& text, Colour colour, int ticks, int priority) {
  if (priority < statusPriority) return;
  statusText = text.substr(0, kStatusTextMax);
  statusColour = colour;
  statusTicks = ticks;
  statusPriority = priority;
  DrawStatus(statusText, statusColour);
  DrawCreateList({}, false);
}

void Ui::ClearStatus(int limit) {
  if (limit < statusPriority) return;
  statusText.clear();
  statusColour = Colour::ButtonFace;
  statusTicks = 0;
  statusPriority = 0;
  DrawStatus(statusText, statusColour);
  DrawCreateList({}, false);
}

void Ui::StatusTick() {
  if (statusTicks <= 0) return;
  if (--statusTicks == 0) ClearStatus(kClearAll);
}

bool AskWarning(Ui& ui, const std::string& text) {
  return ui.ShowMessageBox(text, "Warning", BoxButtons::YesNo, BoxIcon::Warning) == BoxAnswer::Yes;
}

void ShowError(Ui& ui, const std::string& text) {
  ui.ShowMessageBox(text, "Error", BoxButtons::Ok, BoxIcon::Error);
}

}  // namespace pelmora
