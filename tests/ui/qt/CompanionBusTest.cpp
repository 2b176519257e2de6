// The companion message over a private D-Bus daemon. Companions are played
// by a second connection of this process and by the line tools a companion
// writer would use (gdbus call, gdbus monitor).
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QProcess>
#include <QRegularExpression>
#include <csignal>
#include <cstdint>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "ui/QtWaitFor.h"
#include "ui/qt/CompanionBus.h"

namespace pelmora::qt {
namespace {

using Received = std::tuple<std::uint32_t, std::int64_t, std::int64_t>;
// The message number used throughout; gdbus prints it as uint32 33545.
constexpr std::uint32_t kMessage = 0x8309;

// The window's object path is the prefix plus its class name; LineToolsReachTheWindow spells it as
// /org/pelmora/window/TForm1.
const QString kWindowPath = QString(kBusPathPrefix) + "TForm1";

class CompanionBusTest : public ::testing::Test {
 protected:
  // One private session daemon serves the whole suite. --print-address=1 makes it write its
  // address as the first line of its standard output.
  static void SetUpTestSuite() {
    daemon = new QProcess;
    daemon->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon->waitForStarted(10000));
    // The test waits for that line rather than for a fixed time; the address is its trimmed text.
    ASSERT_TRUE(test::QtWaitFor([] { return daemon->canReadLine(); })) << "dbus-daemon gave no address";
    address = QString::fromUtf8(daemon->readLine()).trimmed();
  }
  // Killing the daemon after the last test drops every connection and name on it.
  static void TearDownTestSuite() {
    daemon->kill();
    daemon->waitForFinished(10000);
    delete daemon;
    daemon = nullptr;
  }

  // Each test gets a fresh peer connection, named so that TearDown can disconnect it by that name.
  void SetUp() override {
    ASSERT_FALSE(address.isEmpty());
    peer = QDBusConnection::connectToBus(address, "companion-peer");
    ASSERT_TRUE(peer.isConnected());
  }
  void TearDown() override {
    // A tool may have children (the example's pipeline): end its group.
    for (auto& tool : tools) {
      // The negative pid sends the kill to the process group that StartTool gave the tool, so its
      // children end too.
      if (tool->processId() > 0) ::kill(-static_cast<pid_t>(tool->processId()), SIGKILL);
      tool->waitForFinished(10000);
    }
    QDBusConnection::disconnectFromBus("companion-peer");
  }

  // The slot appends to `received` by reference, so the caller's vector must outlive the bus. The
  // bus is returned even when Start failed, so the test's own expectations still report.
  std::unique_ptr<CompanionBus> StartWindow(std::vector<Received>& received) {
    auto bus = std::make_unique<CompanionBus>(address);
    QObject::connect(bus.get(), &CompanionBus::messageReceived,
                     [&received](std::uint32_t m, std::int64_t a, std::int64_t b) { received.emplace_back(m, a, b); });
    QString error;
    EXPECT_TRUE(bus->Start(&error)) << error.toStdString();
    EXPECT_TRUE(bus->IsStarted());
    return bus;
  }

  // Calls a method from the companion's connection; the window's replies
  // come only while the event loop runs.
  QDBusMessage Call(const QString& service, const QString& path, const QString& interface, const QString& method,
                    const QVariantList& args) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(args);
    // The call is asynchronous so that the wait can keep the event loop turning while the reply is
    // pending.
    QDBusPendingCall pending = peer.asyncCall(call);
    EXPECT_TRUE(test::QtWaitFor([&] { return pending.isFinished(); })) << "no reply to " << method.toStdString();
    return pending.reply();
  }
  QDBusMessage PostMessage(std::uint32_t message, std::int64_t first, std::int64_t second) {
    // The casts give the call the argument types u, x, x, which are the types the introspection
    // check expects.
    return Call(kBusService, kWindowPath, kBusInterface, "PostMessage",
                {uint(message), qlonglong(first), qlonglong(second)});
  }
  QString NameOwner() {
    QDBusMessage reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetNameOwner", {QString(kBusService)});
    // An error reply, such as for a name with no owner, yields an empty string.
    return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toString() : QString();
  }

  // A line tool run against the private bus while the window keeps
  // answering.
  QProcess* StartTool(const QString& program, const QStringList& args) {
    auto* p = new QProcess;
    tools.emplace_back(p);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    p->setProcessEnvironment(env);
    // The modifier runs in the child before exec; setpgid(0, 0) makes the tool lead its own group.
    p->setChildProcessModifier([] { ::setpgid(0, 0); });
    p->start(program, args);
    EXPECT_TRUE(p->waitForStarted(10000)) << program.toStdString() << " does not start";
    return p;
  }

  static inline QProcess* daemon = nullptr;
  static inline QString address;
  QDBusConnection peer{QString()};
  std::vector<std::unique_ptr<QProcess>> tools;
};

TEST_F(CompanionBusTest, PostMessageCallArrivesWithItsExactValues) {
  std::vector<Received> received;
  auto window = StartWindow(received);
  // The cases cover the edges: all bits of the uint32 set, int64 minimum and maximum, a value just
  // above 32 bits, and -1. Both sign and width must survive the trip.
  const std::vector<Received> cases = {
      {kMessage, 123, 0x7FFFFFB0},
      {kMessage, -5, 0x7FFFFFB0},
      {0xFFFFFFFFu, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
      {0, 0x1'0000'0001LL, -1},
  };
  // Each call waits for its reply before the next is sent, so `received` must list the cases in
  // the same order.
  for (const auto& [message, first, second] : cases) {
    QDBusMessage reply = PostMessage(message, first, second);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }
  EXPECT_EQ(received, cases);
}

TEST_F(CompanionBusTest, BroadcastToTheWindowsPathArrives) {
  std::vector<Received> received;
  auto window = StartWindow(received);
  // The signal has no destination; only its object path names the class it is meant for.
  auto broadcast = [&](const QString& className, qlonglong first) {
    QDBusMessage signal = QDBusMessage::createSignal(QString(kBusPathPrefix) + className, kBusInterface, "Message");
    signal << uint(kMessage) << first << qlonglong(0x7FFFFFB0);
    ASSERT_TRUE(peer.send(signal));
  };
  // Only the TForm1 path is the window's, so this signal must never reach `received`.
  broadcast("TFormHlav", 1);  // another class: not the window's business
  broadcast("TForm1", -77);
  // The test waits for the first delivery, so at least one signal has been handled before the
  // fence call.
  ASSERT_TRUE(test::QtWaitFor([&] { return !received.empty(); }));
  // The call after the signals is their fence: when it is answered they
  // have all been handled.
  PostMessage(kMessage, 2, 0x7FFFFFB0);
  // The expected list has no TFormHlav entry, and the -77 signal comes before the call's values.
  EXPECT_EQ(received, (std::vector<Received>{{kMessage, -77, 0x7FFFFFB0}, {kMessage, 2, 0x7FFFFFB0}}));
}

TEST_F(CompanionBusTest, PostIsHeardOnlyOnItsClassesPath) {
  std::vector<Received> received;
  auto window = StartWindow(received);
  // gdbus subscribes only after it has printed who owns the name, so the
  // window keeps saying 0 on the path until the monitor hears it; from
  // then on it hears every signal there.
  const QString probe = "(uint32 0, int64 0, int64 0)";
  // Each turn posts a zero probe on the class's path and reads the monitor's lines, until one of
  // them carries the probe.
  auto monitor = [&](const QString& className) {
    QProcess* p = StartTool("gdbus", {"monitor", "--session", "--dest", kBusService, "--object-path",
                                      QString(kBusPathPrefix) + className});
    EXPECT_TRUE(test::QtWaitFor([&] {
      window->Post(className, 0, 0, 0);
      while (p->canReadLine())
        if (p->readLine().contains(probe.toUtf8())) return true;
      return false;
    })) << p->readAllStandardError().toStdString();
    return p;
  };
  QProcess* hlav = monitor("TFormHlav");
  QProcess* mainForm = monitor("TMainForm");
  // Each monitor's output: the lines of the window's signals, in order.
  auto heard = [&](QProcess* p, int count) {
    QStringList lines;
    EXPECT_TRUE(test::QtWaitFor([&] {
      while (p->canReadLine()) {
        const QString line = QString::fromUtf8(p->readLine()).trimmed();
        if (!line.endsWith(probe)) lines << line;
      }
      return lines.size() >= count;
    })) << "heard only " << lines.join('\n').toStdString();
    return lines;
  };

  window->Post("TFormHlav", kMessage, 7, 0x7FFFFFA2);
  window->Post("TMainForm", kMessage, 7, 0x7FFFFFA4);
  window->Post("TFormHlav", kMessage, -9'000'000'000LL, 0x7FFFFFA4);
  // The second arguments posted as 0x7FFFFFA2 and 0x7FFFFFA4 print as 2147483554 and 2147483556.
  // The TFormHlav monitor hears only its two posts, never TMainForm's.
  EXPECT_EQ(heard(hlav, 2),
            QStringList({"/org/pelmora/window/TFormHlav: org.pelmora.WindowMessages.Message "
                         "(uint32 33545, int64 7, int64 2147483554)",
                         "/org/pelmora/window/TFormHlav: org.pelmora.WindowMessages.Message "
                         "(uint32 33545, int64 -9000000000, int64 2147483556)"}));
  EXPECT_EQ(heard(mainForm, 1), QStringList({"/org/pelmora/window/TMainForm: org.pelmora.WindowMessages.Message "
                                             "(uint32 33545, int64 7, int64 2147483556)"}));
  // None of the window's own posts, probes included, came back through messageReceived.
  EXPECT_TRUE(received.empty());
}

TEST_F(CompanionBusTest, TheExampleCompanionHearsTheWindow) {
  std::vector<Received> received;
  auto window = StartWindow(received);
  // The example companion runs in its own process group against the private bus.
  QProcess* companion = StartTool("sh", {QString(PELMORA_EXAMPLE_DIR) + "/companion.sh"});
  QStringList lines;
  auto readLines = [&] {
    while (companion->canReadLine()) lines << QString::fromUtf8(companion->readLine()).trimmed();
  };
  // Until it listens (see above), COM0 with a code it does not know.
  ASSERT_TRUE(test::QtWaitFor([&] {
    // Code 0 is posted each turn until the companion prints its first line about it.
    window->Post("TFormHlav", kMessage, 0, 0);
    readLines();
    return !lines.empty();
  })) << companion->readAllStandardError().toStdString();
  // Probe output is discarded here; any late "code 0 ignored" lines are removed inside the next
  // wait.
  lines.clear();
  // With first 3 and second 0x7FFFFFA2 the companion reports COM3 giving the port up; the same
  // message with 0x7FFFFFA4, posted below, reports it taking the port back.
  window->Post("TFormHlav", kMessage, 3, 0x7FFFFFA2);
  // A post on another class's path and a post with another message number (0x8308) follow. The
  // expected lines hold nothing for either.
  window->Post("TMainForm", kMessage, 4, 0x7FFFFFA2);
  window->Post("TFormHlav", 0x8308, 5, 0x7FFFFFA2);
  window->Post("TFormHlav", kMessage, 3, 0x7FFFFFA4);
  ASSERT_TRUE(test::QtWaitFor([&] {
    readLines();
    lines.removeAll("COM0: code 0 ignored");
    return lines.size() >= 2;
  }));
  EXPECT_EQ(lines, QStringList({"COM3: the window wants the port, letting it go",
                                "COM3: the window is done with the port, taking it back"}));
}

TEST_F(CompanionBusTest, StatusTextIsAReadOnlyProperty) {
  std::vector<Received> received;
  auto window = StartWindow(received);
  // The text is read back through the standard Properties interface, which returns it wrapped in a
  // QDBusVariant.
  window->SetStatusText("COM3: waiting for the device");
  QDBusMessage reply = Call(kBusService, kWindowPath, "org.freedesktop.DBus.Properties", "Get",
                            {QString(kBusInterface), QString("StatusText")});
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  EXPECT_EQ(qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toString(),
            "COM3: waiting for the device");

  // Set on the read-only property must come back as an error and leave the window's text as it
  // was.
  reply = Call(kBusService, kWindowPath, "org.freedesktop.DBus.Properties", "Set",
               {QString(kBusInterface), QString("StatusText"), QVariant::fromValue(QDBusVariant(QString("x")))});
  EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(window->StatusText(), "COM3: waiting for the device");
}

TEST_F(CompanionBusTest, LineToolsReachTheWindow) {
  std::vector<Received> received;
  auto window = StartWindow(received);
  // The lines docs/companion.md gives companion writers.
  const QStringList call = {"call", "--session", "--dest", "org.pelmora.window.TForm1", "--object-path",
                            "/org/pelmora/window/TForm1", "--method", "org.pelmora.WindowMessages.PostMessage",
                            "33545", "123", "2147483568"};
  const QStringList broadcast = {"emit", "--session", "--object-path", "/org/pelmora/window/TForm1", "--signal",
                            "org.pelmora.WindowMessages.Message", "uint32 33545", "int64 -40", "int64 2147483568"};
  // The method call goes first and the signal second, and each tool must exit with status 0.
  for (const QStringList& args : {call, broadcast}) {
    QProcess* gdbus = StartTool("gdbus", args);
    ASSERT_TRUE(test::QtWaitFor([gdbus] { return gdbus->state() == QProcess::NotRunning; }));
    EXPECT_EQ(gdbus->exitCode(), 0) << gdbus->readAllStandardError().toStdString();
  }
  // The signal needs no answer: wait until it has come.
  ASSERT_TRUE(test::QtWaitFor([&] { return received.size() >= 2; }));
  // On the command lines, 33545 is 0x8309 and 2147483568 is 0x7FFFFFB0.
  EXPECT_EQ(received, (std::vector<Received>{{0x8309, 123, 0x7FFFFFB0}, {0x8309, -40, 0x7FFFFFB0}}));

  // Introspection names the interface and its types.
  QProcess* introspect = StartTool("gdbus", {"introspect", "--session", "--dest", "org.pelmora.window.TForm1",
                                             "--object-path", "/org/pelmora/window/TForm1"});
  ASSERT_TRUE(test::QtWaitFor([introspect] { return introspect->state() == QProcess::NotRunning; }));
  const QString xml = QString::fromUtf8(introspect->readAllStandardOutput());
  EXPECT_TRUE(xml.contains("interface org.pelmora.WindowMessages")) << xml.toStdString();
  // The patterns accept any argument names but require types u, x, x for both the method and the
  // signal, and a read-only string StatusText.
  EXPECT_TRUE(xml.contains(QRegularExpression(R"(PostMessage\(in\s+u\s+\w+,\s*in\s+x\s+\w+,\s*in\s+x\s+\w+\))")))
      << xml.toStdString();
  EXPECT_TRUE(xml.contains(QRegularExpression(R"(signals:\s*Message\(u\s+\w+,\s*x\s+\w+,\s*x\s+\w+\))")))
      << xml.toStdString();
  EXPECT_TRUE(xml.contains(QRegularExpression(R"(readonly s StatusText)"))) << xml.toStdString();
}

TEST_F(CompanionBusTest, TheFirstWindowOwnsTheNameTheNextTakesItOver) {
  std::vector<Received> toFirst, toSecond;
  auto first = StartWindow(toFirst);
  // The unique name of the connection that owns the service, taken while only the first window
  // runs.
  const QString firstOwner = NameOwner();
  auto second = StartWindow(toSecond);  // starts all the same
  // This call waits for its reply, so both counts are final when they are checked.
  PostMessage(kMessage, 1, 0x7FFFFFB0);
  EXPECT_EQ(toFirst.size(), 1u);
  EXPECT_TRUE(toSecond.empty());

  // Destroying the first bus releases the name. Polling NameOwner until a different owner appears
  // shows that the second bus took it over.
  first.reset();
  ASSERT_TRUE(test::QtWaitFor([&] {
    const QString owner = NameOwner();
    return !owner.isEmpty() && owner != firstOwner;
  }));
  PostMessage(kMessage, 2, 0x7FFFFFB0);
  EXPECT_EQ(toSecond, (std::vector<Received>{{kMessage, 2, 0x7FFFFFB0}}));
}

TEST(CompanionBusWithoutBus, StartFailsAndPostDoesNothing) {
  // The address points to a socket path that cannot exist, so connecting must fail.
  CompanionBus bus("unix:path=/nonexistent/pelmora-bus");
  QString error;
  EXPECT_FALSE(bus.Start(&error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(bus.IsStarted());
  EXPECT_FALSE(bus.Start());  // without an error to fill in
  // Post after a failed Start only has to return.
  bus.Post("TFormHlav", kMessage, 1, 0x7FFFFFA2);
}

}  // namespace
}  // namespace pelmora::qt
