/*
 * Holds the designed main-window form as a constant table, with lookups by control and by form
 * name, and the shared logic of the Ui base class. The table rows must stay in Control order,
 * which the static_assert checks, so Designed can index the table directly without searching. The
 * status line keeps its text, colour, tick count and priority in Ui's private fields. ShowStatus,
 * ClearStatus and StatusTick compare against that stored priority, and each draws through the
 * virtual DrawStatus and DrawCreateList. ShowMessageBox marks a box as open for the timer and
 * wraps the front end's RunMessageBox.
 */
#include "app/Ui.h"

#include "app/Startup.h"

namespace pelmora {

namespace {

using K = ControlKind;
using C = Control;
// Group value of controls placed directly on the window; their geometry is relative to the client
// area rather than to a group.
constexpr std::optional<Control> kTop = std::nullopt;

// The form as designed. Sizes that the design leaves to the widget set
// (labels that fit their text) are the ones it gives for the font.
constexpr std::array<DesignedControl, kControlCount> kDesigned = {{
    {C::LabelPSWD, "LabelPSWD", K::Label, "HEX File:", {8, 13, 46, 13}, 11, true, kTop},
    {C::EditFile, "EditFile", K::Edit, "...", {56, 10, 681, 21}, 11, true, kTop},
    {C::ButtonSetFile, "ButtonSetFile", K::Button, "Open File", {743, 8, 52, 25}, 11, true, kTop},
    {C::ButtonSetFileExe, "ButtonSetFileExe", K::Button, "from EXE", {797, 8, 57, 25}, 11, true, kTop},
    {C::ComboBoxComPort, "ComboBoxComPort", K::ComboBox, "", {8, 39, 106, 21}, 11, true, kTop},
    {C::ButtonConnect, "ButtonConnect", K::Button, "Connect", {8, 71, 106, 25}, 11, true, kTop},
    {C::ButtonUpload, "ButtonUpload", K::Button, "Upload (F11)", {120, 37, 145, 25}, 11, true, kTop},
    {C::LabelInfo, "LabelInfo", K::Label, "Info", {120, 69, 432, 24}, 20, true, kTop},
    {C::LabelInfo1, "LabelInfo1", K::Label, "Info", {280, 38, 577, 24}, 20, true, kTop},
    {C::ProgressBarTotal, "ProgressBarTotal", K::ProgressBar, "", {280, 35, 577, 20}, 11, true, kTop},
    {C::ProgressBarPart, "ProgressBarPart", K::ProgressBar, "", {280, 58, 577, 8}, 11, true, kTop},
    {C::CheckBoxAutoDisconnect, "CheckBoxAutoDisconnect", K::CheckBox,
     "Automatic disconnect after succesfully upload", {8, 99, 249, 17}, 11, true, kTop},
    {C::CheckBoxAutoUpload, "CheckBoxAutoUpload", K::CheckBox, "Automatic upload of later HEX in Auto mode",
     {624, 100, 236, 17}, 11, true, kTop},
    {C::ButtonAuto, "ButtonAuto", K::Button, "AUTO", {808, 72, 46, 25}, 11, true, kTop},
    {C::ButtonSpecial, "ButtonSpecial", K::Button, "Create special updater", {640, 72, 97, 21}, 9, true, kTop},
    {C::ButtonDownload, "ButtonDownload", K::Button, "FW Download", {560, 72, 74, 21}, 9, true, kTop},
    {C::ButtonSpecTunnel, "ButtonSpecTunnel", K::Button, "Test1", {743, 72, 59, 21}, 11, false, kTop},
    {C::ButtonER, "ButtonER", K::Button, "EER", {560, 97, 29, 20}, 11, true, kTop},
    {C::ButtonEW, "ButtonEW", K::Button, "EEW", {590, 97, 30, 20}, 11, true, kTop},
    {C::EditEEfrom, "EditEEfrom", K::Edit, "0x0000", {464, 96, 42, 21}, 11, true, kTop},
    {C::EditEEto, "EditEEto", K::Edit, "0x3FFF", {512, 96, 47, 21}, 11, true, kTop},
    {C::LabelEE1, "LabelEE1", K::Label, "-", {505, 96, 5, 18}, 15, true, kTop},
    {C::LabelEEinfo, "LabelEEinfo", K::Label, "eeprom ", {466, 83, 40, 11}, 9, true, kTop},
    {C::LabelCreateList, "LabelCreateList", K::Label, "create list", {298, 100, 47, 13}, 11, false, kTop},
    {C::Label1, "Label1", K::Label, "1) Connect ignition (serial cable) & Power off", {53, 47, 380, 21}, 17, true, kTop},
    {C::Label2, "Label2", K::Label, "2) Set used COM port", {55, 76, 170, 21}, 17, true, kTop},
    {C::Label3, "Label3", K::Label, "3) Press upload button", {53, 105, 180, 21}, 17, true, kTop},
    {C::Label4, "Label4", K::Label, "4) Power on", {53, 134, 95, 21}, 17, true, kTop},
    {C::Bevel1, "Bevel1", K::Bevel, "", {20, 68, 760, 2}, 11, true, kTop},
    {C::Bevel2, "Bevel2", K::Bevel, "", {20, 97, 760, 2}, 11, true, kTop},
    {C::Bevel3, "Bevel3", K::Bevel, "", {20, 126, 760, 2}, 11, true, kTop},
    {C::Bevel4, "Bevel4", K::Bevel, "", {20, 155, 760, 2}, 11, true, kTop},
    {C::GroupHW, "GroupHW", K::Group, "Hardware informations", {8, 123, 844, 140}, 11, true, kTop},
    {C::LabelProcessor, "LabelProcessor", K::Label, "Processor type:", {35, 26, 78, 13}, 11, true, C::GroupHW},
    {C::EditProcessor, "EditProcessor", K::Edit, "", {117, 23, 721, 21}, 11, true, C::GroupHW},
    {C::LabelCustomer, "LabelCustomer", K::Label, "Customer version:", {23, 48, 90, 13}, 11, true, C::GroupHW},
    {C::EditCustomer, "EditCustomer", K::Edit, "", {117, 45, 721, 21}, 11, true, C::GroupHW},
    {C::LabelHWKey, "LabelHWKey", K::Label, "HW Key:", {69, 70, 44, 13}, 11, true, C::GroupHW},
    {C::EditHWKey, "EditHWKey", K::Edit, "", {117, 67, 721, 21}, 11, true, C::GroupHW},
    {C::LabelBLlen, "LabelBLlen", K::Label, "Bootloader length:", {22, 92, 91, 13}, 11, true, C::GroupHW},
    {C::EditBLlen, "EditBLlen", K::Edit, "", {117, 89, 721, 21}, 11, true, C::GroupHW},
    {C::LabelBLver, "LabelBLver", K::Label, "Bootloader version:", {17, 114, 96, 13}, 11, true, C::GroupHW},
    {C::EditBLver, "EditBLver", K::Edit, "", {117, 111, 721, 21}, 11, true, C::GroupHW},
    {C::GroupSet, "GroupSet", K::Group, "Firmware informations", {8, 269, 844, 164}, 11, true, kTop},
    {C::LabelSetInfo, "LabelSetInfo", K::Label, "Firmware info", {117, 14, 721, 21}, 17, true, C::GroupSet},
    {C::LabelBoot, "LabelBoot", K::Label, "Booting flag:", {50, 45, 63, 13}, 11, true, C::GroupSet},
    {C::EditBoot, "EditBoot", K::Edit, "", {117, 42, 721, 21}, 11, true, C::GroupSet},
    {C::LabelSN, "LabelSN", K::Label, "Serial number:", {42, 67, 71, 13}, 11, true, C::GroupSet},
    {C::EditSN, "EditSN", K::Edit, "", {117, 64, 721, 21}, 11, true, C::GroupSet},
    {C::LabelLastProg, "LabelLastProg", K::Label, "Time of last prog.:", {23, 89, 90, 13}, 11, true, C::GroupSet},
    {C::EditLastProg, "EditLastProg", K::Edit, "", {117, 86, 721, 21}, 11, true, C::GroupSet},
    {C::LabelVerHex, "LabelVerHex", K::Label, "Time/Ver of HEX:", {30, 114, 83, 13}, 11, true, C::GroupSet},
    {C::EditVerHex, "EditVerHex", K::Edit, "", {116, 111, 722, 21}, 11, true, C::GroupSet},
    {C::Label5, "Label5", K::Label, "Note:", {84, 139, 29, 13}, 11, true, C::GroupSet},
    {C::EditNote, "EditNote", K::Edit, "", {117, 136, 721, 21}, 11, true, C::GroupSet},
}};

// Checks that each row's id equals its index; if a row is moved or left out, the static_assert
// below fails the build instead of Designed returning the wrong control.
constexpr bool InOrder() {
  for (std::size_t i = 0; i < kDesigned.size(); ++i)
    if (static_cast<std::size_t>(kDesigned[i].id) != i) return false;
  return true;
}
static_assert(InOrder(), "the designed form lists the controls in the order of Control");

}  // namespace

const std::array<DesignedControl, kControlCount>& DesignedControls() { return kDesigned; }
// Indexes by the enum's value. This is in range for every Control, since kControlCount is EditNote
// + 1 and the table is in enum order.
const DesignedControl& Designed(Control control) { return kDesigned[static_cast<std::size_t>(control)]; }
std::string_view ControlName(Control control) { return Designed(control).name; }

// Starts from the default look, so only the controls listed below differ. For example, ButtonEW
// gets red, bold, italic text, and every unlisted control gets all defaults.
DesignedLook DesignedStyle(Control control) {
  DesignedLook look;
  switch (control) {
    case Control::LabelInfo:
    case Control::LabelInfo1:
    case Control::LabelSetInfo: look.centred = true; break;
    case Control::ButtonEW:
      look.fontColour = Colour::Red;
      look.bold = look.italic = true;
      break;
    case Control::ButtonUpload: look.defaultButton = true; break;
    default: break;
  }
  return look;
}

// True only for edits placed inside a group, which are the fields of GroupHW and GroupSet,
// EditNote included. EditFile, EditEEfrom and EditEEto have no group and stay editable.
bool DesignedReadOnly(Control control) {
  const DesignedControl& d = Designed(control);
  return d.kind == ControlKind::Edit && d.group.has_value();
}

// Linear, case-sensitive search over the table. Names are compared whole, so "Label" finds nothing
// and "Label1" finds Label1. Unknown names give nullopt.
std::optional<Control> ControlByName(std::string_view name) {
  for (const DesignedControl& d : kDesigned)
    if (d.name == name) return d.id;
  return std::nullopt;
}

std::string_view FileDialogName(FileDialog dialog) {
  switch (dialog) {
    case FileDialog::OpenDialog1: return "OpenDialog1";
    case FileDialog::OpenDialog2: return "OpenDialog2";
    case FileDialog::SaveDialog1: return "SaveDialog1";
    case FileDialog::SaveDialog2: return "SaveDialog2";
  }
  // Reached only for a value outside the enum, which gets an empty name.
  return "";
}

void Ui::SetLeft(Control c, int left) {
  // Reading the current geometry first keeps the other three fields. For example,
  // SetLeft(EditFile, 100) on the designed {56, 10, 681, 21} writes {100, 10, 681, 21}.
  Geometry g = GetGeometry(c);
  g.left = left;
  SetGeometry(c, g);
}

void Ui::SetTop(Control c, int top) {
  Geometry g = GetGeometry(c);
  g.top = top;
  SetGeometry(c, g);
}

void Ui::SetWidth(Control c, int width) {
  Geometry g = GetGeometry(c);
  g.width = width;
  SetGeometry(c, g);
}

std::filesystem::path Ui::OwnPath() const { return OwnExecutablePath(); }

void Ui::DrawStatus(const std::string& text, Colour colour) {
  SetText(Control::LabelInfo, text);
  SetColour(Control::LabelInfo, colour);
}

void Ui::DrawCreateList(const std::string& text, bool visible) {
  // Hiding leaves the list's text as it was.
  if (visible) SetText(Control::LabelCreateList, text);
  SetVisible(Control::LabelCreateList, visible);
}

// Fixed RGB triples. ButtonFace, and any value outside the enum, fall through to nullopt so the
// front end can use its own face colour.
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
  // Cleared however the box ends: a mark left set would stop the timer for good.
  struct OpenMark {
    // Refers to Ui's messageBoxOpen field, so the destructor clears the same flag the constructor
    // set.
    bool& open;
    explicit OpenMark(bool& o) : open(o) { open = true; }
    ~OpenMark() { open = false; }
    OpenMark(const OpenMark&) = delete;
    OpenMark& operator=(const OpenMark&) = delete;
  } mark(messageBoxOpen);
  try {
    return RunMessageBox(text, caption, buttons, icon);
  } catch (...) {
    // A box that could not be shown counts as closed without an answer.
    return buttons == BoxButtons::YesNo ? BoxAnswer::No : BoxAnswer::Ok;
  }
}

// An equal priority replaces the stored one, so a later status of the same kind overwrites an
// earlier one. For example, with connection status (20) shown, an info message (10) is dropped,
// while an updater result (80) replaces it.
void Ui::ShowStatus(const std::string& text, Colour colour, int ticks, int priority) {
  if (priority < statusPriority) return;
  // Cuts the text to at most kStatusTextMax bytes; shorter text is kept whole.
  statusText = text.substr(0, kStatusTextMax);
  statusColour = colour;
  // Replaces any running countdown, so a new message gets its own full duration; 0 leaves the line
  // until it is cleared.
  statusTicks = ticks;
  statusPriority = priority;
  DrawStatus(statusText, statusColour);
  // Any status hides LabelCreateList. After a successful updater, ShowCreateList must therefore
  // come after ShowStatus or the list would vanish at once.
  DrawCreateList({}, false);
}

// The limit works like a priority. kClearOrdinary (10) clears stage and info text (9 and 10) but
// not a job error (11), connection (20) or updater result (80). kClearAll (100) clears all of
// these.
void Ui::ClearStatus(int limit) {
  if (limit < statusPriority) return;
  statusText.clear();
  statusColour = Colour::ButtonFace;
  statusTicks = 0;
  // Priority 0 lets the next ShowStatus of any non-negative priority through.
  statusPriority = 0;
  DrawStatus(statusText, statusColour);
  DrawCreateList({}, false);
}

void Ui::StatusTick() {
  // Zero or negative counts mean the line stays, so nothing is counted.
  if (statusTicks <= 0) return;
  // For example, ticks 40 at 50 ms clears the line after 2 s. It clears with kClearAll, so the
  // countdown removes even a high-priority message.
  if (--statusTicks == 0) ClearStatus(kClearAll);
}

// Only an explicit Yes gives true. A box that throws is answered No by ShowMessageBox, so a
// failure to ask counts as refusal.
bool AskWarning(Ui& ui, const std::string& text) {
  return ui.ShowMessageBox(text, "Warning", BoxButtons::YesNo, BoxIcon::Warning) == BoxAnswer::Yes;
}

// The Ok answer carries no choice, so it is discarded.
void ShowError(Ui& ui, const std::string& text) {
  ui.ShowMessageBox(text, "Error", BoxButtons::Ok, BoxIcon::Error);
}

}  // namespace pelmora
