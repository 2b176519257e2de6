// A key that reaches the window wherever the focus is: a passive grab of the
// key on the X11 root window (xcb), whatever the lock keys (Num, Caps,
// Scroll) say. Where no grab is possible (Wayland, another program holds
// the key) Register says so and the window falls back to its own shortcut.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <memory>

namespace pelmora::qt {

class GlobalHotKey : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  explicit GlobalHotKey(QObject* parent = nullptr);
  ~GlobalHotKey() override;

  // Grabs `key` (Qt::Key_F11, ...) without modifiers on the whole desktop.
  // False when the platform is not X11 or the grab was refused.
  bool Register(Qt::Key key);
  // Lets the key go again (also done on destruction).
  void Unregister();
  bool IsRegistered() const;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 signals:
  // The grabbed key was pressed: once per press, however long it is held
  // (the auto-repeat of a held key does not count).
  void activated();

 private:
  struct Grab;  // the connection, root windows, keycodes and lock combinations held
  std::unique_ptr<Grab> grab;
};

}  // namespace pelmora::qt
