// The UI interface that the window logic calls. A front end (the Qt window,
// the command line, a test) derives from Ui and supplies the few drawing and
// asking primitives; the status-line rules (priorities, ticks, limits) and
// the message-box bookkeeping live here once, so every front end behaves
// the same.
//
// The window's controls are named by their form names (Control); the
// designed form (DesignedControls) says what each one is and where it
// sits, so a widget set only has to draw what the logic sets. Every
// primitive beyond the status line has a harmless default, so a front end
// without a window (the command line) supplies only what it uses.
//
// Window's thread only; nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Settings.h"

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

// The controls of the main window, by their form names.
enum class Control {
  LabelPSWD, EditFile, ButtonSetFile, ButtonSetFileExe, ComboBoxComPort, ButtonConnect, ButtonUpload,
  LabelInfo, LabelInfo1, ProgressBarTotal, ProgressBarPart, CheckBoxAutoDisconnect, CheckBoxAutoUpload,
  ButtonAuto, ButtonSpecial, ButtonDownload, ButtonSpecTunnel, ButtonER, ButtonEW, EditEEfrom, EditEEto,
  LabelEE1, LabelEEinfo, LabelCreateList, Label1, Label2, Label3, Label4, Bevel1, Bevel2, Bevel3, Bevel4,
  GroupHW, LabelProcessor, EditProcessor, LabelCustomer, EditCustomer, LabelHWKey, EditHWKey, LabelBLlen,
  EditBLlen, LabelBLver, EditBLver,
  GroupSet, LabelSetInfo, LabelBoot, EditBoot, LabelSN, EditSN, LabelLastProg, EditLastProg, LabelVerHex,
  EditVerHex, Label5, EditNote,
};
inline constexpr std::size_t kControlCount = static_cast<std::size_t>(Control::EditNote) + 1;

enum class ControlKind { Label, Edit, Button, ComboBox, ProgressBar, CheckBox, Group, Bevel };

// Left, top, width and height in pixels; inside GroupHW and GroupSet
// relative to the group.
struct Geometry {
  int left = 0, top = 0, width = 0, height = 0;
  int Right() const { return left + width; }
  int Bottom() const { return top + height; }
  bool operator==(const Geometry&) const = default;
};

// One control as the form was designed.
struct DesignedControl {
  Control id;
  std::string_view name;  // the form name, e.g. "ButtonUpload"
  ControlKind kind;
  std::string_view text;  // initial caption or text
  Geometry place;
  int fontSize;           // character height in pixels
  bool visible;
  std::optional<Control> group;  // GroupHW or GroupSet for the controls inside them
};

// The designed form: every control in the order of Control.
const std::array<DesignedControl, kControlCount>& DesignedControls();
const DesignedControl& Designed(Control control);
// What the design sets beyond text, place and font size.
struct DesignedLook {
  bool centred = false;              // LabelInfo, LabelInfo1, LabelSetInfo
  std::optional<Colour> fontColour;  // ButtonEW: red
  bool bold = false, italic = false; // ButtonEW
  bool defaultButton = false;        // ButtonUpload answers Enter
};
DesignedLook DesignedStyle(Control control);

// The read-only edits of the form: the information fields (EditNote until a
// note is loaded).
bool DesignedReadOnly(Control control);
// The form name of a control, and the control of a form name.
std::string_view ControlName(Control control);
std::optional<Control> ControlByName(std::string_view name);

// The designed window: client area, font and frame.
inline constexpr int kDesignedClientWidth = 862;
inline constexpr int kDesignedClientHeight = 441;
inline constexpr int kFormFontSize = 11;  // Tahoma, fixed dialog frame, always on top

// The open and save dialogs of the form.
enum class FileDialog { OpenDialog1, OpenDialog2, SaveDialog1, SaveDialog2 };
std::string_view FileDialogName(FileDialog dialog);
// Open dialogs: path and file must exist; save dialogs: ask before
// overwriting, path must exist. No read-only box on any.
inline bool IsSaveDialog(FileDialog d) { return d == FileDialog::SaveDialog1 || d == FileDialog::SaveDialog2; }

struct FileDialogRequest {
  std::string fileName;          // shown in the name field
  std::string initialDirectory;  // empty: the dialog's own choice
  // Description and pattern pairs separated by '|', e.g.
  // "Binary (*.bin)|*.BIN"; several patterns of one pair by ';'.
  std::string filter;
  int filterIndex = 1;           // 1 = the first pair
};

// Companion applications that may hold the same port hear of it through one
// message; the window receives the same message with a calibration value.
inline constexpr std::uint32_t kCompanionMessage = 0x8000 + 0x309;
inline constexpr std::int64_t kPortWanted = 0x7FFFFFA2;   // let go of the port, please
inline constexpr std::int64_t kPortReleased = 0x7FFFFFA4; // the port is free again
inline constexpr std::int64_t kCalibrationCode = 0x7FFFFFB0;
inline constexpr std::array<std::string_view, 2> kCompanionClasses = {"TFormHlav", "TMainForm"};
// The system-wide hot key: F11 without modifiers.
inline constexpr int kHotKeyId = 0xB005;
inline constexpr std::string_view kHotKeyName = "F11";
// The window's timer.
inline constexpr int kTimerIntervalMs = 50;

class Ui {
 public:
  virtual ~Ui() = default;

  // Modal message box: marks a box as open while it shows (the timer does
  // nothing meanwhile) and returns the button pressed. A box that throws
  // counts as closed (No, or Ok) and leaves no mark behind.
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

  // ---- Controls (defaults: nothing drawn, designed values read back) ----
  virtual void SetText(Control, const std::string&) {}
  virtual std::string GetText(Control c) const { return std::string(Designed(c).text); }
  virtual void SetColour(Control, Colour) {}      // background
  virtual void SetFontColour(Control, Colour) {}
  virtual void SetFontSize(Control, int) {}
  virtual void SetVisible(Control, bool) {}
  virtual void SetEnabled(Control, bool) {}
  virtual void SetReadOnly(Control, bool) {}
  virtual void SetGeometry(Control, const Geometry&) {}
  virtual Geometry GetGeometry(Control c) const { return Designed(c).place; }
  // Convenience over Get/SetGeometry.
  void SetLeft(Control c, int left);
  void SetTop(Control c, int top);
  void SetWidth(Control c, int width);

  // Progress bars.
  virtual void SetProgressRange(Control, int /*min*/, int /*max*/) {}
  virtual void SetProgressPosition(Control, int) {}

  // Combo box: items carry a number; the selection is an item index.
  virtual void ComboClear(Control) {}
  virtual void ComboAdd(Control, const std::string& /*text*/, int /*number*/) {}
  virtual void ComboSelect(Control, int /*index*/) {}
  // The number attached to the selected item; nothing when none is selected.
  virtual std::optional<int> ComboSelectedNumber(Control) const { return std::nullopt; }

  // Check boxes.
  virtual void SetChecked(Control, bool) {}
  virtual bool IsChecked(Control) const { return false; }

  // ---- Window ----
  virtual void SetCaption(const std::string&) {}
  virtual void SetClientSize(int /*width*/, int /*height*/) {}
  virtual int ClientWidth() const { return kDesignedClientWidth; }
  virtual int ClientHeight() const { return kDesignedClientHeight; }
  // The window's outer place and size.
  virtual WindowRect GetWindowRect() const { return {0, 0, kDesignedClientWidth, kDesignedClientHeight}; }
  virtual void SetWindowRect(const WindowRect&) {}
  // Closes the window (the close query then runs as for the operator).
  virtual void CloseWindow() {}

  // ---- Dialogs ----
  // A modal open or save dialog; the chosen path, or nothing on cancel.
  virtual std::optional<std::string> RunFileDialog(FileDialog, const FileDialogRequest&) { return std::nullopt; }

  // ---- Platform ----
  // The monitors in the platform's order (left, top, width, height).
  virtual std::vector<MonitorArea> Monitors() const { return {}; }
  // The command-line parameters, without the program's name.
  virtual std::vector<std::string> CommandLine() const { return {}; }
  // The file this program runs from (OwnExecutablePath by default).
  virtual std::filesystem::path OwnPath() const;
  // Registers the system-wide hot key `keyName` without modifiers under
  // `id`; the front end then calls the window's OnHotKey(id). False when
  // the platform refused it.
  virtual bool RegisterHotKey(int /*id*/, std::string_view /*keyName*/) { return false; }
  // Posts `message` with two parameters to every top-level window whose
  // class name is `className`. The front end delivers such messages that
  // reach this window to its OnCompanionMessage.
  virtual void PostToWindowClass(std::string_view /*className*/, std::uint32_t /*message*/,
                                 std::int64_t /*first*/, std::int64_t /*second*/) {}
  // Starts the repeating timer that calls the window's Timer1Timer.
  virtual void StartTimer(int /*intervalMs*/) {}

 protected:
  // Shows a modal box and waits for the answer.
  virtual BoxAnswer RunMessageBox(const std::string& text, const std::string& caption,
                                  BoxButtons buttons, BoxIcon icon) = 0;
  // LabelInfo: text and background colour of the status line. By default
  // through SetText and SetColour.
  virtual void DrawStatus(const std::string& text, Colour colour);
  // LabelCreateList: its text and whether it is visible.
  virtual void DrawCreateList(const std::string& text, bool visible);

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
