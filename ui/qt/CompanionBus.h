// The companion message over the D-Bus session bus, where the window
// system has no messages between programs' windows.
//
// The window posts to companions by emitting the signal
// Message(u message, x first, x second) of the interface
// org.pelmora.WindowMessages from the object path that stands for their
// window class (/org/pelmora/window/TFormHlav, /org/pelmora/window/TMainForm);
// every companion of that class that listens hears it. Companions reach the
// window by calling PostMessage(u, x, x) on the name org.pelmora.window.TForm1,
// object /org/pelmora/window/TForm1 (docs/companion.md).
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

namespace pelmora::qt {

inline constexpr char kBusInterface[] = "org.pelmora.WindowMessages";
inline constexpr char kBusService[] = "org.pelmora.window.TForm1";
inline constexpr char kBusPathPrefix[] = "/org/pelmora/window/";

class CompanionBus : public QObject {
  Q_OBJECT
 public:
  explicit CompanionBus(QObject* parent = nullptr);
  // On the bus at `busAddress` ("unix:path=...") instead of the session
  // bus, over a connection of its own (a private bus, several windows in
  // one process).
  explicit CompanionBus(const QString& busAddress, QObject* parent = nullptr);
  ~CompanionBus() override;

  // Connects to the session bus, exports the window's object and asks for
  // its name. False, with `error` set, when there is no session bus; the
  // window then works without companions.
  bool Start(QString* error = nullptr);
  bool IsStarted() const;

  // Posts `message` with its two parameters to every companion window of
  // `className` ("TFormHlav", "TMainForm"). Does nothing when not started.
  void Post(const QString& className, std::uint32_t message, std::int64_t first, std::int64_t second);

  // The status line as shown, readable over the bus (property StatusText of
  // the window's object), for line tools and tests that watch the window.
  void SetStatusText(const QString& text);
  QString StatusText() const;

 signals:
  // A companion posted a message to the window.
  void messageReceived(std::uint32_t message, std::int64_t first, std::int64_t second);

 private:
  class Impl;
  Impl* impl = nullptr;
};

}  // namespace pelmora::qt
