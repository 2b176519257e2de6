// The controller: presses become requests, and the timer moves every
// request on once the device and the channel are ready for it.
#include <cstdio>

#include "app/ChoiceRules.h"
#include "app/DeviceInfo.h"
#include "app/Form.h"
#include "app/Updater.h"
#include "device/Jobs.h"
#include "device/VersionMarks.h"
#include "files/OpenFile.h"
#include "link/LinkConstants.h"

namespace pelmora {

TForm1::TForm1(Ui& ui_, FormServices s)
    : chan(s.opener, s.linkClock), ui(ui_), services(std::move(s)) {
  if (!services.openPort)
    services.openPort = [](CZAMchan& c, int port) { return c.OpenPort(port, CONNECT_BAUD); };
  if (!services.wait) services.wait = SleepMilliseconds;
  if (!services.jobEngine) services.jobEngine = RunJobPass;
  if (!services.comPorts) services.comPorts = std::make_shared<SystemComPorts>();
  if (!services.firmwareFiles) services.firmwareFiles = std::make_shared<SystemFirmwareFiles>();
  chan.SetJobEngine(services.jobEngine);
  // Every frame and raw byte from the device is a sign of life: the time-out
  // abandons only a job whose device has gone silent, however slow the line.
  chan.SetFrameObserver([signs = deviceSigns](const FrameEvent& e) {
    if (e.kind == FrameEvent::Ack || e.kind == FrameEvent::Answer || e.kind == FrameEvent::RawIn)
      signs->fetch_add(1, std::memory_order_release);
  });
  ComPresent.fill(0);
}

// Destroying the window stops the com thread and closes the port.
TForm1::~TForm1() { chan.ClosePort(); }

bool TForm1::Connected() const { return chan.HasThread() && chan.connected.load() == 1; }

int TForm1::OpenChosenPort() { return services.openPort(chan, static_cast<int>(ComPort)); }

std::string TForm1::DialogDirectory() const {
  const std::vector<std::string> args = ui.CommandLine();
  if (args.size() >= 2 && args[0] == "/EXEDIR") return args[1];
  return Utf8FromPath(ui.OwnPath().parent_path());
}

void TForm1::NotifyPortOwners(std::uint32_t port, std::int64_t code) {
  for (std::string_view cls : kCompanionClasses) ui.PostToWindowClass(cls, kCompanionMessage, port, code);
}

void TForm1::Connect(std::optional<Control> sender) {
  if (!chan.HasThread()) {
    ui.ClearStatus(kClearAll);
    if (OpenChosenPort() != 0) {
      // A companion application may hold the port: ask it to let go.
      NotifyPortOwners(ComPort, kPortWanted);
      services.wait(800);
      if (OpenChosenPort() != 0) {
        ui.ShowStatus(chan.ErrorText(), Colour::Red, 160, kPriorityConnection);
        return;
      }
    }
    // A connection the operator asks for finds a bootloader that already
    // runs as well as one that announces itself.
    chan.idleProbe = true;
    waitingForPowerOn = false;
    keptFailure.clear();
    if (chan.StartComThread() != 0) {
      chan.ClosePort();
      ui.ShowStatus("intrenal error #1", Colour::Red, 160, kPriorityConnection);
      return;
    }
    ui.ClearStatus(kClearAll);
    Redraw();
    if (AutoMode != kAutoOff) AutoMode = kAutoConnected;
    ui.SetEnabled(Control::ComboBoxComPort, false);
    return;
  }
  if (chan.PortLost()) {
    DropLostPort();
    return;
  }
  if (chan.busy.load() == 1 && !AskWarning(ui, "Connection is in procces...\nAre you sure to disconnect now ?"))
    return;
  if (chan.ClosePort() != 0) {
    ui.ShowStatus(chan.ErrorText(), Colour::Red, 160, kPriorityConnection);
    return;
  }
  Disconnected(sender);
}

void TForm1::Disconnected(std::optional<Control> sender) {
  // An automatic disconnect keeps the status line, so a result stays
  // visible; but not a message that says the device is connected.
  if (sender || ui.StatusText().rfind(kConnectedText, 0) == 0) ui.ClearStatus(kClearAll);
  if (sender) keptFailure.clear();
  waitingForPowerOn = false;
  chan.hwTableStatus = -1;
  Redraw();
  if (AutoMode != kAutoOff) AutoMode = kAutoDisconnected;
  NotifyPortOwners(ComPort, kPortReleased);
  ui.SetEnabled(Control::ComboBoxComPort, true);
  UploadRequest = kUploadIdle;
  DownloadRequest = kDownloadIdle;
}

void TForm1::DropLostPort() {
  // Closing forgets the job: what it was decides what is said below.
  const int lostKind = chan.jobKind.load();
  // Nobody is asked about the running job: its port is gone. The com thread
  // has left (or leaves) its loop, so closing does not wait on the device.
  if (chan.ClosePort() != 0) {
    ui.ShowStatus(chan.ErrorText(), Colour::Red, 160, kPriorityConnection);
    return;
  }
  // The job ended with the port; its failure must not be shown after the
  // next connect as the outcome of whatever runs then.
  chan.jobKind.store(JOB_NONE);
  Disconnected(std::nullopt);
  // A write cut short leaves the device half-programmed: that stays said
  // until the operator acts.
  if (lostKind == JOB_UPLOAD || lostKind == JOB_EEWR)
    ShowKeptFailure(std::string(kPortLostText) + ", UNFINISHED...", kPriorityInfo);
  else
    ui.ShowStatus(kPortLostText, Colour::Red, 80, kPriorityInfo);
}

std::string TForm1::FailureText() const {
  std::string text = chan.ErrorText();
  const std::string detail = chan.FailureDetail();
  if (!detail.empty() && detail != text) text += text.empty() ? detail : " " + detail;
  return text;
}

void TForm1::ShowKeptFailure(const std::string& text, int priority) {
  ui.ShowStatus(text, Colour::Red, 0, priority);
  if (ui.StatusText() == text.substr(0, kStatusTextMax)) keptFailure = ui.StatusText();
}

void TForm1::ClearKeptFailure() {
  // Only while it is still what the status line shows.
  if (!keptFailure.empty() && ui.StatusText() == keptFailure) ui.ClearStatus(kClearAll);
  keptFailure.clear();
}

void TForm1::OperatorActs() {
  ClearKeptFailure();
  if (waitingForPowerOn && chan.HasThread() && !Connected()) RestartLink(true);
}

void TForm1::RestartLink(bool probe) {
  // The closing sequence's RESET would make a bootloader without a firmware
  // announce itself at once, so the link lets the device be, unless a
  // tunnel must be closed.
  chan.releaseOnClose = chan.extendedBoot;
  const int stopped = chan.StopComThread();
  chan.releaseOnClose = true;
  if (stopped != 0) {
    ui.ShowStatus(chan.ErrorText(), Colour::Red, 160, kPriorityConnection);
    return;
  }
  chan.idleProbe = probe;
  if (chan.StartComThread() != 0) {
    chan.ClosePort();
    Disconnected(std::nullopt);
    ui.ShowStatus("intrenal error #1", Colour::Red, 160, kPriorityConnection);
    return;
  }
  waitingForPowerOn = !probe;
}

void TForm1::Redraw() {
  try {
    RefreshDisplay();
  } catch (...) {
    // The next tick draws everything again.
  }
}

void TForm1::Upload(std::optional<Control> sender) {
  if (values.AppMode != ProgramMode::normal && chan.HasThread()) {
    Connect(sender);  // the big button acts as Disconnect
    return;
  }
  OperatorActs();
  if (UploadRequest != kUploadIdle || DownloadRequest != kDownloadIdle) return;
  if (values.AppMode == ProgramMode::normal) {
    std::optional<std::string> file;
    if (AutoMode == kAutoOff)
      file = HexFilePath;
    else if (chan.hwTableStatus == 0)
      file = ui.GetText(Control::EditFile);
    std::FILE* readable = file ? OpenStdioFile(PathFromUtf8(*file), "r") : nullptr;
    if (readable) std::fclose(readable);
    if (file && !readable) {
      ui.ShowStatus("Can't open file !", Colour::Red, 160, kPriorityConnection);
      return;
    }
  }
  if (!chan.HasThread()) Connect(std::nullopt);
  UploadRequest = kUploadWanted;
}

void TForm1::Download(std::optional<Control>) {
  if (UploadRequest != kUploadIdle || DownloadRequest != kDownloadIdle) return;
  if (TestModeCode() == 0) return;
  OperatorActs();
  FileDialogRequest request{"", DialogDirectory(), "Intel hex (*.hex)|*.HEX", 1};
  std::optional<std::string> chosen = ui.RunFileDialog(FileDialog::SaveDialog1, request);
  if (!chosen) return;
  std::string path = *chosen;
  if (path.find('.') == std::string::npos) path += ".hex";
  saveDialog1FileName = path;
  HexFilePath = path;
  if (AutoMode == kAutoOff) ui.SetText(Control::EditFile, path);
  if (!chan.HasThread()) Connect(std::nullopt);
  DownloadRequest = kDownloadWanted;
}

bool TForm1::CloseForm() {
  if (chan.HasThread() && Initialised && chan.busy.load() == 1 &&
      !AskWarning(ui, "Connection is in procces...\nAre you sure to disconnect now ?"))
    return false;
  if (Initialised) SaveSettings();
  return true;
}

void TForm1::ComChange() {
  if (const std::optional<int> n = ui.ComboSelectedNumber(Control::ComboBoxComPort))
    ComPort = static_cast<std::uint32_t>(*n);
}

void TForm1::ChangeEdit() {
  // With AUTO on the edit shows AUTO's choice; edits are not taken.
  if (AutoMode == kAutoOff) HexFilePath = ui.GetText(Control::EditFile);
}

void TForm1::CheckBoxAutoDisconnectClick() { AutoDisconnect = ui.IsChecked(Control::CheckBoxAutoDisconnect) ? 1 : 0; }

void TForm1::CheckBoxUploadClick() { AutoUpload = ui.IsChecked(Control::CheckBoxAutoUpload) ? 1 : 0; }

void TForm1::OnHotKey(int id) {
  if (id == kHotKeyId) Upload(std::nullopt);
}

void TForm1::OnCompanionMessage(std::int64_t first, std::int64_t second) {
  if (second != kCalibrationCode) return;
  PendingCalibration = static_cast<std::int32_t>(first);
  Connect(std::nullopt);
}

void TForm1::WriteCalibration() {
  if (chan.head.HardwareKey() == 0x1088) {
    const auto v = static_cast<std::uint8_t>(PendingCalibration & 0xFF);
    const auto notV = static_cast<std::uint8_t>(~v);
    PendingCalibration = 0;
    chan.WriteDirect(chan.head.infoAddress + kInfoCalibration, &v, 1);
    chan.WriteDirect(chan.head.infoAddress + kInfoCalibrationNot, &notV, 1);
  }
  // Whatever the key, the companion wants the port back.
  Connect(std::nullopt);
}

void TForm1::StartDownload() {
  Redraw();
  const std::filesystem::path chosen = PathFromUtf8(saveDialog1FileName);
  std::string directory = Utf8FromPath(chosen.parent_path());
  constexpr char separator = std::filesystem::path::preferred_separator;
  if (!directory.empty() && directory.back() != separator && directory.back() != '/') directory += separator;
  const std::string prefix = directory + ui.GetText(Control::EditVerHex) + chan.head.hardware.name;
  const std::string name = HexFilePath.rfind(prefix, 0) == 0 ? saveDialog1FileName
                                                              : prefix + "_" + Utf8FromPath(chosen.filename());
  HexFilePath = name;
  if (AutoMode == kAutoOff) ui.SetText(Control::EditFile, name);
  chan.RequestDownload(name);
  DownloadRequest = kDownloadStarted;
  JobStartTick = TickCount;
  ui.ClearStatus(kClearOrdinary);
}

// Step 4 of the timer: a device is found.
void TForm1::StepRequests() {
  // The device announced itself again (or was found on the operator's
  // press): what kept the last failure on screen is over.
  if (waitingForPowerOn) {
    waitingForPowerOn = false;
    ClearKeptFailure();
  }
  // A finished job's result is shown (by the display, after this) before
  // the next head read may take its place.
  const int kind = chan.jobKind.load();
  const bool resultWaits = chan.busy.load() == 0 && (kind == JOB_RDHEAD || kind == JOB_UPLOAD || kind == JOB_DNLOAD ||
                                                     kind == JOB_EERD || kind == JOB_EEWR);
  if (chan.hwTableStatus == -1) {
    if (!resultWaits && chan.RequestReadHead() == 0 && values.AppMode == ProgramMode::updater)
      UploadRequest = kUploadWanted;
    // The head read that finds the device is not timed until its hardware
    // table is in; a silent device fails it by the link's own time-outs.
    if (chan.jobKind.load() == JOB_RDHEAD) JobStartTick = TickCount;
  }
  // Whatever came from the device restarts the clock: a slow line that
  // still talks is never abandoned, a silent device still is.
  if (const std::uint32_t signs = DeviceSigns(); signs != lastDeviceSigns) {
    lastDeviceSigns = signs;
    JobStartTick = TickCount;
  }
  if (UploadRequest == kUploadDecided && chan.busy.load() == 0 && chan.jobKind.load() == JOB_NONE)
    UploadRequest = kUploadIdle;
  if (PendingCalibration != 0 && chan.hwTableStatus == 0 && chan.jobKind.load() == JOB_NONE) {
    WriteCalibration();
    if (!Connected()) return;
  }
  if (UploadRequest == kUploadWanted && chan.hwTableStatus == 0 && chan.jobKind.load() == JOB_NONE) {
    Redraw();
    AutoDetect();
    std::string uploadFile;
    const UploadFiles files{AutoMode, ui.GetText(Control::EditFile), HexFilePath};
    UploadRequest = CheckBeforeUpload(ui, values, UploadCheckInputFrom(chan), files, uploadFile);
    if (UploadRequest == kUploadDecided) {
      // A page stored wrong although acknowledged is found only by reading
      // it back; without it only a BASIC bootloader's upload is verified.
      chan.readBackAll = ReadBackAll != 0;
      chan.RequestUpload(uploadFile);
      JobStartTick = TickCount;
    }
    if (values.AppMode == ProgramMode::updater && UploadRequest == kUploadIdle) {
      Connect(std::nullopt);
      ui.SetText(Control::LabelInfo, "");
      ui.SetText(Control::LabelInfo1, "");
      return;
    }
  }
  if (DownloadRequest == kDownloadWanted && chan.hwTableStatus == 0 && chan.jobKind.load() == JOB_NONE)
    StartDownload();
  if (chan.busy.load() == 0) {
    if (UploadRequest == kUploadIdle && AutoDisconnectArmed && AutoDisconnect == 1) Connect(std::nullopt);
    AutoDisconnectArmed = false;
  } else if (chan.stage.load() < 2 && TickCount > JobStartTick + kJobStartTicks) {
    // Abandoned: the engine sees busy drop and stops touching the device.
    // The window has handled the job by saying so, so its kind goes too and
    // a stale result is not shown as the job's outcome.
    chan.busy.store(0);
    chan.jobKind.store(JOB_NONE);
    ui.ShowStatus("Timeout operation", Colour::Red, 80, kPriorityJobError);
  }
}

void TForm1::Timer1Timer() {
  if (MessageBoxOpen()) return;
  ++TickCount;
  if (!uploaderCreateDone) {
    uploaderCreateDone = true;
    if (const std::optional<std::string> hex = UploaderCreateArgument(ui.CommandLine())) {
      HexFilePath = *hex;
      CreateUpdater();
      ui.CloseWindow();
      return;
    }
  }
  // A vanished port ends its job and the connection at once.
  if (chan.HasThread() && chan.PortLost()) DropLostPort();
  if (Connected()) StepRequests();
  Redraw();
  AutoDetect();
  ui.StatusTick();
  if (TickCount % 20 == 1 && ScanComPorts()) FillComPortList();
}

}  // namespace pelmora
