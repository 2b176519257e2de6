// Whether a firmware file may go into the connected device: when the
// operator chooses it (CheckChosenFile) and when an upload is about to
// start (CheckBeforeUpload). Both rest on IdentifyHardware's check bits and
// ask or refuse through the UI; the order of the rules is bootloader image,
// hardware key, customer code, older version, and only the first that
// applies is acted on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/ProgramValues.h"
#include "app/Ui.h"
#include "device/DeviceHead.h"
#include "device/VersionMarks.h"

namespace pelmora {

// What the rules need to know of the connected device. The caller fills it
// from the channel and its device head after the head has been read.
struct UploadCheckInput {
  int connected = 0;       // CZAMchan::connected: 1 once the bootloader answered
  int hwTableStatus = -1;  // -1 not read, 0 good, else empty or corrupted
  int infoStatus = -1;     // -1 not read, 0 correct, 255 empty, else fault bits
  // Of the device's family: avrTable bytes 2-3 and 4 for family 0,
  // typeAnswer bytes 4-5 and 7 for the others.
  std::uint16_t hwKey = 0;
  std::uint8_t customerCode = 0;
  VersionMarkBytes versionMark = kNoVersionMark;  // infoBlock bytes 30-33
  std::uint8_t bootingSign = 0xFF;                // infoBlock byte 47; 0xA5 = runs a stable firmware
  // DeviceHead::locked and ::fuseWarnings. The defaults refuse in normal
  // mode, so a caller that forgets them cannot program an open device.
  bool locked = false;
  std::uint8_t fuseWarnings = 0;
};

class CZAMchan;

// The input as the channel holds it once a head has been read. Read it on
// the window's thread while no job runs (busy 0), as the timer does.
UploadCheckInput UploadCheckInputFrom(const CZAMchan& chan);

// The operator chose `path` (the "Open File" / "from EXE" dialogs). With
// no device, an unread hardware table or a faulty information block only
// a bootloader image is asked about; otherwise the full verdict against
// the device, and an older file only when the information block is
// correct. Returns true when the choice stands (no doubt, or Yes), false
// when the operator said No. Changes nothing but the UI.
bool CheckChosenFile(Ui& ui, const UploadCheckInput& device, const std::string& path);

// The files an upload may mean: the window's EditFile text counts while
// AUTO is on (AutoMode non-zero), HexFilePath otherwise.
struct UploadFiles {
  unsigned AutoMode = 0;
  std::string EditFile;
  std::string HexFilePath;
};

// One question or refusal of the checks before an upload.
enum class UploadRuleKind {
  Question,          // an ordinary doubt: an older version
  MismatchQuestion,  // the file may not suit this device: bootloader image, hardware key, customer code
  Refusal,           // no answer lifts it
};

struct UploadFinding {
  std::string code;  // stable reason code, e.g. "hw-key-mismatch"
  UploadRuleKind kind = UploadRuleKind::Question;
  std::string text;  // the box text
};

// Everything CheckBeforeUpload would ask or refuse, in the order it meets
// them: at most one question (bootloader image, hardware key, customer
// code, older version; the first that applies), then at most one refusal
// (in normal mode an unlocked device, else fuse warnings; in updater mode
// the bootloader, hardware-key and customer rules refuse instead of
// asking). Reason codes: "bootloader-file", "hw-key-mismatch",
// "customer-mismatch", "older-version", "not-locked", "fuse-error",
// "fuse-tester". `file` is the file judged, `checks` IdentifyHardware's bits.
struct UploadJudgement {
  std::string file;
  int checks = 0;
  std::vector<UploadFinding> findings;
};
UploadJudgement JudgeUpload(const ProgramValues& values, const UploadCheckInput& device,
                            const UploadFiles& files);

// The hardware keys whose accepted firmware names the file name `file`
// carries (its folder is not looked at); empty when none.
std::vector<std::uint16_t> FirmwareKeysOf(const std::string& file);

// UploadRequest values.
inline constexpr int kUploadIdle = 0;
inline constexpr int kUploadWanted = 1;
inline constexpr int kUploadDecided = 2;

// The checks before an upload (the device's head has been read). The file
// judged and uploaded is IncludedHexName in updater mode, else the one
// `files` names. Updater mode refuses a bootloader image, other hardware
// and another customer code outright and asks about an older version;
// normal mode asks about each and then refuses an unlocked device or one
// with fuse warnings; fuse-tester mode never uploads.
// Returns the new UploadRequest: kUploadDecided with `uploadFile` set and
// the status line cleared (the caller then posts RequestUpload(uploadFile)
// and notes JobStartTick), or kUploadIdle after a refusal, a No, or in
// fuse-tester mode (`uploadFile` then empty).
int CheckBeforeUpload(Ui& ui, const ProgramValues& values, const UploadCheckInput& device,
                      const UploadFiles& files, std::string& uploadFile);

}  // namespace pelmora
