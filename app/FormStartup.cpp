// Start-up of the window: which program this is, its caption, settings,
// first state and layout, and the hot key.
#include "app/Form.h"
#include "device/VersionMarks.h"

namespace pelmora {

// Sets up the window at start-up. ComputeSizes derives the window sizes from the designed control
// positions, each control's bottom or right edge plus a margin. CreateForm then runs the fixed
// sequence: sizes, program mode, caption, settings, forced options, the first state, an optional
// connect, the layout and the timer. The sizes must exist before LoadSettings, which sizes and
// fits the window with them. LayOut hides or moves controls according to the mode.
void TForm1::ComputeSizes() {
  FullWidth = ui.GetGeometry(Control::ProgressBarTotal).Right() + 5;
  CompactHeight = ui.GetGeometry(Control::CheckBoxAutoDisconnect).Bottom() + 5;
  FullHeight = ui.GetGeometry(Control::GroupSet).Bottom() + 5;
  UpdaterHeight = ui.GetGeometry(Control::Label4).Bottom() + 105;
}

void TForm1::LayOut() {
  if (values.AppMode == ProgramMode::normal) {
    for (Control c : {Control::Label1, Control::Label2, Control::Label3, Control::Label4, Control::Bevel1,
                      Control::Bevel2, Control::Bevel3, Control::Bevel4})
      ui.SetVisible(c, false);
    return;
  }
  for (Control c : {Control::ButtonSetFile, Control::ButtonSetFileExe, Control::LabelPSWD, Control::EditFile,
                    Control::ButtonAuto, Control::ButtonSpecial, Control::ButtonSpecTunnel,
                    Control::CheckBoxAutoUpload, Control::ButtonConnect, Control::CheckBoxAutoDisconnect,
                    Control::GroupHW, Control::GroupSet})
    ui.SetVisible(c, false);
  ui.SetGeometry(Control::ComboBoxComPort, {20, 15, 120, ui.GetGeometry(Control::ComboBoxComPort).height});
  ui.SetGeometry(Control::ButtonUpload, {170, 13, 600, ui.GetGeometry(Control::ButtonUpload).height});
  ui.SetClientSize(800, UpdaterHeight);
  const int label4Bottom = ui.GetGeometry(Control::Label4).Bottom();
  Geometry total = ui.GetGeometry(Control::ProgressBarTotal);
  total.left = 50;
  total.width = 700;
  total.top = label4Bottom + 60;
  ui.SetGeometry(Control::ProgressBarTotal, total);
  Geometry part = ui.GetGeometry(Control::ProgressBarPart);
  part.left = total.left;
  part.width = total.width;
  // Part takes exactly Total's rectangle, so the two bars overlap.
  part.top = total.top;
  ui.SetGeometry(Control::ProgressBarPart, part);
  ui.SetTop(Control::LabelInfo, label4Bottom + 10);
  ui.SetLeft(Control::LabelInfo, part.left);
  ui.SetTop(Control::LabelInfo1, label4Bottom + 10);
  // LabelInfo1 starts halfway along the bar: 50 + 700 / 2 = 400.
  ui.SetLeft(Control::LabelInfo1, part.left + part.width / 2);
}

bool TForm1::CreateForm(int& exitCode) {
  ComputeSizes();
  StartupInfo info;
  const int decided = DecideProgramMode(values, ui, ui.OwnPath(), info);
  // Any decision other than kStartOk ends start-up here: the caller gets info.exitCode and false.
  if (decided != kStartOk) {
    exitCode = info.exitCode;
    return false;
  }
  ui.SetCaption(info.caption);
  chan.skipVerify = values.skipVerify;
  NetworkFailed = false;

  database = services.database ? *services.database : FirmwareDatabase::Load(FirmwareDatabase::DefaultFile());
  settingsPath = SettingsPath(info.settingsFileName);
  LoadSettings();
  // Forced options replace what LoadSettings just read, and SaveSettings writes them back at
  // close.
  if (info.forcedOptions) {
    AutoMode = info.forcedOptions->AutoMode;
    AutoDisconnect = info.forcedOptions->AutoDisconnect;
    AutoUpload = info.forcedOptions->AutoUpload;
    if (info.forcedOptions->clearHexFilePath) HexFilePath.clear();
  }

  ui.SetText(Control::EditFile, HexFilePath);
  ui.ClearStatus(kClearAll);
  HideProgress();

  // -1 is none of LinkState's 0, 1 or 2, so the first RefreshDisplay counts as a change and draws
  // the disconnected state in full.
  LastLinkState = -1;
  TickCount = 0;
  UploadRequest = 0;
  DownloadRequest = 0;
  JobSucceeded = false;
  AutoDisconnectArmed = false;

  ui.SetColour(Control::EditCustomer, Colour::Yellow);
  ui.SetColour(Control::EditHWKey, Colour::Yellow);
  for (Control c : {Control::EditProcessor, Control::EditBLlen, Control::EditBLver, Control::EditBoot, Control::EditSN,
                    Control::EditLastProg, Control::EditVerHex})
    ui.SetColour(c, Colour::ButtonFace);

  AutoFoundFile.clear();
  // This comes before the AutoMode test because it resets AutoMode to kAutoOff outside normal mode
  // or without a service level, so those runs never connect here.
  UpdateServiceTools();
  if (AutoMode == kAutoConnected) Connect(std::nullopt);
  AutoDetectDone = false;
  LayOut();
  hotKeyRegistered = ui.RegisterHotKey(kHotKeyId, kHotKeyName);
  Initialised = true;
  ui.StartTimer(kTimerIntervalMs);
  exitCode = 0;
  return true;
}

}  // namespace pelmora
