// The Qt window on the offscreen platform: the form built as designed, the
// boxes and dialogs, and an upload driven through the widgets themselves
// (key presses, clicks, the real 50 ms timer) against the in-process
// simulated device.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/FormTestUtil.h"
#include "ui/qt/QtWindow.h"

namespace pelmora::app_test {
namespace {

using qt::QtWindow;

// What a modal box showed before the test answered it.
struct SeenBox {
  QString text, caption;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // MessageBoxOpen as it was while the box was visible, so the test can tell the window marked the
  // box open.
  bool boxMarkedOpen = false;
};

// Answers the next modal box with `button` (Escape when none) as soon as it
// shows; `seen` gets what it said. The window's MessageBoxOpen is read
// while the box is up.
void AnswerNextBox(const Ui& ui, SeenBox& seen, std::optional<QMessageBox::StandardButton> button) {
  // The timer lives on the heap and deletes itself after answering. It is started before the modal
  // call, so it fires inside the box's own event loop.
  auto* poll = new QTimer;
  // ui and seen are captured by reference, so both must outlive the box.
  QObject::connect(poll, &QTimer::timeout, poll, [&ui, &seen, button, poll] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Ticks every 10 ms do nothing until a visible modal message box exists.
    if (!box || !box->isVisible()) return;
    seen = {box->text(), box->windowTitle(), box->icon(), ui.MessageBoxOpen()};
    if (button)
      box->button(*button)->click();
    else
      QTest::keyClick(box, Qt::Key_Escape);
    // After deleteLater, any tick before deletion finds no visible box and returns.
    poll->deleteLater();
  });
  poll->start(10);
}

// Every designed control is checked against its widget: object name, parent, font size,
// visibility, position, and size or fit.
TEST(QtWindowForm, IsBuiltAsDesigned) {
  QtWindow window;
  EXPECT_EQ(window.size(), QSize(kDesignedClientWidth, kDesignedClientHeight));
  EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "the frame is fixed";
  EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(window.font().pixelSize(), kFormFontSize);

  for (const DesignedControl& d : DesignedControls()) {
    SCOPED_TRACE(std::string(d.name));
    QWidget* w = window.Widget(d.id);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->objectName().toStdString(), d.name);
    // A control listed with a group must be a child of that group's widget; every other control
    // must be a direct child of the window.
    EXPECT_EQ(w->parentWidget(), d.group ? window.Widget(*d.group) : &window);
    EXPECT_EQ(w->font().pixelSize(), d.fontSize);
    EXPECT_EQ(w->isVisibleTo(&window), d.visible);
    const QRect r = w->geometry();
    EXPECT_EQ(r.topLeft(), QPoint(d.place.left, d.place.top));
    if (d.kind == ControlKind::Label) {
      // Labels fit their text, as designed labels do.
      auto* label = qobject_cast<QLabel*>(w);
      // Labels are only required to be at least as wide as their text, since they size themselves
      // to it.
      EXPECT_GE(r.width(), QFontMetrics(label->font()).horizontalAdvance(label->text()));
    } else {
      EXPECT_EQ(r.size(), QSize(d.place.width, d.place.height));
    }
    // Combo boxes, progress bars and bevels carry no designed text to compare.
    if (d.kind != ControlKind::ComboBox && d.kind != ControlKind::ProgressBar && d.kind != ControlKind::Bevel) {
      EXPECT_EQ(window.GetText(d.id), d.text);
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      EXPECT_EQ(edit->isReadOnly(), DesignedReadOnly(d.id));
    }
  }

  auto* upload = qobject_cast<QPushButton*>(window.Widget(Control::ButtonUpload));
  // Upload is the default button, which is what Enter in an edit presses in
  // UploadThroughTheWidgets.
  EXPECT_TRUE(upload->isDefault());
  QWidget* eew = window.Widget(Control::ButtonEW);
  EXPECT_TRUE(eew->font().bold() && eew->font().italic());
  EXPECT_EQ(eew->palette().color(QPalette::ButtonText), QColor(255, 0, 0));
  EXPECT_TRUE(qobject_cast<QLabel*>(window.Widget(Control::LabelInfo))->alignment() & Qt::AlignHCenter);
}

TEST(QtWindowForm, DrawsWhatTheLogicSets) {
  QtWindow window;
  window.ShowStatus("HEX succesfully uploaded", Colour::Lime, 0, kPriorityInfo);
  QWidget* info = window.Widget(Control::LabelInfo);
  EXPECT_EQ(window.GetText(Control::LabelInfo), "HEX succesfully uploaded");
  // A coloured status fills its own background, and Lime is 0, 255, 0; cleared, the label stops
  // filling it.
  EXPECT_TRUE(info->autoFillBackground());
  EXPECT_EQ(info->palette().color(QPalette::Window), QColor(0, 255, 0));
  EXPECT_GE(info->width(), QFontMetrics(info->font()).horizontalAdvance("HEX succesfully uploaded"));
  window.ClearStatus(kClearAll);
  EXPECT_FALSE(info->autoFillBackground()) << "button face is the window's own background";

  window.SetColour(Control::EditHWKey, Colour::Yellow);
  // Edits take their colour on the Base role; Yellow is 255, 255, 0.
  EXPECT_EQ(window.Widget(Control::EditHWKey)->palette().color(QPalette::Base), QColor(255, 255, 0));

  window.ComboAdd(Control::ComboBoxComPort, "COM3", 3);
  window.ComboAdd(Control::ComboBoxComPort, "(COM7-n/a)", 7);
  // Each entry carries its own number: selecting index 1 gives 7, not the index, and an emptied
  // combo gives nullopt.
  window.ComboSelect(Control::ComboBoxComPort, 1);
  EXPECT_EQ(window.ComboSelectedNumber(Control::ComboBoxComPort), 7);
  window.ComboClear(Control::ComboBoxComPort);
  EXPECT_EQ(window.ComboSelectedNumber(Control::ComboBoxComPort), std::nullopt);

  // An empty range would turn the bar into a busy indicator.
  window.SetProgressRange(Control::ProgressBarTotal, 0, 0);
  auto* bar = qobject_cast<QProgressBar*>(window.Widget(Control::ProgressBarTotal));
  // A 0..0 request must still leave the minimum below the maximum.
  EXPECT_LT(bar->minimum(), bar->maximum());

  window.SetClientSize(800, 300);
  EXPECT_EQ(window.size(), QSize(800, 300));
  // A new client size keeps the frame fixed at that size.
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
}

TEST(QtWindowForm, DialogFiltersMatchEitherCase) {
  const struct {
    std::string filter;
    QStringList expected;
  } cases[] = {
      {"Intel hex (*.hex)|*.HEX", {"Intel hex (*.hex) (*.HEX *.hex)"}},
      {"Hex files (*.hex + *.mot)|*.hex;*.mot|All files (*.*)|*.*",
       {"Hex files (*.hex + *.mot) (*.hex *.HEX *.mot *.MOT)", "All files (*.*) (*)"}},
      {"Binary (*.bin)|*.BIN|dangling", {"Binary (*.bin) (*.BIN *.bin)"}},
  };
  // Each description is followed by its patterns, the original case first and then the other case,
  // so "*.HEX" becomes "*.HEX *.hex". "*.*" becomes "*", and a trailing description with no
  // pattern is dropped.
  for (const auto& c : cases) EXPECT_EQ(qt::DialogFilters(c.filter), c.expected) << c.filter;
}

TEST(QtWindowForm, MessageBoxesAnswerAndMarkThemselvesOpen) {
  QtWindow window;
  SeenBox seen;
  AnswerNextBox(window, seen, QMessageBox::Yes);
  // Yes makes AskWarning true. The box shows caption Warning with the warning icon, is marked open
  // while up, and is no longer marked once answered.
  EXPECT_TRUE(AskWarning(window, "Connection is in procces...\nAre you sure to disconnect now ?"));
  EXPECT_EQ(seen.caption, "Warning");
  EXPECT_EQ(seen.icon, QMessageBox::Warning);
  EXPECT_TRUE(seen.boxMarkedOpen);
  EXPECT_FALSE(window.MessageBoxOpen());

  AnswerNextBox(window, seen, std::nullopt);  // Escape
  // Escape answers as a refusal, so AskWarning is false.
  EXPECT_FALSE(AskWarning(window, "Overwrite ?"));

  AnswerNextBox(window, seen, QMessageBox::Ok);
  // ShowError uses caption Error with the critical icon, and shows its text unchanged.
  ShowError(window, "Can't open file !");
  EXPECT_EQ(seen.caption, "Error");
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  EXPECT_EQ(seen.text, "Can't open file !");
}

// Texts that do not fit are cut where the next control begins (or at the
// field's edge) and shown whole as the tooltip; the rest have none.
TEST(QtWindowForm, TextsThatDoNotFitAreCutAndShownWholeAsTooltips) {
  QtWindow window;
  const std::string reason =
      "COM Open - port /dev/ttyUSB0 cann't be opened: permission denied; add yourself to the group dialout";
  // The reason is far wider than the room beside the label. The label is cut, while GetText and
  // the tooltip keep the full text.
  window.ShowStatus(reason, Colour::Red, 0, kPriorityConnection);
  QWidget* info = window.Widget(Control::LabelInfo);
  EXPECT_EQ(window.GetText(Control::LabelInfo), reason);
  EXPECT_EQ(info->toolTip().toStdString(), reason);
  // LabelEEinfo and then FW Download stand on its right.
  EXPECT_LE(info->geometry().right(), window.Widget(Control::LabelEEinfo)->x());
  // With LabelEEinfo hidden, the label may stretch up to the left edge of ButtonDownload.
  window.SetVisible(Control::LabelEEinfo, false);
  EXPECT_GT(info->geometry().right(), window.Widget(Control::LabelEEinfo)->x()) << "more room once it is gone";
  EXPECT_LE(info->geometry().right(), window.Widget(Control::ButtonDownload)->x());
  window.ShowStatus("Ignition connected", Colour::Lime, 0, kPriorityConnection);
  // A status that fits leaves no tooltip and is shown at full width.
  EXPECT_TRUE(info->toolTip().isEmpty());
  EXPECT_GE(info->width(), QFontMetrics(info->font()).horizontalAdvance("Ignition connected"));

  std::string accepted;
  // Builds thirty entries of the form 0x100(CD100), long enough to need cutting before EditEEfrom.
  for (int key = 100; key < 130; ++key) accepted += "0x" + std::to_string(key) + "(CD" + std::to_string(key) + ") ";
  window.ShowCreateList(accepted);
  QWidget* list = window.Widget(Control::LabelCreateList);
  EXPECT_TRUE(list->isVisibleTo(&window));
  EXPECT_LE(list->geometry().right(), window.Widget(Control::EditEEfrom)->x());
  EXPECT_EQ(list->toolTip().toStdString(), accepted);

  const std::string processor =
      "0x14 - ATmega328P /pagesize: 128/  (Lock fuse:BLB1=3  BLB0=1   LB=3)[0-FL]1111_1111  [1-Lock]1100_1111  "
      "[2-FE]1111_1101  [3-FH]1101_1010  ";
  window.SetText(Control::EditProcessor, processor);
  // Edits follow the same rule: a long text gets a tooltip, and a short one clears it.
  EXPECT_EQ(window.Widget(Control::EditProcessor)->toolTip().toStdString(), processor);
  window.SetText(Control::EditProcessor, "0x14 - ATmega328P");
  EXPECT_TRUE(window.Widget(Control::EditProcessor)->toolTip().isEmpty());
}

// EEW's red, bold, italic text must not make it look pressable while its
// neighbours are greyed.
TEST(QtWindowForm, ADisabledButtonLooksDisabledWhateverItsTextColour) {
  QtWindow window;
  window.SetEnabled(Control::ButtonER, false);
  window.SetEnabled(Control::ButtonEW, false);
  const QPalette ew = window.Widget(Control::ButtonEW)->palette();
  const QPalette er = window.Widget(Control::ButtonER)->palette();
  // Disabled, EEW must use the same greyed text colour as ER rather than its red, which stays its
  // active colour.
  EXPECT_EQ(ew.color(QPalette::Disabled, QPalette::ButtonText), er.color(QPalette::Disabled, QPalette::ButtonText));
  EXPECT_NE(ew.color(QPalette::Disabled, QPalette::ButtonText), QColor(255, 0, 0));
  EXPECT_EQ(ew.color(QPalette::Active, QPalette::ButtonText), QColor(255, 0, 0));
  window.SetFontColour(Control::LabelEE1, Colour::Gray);
  // Gray is 128, 128, 128 on the WindowText role.
  EXPECT_EQ(window.Widget(Control::LabelEE1)->palette().color(QPalette::Active, QPalette::WindowText),
            QColor(128, 128, 128));
}

// The window on the simulated device, run by its own timer.
class QtWindowFlow : public FirmwareReadReset {
 protected:
  // Virtual so a subclass can serve another device; SetUp calls it once.
  virtual SimConfig Device() { return test::Profile("avr328"); }
  void SetUp() override {
    // The switched wrapper keeps the simulated device off until a test calls PowerOn.
    device = std::make_shared<SwitchedDevice>(std::make_shared<SimDevice>(Device()));
    const fs::path exe = dir.Path() / "250115a_pelmora";
    std::ofstream(exe, std::ios::binary) << ProgramHost();
    // The scripted port list offers COM1 and COM5.
    ports->ports = {1, 5};
    FormServices s;
    s.opener = std::make_shared<MemoryPortOpener>(device, clock);
    s.linkClock = clock;
    // The form's waits return at once; time on the link passes only through the gate clock.
    s.wait = [](int) {};
    s.comPorts = ports;
    s.firmwareFiles = std::make_shared<ScriptedFiles>();
    s.database = FirmwareDatabase();
    form = std::make_unique<TForm1>(window, std::move(s));
    // The window forwards to the form from here on. TearDown detaches first, so the window never
    // reaches a destroyed form.
    window.Attach(form.get());
    int exitCode = -1;
    // Form creation must succeed; the exit code it can set is not used here.
    ASSERT_TRUE(form->CreateForm(exitCode));
    window.show();
  }
  void TearDown() override {
    window.Attach(nullptr);
    form.reset();
    FirmwareReadReset::TearDown();
  }
  // Runs the event loop (and so the window's timer) until `done`.
  static bool Until(const std::function<bool()>& done) { return QTest::qWaitFor(done, 30000); }

  TempDir dir;
  // These members come after dir, so the temporary directory exists when the variables point
  // inside it.
  ScopedEnv config{"PELMORA_CONFIG_DIR", (dir.Path() / "config").c_str()};
  ScopedEnv station{kStationDirVariable, (dir.Path() / "station").c_str()};
  QtWindow window;
  // The gate clock can hold the link at a chosen condition until the test opens it again:
  // CloseWhen, Holding, Open.
  std::shared_ptr<GateClock> clock = std::make_shared<GateClock>();
  std::shared_ptr<SwitchedDevice> device;
  std::shared_ptr<ScriptedPorts> ports = std::make_shared<ScriptedPorts>();
  std::unique_ptr<TForm1> form;
};

TEST_F(QtWindowFlow, UploadThroughTheWidgets) {
  // The port list comes with the first tick; the operator picks COM5.
  auto* combo = qobject_cast<QComboBox*>(window.Widget(Control::ComboBoxComPort));
  // The combo is empty until the first timer tick fills it.
  ASSERT_TRUE(Until([&] { return combo->findText("COM5") >= 0; }));
  combo->setFocus();
  combo->setCurrentIndex(0);
  // From COM1 at index 0, Down moves to COM5, and the form's ComPort follows the widget.
  QTest::keyClick(combo, Qt::Key_Down);
  EXPECT_EQ(combo->currentText(), "COM5");
  EXPECT_EQ(form->ComPort, 5u);

  const fs::path firmware = dir.Write("261216a_CD265.hex", SmallHex(1024));
  auto* edit = qobject_cast<QLineEdit*>(window.Widget(Control::EditFile));
  edit->clear();
  // The path is typed key by key, and the form's HexFilePath follows each edit.
  QTest::keyClicks(edit, QString::fromStdString(firmware.string()));
  EXPECT_EQ(form->HexFilePath, firmware.string());

  // Enter in the edit presses the default button, Upload; the device is
  // powered on afterwards.
  QTest::keyClick(edit, Qt::Key_Return);
  // Enter set one upload request and connected, which disables the port combo.
  EXPECT_EQ(form->UploadRequest, 1);
  EXPECT_FALSE(window.Widget(Control::ComboBoxComPort)->isEnabled()) << "connected: the port is fixed";
  device->PowerOn();

  // Closing while the upload runs asks first; No keeps the window.
  clock->CloseWhen([&] { return form->chan.stage.load() >= 3; });
  // The link is paused from stage 3 on, so the close below happens while the upload is still
  // running.
  ASSERT_TRUE(Until([&] { return clock->Holding(); })) << window.StatusText();
  SeenBox seen;
  // The box is answered No so that closing keeps the window open.
  AnswerNextBox(window, seen, QMessageBox::No);
  window.close();
  EXPECT_EQ(seen.text, "Connection is in procces...\nAre you sure to disconnect now ?");
  EXPECT_TRUE(window.isVisible());
  // Opening the gate lets the paused upload go on.
  clock->Open();

  QLabel* info = qobject_cast<QLabel*>(window.Widget(Control::LabelInfo));
  ASSERT_TRUE(Until([&] { return info->text() == "HEX succesfully uploaded"; })) << info->text().toStdString();
  EXPECT_EQ(info->palette().color(QPalette::Window), QColor(0, 255, 0));
  const auto flash = device->Device().Flash();
  // From address 8 to 1023, each flash byte must equal the low byte of its address.
  for (int a = 8; a < 1024; ++a) ASSERT_EQ(flash[static_cast<std::size_t>(a)], static_cast<std::uint8_t>(a)) << a;
  // The test waits until the channel is idle and the processor is shown before disconnecting.
  ASSERT_TRUE(Until([&] { return form->chan.busy.load() == 0 && !window.GetText(Control::EditProcessor).empty(); }));

  // Disconnect by the button, then close: the settings are written.
  QTest::mouseClick(window.Widget(Control::ButtonConnect), Qt::LeftButton);
  // The click ends the link thread before it returns.
  EXPECT_FALSE(form->chan.HasThread());
  // Disconnected, the window closes without asking and writes its settings file.
  EXPECT_TRUE(window.close());
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(fs::exists(form->settingsPath));
}

TEST_F(QtWindowFlow, OpenFileDialogChoosesTheFirmware) {
  const fs::path firmware = dir.Write("261216a_CD265.hex", SmallHex(256));
  QStringList filters;
  // The zero timer fires inside the dialog's modal loop started by the click; accept is queued so
  // it runs after selectFile.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    filters = dialog->nameFilters();
    dialog->selectFile(QString::fromStdString(firmware.string()));
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  });
  QTest::mouseClick(window.Widget(Control::ButtonSetFile), Qt::LeftButton);
  // An empty list means no QFileDialog was the active modal widget.
  ASSERT_FALSE(filters.isEmpty()) << "no file dialog";
  // The first filter is the designed filter after DialogFilters, with both cases of each pattern.
  EXPECT_EQ(filters.first(), "Hex files (*.hex + *.mot) (*.hex *.HEX *.mot *.MOT)");
  EXPECT_EQ(window.GetText(Control::EditFile), firmware.string());
  EXPECT_EQ(form->HexFilePath, firmware.string());
}


// A device whose note holds bytes above 0x7F (windows-1250), control
// characters and a gap.
class QtWindowNote : public QtWindowFlow {
 protected:
  SimConfig Device() override {
    SimConfig c = test::Profile("avr328");
    c.infoBlock = SampleInfoBlock();
    // The rest of the 128-byte note is filled with 0xFF.
    c.note = {0x41, 0xE9, 0x42, 0x80, 0x43, 0x00, 0x44, 0x09, 0x0A, 0x81, 0x0D, 0x45};
    c.note.resize(128, 0xFF);
    return c;
  }
};

// The note goes through the widget as UTF-8 both ways: shown as its
// characters, left silver, and written back byte for byte by the next
// upload nobody typed into.
TEST_F(QtWindowNote, AnUntouchedNoteSurvivesTheWidgetAndTheUpload) {
  const std::vector<std::uint8_t> before = device->Device().Note();
  const fs::path firmware = dir.Write("261216a_CD265.hex", SmallHex(1024));
  window.SetText(Control::EditFile, firmware.string());
  QTest::mouseClick(window.Widget(Control::ButtonConnect), Qt::LeftButton);
  device->PowerOn();
  auto* note = qobject_cast<QLineEdit*>(window.Widget(Control::EditNote));
  // The note becomes editable and filled only once the device has been read after power on.
  ASSERT_TRUE(Until([&] { return !note->isReadOnly() && !note->text().isEmpty(); })) << window.StatusText();
  EXPECT_EQ(note->text(), QString::fromUtf8("A\u00e9B\u20acC~D\t\n\u0081\rE"));
  // Silver, 192, 192, 192, marks a note nobody has typed into.
  EXPECT_EQ(note->palette().color(QPalette::Base), QColor(192, 192, 192));
  QTest::mouseClick(window.Widget(Control::ButtonUpload), Qt::LeftButton);
  QLabel* info = qobject_cast<QLabel*>(window.Widget(Control::LabelInfo));
  ASSERT_TRUE(Until([&] { return info->text() == "HEX succesfully uploaded"; })) << info->text().toStdString();
  // The upload wrote the note back with every byte as the device held it.
  EXPECT_EQ(device->Device().Note(), before);

  // Typed through the keyboard, a character above ASCII is stored in the
  // note's code page.
  ASSERT_TRUE(Until([&] { return form->chan.busy.load() == 0 && form->chan.jobKind.load() == 0; }));
  note->clear();
  QKeyEvent key(QEvent::KeyPress, Qt::Key_Udiaeresis, Qt::NoModifier, QString::fromUtf8("\u00fc"));
  QApplication::sendEvent(note, &key);
  // The widget gives UTF-8, two bytes for ü, while the form stores the single code-page byte 0xFC.
  EXPECT_EQ(window.GetText(Control::EditNote), "\xC3\xBC");
  EXPECT_EQ(form->chan.head.newNote[0], 0xFC);
}

}  // namespace
}  // namespace pelmora::app_test
