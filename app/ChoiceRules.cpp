/*
 * Turns IdentifyHardware's check bits into the operator's questions and refusals around a firmware
 * upload. UploadCheckInputFrom copies the channel's head into an UploadCheckInput; CheckChosenFile
 * judges a picked file with it, and JudgeUpload lists the findings that CheckBeforeUpload then
 * shows in order, stopping at the first refusal or No. FirmwareKeysOf runs the hardware table the
 * other way, listing the keys a file name passes.
 */
#include "app/ChoiceRules.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "device/HardwareTable.h"
#include "device/Identification.h"
#include "files/OpenFile.h"
#include "link/ZamChannel.h"

namespace pelmora {
namespace {

// IncludedHexName is cut to this many bytes before it is judged and uploaded.
constexpr std::size_t kUploadNameMax = 4096;

// Judged with a record of our own: the channel's identification belongs to
// the com thread, which rewrites it on every head read.
int Verdict(const UploadCheckInput& device, const std::string& file) {
  HardwareIdentity identity;
  return IdentifyHardware(identity, device.hwKey, device.customerCode, device.versionMark,
                          PathFromUtf8(file));
}

// Any other value, -1 for an unread block included, counts as unreadable.
bool InfoBlockReadable(int infoStatus) { return infoStatus == 0 || infoStatus == 255; }

// The bootloader marker counts only behind a separator, so a file given
// without its folder ("bootloader_x.hex") is judged by its full path, as
// the file dialogs give it.
std::string AbsolutePath(const std::string& file) {
  // An empty name stays empty, and a path that cannot be made absolute is used as given.
  if (file.empty()) return file;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(file), ec);
  return ec ? file : Utf8FromPath(absolute);
}

}  // namespace

UploadCheckInput UploadCheckInputFrom(const CZAMchan& chan) {
  const DeviceHead& head = chan.head;
  UploadCheckInput in;
  in.connected = chan.connected.load();
  in.hwTableStatus = chan.hwTableStatus;
  in.infoStatus = chan.infoStatus;
  in.hwKey = head.HardwareKey();
  in.customerCode = head.CustomerCode();
  // Copies versionMark.size() bytes of the information block from kInfoVersionMark on.
  std::copy_n(head.infoBlock.begin() + kInfoVersionMark, in.versionMark.size(),
              in.versionMark.begin());
  in.bootingSign = head.infoBlock[kInfoBootingSign];
  in.locked = head.locked != 0;
  in.fuseWarnings = head.fuseWarnings;
  return in;
}

bool CheckChosenFile(Ui& ui, const UploadCheckInput& device, const std::string& chosen) {
  const std::string path = AbsolutePath(chosen);
  // Without a connected device, a good table and a readable block, the device values are not
  // judged; the file name alone is.
  if (device.connected == 0 || device.hwTableStatus != 0 || !InfoBlockReadable(device.infoStatus)) {
    // A pattern list of one blank matches no firmware; only the bootloader
    // bit of the answer is wanted.
    if ((MatchFirmwareName(path, " ", 0) & BootloaderFile) == 0) return true;
    return AskWarning(ui, "Bootloader HEX choosen...\nAre you sure to use it ?");
  }

  // The rules exclude each other: the first set bit among bootloader, key, customer and older
  // decides the one question.
  const int checks = Verdict(device, path);
  if (checks & BootloaderFile)
    return AskWarning(ui, "Name of HEX is bootloader !!!\nChoose anyway ???");
  if (checks & HwKeyMismatch)
    return AskWarning(ui, "Name of HEX doesn't correspond HW Key !!!\nChoose anyway ???");
  if (checks & CustomerMismatch)
    return AskWarning(
        ui, "Customer subversion of HEX doesn't correspond HW customer subversion !!!\nChoose anyway ???");
  // With an empty block (infoStatus 255) this question is skipped.
  if ((checks & FileOlder) && device.infoStatus == 0)
    return AskWarning(ui, "This is an older version of HEX !!!\nChoose anyway ???");
  return true;
}

UploadJudgement JudgeUpload(const ProgramValues& values, const UploadCheckInput& device,
                            const UploadFiles& files) {
  UploadJudgement j;
  if (values.AppMode == ProgramMode::fuseTester) {
    j.findings.push_back({"fuse-tester", UploadRuleKind::Refusal, "this program is a fuse tester: it never uploads"});
    return j;
  }
  const bool updater = values.AppMode == ProgramMode::updater;
  if (updater)
    j.file = values.IncludedHexName.substr(0, kUploadNameMax);
  else
    j.file = files.AutoMode != 0 ? files.EditFile : files.HexFilePath;
  // The included firmware is an archive entry, not a file on disk.
  j.checks = Verdict(device, updater ? j.file : AbsolutePath(j.file));
  const int checks = j.checks;
  auto& f = j.findings;

  // Updater mode: the first three rules refuse and only an older version is asked about.
  if (updater) {
    if (checks & BootloaderFile)
      f.push_back({"bootloader-file", UploadRuleKind::Refusal, "Name of HEX is bootloader !!!\nPrograming disabled !!!"});
    else if (checks & HwKeyMismatch)
      f.push_back({"hw-key-mismatch", UploadRuleKind::Refusal,
                   "Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!"});
    else if (checks & CustomerMismatch)
      f.push_back({"customer-mismatch", UploadRuleKind::Refusal,
                   "Hardware customer version doesn't correspond to this updater !!!\nPrograming disabled !!!"});
    else if (checks & FileOlder)
      f.push_back({"older-version", UploadRuleKind::Question,
                   "You tray to upload an older version of HEX !!!\nProgram anyway ???"});
    // An updater programs unlocked devices and fuse faults alike: it only
    // exists to bring its firmware in.
    return j;
  }
  // Normal mode: at most one question, in CheckChosenFile's order, except that an older file is
  // asked about only when bootingSign equals kBootingSignStable; then at most one refusal, a
  // missing lock before fuse warnings.
  if (checks & BootloaderFile)
    f.push_back({"bootloader-file", UploadRuleKind::MismatchQuestion, "Name of HEX is bootloader !!!\nProgram anyway ???"});
  else if (checks & HwKeyMismatch)
    f.push_back({"hw-key-mismatch", UploadRuleKind::MismatchQuestion,
                 "Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???"});
  else if (checks & CustomerMismatch)
    f.push_back({"customer-mismatch", UploadRuleKind::MismatchQuestion,
                 "Customer subversion of HEX doesn't correspond HW customer subversion !!!\nProgram anyway ???"});
  else if ((checks & FileOlder) && device.bootingSign == kBootingSignStable)
    f.push_back({"older-version", UploadRuleKind::Question,
                 "You tray to upload an older version of HEX !!!\nProgram anyway ???"});
  // A Yes above does not lift these.
  if (!device.locked)
    f.push_back({"not-locked", UploadRuleKind::Refusal, "Ignition NOT Locked, programming disabled !"});
  else if (device.fuseWarnings != 0)
    f.push_back({"fuse-error", UploadRuleKind::Refusal, "Ignition FUSE error, programming disabled !"});
  // Example: a locked device with fuseWarnings 2, a stable booting sign and an older file gives
  // older-version then fuse-error, so a Yes is still followed by the refusal.
  return j;
}

int CheckBeforeUpload(Ui& ui, const ProgramValues& values, const UploadCheckInput& device,
                      const UploadFiles& files, std::string& uploadFile) {
  // Cleared first so every kUploadIdle return leaves it empty.
  uploadFile.clear();
  // Returns before JudgeUpload, so fuse-tester mode shows no box.
  if (values.AppMode == ProgramMode::fuseTester) return kUploadIdle;
  const UploadJudgement j = JudgeUpload(values, device, files);
  // Questions come before the refusal: a refusal shows an error and ends, a No ends, a Yes moves
  // on.
  for (const UploadFinding& f : j.findings) {
    if (f.kind == UploadRuleKind::Refusal) {
      ShowError(ui, f.text);
      return kUploadIdle;
    }
    if (!AskWarning(ui, f.text)) return kUploadIdle;
  }
  uploadFile = j.file;
  ui.ClearStatus(kClearAll);
  return kUploadDecided;
}

std::vector<std::uint16_t> FirmwareKeysOf(const std::string& file) {
  // Only the file name counts; any folder is dropped.
  const std::string name = Utf8FromPath(PathFromUtf8(file).filename());
  std::vector<std::uint16_t> keys;
  // A negative code from FirmwareCustomerCode is taken as 0.
  const int customer = std::max(0, FirmwareCustomerCode(name));
  for (const HardwareRow& row : HardwareRows()) {
    // A row with an empty pattern list is matched by its own name.
    const std::string patterns = row.patterns[0] != '\0' ? row.patterns : row.name;
    // Customer and older-version bits do not exclude a key; only a key mismatch or a bootloader
    // name does.
    if ((MatchFirmwareName(name, patterns, customer) & (HwKeyMismatch | BootloaderFile)) == 0)
      keys.push_back(row.key);
  }
  return keys;
}

}  // namespace pelmora
