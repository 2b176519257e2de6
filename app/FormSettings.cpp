// The window's settings: loaded once at start-up, saved on close.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/Form.h"
#include "app/ServiceTools.h"

namespace pelmora {

namespace {

std::string Hex4(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

void TForm1::LoadSettings() {
  const StoredSettings stored = ReadSettings(ProfileFile(settingsPath));
  WindowRect place = ui.GetWindowRect();
  const int width = place.right - place.left, height = place.bottom - place.top;
  place.left = stored.left.value_or(place.left);
  place.top = stored.top.value_or(place.top);
  place.right = place.left + width;
  place.bottom = place.top + height;
  ui.SetWindowRect(place);
  // The size is the design's, never the file's.
  ui.SetClientSize(FullWidth, CompactHeight);
  WindowRect rect = ui.GetWindowRect();
  // Fitted at the tallest height the window takes (a device connected, or
  // the updater's layout), so growing later keeps it on the monitor.
  const std::vector<MonitorArea> monitors = ui.Monitors();
  const int outerHeight = rect.bottom - rect.top;
  WindowRect tallest = rect;
  tallest.bottom += std::max(0, std::max(FullHeight, UpdaterHeight) - CompactHeight);
  FitToMonitor(tallest, monitors);
  rect = {tallest.left, tallest.top, tallest.right, tallest.top + outerHeight};
  FitToMonitor(rect, monitors);  // a monitor lower than the compact window
  ui.SetWindowRect(rect);

  ComPort = stored.comPort;  // the port scan lists and selects it
  AutoMode = stored.autoMode;
  Automat(true);
  HexFilePath = stored.dir;
  AutoDisconnect = stored.autoDisconnect;
  ui.SetChecked(Control::CheckBoxAutoDisconnect, AutoDisconnect != 0);
  AutoUpload = stored.autoUpload;
  ui.SetChecked(Control::CheckBoxAutoUpload, AutoUpload != 0);
  ui.SetText(Control::EditEEfrom, Hex4(stored.eeFrom));
  ui.SetText(Control::EditEEto, Hex4(stored.eeTo));
  NoteCodePage = FindCodePage(stored.noteCodePage);
  if (!NoteCodePage) NoteCodePage = &DefaultNoteCodePage();
  ReadBackAll = stored.readBackAll;
}

void TForm1::SaveSettings() {
  ProfileFile profile(settingsPath);
  const WindowRect place = ui.GetWindowRect();
  StoredSettings s;
  s.left = place.left;
  s.top = place.top;
  s.height = place.bottom - place.top;
  s.width = place.right - place.left;
  s.comPort = ComPort;
  s.autoMode = AutoMode;
  s.autoDisconnect = AutoDisconnect;
  s.autoUpload = AutoUpload;
  s.eeFrom = ParseNumber(ui.GetText(Control::EditEEfrom));
  s.eeTo = ParseNumber(ui.GetText(Control::EditEEto));
  s.dir = HexFilePath;
  s.noteCodePage = NoteCodePage->name;
  s.readBackAll = ReadBackAll;
  WriteSettings(profile, s);
  std::string error;
  // Nothing to tell the operator at close; a settings file that cannot be
  // written leaves the old one as it was.
  profile.Save(error);
}

}  // namespace pelmora
