#include "ui/qt/CompanionBus.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QRegularExpression>
#include <atomic>

namespace pelmora::qt {
namespace {

// The window's side of org.pelmora.WindowMessages. Qt builds the
// introspection data from the slots, signals and properties below, so
// their names and argument types are the interface: u, x, x.
class WindowMessagesAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.pelmora.WindowMessages")
  Q_PROPERTY(QString StatusText READ StatusText)

 public:
  WindowMessagesAdaptor(QObject* exported, CompanionBus* bus) : QDBusAbstractAdaptor(exported), bus(bus) {
    setAutoRelaySignals(false);
  }
  QString StatusText() const { return bus->StatusText(); }

 public slots:
  void PostMessage(uint message, qlonglong first, qlonglong second) {
    emit bus->messageReceived(message, first, second);
  }

 signals:
  // Only declared here so that it shows in the introspection: the window
  // emits it from the paths of the companions' classes (Post).
  void Message(uint message, qlonglong first, qlonglong second);

 private:
  CompanionBus* bus;
};

QString WindowPath(const QString& className) { return QString::fromLatin1(kBusPathPrefix) + className; }

}  // namespace

// The object exported at /org/pelmora/window/TForm1; it also hears the
// Message signal that companions broadcast on that path.
class CompanionBus::Impl : public QObject {
  Q_OBJECT
 public:
  explicit Impl(CompanionBus* bus) : bus(bus) { new WindowMessagesAdaptor(this, bus); }

  QString address;         // empty: the session bus
  QString connectionName;  // set when this object opened its own connection
  QDBusConnection connection{QString()};
  bool started = false;
  QString statusText;

 public slots:
  void OnBroadcast(uint message, qlonglong first, qlonglong second) {
    emit bus->messageReceived(message, first, second);
  }

 private:
  CompanionBus* bus;
};

CompanionBus::CompanionBus(QObject* parent) : QObject(parent), impl(new Impl(this)) {}

CompanionBus::CompanionBus(const QString& busAddress, QObject* parent) : CompanionBus(parent) {
  impl->address = busAddress;
}

CompanionBus::~CompanionBus() {
  if (impl->started) {
    const QString path = WindowPath("TForm1");
    impl->connection.disconnect(QString(), path, kBusInterface, "Message", impl,
                                SLOT(OnBroadcast(uint, qlonglong, qlonglong)));
    impl->connection.unregisterObject(path);
    if (QDBusConnectionInterface* bus = impl->connection.interface()) bus->unregisterService(kBusService);
  }
  if (!impl->connectionName.isEmpty()) QDBusConnection::disconnectFromBus(impl->connectionName);
  delete impl;
}

bool CompanionBus::Start(QString* error) {
  if (impl->started) return true;
  auto fail = [&](const QString& text) {
    if (error) *error = text;
    return false;
  };
  if (impl->address.isEmpty()) {
    impl->connection = QDBusConnection::sessionBus();
  } else if (impl->connectionName.isEmpty()) {
    static std::atomic<int> count{0};
    impl->connectionName = QString("pelmora-companion-%1").arg(++count);
    impl->connection = QDBusConnection::connectToBus(impl->address, impl->connectionName);
  }
  if (!impl->connection.isConnected())
    return fail(QString("No D-Bus session bus, companion messages are off: %1").arg(impl->connection.lastError().message()));

  const QString path = WindowPath("TForm1");
  if (!impl->connection.registerObject(path, impl, QDBusConnection::ExportAdaptors))
    return fail(QString("The object %1 is taken on this D-Bus connection").arg(path));
  impl->connection.connect(QString(), path, kBusInterface, "Message", impl,
                           SLOT(OnBroadcast(uint, qlonglong, qlonglong)));
  // The first window keeps the well-known name; later ones wait in the
  // queue for it and are reached through their unique names meanwhile.
  impl->connection.interface()->registerService(kBusService, QDBusConnectionInterface::QueueService,
                                                QDBusConnectionInterface::DontAllowReplacement);
  impl->started = true;
  return true;
}

bool CompanionBus::IsStarted() const { return impl->started; }

void CompanionBus::Post(const QString& className, std::uint32_t message, std::int64_t first, std::int64_t second) {
  // A class name becomes one element of an object path.
  static const QRegularExpression pathElement("^[A-Za-z0-9_]+$");
  if (!impl->started || !pathElement.match(className).hasMatch()) return;
  QDBusMessage signal = QDBusMessage::createSignal(WindowPath(className), kBusInterface, "Message");
  signal << uint(message) << qlonglong(first) << qlonglong(second);
  impl->connection.send(signal);
}

void CompanionBus::SetStatusText(const QString& text) { impl->statusText = text; }

QString CompanionBus::StatusText() const { return impl->statusText; }

}  // namespace pelmora::qt

#include "CompanionBus.moc"
