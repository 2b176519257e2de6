// The UI interface that the window logic calls. A front end (the Qt window,
// the command line, a test) derives from Ui and supplies the few drawing and
// asking primitives; the status-line rules (priorities, ticks, limits) and
// the message-box bookkeeping live here once, so every front end behaves
// the same.
//
// Window's thread only; nothing here locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelmora {

// The colours the window logic uses. ButtonFace is the system's face colour
// of buttons and has no fixed RGB value.
enum class Colour { ButtonFace, Red, Lime, Yellow, Aqua, White, Silver, Gray, Black, SkyBlue };

struct Rgb {
  std::uint8_t r, g, b;
};

// RGB of a colour; nothing for ButtonFace (the front end takes its own).
std::optional<Rgb> ColourRgb(Colour colour);

enum class BoxButtons { Ok, YesNo };
enum class BoxIcon { None, Warning, Error };
// Closing a Yes/No box any other way counts as No.
enum class BoxAnswer { Ok, Yes, No };

// Status priorities, limits and durations (50 ms ticks) in use.
inline constexpr int kPriorityStage = 9;
inline constexpr int kPriorityInfo = 10;
inline constexpr int kPriorityJobError = 11;
inline constexpr int kPriorityConnection = 20;
inline constexpr int kPriorityUpdater = 80;
inline constexpr int kClearAll = 100;
inline constexpr int kClearOrdinary = 10;
inline constexpr std::size_t kStatusTextMax = 99;

class Ui {
 public:
  virtual ~Ui() = default;

  // Modal message box: marks a box as open while it shows (the timer does
  // nothing meanwhile) and returns the button pressed.
  BoxAnswer ShowMessageBox(const std::string& text, const std::string& caption,
                           BoxButtons buttons, BoxIcon icon);
  bool MessageBoxOpen() const { return messageBoxOpen; }

  // Status line. ShowStatus does nothing when `priority` is below the
  // stored priority; otherwise it stores text (cut to 99 bytes), colour,
  // ticks (0 = stays) and priority, draws them and hides the create list.
  void ShowStatus(const std::string& text, Colour colour, int ticks, int priority);
  // Does nothing when `limit` is below the stored priority; otherwise
  // empties the status line (button face, no ticks, priority 0), draws it
  // and hides the create list.
  void ClearStatus(int limit);
  // Once per timer tick: counts a positive tick count down and clears the
  // line with limit 100 when it reaches 0.
  void StatusTick();

  const std::string& StatusText() const { return statusText; }
  Colour StatusColour() const { return statusColour; }
  int StatusPriority() const { return statusPriority; }
  int StatusTicks() const { return statusTicks; }

  // LabelCreateList: shows `text` (the hardware an updater accepts).
  void ShowCreateList(const std::string& text) { DrawCreateList(text, true); }

  // A message box without an owner window, for failures before the window
  // exists ("Can't open myself !"). Caption and a single OK button.
  virtual void ShowSystemMessage(const std::string& text, const std::string& caption) = 0;

 protected:
  // Shows a modal box and waits for the answer.
  virtual BoxAnswer RunMessageBox(const std::string& text, const std::string& caption,
                                  BoxButtons buttons, BoxIcon icon) = 0;
  // LabelInfo: text and background colour of the status line.
  virtual void DrawStatus(const std::string& text, Colour colour) = 0;
  // LabelCreateList: its text and whether it is visible.
  virtual void DrawCreateList(const std::string& text, bool visible) = 0;

 private:
  bool messageBoxOpen = false;
  std::string statusText;
  Colour statusColour = Colour::ButtonFace;
  int statusTicks = 0;
  int statusPriority = 0;
};

// A question: caption "Warning", warning icon, Yes and No. True for Yes.
bool AskWarning(Ui& ui, const std::string& text);
// A refusal or failure: caption "Error", error icon, OK.
void ShowError(Ui& ui, const std::string& text);

}  // namespace pelmora
