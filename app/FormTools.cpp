// The file choice, the special updater button, the COM port list and the
// service tools (FW Download's neighbours: EEPROM to and from files and the
// tunnel).
#include <cstdio>

#include "app/ChoiceRules.h"
#include "app/Form.h"
#include "app/ServiceTools.h"
#include "app/Updater.h"
#include "device/Jobs.h"
#include "files/OpenFile.h"

namespace pelmora {

namespace {

constexpr const char* kHexFilter =
    "Hex files (*.hex + *.mot)|*.hex;*.mot|Intel hex (*.hex)|*.hex|Motorola hex (*.mot)|*.mot|All files (*.*)|*.*";
constexpr const char* kBinFilter = "Binary (*.bin)|*.BIN";

constexpr std::array<Control, 9> kServiceControls = {
    Control::ButtonDownload, Control::ButtonAuto, Control::CheckBoxAutoUpload, Control::ButtonER, Control::ButtonEW,
    Control::EditEEfrom,     Control::EditEEto,   Control::LabelEE1,           Control::LabelEEinfo};

}  // namespace

void TForm1::SetFile(Control sender) {
  OperatorActs();
  FileDialogRequest request{HexFilePath, "", kHexFilter, 1};
  if (sender == Control::ButtonSetFileExe) {
    request.fileName.clear();
    request.initialDirectory = DialogDirectory();
  }
  const std::optional<std::string> chosen = ui.RunFileDialog(FileDialog::OpenDialog1, request);
  if (!chosen) return;
  if (!CheckChosenFile(ui, UploadCheckInputFrom(chan), *chosen)) return;
  HexFilePath = *chosen;
  ui.SetText(Control::EditFile, HexFilePath);
}

void TForm1::CreateUpdater() {
  const std::string hexPath = AutoMode != kAutoOff ? ui.GetText(Control::EditFile) : HexFilePath;
  UpdaterResult made;
  pelmora::CreateUpdater(ui, values, ui.OwnPath(), hexPath, made, services.wait);
}

bool TForm1::ScanComPorts() { return pelmora::ScanComPorts(*services.comPorts, ComPresent); }

void TForm1::FillComPortList() {
  const ComPortList list = BuildComPortList(ComPresent, ComPort);
  // The port in use is gone: nobody is asked about a job on it.
  if (list.chosenMissing && chan.HasThread()) DropLostPort();
  ui.ComboClear(Control::ComboBoxComPort);
  for (const ComPortItem& item : list.items) ui.ComboAdd(Control::ComboBoxComPort, item.text, item.number);
  ui.SetVisible(Control::ComboBoxComPort, false);
  ui.ComboSelect(Control::ComboBoxComPort, list.selected);
  ui.SetVisible(Control::ComboBoxComPort, true);
}

void TForm1::UpdateServiceTools() {
  if (values.AppMode != ProgramMode::normal || values.ServiceLevel == 0) {
    for (Control c : kServiceControls) ui.SetVisible(c, false);
    AutoMode = kAutoOff;
    return;
  }
  // A running EEPROM job reads the description; it is recomputed only
  // while no job runs, so the display never pulls it away under the job.
  if (chan.busy.load() == 0) EepromInfo(chan);
  const bool e = (chan.eeAccess & 2) != 0;
  ui.SetText(Control::LabelEEinfo, EepromKindText(chan.eeKind, chan.eeSize));
  ui.SetVisible(Control::LabelEEinfo, e);
  for (Control c : {Control::ButtonER, Control::ButtonEW, Control::EditEEfrom, Control::EditEEto})
    ui.SetEnabled(c, e);
  ui.SetFontColour(Control::LabelEE1, e ? Colour::Black : Colour::Gray);
}

void TForm1::ButtonERClick() {
  OperatorActs();
  std::int32_t start = 0, length = 0;
  std::string refusal;
  if (!EepromReadRange(ParseNumber(ui.GetText(Control::EditEEfrom)), ParseNumber(ui.GetText(Control::EditEEto)),
                       chan.eeSize, start, length, refusal)) {
    ShowError(ui, refusal);
    return;
  }
  const std::optional<std::string> chosen =
      ui.RunFileDialog(FileDialog::SaveDialog2, {"", DialogDirectory(), kBinFilter, 1});
  if (!chosen) return;
  std::string path = *chosen;
  if (path.find('.') == std::string::npos) path += ".bin";
  chan.RequestEepromRead(start, length, path);
  JobStartTick = TickCount;
}

void TForm1::ButtonEWClick() {
  OperatorActs();
  std::int32_t start = 0, length = 0;
  std::string refusal;
  if (!EepromWriteRange(ParseNumber(ui.GetText(Control::EditEEfrom)), ParseNumber(ui.GetText(Control::EditEEto)),
                        chan.eeSize, start, length, refusal)) {
    ShowError(ui, refusal);
    return;
  }
  const std::optional<std::string> chosen =
      ui.RunFileDialog(FileDialog::OpenDialog2, {"", DialogDirectory(), kBinFilter, 1});
  if (!chosen) return;
  std::string path = *chosen;
  if (path.find('.') == std::string::npos) path += ".bin";
  // The job writes what the file holds: an empty file would end as a
  // success with nothing written.
  std::FILE* file = OpenStdioFile(PathFromUtf8(path), "rb");
  const bool empty = file && std::fgetc(file) == EOF;
  if (file) std::fclose(file);
  if (!file || empty) {
    ShowError(ui, std::string(file ? "BIN file is empty !\n" : "Can't open BIN file !\n") + path);
    return;
  }
  chan.RequestEepromWrite(start, length, path);
  JobStartTick = TickCount;
}

void TForm1::ButtonSpecClick(Control sender) {
  if (sender != Control::ButtonSpecTunnel) return;
  OperatorActs();
  const bool opening = !chan.extendedBoot;
  int code = 0;
  // Waits for the tunnel job and the head read it hands over to.
  if (chan.RunTest(opening ? 0 : 255, code) != 0 || !opening) return;
  if (chan.jobKind.load() != JOB_RDHEAD) return;
  const bool failed = chan.result.load() != 0;
  if (!failed && chan.extendedBoot) return;  // through to the device behind
  // The head read found the device in front again (no device behind), or
  // failed behind the tunnel. In the second case the tunnel is open all
  // the same, whatever the head read saw of it: close it, so the device in
  // front is read again. Either way, say why nothing changed.
  std::string why = "TUNNEL - no device behind";
  if (failed) {
    why = "TUNNEL - failed: " + FailureText();
    chan.extendedBoot = true;
    chan.RunTest(255, code);
  }
  ShowKeptFailure(why, kPriorityConnection);
}

}  // namespace pelmora
