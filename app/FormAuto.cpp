// AUTO mode: the newest suitable firmware for the connected device, found
// in its directory of the firmware database, shown in EditFile and, when
// wanted, uploaded without a question.
#include "app/ChoiceRules.h"
#include "app/Form.h"
#include "device/VersionMarks.h"
#include "files/OpenFile.h"

namespace pelmora {

void TForm1::Automat(bool fromWindow) {
  if (!fromWindow) {
    OperatorActs();
    AutoMode = AutoMode == kAutoOff ? kAutoConnected : kAutoOff;
  }
  if (AutoMode != kAutoOff) {
    ui.SetFontSize(Control::ButtonAuto, 15);
    ui.SetColour(Control::EditFile, Colour::Aqua);
    ui.SetReadOnly(Control::EditFile, true);
    ui.SetEnabled(Control::ButtonSetFile, false);
    AutoFoundFile.clear();
    AutoDetect();
    return;
  }
  ui.SetFontSize(Control::ButtonAuto, 8);
  ui.SetColour(Control::EditFile, Colour::White);
  ui.SetReadOnly(Control::EditFile, false);
  ui.SetEnabled(Control::ButtonSetFile, true);
  ui.SetText(Control::EditFile, HexFilePath);
  AutoDetectDone = false;
  // Leaving AUTO keeps the last file it found as the chosen file.
  if (!AutoFoundFile.empty()) {
    HexFilePath = AutoFoundFile;
    ui.SetText(Control::EditFile, HexFilePath);
    AutoFoundFile.clear();
  }
}

void TForm1::AutoDetect() {
  if (AutoMode == kAutoOff) return;
  // A head read that runs counts as not read: the window may see it start
  // or not before the tick ends, and either way the next good head read
  // must search again.
  const bool reading = chan.busy.load() == 1 && chan.jobKind.load() == JOB_RDHEAD;
  if (chan.connected.load() == 0 || chan.hwTableStatus < 0 || chan.infoStatus < 0 || reading) {
    AutoFoundFile.clear();
    ui.SetText(Control::EditFile, kAutoDetecting);
    AutoDetectDone = false;
    return;
  }
  if (AutoDetectDone || DownloadRequest != kDownloadIdle) return;
  const DeviceHead& h = chan.head;
  AutoRow row;
  switch (database.Find(h.HardwareKey(), h.CustomerCode(), row)) {
    case AutoLookup::found:
      // A box of the search lets ticks through; they must not search again.
      if (!searching) {
        searching = true;
        AutoFoundFile.clear();
        const AutoSearchResult found = SearchNewestHex(*services.firmwareFiles, row.directory,
                                                       h.hardware.firmwareNames, row.extension,
                                                       h.CustomerCode(), NetworkFailed);
        NetworkFailed = found.networkFailed;
        if (!found.warning.empty()) ui.ShowMessageBox(found.warning, "Warning", BoxButtons::Ok, BoxIcon::Warning);
        ui.SetText(Control::EditFile, found.text);
        // Only a file found is one: the texts of an unreachable directory
        // or of no match must never become the chosen firmware.
        if (!found.networkFailed && found.text != kAutoNotFound) AutoFoundFile = found.text;
        searching = false;
      }
      break;
    case AutoLookup::notInDatabase:
      ui.SetText(Control::EditFile, kAutoNotInDatabase);
      break;
    case AutoLookup::noCustomerRow:
      break;  // no search; EditFile keeps its text
  }
  AutoDetectDone = true;
  const VersionMarkBytes m = VersionMark(PathFromUtf8(ui.GetText(Control::EditFile)));
  for (std::uint8_t b : m)
    if (b == 0xFF) return;  // nothing usable was found
  VersionMarkBytes deviceMark;
  std::copy_n(h.infoBlock.begin() + kInfoVersionMark, 4, deviceMark.begin());
  bool deviceHasMark = true;
  for (std::uint8_t b : deviceMark)
    if (b == 0xFF) deviceHasMark = false;
  const bool current = chan.infoStatus == 0 && h.infoBlock[kInfoBootingSign] == kBootingSignStable &&
                       deviceHasMark && CompareMarks(m, deviceMark) <= 0;
  if (!current && AutoUpload == 1) UploadRequest = kUploadWanted;
}

}  // namespace pelmora
