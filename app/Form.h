// TForm1: the logic of the one main window. It owns the channel for its
// whole life, turns the operator's presses into job requests and drives
// everything else from the 50 ms timer (Timer1Timer): the head read when a
// device answers, the checks before an upload, the download, the time-out
// of a hanging job, the automatic disconnect, a companion's calibration
// value, the display of link, job and device, AUTO mode and the port list.
//
// It draws and asks only through Ui, so a widget set only has to draw and
// to carry the platform's events here: the timer, the hot key, companion
// messages, the close query and the handlers below.
//
// Window's thread only. The com thread runs beside it inside the channel;
// the window reads the channel's state and posts requests (see CZAMchan).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/AutoDatabase.h"
#include "app/ChoiceRules.h"
#include "app/CodePage.h"
#include "app/ComPorts.h"
#include "app/ProgramValues.h"
#include "app/Settings.h"
#include "app/Startup.h"
#include "app/Ui.h"
#include "link/ZamChannel.h"

namespace pelmora {

// What the window needs of the world besides the Ui. The defaults are the
// real ones; tests replace them.
struct FormServices {
  // Ports and time of the channel.
  std::shared_ptr<PortOpener> opener = SystemPortOpener();
  std::shared_ptr<LinkClock> linkClock = RealClock();
  // How a COM number becomes an open port: CZAMchan::OpenPort at 57600 baud
  // by default.
  std::function<int(CZAMchan&, int port)> openPort;
  // The window's own waits: 800 ms before the second attempt to open a
  // port, and the special updater's waits.
  std::function<void(int ms)> wait;
  // The job engine the channel runs (RunJobPass by default).
  JobPassFn jobEngine;
  std::shared_ptr<ComPortSource> comPorts;
  std::shared_ptr<FirmwareFiles> firmwareFiles;
  // AUTO mode's directories; read from FirmwareDatabase::DefaultFile() when
  // not given.
  std::optional<FirmwareDatabase> database;
};

// AutoMode values.
inline constexpr unsigned kAutoOff = 0;
inline constexpr unsigned kAutoConnected = 1;
inline constexpr unsigned kAutoDisconnected = 2;

// DownloadRequest values.
inline constexpr int kDownloadIdle = 0;
inline constexpr int kDownloadWanted = 1;
inline constexpr int kDownloadStarted = 2;

// A job that has not left its first stages is abandoned ("Timeout
// operation") after this many ticks in which nothing came from the device.
inline constexpr int kJobStartTicks = 20;

class TForm1 {
 public:
  explicit TForm1(Ui& ui, FormServices services = {});
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // ---- Start-up (FormStartup.cpp) ----
  // Decides the program mode, loads the settings, lays the window out and
  // registers F11. True when the window may be shown; false when the
  // process must end with `exitCode` ("Can't open myself !", "Application
  // is corrupted !!!": the box has been shown).
  bool CreateForm(int& exitCode);

  // ---- Operator's handlers (FormController.cpp) ----
  // `sender`: the control pressed, or nothing when the window calls it.
  void Connect(std::optional<Control> sender);
  void Upload(std::optional<Control> sender);
  void Download(std::optional<Control> sender);
  // The close query: false keeps the window open.
  bool CloseForm();
  void ComChange();
  void ChangeEdit();
  void CheckBoxAutoDisconnectClick();
  void CheckBoxUploadClick();
  void Timer1Timer();
  // Window messages.
  void OnHotKey(int id);
  void OnCompanionMessage(std::int64_t first, std::int64_t second);
  void NotifyPortOwners(std::uint32_t port, std::int64_t code);

  // ---- Firmware choice (FormTools.cpp) ----
  void SetFile(Control sender);
  void CreateUpdater();

  // ---- AUTO mode (FormAuto.cpp) ----
  // `fromWindow`: the settings loader applies a loaded state without
  // toggling it.
  void Automat(bool fromWindow = false);
  void AutoDetect();

  // ---- Display (FormDisplay.cpp) ----
  void RefreshDisplay();
  void ShowProgress(int overall, int stageShare);
  void HideProgress();
  void ShowHint(const std::string& text);
  void OnNoteChange();

  // ---- Ports and service tools (FormTools.cpp) ----
  bool ScanComPorts();
  void FillComPortList();
  void UpdateServiceTools();
  void ButtonERClick();
  void ButtonEWClick();
  void ButtonSpecClick(Control sender);

  // ---- Settings (FormSettings.cpp) ----
  void LoadSettings();
  void SaveSettings();

  // ---- State (names as the rest of the system knows them) ----
  ProgramValues values;
  CZAMchan chan;

  std::string HexFilePath;
  std::int32_t PendingCalibration = 0;
  bool Initialised = false;
  int FullWidth = 0, FullHeight = 0, CompactHeight = 0, UpdaterHeight = 0;
  std::uint32_t ComPort = 1;
  ComTable ComPresent{};
  int LastLinkState = -1;
  std::array<std::uint32_t, 2> NoteOwnerSerial{};
  bool noteTypedWhileBusy = false;  // EditNote changed while a job ran
  // What EditNote showed when the note was loaded and the bytes it stands
  // for: an untouched note goes back into the device as it was read.
  std::string LoadedNoteText;
  std::array<std::uint8_t, 128> LoadedNoteBytes{};
  // The code page of notes ("NoteCodePage" in the settings).
  const CodePage* NoteCodePage = &DefaultNoteCodePage();
  unsigned AutoMode = kAutoOff;
  bool AutoDetectDone = false;
  int AutoDisconnect = 0;
  int AutoUpload = 0;
  bool JobSucceeded = false;
  bool AutoDisconnectArmed = false;
  bool NetworkFailed = false;
  std::string AutoFoundFile;
  std::int32_t TickCount = 0;
  // The tick of the job's start or of the last sign of the device.
  std::int32_t JobStartTick = 0;
  int UploadRequest = 0;
  int DownloadRequest = 0;
  // "ReadBackAll" in the settings: every upload reads back the pages it
  // wrote, whatever the command set (0: only a BASIC bootloader's upload).
  int ReadBackAll = 1;
  // A head read failed: the link listens only for the device's power-on
  // announcement until the operator acts, instead of reading it again and
  // again.
  bool waitingForPowerOn = false;

  // Where the settings are kept (set by CreateForm).
  std::filesystem::path settingsPath;
  // The file name last chosen in SaveDialog1 (the download's target).
  std::string saveDialog1FileName;
  // Whether F11 could be registered.
  bool hotKeyRegistered = false;

 private:
  bool Connected() const;       // threadHandle present and the bootloader answered
  // Frames and bytes that came from the device so far (the com thread counts).
  std::uint32_t DeviceSigns() const { return deviceSigns->load(std::memory_order_acquire); }
  // The port is gone: the job ends, the window disconnects without asking.
  void DropLostPort();
  void Disconnected(std::optional<Control> sender);
  // RefreshDisplay where an exception must not end the handler.
  void Redraw();
  int LinkState() const;        // 0, 1 or 2 as the display sees it
  bool MessageBoxOpen() const { return ui.MessageBoxOpen(); }
  int OpenChosenPort();
  std::string DialogDirectory() const;
  void StepRequests();
  void WriteCalibration();
  void StartDownload();
  void HandleFinishedJob();
  // The failure of the finished job: the error text and, when there is
  // one, its detail (the address of a difference, the short answer).
  std::string FailureText() const;
  // Shows a failure that stays until the operator acts (or the device
  // announces itself again).
  void ShowKeptFailure(const std::string& text, int priority);
  void ClearKeptFailure();
  // An operator's press: a kept failure goes, and a link that waits for a
  // power-on looks for the device at once again.
  void OperatorActs();
  // Restarts the com thread so that only a power-on finds the device
  // (`probe` false) or a bootloader that already runs is probed too.
  void RestartLink(bool probe);
  void DrawHardware();
  void DrawFirmware();
  void ShowConnectionMessages();
  void SetHeight(int height);
  void ComputeSizes();
  void LayOut();
  std::string FileToCheck() const;

  Ui& ui;
  FormServices services;
  // Shared with the channel's frame observer, so it outlives the com thread.
  std::shared_ptr<std::atomic<std::uint32_t>> deviceSigns = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::uint32_t lastDeviceSigns = 0;
  FirmwareDatabase database;
  bool searching = false;          // one AUTO search at a time
  std::string keptFailure;         // the status text ShowKeptFailure put up
  bool uploaderCreateDone = false; // "/UPLOADER_CREATE" runs once
};

}  // namespace pelmora
