/*
 * Builds the window's widgets from the designed control table and wires their signals to the logic
 * object's handlers, which run only through Call and so only after Attach. The constructor runs
 * Build before Connect, because Connect looks up the widgets that Build stores by control id. The
 * Ui methods below read and change those widgets by control id, refit labels whenever text, size,
 * visibility or geometry changes, and keep the companion bus's status text in step with LabelInfo.
 * The companion bus, the desktop-wide hot key and the timer all end in calls into the same logic
 * object.
 */
#include "ui/qt/QtWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

#include "app/Form.h"
#include "ui/qt/CompanionBus.h"
#include "ui/qt/GlobalHotKey.h"

namespace pelmora::qt {

namespace {

// Converts with QString::fromStdString, which reads the bytes as UTF-8.
QString Q(const std::string& text) { return QString::fromStdString(text); }
// Passes the length explicitly because a string_view need not end in a null character.
QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Colours with an RGB value map straight to QColor; every other colour, whatever it names, becomes
// the given palette's Button colour.
QColor ToQColor(Colour colour, const QPalette& system) {
  if (const std::optional<Rgb> rgb = ColourRgb(colour)) return QColor(rgb->r, rgb->g, rgb->b);
  return system.color(QPalette::Button);
}

ControlKind KindOf(Control control) { return Designed(control).kind; }

// The palette role that is a control's background, and the one of its text.
QPalette::ColorRole BackgroundRole(ControlKind kind) {
  // Edits, combo boxes and progress bars fill with Base, buttons with Button, and labels, check
  // boxes, groups and bevels with Window.
  switch (kind) {
    case ControlKind::Edit:
    case ControlKind::ComboBox:
    case ControlKind::ProgressBar: return QPalette::Base;
    case ControlKind::Button: return QPalette::Button;
    default: return QPalette::Window;
  }
}
// Progress bars are not listed here, so they take WindowText like labels and groups.
QPalette::ColorRole TextRole(ControlKind kind) {
  switch (kind) {
    case ControlKind::Edit:
    case ControlKind::ComboBox: return QPalette::Text;
    case ControlKind::Button: return QPalette::ButtonText;
    default: return QPalette::WindowText;
  }
}

// What a line edit keeps free on either side of its text.
constexpr int kEditTextMargin = 4;

// The window's font: Tahoma where it is installed, else a sans face of
// about its width.
QFont FormFont(int pixelSize) {
  // The families are tried in this order. The size is in pixels so that text matches the designed
  // pixel geometry.
  QFont font;
  font.setFamilies({"Tahoma", "Liberation Sans", "Arial", "DejaVu Sans"});
  font.setPixelSize(pixelSize);
  return font;
}

}  // namespace

// The filter alternates descriptions and pattern lists: "Text|*.txt;*.log|All|*.*" gives "Text
// (*.txt *.TXT *.log *.LOG)" and "All (*)". A trailing description with no pattern list is
// dropped, and duplicate case variants are added only once.
QStringList DialogFilters(const std::string& filter) {
  const QStringList parts = Q(filter).split('|');
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString& pattern : parts[i + 1].split(';', Qt::SkipEmptyParts)) {
      // "*.*" meant every file, also those without a dot.
      const QString one = pattern.trimmed() == "*.*" ? QString("*") : pattern.trimmed();
      for (const QString& p : {one, one.toLower(), one.toUpper()})
        if (!patterns.contains(p)) patterns << p;
    }
    filters << parts[i].trimmed() + " (" + patterns.join(' ') + ")";
  }
  return filters;
}

// The window is fixed-size and stays on top. It has a title, a system menu and a close button, but
// no minimise or maximise buttons.
QtWindow::QtWindow(std::vector<std::string> commandLineIn, QWidget* parent)
    : QWidget(parent,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                  Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint),
      commandLine(std::move(commandLineIn)) {
  // This is the same class name under which CompanionBus exports the window's object.
  setObjectName("TForm1");
  setFont(FormFont(kFormFontSize));
  // The window keeps the designed client size until SetClientSize or SetWindowRect change it.
  setFixedSize(kDesignedClientWidth, kDesignedClientHeight);
  Build();
  Connect();
}

QtWindow::~QtWindow() = default;

// Until this is called, Call drops every handler, so widget signals from Build or Connect reach no
// logic.
void QtWindow::Attach(TForm1* logic) { form = logic; }

// Passing null only clears the pointer; SetText then stops updating any status text.
void QtWindow::SetCompanionBus(CompanionBus* companionBus) {
  bus = companionBus;
  if (!bus) return;
  QObject::connect(bus, &CompanionBus::messageReceived, this,
                   [this](std::uint32_t message, std::int64_t first, std::int64_t second) {
                     // Only the one message is ours; others are not for this window.
                     if (message == kCompanionMessage) Call([&](TForm1& f) { f.OnCompanionMessage(first, second); });
                   });
  // Seeds the bus with LabelInfo's current text, because SetText updates it only on later changes.
  bus->SetStatusText(qobject_cast<QLabel*>(Widget(Control::LabelInfo))->text());
}

// Every event path into the logic goes through here and is silently ignored while no form is
// attached.
void QtWindow::Call(const std::function<void(TForm1&)>& handler) {
  if (form) handler(*form);
}

// A control inside a group is parented to the group's widget, so each group must come before its
// controls in DesignedControls().
void QtWindow::Build() {
  for (const DesignedControl& d : DesignedControls()) {
    QWidget* parentWidget = d.group ? Widget(*d.group) : this;
    QWidget* w = nullptr;
    const QString text = Q(d.text);
    switch (d.kind) {
      case ControlKind::Label: {
        auto* label = new QLabel(text, parentWidget);
        label->setAlignment(DesignedStyle(d.id).centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignTop);
        w = label;
        break;
      }
      case ControlKind::Edit: w = new QLineEdit(text, parentWidget); break;
      case ControlKind::Button: w = new QPushButton(text, parentWidget); break;
      case ControlKind::ComboBox: w = new QComboBox(parentWidget); break;
      case ControlKind::ProgressBar: {
        auto* bar = new QProgressBar(parentWidget);
        bar->setTextVisible(false);
        w = bar;
        break;
      }
      case ControlKind::CheckBox: w = new QCheckBox(text, parentWidget); break;
      case ControlKind::Group: w = new QGroupBox(text, parentWidget); break;
      case ControlKind::Bevel: {
        auto* line = new QFrame(parentWidget);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        w = line;
        break;
      }
    }
    w->setObjectName(Q(d.name));
    // The widgets array is indexed by control id; Widget() and every Ui method below rely on it.
    widgets[static_cast<std::size_t>(d.id)] = w;
    w->setGeometry(d.place.left, d.place.top, d.place.width, d.place.height);
    QFont font = FormFont(d.fontSize);
    const DesignedLook look = DesignedStyle(d.id);
    font.setBold(look.bold);
    font.setItalic(look.italic);
    w->setFont(font);
    // Runs after setFont and changes only the palette, so the designed font is kept.
    if (look.fontColour) SetFontColour(d.id, *look.fontColour);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->setReadOnly(DesignedReadOnly(d.id));
    // The design lays both layouts over each other: its labels keep their
    // text's size until the window shows a layout.
    if (d.kind == ControlKind::Label) FitLabel(d.id, false);
    w->setVisible(d.visible);
  }
  // Enter presses the default button (keyPressEvent); the look says which it is.
  if (auto* upload = qobject_cast<QPushButton*>(Widget(Control::ButtonUpload))) upload->setDefault(true);
}

// The helper assumes each listed control is a push button; the handler is copied into the slot
// lambda and run through Call.
void QtWindow::Connect() {
  auto button = [this](Control c, std::function<void(TForm1&)> handler) {
    QObject::connect(qobject_cast<QPushButton*>(Widget(c)), &QPushButton::clicked, this,
                     [this, handler] { Call(handler); });
  };
  // The handlers that take a control receive the button that was clicked.
  button(Control::ButtonSetFile, [](TForm1& f) { f.SetFile(Control::ButtonSetFile); });
  button(Control::ButtonSetFileExe, [](TForm1& f) { f.SetFile(Control::ButtonSetFileExe); });
  button(Control::ButtonConnect, [](TForm1& f) { f.Connect(Control::ButtonConnect); });
  button(Control::ButtonUpload, [](TForm1& f) { f.Upload(Control::ButtonUpload); });
  button(Control::ButtonAuto, [](TForm1& f) { f.Automat(); });
  button(Control::ButtonSpecial, [](TForm1& f) { f.CreateUpdater(); });
  button(Control::ButtonDownload, [](TForm1& f) { f.Download(Control::ButtonDownload); });
  button(Control::ButtonSpecTunnel, [](TForm1& f) { f.ButtonSpecClick(Control::ButtonSpecTunnel); });
  button(Control::ButtonER, [](TForm1& f) { f.ButtonERClick(); });
  button(Control::ButtonEW, [](TForm1& f) { f.ButtonEWClick(); });

  // Change handlers fire on every change, the window's own included, as
  // the form's handlers always did; the logic expects nothing else.
  QObject::connect(qobject_cast<QLineEdit*>(Widget(Control::EditFile)), &QLineEdit::textChanged, this,
                   [this] { Call([](TForm1& f) { f.ChangeEdit(); }); });
  // Also fires when SetText changes the note field from the logic.
  QObject::connect(qobject_cast<QLineEdit*>(Widget(Control::EditNote)), &QLineEdit::textChanged, this,
                   [this] { Call([](TForm1& f) { f.OnNoteChange(); }); });
  // toggled fires for SetChecked as well as for clicks.
  QObject::connect(qobject_cast<QCheckBox*>(Widget(Control::CheckBoxAutoDisconnect)), &QCheckBox::toggled, this,
                   [this] { Call([](TForm1& f) { f.CheckBoxAutoDisconnectClick(); }); });
  QObject::connect(qobject_cast<QCheckBox*>(Widget(Control::CheckBoxAutoUpload)), &QCheckBox::toggled, this,
                   [this] { Call([](TForm1& f) { f.CheckBoxUploadClick(); }); });
  // The port list is rebuilt by the logic every time ports come and go; only
  // the operator's choice is a change.
  QObject::connect(qobject_cast<QComboBox*>(Widget(Control::ComboBoxComPort)), &QComboBox::activated, this,
                   [this] { Call([](TForm1& f) { f.ComChange(); }); });
}

// Returns the width from the control's left edge to the nearest visible sibling that starts to its
// right and overlaps a band of `height` from its top, or else to the parent's right edge. For
// example, a label at x 10 in a 200-wide group with an edit at x 120 gets 110. The result is never
// negative.
int QtWindow::RoomRightOf(Control control, int height) const {
  const QWidget* w = Widget(control);
  // Uses the given height rather than the widget's own, since a label being refitted may be about
  // to change height.
  const QRect r(w->pos(), QSize(w->width(), height));
  int right = w->parentWidget() ? w->parentWidget()->width() : width();
  for (const QWidget* other : widgets) {
    if (!other || other == w || other->parentWidget() != w->parentWidget() || other->isHidden()) continue;
    const QRect o = other->geometry();
    // Only siblings starting strictly right of the control's left edge count, so those level with
    // it or to its left never limit the room.
    if (o.left() > r.left() && o.top() <= r.bottom() && o.bottom() >= r.top()) right = std::min(right, o.left());
  }
  return std::max(0, right - r.left());
}

// Measures the text inside a large box so that line breaks are honoured, then adds 2 pixels of
// slack; the height is at least one line. With cutting on, a 150-wide text facing 110 of room gets
// width 110 and the full text as its tooltip, and a centred label becomes left-aligned but keeps
// its vertical centring. Empty text gives width 0.
void QtWindow::FitLabel(Control control, bool cutAtNext) {
  auto* label = qobject_cast<QLabel*>(Widget(control));
  if (!label) return;
  const QFontMetrics metrics(label->font());
  const QRect needed = metrics.boundingRect(QRect(0, 0, 4000, 4000), Qt::AlignLeft | Qt::AlignTop, label->text());
  const int wanted = label->text().isEmpty() ? 0 : needed.width() + 2;
  const int height = std::max(needed.height(), metrics.height());
  // A text longer than the room up to the next control is cut there, its
  // beginning kept, and shown whole as the tooltip.
  const int room = cutAtNext ? RoomRightOf(control, height) : wanted;
  const bool cut = wanted > room;
  label->resize(std::min(wanted, room), height);
  label->setToolTip(cut ? label->text() : QString());
  const Qt::Alignment designed = DesignedStyle(control).centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignTop;
  label->setAlignment(cut ? Qt::AlignLeft | (designed & Qt::AlignVertical_Mask) : designed);
}

// Refits every label that shares `parent`, because showing, hiding or moving a sibling changes how
// much room each one has.
void QtWindow::RefitLabels(const QWidget* parent) {
  for (const DesignedControl& d : DesignedControls())
    if (d.kind == ControlKind::Label && Widget(d.id) && Widget(d.id)->parentWidget() == parent) FitLabel(d.id);
}

// ---- Ui: boxes ----

void QtWindow::ShowSystemMessage(const std::string& text, const std::string& caption) {
  // A modal critical box with only OK, kept above the always-on-top window.
  QMessageBox box(QMessageBox::Critical, Q(caption), Q(text), QMessageBox::Ok);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

BoxAnswer QtWindow::RunMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons,
                                  BoxIcon icon) {
  // Any icon other than Warning or Error shows no icon.
  const QMessageBox::Icon qicon = icon == BoxIcon::Warning ? QMessageBox::Warning
                                  : icon == BoxIcon::Error ? QMessageBox::Critical
                                                           : QMessageBox::NoIcon;
  const bool yesNo = buttons == BoxButtons::YesNo;
  // No owner window, as the form's boxes have; on top, as the window is, so
  // a question is never hidden behind it.
  QMessageBox box(qicon, Q(caption), Q(text), yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.setWindowModality(Qt::ApplicationModal);
  // Escape, and closing the box, answer No.
  if (yesNo) box.setEscapeButton(QMessageBox::No);
  const int answer = box.exec();
  // An OK-only box always reports Ok, however it was closed.
  if (!yesNo) return BoxAnswer::Ok;
  return answer == QMessageBox::Yes ? BoxAnswer::Yes : BoxAnswer::No;
}

// ---- Ui: controls ----

void QtWindow::SetText(Control c, const std::string& text) {
  // Combo boxes are not handled here; their text changes only through the Combo methods.
  QWidget* w = Widget(c);
  const QString t = Q(text);
  if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(t);
    FitLabel(c);
    // Whatever LabelInfo shows is the status line companions can read.
    if (c == Control::LabelInfo && bus) bus->SetStatusText(t);
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    // When the text is unchanged, the cursor and tooltip are left as they are.
    if (edit->text() != t) {
      edit->setText(t);
      edit->setCursorPosition(0);  // long texts show their beginning
      // A text cut at the field's edge is shown whole as the tooltip.
      const int room = edit->contentsRect().width() - 2 * kEditTextMargin;
      edit->setToolTip(edit->fontMetrics().horizontalAdvance(t) > room ? t : QString());
    }
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    // QAbstractButton covers check boxes as well as push buttons.
    button->setText(t);
  } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
    group->setTitle(t);
  }
}

// The casts are tried in order. A combo box gives its current item's text, and any other widget
// gives an empty string.
std::string QtWindow::GetText(Control c) const {
  const QWidget* w = Widget(c);
  if (auto* label = qobject_cast<const QLabel*>(w)) return label->text().toStdString();
  if (auto* edit = qobject_cast<const QLineEdit*>(w)) return edit->text().toStdString();
  if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text().toStdString();
  if (auto* group = qobject_cast<const QGroupBox*>(w)) return group->title().toStdString();
  if (auto* combo = qobject_cast<const QComboBox*>(w)) return combo->currentText().toStdString();
  return {};
}

// For Window-role controls, ButtonFace turns off background filling so the parent shows through;
// any other colour fills the background.
void QtWindow::SetColour(Control c, Colour colour) {
  QWidget* w = Widget(c);
  const QPalette::ColorRole role = BackgroundRole(KindOf(c));
  QPalette palette = w->palette();
  palette.setColor(role, ToQColor(colour, QApplication::palette()));
  w->setPalette(palette);
  if (role == QPalette::Window) w->setAutoFillBackground(colour != Colour::ButtonFace);
}

void QtWindow::SetFontColour(Control c, Colour colour) {
  QWidget* w = Widget(c);
  QPalette palette = w->palette();
  // Colours without an RGB value take the application's ButtonText, since ToQColor would give the
  // Button background colour for them.
  const QColor qcolour = ColourRgb(colour) ? ToQColor(colour, palette) : QApplication::palette().color(QPalette::ButtonText);
  // Disabled keeps the style's grey, so a disabled control looks disabled
  // whatever colour its text has.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
    palette.setColor(group, TextRole(KindOf(c)), qcolour);
  w->setPalette(palette);
}

void QtWindow::SetFontSize(Control c, int size) {
  QWidget* w = Widget(c);
  QFont font = w->font();
  font.setPixelSize(size);
  w->setFont(font);
  // Does nothing for controls that are not labels, because FitLabel returns when the cast fails.
  FitLabel(c);
}

void QtWindow::SetVisible(Control c, bool visible) {
  QWidget* w = Widget(c);
  // Returns early when nothing changes, so siblings are not refitted without need.
  if (w->isHidden() == !visible) return;
  w->setVisible(visible);
  RefitLabels(w->parentWidget());
}
void QtWindow::SetEnabled(Control c, bool enabled) { Widget(c)->setEnabled(enabled); }
// Controls that are not line edits ignore this call.
void QtWindow::SetReadOnly(Control c, bool readOnly) {
  if (auto* edit = qobject_cast<QLineEdit*>(Widget(c))) edit->setReadOnly(readOnly);
}

// If the control is itself a label, RefitLabels then resizes it to its text, so only its position
// from `g` is kept.
void QtWindow::SetGeometry(Control c, const Geometry& g) {
  QWidget* w = Widget(c);
  w->setGeometry(g.left, g.top, g.width, g.height);
  RefitLabels(w->parentWidget());
}

Geometry QtWindow::GetGeometry(Control c) const {
  const QRect r = Widget(c)->geometry();
  return {r.x(), r.y(), r.width(), r.height()};
}

void QtWindow::SetProgressRange(Control c, int min, int max) {
  // An empty range would make the bar a busy indicator.
  if (auto* bar = qobject_cast<QProgressBar*>(Widget(c))) bar->setRange(min, std::max(max, min + 1));
}
void QtWindow::SetProgressPosition(Control c, int position) {
  if (auto* bar = qobject_cast<QProgressBar*>(Widget(c))) bar->setValue(position);
}

void QtWindow::ComboClear(Control c) {
  if (auto* combo = qobject_cast<QComboBox*>(Widget(c))) combo->clear();
}
void QtWindow::ComboAdd(Control c, const std::string& text, int number) {
  // `number` is stored as the item's data and is what ComboSelectedNumber returns.
  if (auto* combo = qobject_cast<QComboBox*>(Widget(c))) combo->addItem(Q(text), number);
}
void QtWindow::ComboSelect(Control c, int index) {
  if (auto* combo = qobject_cast<QComboBox*>(Widget(c))) combo->setCurrentIndex(index);
}
std::optional<int> QtWindow::ComboSelectedNumber(Control c) const {
  auto* combo = qobject_cast<const QComboBox*>(Widget(c));
  // An empty combo box, or one with no selection, has index -1 and gives no number.
  if (!combo || combo->currentIndex() < 0) return std::nullopt;
  return combo->currentData().toInt();
}

void QtWindow::SetChecked(Control c, bool checked) {
  if (auto* box = qobject_cast<QCheckBox*>(Widget(c))) box->setChecked(checked);
}
bool QtWindow::IsChecked(Control c) const {
  auto* box = qobject_cast<const QCheckBox*>(Widget(c));
  // False for controls that are not check boxes.
  return box && box->isChecked();
}

// ---- Ui: the window ----

void QtWindow::SetCaption(const std::string& caption) { setWindowTitle(Q(caption)); }
void QtWindow::SetClientSize(int width, int height) { setFixedSize(width, height); }
int QtWindow::ClientWidth() const { return width(); }
int QtWindow::ClientHeight() const { return height(); }

// Right and bottom are left plus width and top plus height, one past the edge, unlike
// QRect::right().
WindowRect QtWindow::GetWindowRect() const {
  const QRect r = frameGeometry();
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

// The client size is the outer size minus what the frame takes: with a frame of 8 by 34, an outer
// 500 by 400 gives 492 by 366. Outer sizes no bigger than the frame, or equal to the current frame
// size, leave the size alone.
void QtWindow::SetWindowRect(const WindowRect& rect) {
  move(rect.left, rect.top);
  // The frame stays fixed: an outer size only changes the client area by
  // what the frame takes.
  const QSize outer(rect.right - rect.left, rect.bottom - rect.top);
  const QSize frame = frameGeometry().size() - geometry().size();
  if (outer != frameGeometry().size() && outer.width() > frame.width() && outer.height() > frame.height())
    setFixedSize(outer - frame);
}

void QtWindow::CloseWindow() { close(); }

// CloseForm can refuse, which keeps the window open. The timer is stopped so Timer1Timer no longer
// fires once the window has closed.
void QtWindow::closeEvent(QCloseEvent* event) {
  if (form && !form->CloseForm()) {
    event->ignore();
    return;
  }
  if (timer) timer->stop();
  event->accept();
}

void QtWindow::keyPressEvent(QKeyEvent* event) {
  // The form's default button: Enter presses it unless a button has the
  // focus, which Enter then presses itself.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // A focused push button takes Enter itself; otherwise the upload button does. If the chosen
    // button is hidden or disabled, the key goes on to QWidget.
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    QPushButton* target = focused ? focused : qobject_cast<QPushButton*>(Widget(Control::ButtonUpload));
    if (target && target->isVisible() && target->isEnabled()) {
      target->click();
      event->accept();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

// filterIndex counts from 1, and values outside the filter list are ignored. Save dialogs accept
// names that do not exist yet.
std::optional<std::string> QtWindow::RunFileDialog(FileDialog which, const FileDialogRequest& request) {
  QFileDialog dialog(this);
  dialog.setObjectName(Q(FileDialogName(which)));
  const bool save = IsSaveDialog(which);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  const QStringList filters = DialogFilters(request.filter);
  dialog.setNameFilters(filters);
  if (request.filterIndex >= 1 && request.filterIndex <= filters.size())
    dialog.selectNameFilter(filters[request.filterIndex - 1]);
  if (!request.initialDirectory.empty()) dialog.setDirectory(Q(request.initialDirectory));
  if (!request.fileName.empty()) dialog.selectFile(Q(request.fileName));
  // A cancelled dialog, or one with no selection, gives nothing; otherwise the first selected file
  // is returned.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first().toStdString();
}

std::vector<MonitorArea> QtWindow::Monitors() const {
  std::vector<MonitorArea> monitors;
  // The primary monitor first, as the platform lists them.
  QList<QScreen*> screens = QGuiApplication::screens();
  // Without a primary screen, the list stays in the platform's order.
  if (QScreen* primary = QGuiApplication::primaryScreen()) {
    screens.removeAll(primary);
    screens.prepend(primary);
  }
  for (const QScreen* screen : screens) {
    const QRect r = screen->geometry();
    monitors.push_back({r.x(), r.y(), r.width(), r.height()});
  }
  return monitors;
}

// Only the first key of the sequence, without its modifiers, is grabbed desktop-wide, while the
// fallback shortcut uses the whole sequence. Each call deletes the previous GlobalHotKey. True
// means a desktop-wide grab; false also covers the case where the window-wide shortcut is in place
// instead.
bool QtWindow::RegisterHotKey(int id, std::string_view keyName) {
  const QKeySequence sequence(Q(keyName));
  if (sequence.isEmpty()) return false;
  // sequence[0].key() drops the modifiers of the first key combination.
  const auto key = static_cast<Qt::Key>(sequence[0].key());
  delete hotKey;
  hotKey = new GlobalHotKey(this);
  hotKeyGlobal = hotKey->Register(key);
  if (hotKeyGlobal) {
    // Queued: the key arrives inside the platform's event filter, where no
    // question box should open its own event loop.
    QObject::connect(
        hotKey, &GlobalHotKey::activated, this, [this, id] { Call([id](TForm1& f) { f.OnHotKey(id); }); },
        Qt::QueuedConnection);
    return true;
  }
  // Without a desktop-wide grab (Wayland, or the key is taken) the key
  // still works while the window has the focus.
  delete hotKeyShortcut;
  hotKeyShortcut = new QShortcut(sequence, this);
  hotKeyShortcut->setContext(Qt::ApplicationShortcut);
  QObject::connect(hotKeyShortcut, &QShortcut::activated, this,
                   [this, id] { Call([id](TForm1& f) { f.OnHotKey(id); }); });
  return false;
}

void QtWindow::PostToWindowClass(std::string_view className, std::uint32_t message, std::int64_t first,
                                 std::int64_t second) {
  // Without a bus the message is dropped; the bus itself drops class names that are not a single
  // path element.
  if (bus) bus->Post(Q(className), message, first, second);
}

// The timer is created and connected only once; later calls restart it with the new interval.
void QtWindow::StartTimer(int intervalMs) {
  if (!timer) {
    timer = new QTimer(this);
    QObject::connect(timer, &QTimer::timeout, this, [this] { Call([](TForm1& f) { f.Timer1Timer(); }); });
  }
  timer->start(intervalMs);
}

}  // namespace pelmora::qt
