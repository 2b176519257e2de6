// The display: link state, job progress and results, and the two groups
// of device information, all recomputed from the channel on every tick.
#include <cstring>

#include "app/ChoiceRules.h"
#include "app/DeviceInfo.h"
#include "app/Form.h"

namespace pelmora {

namespace {

Colour ColourOf(const char* name) {
  const std::string_view n(name);
  if (n == "lime") return Colour::Lime;
  if (n == "yellow") return Colour::Yellow;
  if (n == "red") return Colour::Red;
  return Colour::ButtonFace;
}

constexpr std::array<Control, 4> kInstructions = {Control::Label1, Control::Label2, Control::Label3, Control::Label4};

std::array<std::uint32_t, 2> SerialWords(const DeviceHead& h) {
  std::array<std::uint32_t, 2> words{};
  std::memcpy(words.data(), h.infoBlock.data() + kInfoSerial, sizeof words);
  return words;
}

}  // namespace

int TForm1::LinkState() const {
  if (!chan.HasThread()) return 0;
  return chan.connected.load() == 1 ? 2 : 1;
}

void TForm1::SetHeight(int height) {
  if (values.AppMode == ProgramMode::normal) ui.SetClientSize(ui.ClientWidth(), height);
}

void TForm1::ShowProgress(int overall, int stageShare) {
  ui.SetText(Control::LabelInfo1, "");
  for (Control bar : {Control::ProgressBarPart, Control::ProgressBarTotal}) ui.SetProgressRange(bar, 0, 1000);
  ui.SetProgressPosition(Control::ProgressBarPart, overall);
  ui.SetProgressPosition(Control::ProgressBarTotal, stageShare);
  ui.SetVisible(Control::ProgressBarPart, true);
  ui.SetVisible(Control::ProgressBarTotal, true);
}

void TForm1::HideProgress() {
  ui.SetVisible(Control::ProgressBarPart, false);
  ui.SetVisible(Control::ProgressBarTotal, false);
  ui.SetText(Control::LabelInfo1, "");
}

void TForm1::ShowHint(const std::string& text) {
  ui.SetVisible(Control::ProgressBarPart, false);
  ui.SetVisible(Control::ProgressBarTotal, false);
  ui.SetText(Control::LabelInfo1, text);
}

// The upload writes newNote from the com thread: a note typed while a job
// runs is taken once the channel is at rest again.
void TForm1::OnNoteChange() {
  if (chan.busy.load(std::memory_order_acquire) != 0) {
    noteTypedWhileBusy = true;
    return;
  }
  // Decoding and encoding is no identity (gaps, '~'): a note nobody
  // changed goes back byte for byte as it was loaded.
  const std::string text = ui.GetText(Control::EditNote);
  chan.head.newNote = text == LoadedNoteText ? LoadedNoteBytes : EncodeNote(text, *NoteCodePage);
}

void TForm1::ShowConnectionMessages() {
  const int mode = values.AppMode == ProgramMode::updater ? 1 : values.AppMode == ProgramMode::fuseTester ? 2 : 0;
  for (const StatusMessage& m : ConnectionMessages(chan, mode))
    ui.ShowStatus(m.text, ColourOf(m.colour), 0, kPriorityInfo);
}

// A finished job, once: its kind goes back to 0 before it is handled.
void TForm1::HandleFinishedJob() {
  const int kind = chan.jobKind.load();
  const int result = chan.result.load();
  if (kind == JOB_RDHEAD) {
    chan.jobKind.store(JOB_NONE);
    NoteOwnerSerial = {};
    if (result != 0 && chan.lineTrouble.load() == CZAMchan::LINE_DEVICE_RESTARTED) {
      // The device was switched off and on while its head was read, and the
      // link answered its announcement: that is the power-on a failed head
      // read waits for, and it has come. Read the head again.
      ui.ShowStatus(FailureText(), Colour::Red, 80, kPriorityInfo);
      chan.hwTableStatus = -1;
      SetHeight(CompactHeight);
      return;
    }
    if (result != 0) {
      // Read again at once it would fail again, for ever and without a
      // word: the reason stays, and the device is read again when it
      // announces itself (powered off and on) or the operator acts.
      ShowKeptFailure(FailureText(), kPriorityConnection);
      SetHeight(CompactHeight);
      if (!chan.PortLost()) RestartLink(false);
    } else {
      if (!JobSucceeded) {
        UpdateServiceTools();
        ShowConnectionMessages();
      }
      JobSucceeded = false;
      SetHeight(FullHeight);
    }
    return;
  }
  if (kind != JOB_UPLOAD && kind != JOB_DNLOAD && kind != JOB_EEWR && kind != JOB_EERD) return;
  chan.jobKind.store(JOB_NONE);
  if (result != 0) {
    // The detail (the address of a difference, say) goes with the text,
    // unless a box shows it.
    const std::string text = result == 3 ? chan.ErrorText() : FailureText();
    // A write that failed leaves the device half-programmed: that stays
    // said until the operator acts.
    if (kind == JOB_UPLOAD || kind == JOB_EEWR)
      ShowKeptFailure(text, kPriorityJobError);
    else
      ui.ShowStatus(text, Colour::Red, 200, kPriorityJobError);
    if (result == 3) ShowError(ui, chan.FailureDetail());
    // A failed download gives its request back, as a finished upload does,
    // so FW Download and Upload work again without a disconnect.
    if (kind == JOB_DNLOAD) DownloadRequest = kDownloadIdle;
    return;
  }
  JobSucceeded = true;
  switch (kind) {
    case JOB_UPLOAD:
      ui.ShowStatus("HEX succesfully uploaded", Colour::Lime, 200, kPriorityInfo);
      if (chan.head.locked == 1)
        AutoDisconnectArmed = true;
      else
        ui.ShowStatus("Ignition connected - NOT LOCKED", Colour::Yellow, 0, kPriorityInfo);
      UploadRequest = kUploadIdle;
      break;
    case JOB_DNLOAD:
      ui.ShowStatus("HEX succesfully stored", Colour::Lime, 80, kPriorityInfo);
      DownloadRequest = kDownloadIdle;
      break;
    case JOB_EEWR:
      ui.ShowStatus("EE data (BIN) succesfully uploaded", Colour::Lime, 200, kPriorityInfo);
      UploadRequest = kUploadIdle;
      break;
    case JOB_EERD:
      ui.ShowStatus("EE data (BIN) succesfully stored", Colour::Lime, 80, kPriorityInfo);
      DownloadRequest = kDownloadIdle;
      break;
  }
  // After an upload or EEPROM write an updater does not read the head again.
  const bool readAgain = kind == JOB_DNLOAD || kind == JOB_EERD || values.AppMode == ProgramMode::normal;
  if (readAgain) {
    chan.RequestReadHead();
    JobStartTick = TickCount;
  }
}

void TForm1::RefreshDisplay() {
  const int previous = LastLinkState;
  const int s = LinkState();
  const bool updater = values.AppMode == ProgramMode::updater;
  const bool fuseTester = values.AppMode == ProgramMode::fuseTester;

  if (s == 0 && previous != 0) {
    ui.SetText(Control::ButtonConnect, "Connect");
    if (updater) ui.SetText(Control::ButtonUpload, "Upload");
    if (fuseTester) {
      ui.SetText(Control::ButtonUpload, "Test");
      ui.SetText(Control::Label3, "3)Press Test button");
      ui.SetTop(Control::LabelInfo, ui.GetGeometry(Control::Label4).top + 30);
      ui.SetText(Control::LabelInfo, "");
      ui.SetVisible(Control::LabelInfo, true);
    }
    ui.SetEnabled(Control::ButtonSpecial, true);
    HideProgress();
    SetHeight(CompactHeight);
    ui.SetEnabled(Control::ButtonDownload, true);
    ui.SetEnabled(Control::ButtonUpload, true);
    UpdateServiceTools();
    for (Control label : kInstructions) ui.SetFontColour(label, Colour::Black);
  }
  if (s != 0 && s != previous) {
    ui.SetText(Control::ButtonConnect, "Disconnect");
    if (updater || fuseTester) ui.SetText(Control::ButtonUpload, "Disconnect");
    for (Control label : kInstructions) ui.SetFontColour(label, Colour::Gray);
  }
  if (s == 1 && previous != 1) {
    ShowHint("Power off/on the ignition !");
    ui.ShowStatus("Waiting for connection...", Colour::ButtonFace, 0, kPriorityInfo);
    SetHeight(CompactHeight);
    ui.SetEnabled(Control::ButtonDownload, true);
    ui.SetEnabled(Control::ButtonUpload, true);
    UpdateServiceTools();
  }
  if (s == 2 && previous != 2) {
    HideProgress();
    ui.ClearStatus(kClearOrdinary);
    SetHeight(CompactHeight);
  }
  // Only a change of state that was drawn whole counts as seen: one that
  // failed halfway is drawn again on the next call.
  LastLinkState = s;
  if (s == 2) {
    if (chan.busy.load() == 1) {
      int total = 0, share = 0;
      chan.GetProgress(total, share);
      ShowProgress(total, share);
      // A new job other than a head read (an upload of AUTO mode, say)
      // takes the place of a kept failure; a head read keeps it in sight.
      if (!keptFailure.empty() && chan.jobKind.load() != JOB_RDHEAD) ClearKeptFailure();
      ui.ShowStatus(chan.StageText(), Colour::ButtonFace, 0, kPriorityStage);
      ui.SetEnabled(Control::ButtonSpecial, false);
      if (chan.jobKind.load() == JOB_DNLOAD) SetHeight(FullHeight);
      ui.SetEnabled(Control::ButtonDownload, false);
      ui.SetEnabled(Control::ButtonUpload, false);
      UpdateServiceTools();
    } else {
      ui.SetEnabled(Control::ButtonSpecial, true);
      HideProgress();
      ui.SetEnabled(Control::ButtonDownload, true);
      ui.SetEnabled(Control::ButtonUpload, true);
      UpdateServiceTools();
      HandleFinishedJob();
    }
  }
  // The com thread writes the device head while a job runs (the head read
  // fills it, the upload's last stage rewrites the information block): the
  // groups show what they showed until the channel is at rest again.
  if (chan.busy.load(std::memory_order_acquire) == 0) {
    DrawHardware();
    DrawFirmware();
    if (noteTypedWhileBusy) {
      noteTypedWhileBusy = false;
      OnNoteChange();
    }
  }
}

void TForm1::DrawHardware() {
  const HardwareTexts hw = DescribeHardware(chan);
  if (!hw.valid) {
    for (Control c : {Control::EditProcessor, Control::EditCustomer, Control::EditHWKey, Control::EditBLlen,
                      Control::EditBLver})
      ui.SetText(c, "");
    ui.SetVisible(Control::ButtonSpecTunnel, false);
    return;
  }
  ui.SetText(Control::EditProcessor, hw.processor);
  ui.SetText(Control::EditCustomer, hw.customer);
  ui.SetText(Control::EditHWKey, hw.hwKey);
  ui.SetText(Control::EditBLlen, hw.blLen);
  ui.SetText(Control::EditBLver, hw.blVer);
  ui.SetColour(Control::EditBLlen, hw.tunnelActive ? Colour::Lime : Colour::ButtonFace);
  ui.SetColour(Control::EditBLver, hw.highSpeed ? Colour::SkyBlue : Colour::ButtonFace);
  ui.SetVisible(Control::ButtonSpecTunnel, hw.showTunnelButton);
  if (hw.showTunnelButton) ui.SetText(Control::ButtonSpecTunnel, hw.tunnelButton);
}

void TForm1::DrawFirmware() {
  const FirmwareTexts fw = DescribeFirmware(chan, *NoteCodePage);
  DeviceHead& h = chan.head;
  const std::array<std::uint32_t, 2> serial = SerialWords(h);
  ui.SetText(Control::LabelSetInfo, fw.infoState);
  for (Control c : {Control::EditBoot, Control::EditSN, Control::EditLastProg, Control::EditVerHex})
    ui.SetVisible(c, fw.infoCorrect);
  if (fw.infoCorrect) {
    ui.SetVisible(Control::EditNote, true);
    ui.SetText(Control::EditBoot, fw.boot);
    ui.SetText(Control::EditSN, fw.serial);
    ui.SetText(Control::EditLastProg, fw.lastProg);
    ui.SetText(Control::EditVerHex, fw.version);
  }
  // The note is loaded once per device and head read, so typing in it is
  // not overwritten 20 times a second; never while a job runs, as the
  // upload writes the new note from the com thread.
  if (serial != NoteOwnerSerial && chan.busy.load() == 0) {
    if (fw.infoCorrect) {
      LoadedNoteBytes = h.note;
      LoadedNoteText = fw.note;
    } else {
      LoadedNoteBytes.fill(0xFF);
      LoadedNoteText.clear();
    }
    h.newNote = LoadedNoteBytes;
    ui.SetText(Control::EditNote, LoadedNoteText);
    ui.SetReadOnly(Control::EditNote, false);
    NoteOwnerSerial = serial;
    OnNoteChange();
  }
  ui.SetColour(Control::EditNote, ui.GetText(Control::EditNote) == LoadedNoteText ? Colour::Silver : Colour::White);
}

}  // namespace pelmora
