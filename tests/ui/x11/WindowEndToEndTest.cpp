// The pelmora program end to end in a real X server: pelmora-sim serves a
// device as COM9, xdotool (another X client) clicks and types as an
// operator would, the test reads the window's status line and talks to it
// as a companion over the D-Bus session bus, and judges the device by the
// simulator's dump.
//
// CTest runs this program under xvfb-run and dbus-run-session.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTest>

#include <fstream>
#include <sstream>

#include "app/Settings.h"
#include "device/Station.h"
#include "device/DeviceTestUtil.h"
#include "support/LinkFixtures.h"
#include "sim/SimProfiles.h"
#include "support/RunProgram.h"
#include "support/SimProcess.h"

#include <nlohmann/json.hpp>

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

constexpr char kService[] = "org.pelmora.window.TForm1";
constexpr char kPath[] = "/org/pelmora/window/TForm1";
constexpr char kInterface[] = "org.pelmora.WindowMessages";
constexpr int kPort = 9;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A program of the PATH.
std::string Which(const std::string& name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    std::error_code ec;
    if (fs::exists(fs::path(dir) / name, ec)) return (fs::path(dir) / name).string();
  }
  return name;
}

// xdotool with `args`; its output without the trailing newline.
std::string Xdotool(const std::vector<std::string>& args) {
  const ProgramRun run = RunProgram(Which("xdotool"), args, {}, 30);
  EXPECT_EQ(run.exitCode, 0) << "xdotool failed: " << run.err;
  return Trim(run.out);
}

// Messages the window posts to companions of one window class.
class CompanionListener : public QObject {
  Q_OBJECT
 public:
  explicit CompanionListener(const QString& windowClass) {
    QDBusConnection::sessionBus().connect(QString(), QString("/org/pelmora/window/") + windowClass, kInterface,
                                          "Message", this, SLOT(OnMessage(uint, qlonglong, qlonglong)));
  }
  std::vector<std::array<qint64, 3>> heard;

 public slots:
  void OnMessage(uint message, qlonglong first, qlonglong second) { heard.push_back({message, first, second}); }
};

class WindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.Path() / "ports");
    fs::create_directories(dir.Path() / "config");
    fs::create_directories(dir.Path() / "station");
    firmware = dir.Path() / "261216a_CD265.hex";
    fs::copy_file(fs::path(PELMORA_EXAMPLE_DIR) / "261216a_CD265.hex", firmware);
  }
  void TearDown() override {
    window.reset();
    sim.reset();
  }

  // The simulated device as COM9, switched off until PowerOn; `profileFile`
  // instead of the ready avr328 profile when given.
  void StartDevice(const fs::path& profileFile = {}) {
    std::vector<std::string> args{"--off", "--com", std::to_string(kPort), "--dump", dump.string()};
    if (profileFile.empty())
      args.insert(args.end(), {"--profile", "avr328"});
    else
      args.insert(args.end(), {"--profile-file", profileFile.string()});
    sim = std::make_unique<SimProcess>(kSim, args);
    ASSERT_TRUE(sim->ok());
  }
  // Stops the device; its memories are then in the dump.
  nlohmann::json StopDevice() {
    sim.reset();
    std::ifstream in(dump);
    return nlohmann::json::parse(in, nullptr, false);
  }
  // Settings that choose COM9 and the firmware, as an operator left them.
  void Settings(const std::string& fileName = "Pelmora_v2.2.ini") {
    ProfileFile profile(dir.Path() / "config" / fileName);
    StoredSettings s;
    s.comPort = kPort;
    s.dir = firmware.string();
    WriteSettings(profile, s);
    std::string error;
    ASSERT_TRUE(profile.Save(error)) << error;
  }
  std::vector<std::string> Environment() const {
    return {"PELMORA_PORTS_DIR=" + (dir.Path() / "ports").string(),
            "PELMORA_CONFIG_DIR=" + (dir.Path() / "config").string(),
            std::string(kStationDirVariable) + "=" + (dir.Path() / "station").string()};
  }
  // Starts the window (or `program`, a special updater) and finds it on the
  // screen.
  void StartWindow(const std::string& program = PELMORA_WINDOW_EXE) {
    window = std::make_unique<RunningProgram>(program, std::vector<std::string>{}, Environment());
    windowId = Xdotool({"search", "--sync", "--onlyvisible", "--name", "^Pelmora"});
    ASSERT_FALSE(windowId.empty());
    std::istringstream shell(Xdotool({"getwindowgeometry", "--shell", windowId}));
    for (std::string line; std::getline(shell, line);) {
      if (line.rfind("X=", 0) == 0) windowX = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) windowY = std::stoi(line.substr(2));
    }
    ASSERT_TRUE(WaitForStatus([](const QString&) { return true; })) << "the window is not on the bus";
  }
  // Clicks a point of the window's client area.
  void Click(int x, int y) {
    Xdotool({"mousemove", "--sync", std::to_string(windowX + x), std::to_string(windowY + y), "click", "1"});
  }

  // The window's status line, read over the bus.
  std::optional<QString> Status() {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    get << QString(kInterface) << QString("StatusText");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return reply.arguments().first().value<QDBusVariant>().variant().toString();
  }
  bool WaitForStatus(const std::function<bool(const QString&)>& wanted, int ms = 60000) {
    return QTest::qWaitFor(
        [&] {
          const std::optional<QString> s = Status();
          lastStatus = s.value_or("(not on the bus)");
          return s && wanted(*s);
        },
        ms);
  }
  bool WaitForStatus(const QString& text) { return WaitForStatus([&](const QString& s) { return s == text; }); }

  // The firmware's first data record is in the device's flash.
  static void ExpectProgrammed(const nlohmann::json& dumped, const fs::path& hex) {
    ASSERT_FALSE(dumped.is_discarded());
    EXPECT_EQ(dumped["bootingSign"], 0xA5);
    std::ifstream in(hex);
    std::string record;
    while (std::getline(in, record) && !(record.size() > 11 && record.substr(7, 2) == "00")) {
    }
    const int address = std::stoi(record.substr(3, 4), nullptr, 16);
    std::string data = record.substr(9, 2 * std::stoul(record.substr(1, 2), nullptr, 16));
    for (char& c : data) c = static_cast<char>(std::tolower(c));
    bool found = false;
    for (const auto& run : dumped["flash"]) {
      const int start = run["address"];
      const std::string bytes = run["hex"];
      if (address >= start && 2 * (address - start) + data.size() <= bytes.size())
        found = bytes.substr(2 * static_cast<std::size_t>(address - start), data.size()) == data;
    }
    EXPECT_TRUE(found) << "the record at " << address << " is not in the flash";
  }

  TempDir dir;
  ScopedEnv ports{"PELMORA_PORTS_DIR", (dir.Path() / "ports").c_str()};
  fs::path firmware, dump = dir.Path() / "dump.json";
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<RunningProgram> window;
  std::string windowId;
  int windowX = 0, windowY = 0;
  QString lastStatus;
};

TEST_F(WindowEndToEnd, UploadPressedByTheOperator) {
  StartDevice();
  StartWindow();

  // The port: open the list and type its name.
  Click(8 + 50, 39 + 10);
  Xdotool({"type", "--delay", "60", "COM9"});
  Xdotool({"key", "Return"});
  // The firmware: typed into the file field.
  Click(56 + 300, 10 + 10);
  Xdotool({"key", "ctrl+a"});
  Xdotool({"type", "--delay", "5", firmware.string()});
  // Upload, then the device is switched on.
  Click(120 + 70, 37 + 12);
  ASSERT_TRUE(WaitForStatus("Waiting for connection...")) << lastStatus.toStdString();
  sim->PowerCycle();  // switched on

  ASSERT_TRUE(WaitForStatus("HEX succesfully uploaded")) << lastStatus.toStdString();
  ExpectProgrammed(StopDevice(), firmware);
}

TEST_F(WindowEndToEnd, F11FromAnotherProgramsWindowStartsAnUpload) {
  StartDevice();
  Settings();
  StartWindow();

  RunningProgram other(Which("xmessage"), {"-name", "another-program", "another program has the focus"});
  const std::string otherId = Xdotool({"search", "--sync", "--onlyvisible", "--classname", "another-program"});
  Xdotool({"windowfocus", "--sync", otherId});
  ASSERT_EQ(Xdotool({"getwindowfocus"}), otherId);
  Xdotool({"key", "F11"});
  ASSERT_TRUE(WaitForStatus("Waiting for connection...")) << lastStatus.toStdString();
  sim->PowerCycle();  // switched on

  ASSERT_TRUE(WaitForStatus("HEX succesfully uploaded")) << lastStatus.toStdString();
  ExpectProgrammed(StopDevice(), firmware);
}

TEST_F(WindowEndToEnd, CompanionCalibrationConnectsWritesAndLetsGo) {
  // A device of the hardware key that takes a calibration value.
  SimConfig config = Profile("avr328");
  config.avrTable[2] = 0x88;
  config.avrTable[3] = 0x10;
  std::string table;
  for (std::uint8_t b : config.avrTable) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    table += hex;
  }
  const fs::path profile = dir.Path() / "key1088.json";
  std::ofstream(profile) << nlohmann::json{{"base", "avr328"}, {"avrTable", table}}.dump();
  StartDevice(profile);
  Settings();
  StartWindow();
  CompanionListener companion("TFormHlav");

  // What a companion sends: the value, and the code that says what it is.
  QDBusMessage post = QDBusMessage::createMethodCall(kService, kPath, kInterface, "PostMessage");
  post << uint(0x8309) << qlonglong(0x5A) << qlonglong(0x7FFFFFB0);
  const QDBusMessage reply = QDBusConnection::sessionBus().call(post, QDBus::Block, 5000);
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  ASSERT_TRUE(WaitForStatus("Waiting for connection...")) << lastStatus.toStdString();
  sim->PowerCycle();  // switched on

  // Written and disconnected: the port is announced free.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& m : companion.heard)
          if (m == std::array<qint64, 3>{0x8309, kPort, 0x7FFFFFA4}) return true;
        return false;
      },
      60000))
      << "no port-free message; status " << Status().value_or("?").toStdString();

  const nlohmann::json dumped = StopDevice();
  ASSERT_FALSE(dumped.is_discarded());
  const std::string native = dumped["info"]["native"];
  EXPECT_EQ(native.substr(2 * 29, 2), "5a");
  EXPECT_EQ(native.substr(2 * 27, 2), "a5");
}

TEST_F(WindowEndToEnd, SpecialUpdaterMadeByTheWindowProgramsItsFirmware) {
  // The build-marked window makes the updater from its command line and
  // closes; the updater is a copy of the window with the firmware inside.
  const ProgramRun made = RunProgram(PELMORA_WINDOW_MARKED_EXE, {"/UPLOADER_CREATE", firmware.string()},
                                     Environment(), 120);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const fs::path updater = dir.Path() / "261216a_CD265_uploader.exe";
  ASSERT_TRUE(fs::exists(updater));
  fs::rename(firmware, dir.Path() / "fw-copy.hex");  // the updater carries its own copy

  StartDevice();
  Settings("Pelmora_v2.2_included.ini");
  StartWindow(updater.string());
  const std::string caption = Xdotool({"getwindowname", windowId});
  EXPECT_NE(caption.find("(included: 261216a_CD265.hex)"), std::string::npos) << caption;

  // The one big button, then the device is switched on.
  Click(170 + 300, 13 + 12);
  ASSERT_TRUE(WaitForStatus("Waiting for connection...")) << lastStatus.toStdString();
  sim->PowerCycle();  // switched on
  ASSERT_TRUE(WaitForStatus("HEX succesfully uploaded")) << lastStatus.toStdString();
  ExpectProgrammed(StopDevice(), dir.Path() / "fw-copy.hex");
}

}  // namespace
}  // namespace pelmora::test

#include "WindowEndToEndTest.moc"
