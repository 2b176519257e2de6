// The window's events to the handlers of TForm1, as the form wired them.
#include "app/Form.h"
#include "ui/win32/Win32Window.h"

namespace pelmora::win32 {

// Each pressed button goes to its TForm1 handler. Both file buttons share SetFile, which receives
// the button to tell them apart. A control not listed here, pressed or not, reaches no handler.
void FormEvents::Pressed(Control button) {
  switch (button) {
    case Control::ButtonSetFile:
    case Control::ButtonSetFileExe: form.SetFile(button); break;
    case Control::ButtonConnect: form.Connect(button); break;
    case Control::ButtonUpload: form.Upload(button); break;
    case Control::ButtonAuto: form.Automat(); break;
    case Control::ButtonSpecial: form.CreateUpdater(); break;
    case Control::ButtonDownload: form.Download(button); break;
    case Control::ButtonSpecTunnel: form.ButtonSpecClick(button); break;
    case Control::ButtonER: form.ButtonERClick(); break;
    case Control::ButtonEW: form.ButtonEWClick(); break;
    default: break;
  }
}

// Changes to the file and note edits, the two check boxes and the port list go to their handlers.
// A change on any other control is dropped here.
void FormEvents::Changed(Control control) {
  switch (control) {
    case Control::EditFile: form.ChangeEdit(); break;
    case Control::EditNote: form.OnNoteChange(); break;
    case Control::CheckBoxAutoDisconnect: form.CheckBoxAutoDisconnectClick(); break;
    case Control::CheckBoxAutoUpload: form.CheckBoxUploadClick(); break;
    case Control::ComboBoxComPort: form.ComChange(); break;
    default: break;
  }
}

// Ticks, hot keys and companion messages pass through unchanged. The hot key id is whatever
// RegisterHotKey was given.
void FormEvents::Tick() { form.Timer1Timer(); }
void FormEvents::HotKey(int id) { form.OnHotKey(id); }
void FormEvents::Companion(std::int64_t first, std::int64_t second) { form.OnCompanionMessage(first, second); }
// The window closes only when CloseForm returns true; false keeps it open.
bool FormEvents::MayClose() { return form.CloseForm(); }

}  // namespace pelmora::win32
