// A rig for the window's tests: TForm1 on the fake UI, its channel on an
// in-process simulated device that the test powers on, a virtual clock for
// the link, scripted COM ports and firmware directories, and scratch
// directories for the settings and the station's marker files.
//
// Nothing sleeps for a fixed time: the test calls Timer1Timer itself and,
// between two ticks, waits until the com thread has done what it can
// (Settle), the way an operator's 50 ms pass.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "AppTestUtil.h"
#include "FakeUi.h"
#include "app/Form.h"
#include "app/Updater.h"
#include "device/Jobs.h"
#include "link/MemoryPort.h"
#include "sim/SimProfiles.h"
#include "support/LinkFixtures.h"

namespace pelmora::app_test {

// Polls `done` until it holds; false after `ms` of real time (a hang guard,
// not a timing the test relies on).
inline bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A simulated device behind a power switch: while off it neither hears nor
// says anything.
class SwitchedDevice : public MemoryPeer {
 public:
  explicit SwitchedDevice(std::shared_ptr<SimDevice> device) : device_(std::move(device)) {}
  void HostToDevice(uint8_t byte, int baud) override {
    if (powered_) device_->HostToDevice(byte, baud);
  }
  void RunUntil(uint64_t nowMs) override {
    if (powered_) device_->RunUntil(nowMs);
  }
  bool DeviceToHost(uint8_t& byte, int baud) override { return powered_ && device_->DeviceToHost(byte, baud); }
  void PurgeHostInput() override {
    if (powered_) device_->PurgeHostInput();
  }
  void PowerOn() {
    device_->PowerOn();
    powered_ = true;
  }
  void PowerOff() { powered_ = false; }
  bool Powered() const { return powered_; }
  // Another device on the same cable; only while this one is off (the com
  // thread reaches the device only after it sees the power on).
  void Replace(std::shared_ptr<SimDevice> device) {
    ASSERT_FALSE(powered_);
    device_ = std::move(device);
  }
  SimDevice& Device() { return *device_; }

 private:
  std::shared_ptr<SimDevice> device_;
  std::atomic<bool> powered_{false};
};

// A virtual clock whose sleeps can be held: while closed, the com thread
// stops at its next sleep (a job that hangs in its stage) until opened.
class GateClock : public VirtualClock {
 public:
  void SleepMs(int ms) override {
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (closeWhen && closeWhen()) {
        closeWhen = nullptr;
        closed_ = true;
      }
      if (closed_) {
        ++waiting_;
        opened_.wait(hold, [&] { return !closed_; });
        --waiting_;
      }
    }
    VirtualClock::SleepMs(ms);
  }
  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      closed_ = false;
    }
    opened_.notify_all();
  }
  // Closes the gate at the first sleep at which this holds (checked on the
  // sleeping thread). Set it while no other thread sleeps on the clock.
  void CloseWhen(std::function<bool()> condition) {
    std::lock_guard<std::mutex> hold(lock_);
    closeWhen = std::move(condition);
  }
  // A thread is held at the gate.
  bool Holding() {
    std::lock_guard<std::mutex> hold(lock_);
    return waiting_ > 0;
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool closed_ = false;
  int waiting_ = 0;
  std::function<bool()> closeWhen;
};

class ScriptedPorts : public ComPortSource {
 public:
  bool ListComPorts(ComTable& present) override {
    if (failing) return false;
    for (int n : ports) present[static_cast<std::size_t>(n)] = 1;
    return true;
  }
  std::vector<int> ports{1};
  bool failing = false;
};

class ScriptedFiles : public FirmwareFiles {
 public:
  bool DirectoryExists(const std::filesystem::path& dir) override {
    ++existsAsked;
    return !unreachable && dirs.count(Key(dir)) != 0;
  }
  std::vector<std::string> FileNames(const std::filesystem::path& dir) override {
    const auto found = dirs.find(Key(dir));
    return found == dirs.end() ? std::vector<std::string>{} : found->second;
  }
  // Directories by their path without a trailing separator.
  std::map<std::string, std::vector<std::string>> dirs;
  bool unreachable = false;
  int existsAsked = 0;

 private:
  static std::string Key(const std::filesystem::path& dir) {
    std::string s = dir.string();
    while (s.size() > 1 && (s.back() == '/' || s.back() == std::filesystem::path::preferred_separator)) s.pop_back();
    return s;
  }
};

// An ELF executable that carries our program mark, as CreateUpdater wants
// its host to be.
inline std::string ProgramHost() {
  std::string host("\x7f" "ELF\x02\x01\x01", 7);
  host.resize(16, '\0');
  host += std::string("\x02\x00", 2);
  host += std::string(ProgramMark());
  for (int i = static_cast<int>(host.size()); i < 1000; ++i) host += static_cast<char>(i * 7);
  return host;
}

// The avr328 profile as a device of another hardware key.
inline SimConfig Avr328WithKey(std::uint16_t key, std::uint8_t customer = 0) {
  SimConfig c = test::Profile("avr328");
  c.avrTable[2] = static_cast<std::uint8_t>(key & 0xFF);
  c.avrTable[3] = static_cast<std::uint8_t>(key >> 8);
  c.avrTable[4] = customer;
  return c;
}

class FormRig : public FirmwareReadReset {
 protected:
  // The simulated device (powered off) and the window on it. `exe` is the
  // program's own file (a plain program named with a build mark when empty).
  void Build(SimConfig config = test::Profile("avr328"), fs::path exe = {}) {
    device = std::make_shared<SwitchedDevice>(std::make_shared<SimDevice>(std::move(config)));
    opener = std::make_shared<MemoryPortOpener>(device, clock);
    if (exe.empty()) {
      exe = dir.Path() / "250115a_pelmora";
      std::ofstream(exe, std::ios::binary) << ProgramHost();
    }
    ui.ownPath = exe;
    FormServices s;
    s.opener = opener;
    s.linkClock = clock;
    s.wait = [this](int ms) { waits.push_back(ms); if (onWait) onWait(ms); };
    s.comPorts = ports;
    s.firmwareFiles = files;
    s.database = database;
    s.jobEngine = engine;
    form = std::make_unique<TForm1>(ui, std::move(s));
  }
  // Build and CreateForm; the start must succeed.
  void Start(SimConfig config = test::Profile("avr328"), fs::path exe = {}) {
    Build(std::move(config), std::move(exe));
    int exitCode = -1;
    ASSERT_TRUE(form->CreateForm(exitCode));
  }
  void TearDown() override {
    form.reset();  // stops the com thread before the device goes
    FirmwareReadReset::TearDown();
  }
  // The service technician's marker file: service level `code`.
  void ServiceLevel(const std::string& line = "PC7") {
    fs::create_directories(dir.Path() / "station");
    std::ofstream(dir.Path() / "station" / std::string(kTestModeFile)) << line << "\n";
  }

  CZAMchan& chan() { return form->chan; }

  // Waits until the com thread has nothing left to do for now: no thread,
  // no device to talk to, or a found device with no job running.
  void Settle() {
    ASSERT_TRUE(WaitFor([&] {
      const CZAMchan& c = form->chan;
      return !c.HasThread() || !device->Powered() || clock->Holding() ||
             (c.connected.load() == 1 && c.busy.load() == 0) ||
             // a link that listens only for a power-on, and a device that says nothing
             (!c.idleProbe && c.connected.load() == 0 && !device->Device().Announcing());
    })) << "the com thread did not come to rest; stage " << form->chan.StageText();
  }
  void Tick() {
    Settle();
    form->Timer1Timer();
  }
  // Ticks until `done` holds; false after `maxTicks`.
  bool TickUntil(const std::function<bool()>& done, int maxTicks = 400) {
    for (int i = 0; i < maxTicks; ++i) {
      Tick();
      if (done()) return true;
    }
    return false;
  }
  // Connects, powers the device on and reads its head.
  void ConnectDevice() {
    form->Connect(Control::ButtonConnect);
    device->PowerOn();
    ASSERT_TRUE(TickUntil([&] { return chan().hwTableStatus == 0 && chan().busy == 0 && chan().jobKind == 0; }))
        << ui.StatusText();
  }
  // A firmware file for the device in the scratch directory.
  fs::path Firmware(const std::string& name, int bytes = 1024, int first = 0) {
    return dir.Write(name, SmallHex(bytes, first));
  }
  void ChooseFile(const fs::path& file) {
    ui.Type(Control::EditFile, file.string());
    form->ChangeEdit();
  }
  bool FlashHolds(int bytes, int first = 0) {
    const auto flash = device->Device().Flash();
    // The bootloader keeps the reset vector on some devices.
    for (int a = 8; a < bytes; ++a)
      if (flash[static_cast<std::size_t>(a)] != static_cast<std::uint8_t>(first + a)) return false;
    return true;
  }

  TempDir dir;
  ScopedEnv config{"PELMORA_CONFIG_DIR", (dir.Path() / "config").c_str()};
  ScopedEnv station{kStationDirVariable, (dir.Path() / "station").c_str()};
  FakeUi ui;
  std::shared_ptr<GateClock> clock = std::make_shared<GateClock>();
  std::shared_ptr<SwitchedDevice> device;
  std::shared_ptr<MemoryPortOpener> opener;
  std::shared_ptr<ScriptedPorts> ports = std::make_shared<ScriptedPorts>();
  std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
  std::optional<FirmwareDatabase> database = FirmwareDatabase();
  std::vector<int> waits;
  std::function<void(int)> onWait;
  JobPassFn engine;  // the real engine when empty
  std::unique_ptr<TForm1> form;
};

}  // namespace pelmora::app_test
