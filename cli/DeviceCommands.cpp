// The commands of the production line that talk to one device: info,
// upload (and upload --dry-run, which is check), check and verify.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/ChoiceRules.h"
#include "app/CodePage.h"
#include "app/DeviceInfo.h"
#include "app/ServiceTools.h"
#include "cli/Commands.h"
#include "cli/FirmwareSnapshot.h"
#include "cli/Records.h"
#include "cli/SerialLedger.h"
#include "cli/UploadPlan.h"
#include "device/DeviceHead.h"
#include "device/HeadChecks.h"
#include "device/Jobs.h"
#include "files/HexFile.h"
#include "files/OpenFile.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelmora::cli {

int CmdInfo(const Options& o, const ProgramValues& values, Session& s) {
  if (const int status = OpenAndReadHead(s)) return Failed(o, s, status);
  EepromInfo(s.chan);
  const std::string eeprom = s.chan.eeKind ? EepromKindText(s.chan.eeKind, s.chan.eeSize) : "";
  const int mode = values.AppMode == ProgramMode::updater ? 1 : values.AppMode == ProgramMode::fuseTester ? 2 : 0;
  const auto messages = ConnectionMessages(s.chan, mode);
  if (!o.json) {
    PrintHead(s.chan, *o.notePage);
    if (!eeprom.empty()) std::printf("  EEPROM:      %s\n", eeprom.c_str());
    std::printf("%s\n", messages.back().text.c_str());
  }
  json result = HeadJson(s.chan, *o.notePage);
  result["eeprom"] = eeprom.empty() ? json(nullptr) : json(eeprom);
  result["ok"] = true;
  result["status"] = messages.back().text;
  return Finish(o, EXIT_OK, result);
}

namespace {

// The warning of a station whose marker file turns the read-back off: the
// window says it in its caption, the command line on standard error.
constexpr const char* kNotVerifiedWarning =
    "Warning: verification is off (Test_Zelmor_zam.txt in the station directory): "
    "the firmware written is not read back";

}  // namespace

int CmdUpload(const Options& o, ProgramValues& values, CliUi& ui, Session& s) {
  std::string file;
  if (const auto usage = UploadFileOf(o, values, "upload", file)) return *usage;
  std::array<uint8_t, kNoteSize> givenNote{};
  if (o.noteGiven) {
    bool lossless = true;
    Utf8ToCodePage(o.note, *o.notePage, &lossless);
    if (!lossless)
      return Usage(o, std::string("--note holds characters that code page ") + o.notePage->name +
                          " cannot hold: give --code-page or another note");
    givenNote = EncodeNote(o.note, *o.notePage);
  }
  if (values.skipVerify) std::fprintf(stderr, "%s\n", kNotVerifiedWarning);
  // The bytes uploaded are the bytes read now, and the record's SHA-256 is
  // theirs, whatever happens to the file while the device is awaited.
  FirmwareSnapshot snapshot;
  if (values.AppMode != ProgramMode::updater) {
    if (std::string error; !snapshot.Take(file, error)) return Usage(o, error);
  }
  const FirmwareIdentity firmware = IdentifyFirmware(values, file, snapshot.Sha256());
  if (auto refused = RefuseUnreleased(o, firmware.file, firmware.sha256)) return *refused;

  // The traceability record: the log and the database open before the
  // device is touched, so a record can always be kept.
  Recorder recorder;
  if (std::string error; !recorder.Open(o.logFile, DatabaseTarget(o.database), error)) return Usage(o, error);
  Attempt attempt;
  if (recorder.Active()) {
    attempt.recorder = &recorder;
    attempt.session = &s;
    attempt.record = NewRecord(values, o.port.empty() ? s.PortName() : o.port, firmware);
    const WorkAround work = WorkOf(o);
    attempt.record.workOrder = work.order;
    attempt.record.operatorName = work.operatorName;
    attempt.record.lot = work.lot;
    if (!o.unitId.empty()) attempt.record.unitId = o.unitId;
    recorder.SessionStart("upload", {{"ports", {attempt.record.port.value_or("")}}});
    o.attempt = &attempt;
  }
  const auto finish = [&](int status, json result) {
    status = Finish(o, status, std::move(result));
    if (recorder.Active()) recorder.SessionEnd(status, {{"interrupted", Interrupted()}});
    return status;
  };
  s.chan.readBackAll = !o.noVerify;
  // Other stations on this host finishing a device in the same second
  // must not draw the same serial number.
  auto serials = std::make_shared<SerialLedger>(SerialLedger::DefaultPath(), DatabaseTarget(o.database),
                                                [] { return std::random_device{}(); });
  s.chan.serialClaim = [serials](std::time_t& now, uint8_t station, uint8_t& byte) { serials->Claim(now, station, byte); };
  if (const int status = OpenAndReadHead(s)) return finish(status, {{"ok", false}, {"error", FailureText(o, s, status)}});
  if (o.attempt) NoteDeviceBefore(attempt.record, s.chan);

  const UploadCheckInput device = UploadCheckInputFrom(s.chan);
  const UploadFiles files{0, "", file};
  const UploadJudgement judgement = JudgeUpload(values, device, files);
  const Plan plan = PlanAnswers(o.yes, o.force, OperatorAtTerminal(), judgement, device);
  const json reasons = FindingsJson(judgement);
  // A file that does not fit the device is not programmed on a plain --yes.
  if (plan.mismatch) {
    std::fprintf(stderr, "Warning: %s\n  -> refused: %s\n", judgement.findings.front().text.c_str(),
                 plan.refusal.c_str());
    return finish(EXIT_REFUSED, {{"ok", false},
                                 {"refused", true},
                                 {"error", plan.refusal},
                                 {"reason", RefusalReason(judgement, false)},
                                 {"reasons", reasons}});
  }
  ui.SetAnswer(plan.answer, plan.why);
  std::string uploadFile;
  const int decision = CheckBeforeUpload(ui, values, device, files, uploadFile);
  if (decision == kUploadDecided && uploadFile == file && !snapshot.Path().empty()) uploadFile = snapshot.Path();
  if (decision != kUploadDecided) {
    std::string error = !ui.Errors().empty() ? ui.Errors().front() : "refused";
    if (ui.Errors().empty() && !ui.Questions().empty())
      error = "answered No: " + ui.Questions().back();
    json result = {{"ok", false},
                   {"refused", true},
                   {"error", error},
                   {"reason", RefusalReason(judgement, ui.Errors().empty() && !ui.Questions().empty())},
                   {"reasons", reasons},
                   {"errors", ui.Errors()},
                   {"questions", ui.Questions()}};
    return finish(EXIT_REFUSED, result);
  }
  // The note: kept as the device has it unless --note gives a new one; a
  // device without a correct information block gets an empty note.
  DeviceHead& h = s.chan.head;
  if (o.noteGiven)
    h.newNote = givenNote;
  else if (s.chan.infoStatus == 0)
    h.newNote = h.note;
  else
    h.newNote.fill(0xFF);

  // The head read above is still the device's unless an operator took time
  // over a question, in which time the board may have been changed.
  s.chan.reuseFreshHead = !(plan.answer == CliUi::Answer::Ask && !ui.Questions().empty());
  // Kept before the first page is written: a program killed during the
  // upload leaves the record of the board it left half-written.
  if (o.attempt) {
    TraceRecord begun = attempt.record;
    begun.result = std::string(records::kInProgress);
    begun.time = UtcNow();
    std::string error;
    if (recorder.Add(begun, error) == Kept::Lost)
      return finish(EXIT_JOB_FAILED, {{"ok", false}, {"reason", "record-not-kept"},
                                      {"error", "the record could not be kept: " + error + "; nothing was written"}});
  }
  const int status = s.RunJob([&](CZAMchan& c) { return c.RequestUpload(uploadFile); });
  if (status != EXIT_OK) return finish(status, {{"ok", false}, {"error", FailureText(o, s, status)}});
  // Read back: a BASIC bootloader's upload always, others unless --no-verify;
  // nothing under the skip-verification marker.
  const bool verified = !values.skipVerify && (s.chan.commandSetLevel == 0 || s.chan.readBackAll);
  attempt.verified = verified;
  std::fprintf(stderr, "HEX succesfully uploaded\n");
  if (!h.locked) std::fprintf(stderr, "Ignition connected - NOT LOCKED\n");
  if (values.skipVerify) std::fprintf(stderr, "%s\n", kNotVerifiedWarning);
  // Report the head as programmed: the finish wrote the information block
  // (serial number, time, version mark) in place and the note given.
  if (h.family != FAMILY_DSPIC) h.note = h.newNote;  // dsPIC keeps no note
  s.chan.infoStatus = CheckInfoBlock(h.infoBlock);
  json result = HeadJson(s.chan, *o.notePage);
  result["ok"] = true;
  result["file"] = uploadFile == snapshot.Path() ? file : uploadFile;
  result["verified"] = verified;
  if (!verified && !values.skipVerify) std::fprintf(stderr, "The pages written were not read back (--no-verify)\n");
  return finish(EXIT_OK, result);
}

namespace {

// The firmware loaded and paged against the device's layout as the
// upload's "Load HEX" does: empty when it loads, else why not, with the
// application area the file must keep to.
std::string LoadProblem(const CZAMchan& c, const std::string& file) {
  const THexFile& layout = c.hexImage;  // sized by the head read
  THexFile image(layout.size);
  if (!image.data) return "not enough memory to load " + file;
  image.erasePrefix = layout.erasePrefix;
  image.addressLimit = c.head.family == FAMILY_AVR || c.head.family == FAMILY_DSPIC ? 0x100000u : 0xFFFFFFFFu;
  if (image.LoadHex(PathFromUtf8(file)) == 0) {
    image.PageHex(c.head.pageSize);
    return {};
  }
  char area[96];
  std::snprintf(area, sizeof area, " (the application area of this device is 0x%05X-0x%05X)",
                static_cast<unsigned>(layout.erasePrefix), static_cast<unsigned>(layout.size ? layout.size - 1 : 0));
  return std::string("HEX lodaing - failed... ") + image.message + area;
}

}  // namespace

// check FILE: the head, then every rule upload would apply, reported
// without touching the device further.
int CmdCheck(const Options& o, ProgramValues& values, Session& s) {
  std::string file;
  if (const auto usage = UploadFileOf(o, values, "check", file)) return *usage;
  if (const FirmwareIdentity firmware = IdentifyFirmware(values, file);
      auto refused = RefuseUnreleased(o, firmware.file, firmware.sha256))
    return *refused;
  if (const int status = OpenAndReadHead(s)) return Failed(o, s, status);
  const UploadCheckInput device = UploadCheckInputFrom(s.chan);
  const UploadJudgement judgement = JudgeUpload(values, device, {0, "", file});
  Plan plan = PlanAnswers(o.yes, o.force, OperatorAtTerminal(), judgement, device);
  // A file that passes every rule must still load into this device.
  const std::string loadProblem = plan.refusal.empty() ? LoadProblem(s.chan, judgement.file) : "";
  if (!loadProblem.empty()) plan.refusal = loadProblem;
  const bool refused = !plan.refusal.empty();
  const char* verdict = refused ? "refused" : plan.unanswered ? "question" : "upload";
  const int status = refused || plan.unanswered ? EXIT_REFUSED : EXIT_OK;
  if (!o.json) {
    std::printf("%s: %s\n", judgement.file.c_str(),
                refused         ? "refused"
                : plan.unanswered ? "would ask (give --yes to answer Yes)"
                                  : "would upload");
    for (const UploadFinding& f : judgement.findings) {
      std::string text = f.text;
      std::replace(text.begin(), text.end(), '\n', ' ');
      const char* kind = f.kind == UploadRuleKind::Refusal ? "refusal" : "question";
      std::printf("  %s %s: %s\n", kind, f.code.c_str(), text.c_str());
    }
    if (plan.mismatch || !loadProblem.empty()) std::printf("  %s\n", plan.refusal.c_str());
  }
  json result = {{"ok", status == EXIT_OK}, {"verdict", verdict}, {"file", judgement.file},
                 {"hwKey", device.hwKey}, {"customerCode", device.customerCode},
                 {"fileKeys", FirmwareKeysOf(judgement.file)}, {"reasons", FindingsJson(judgement)}};
  if (status != EXIT_OK)
    result["error"] = refused ? plan.refusal : "a question needs an answer: " + judgement.findings.front().code;
  return Finish(o, status, result);
}

namespace {

// A new directory only this user can enter, inside the temporary
// directory; empty with the reason in `error` when none can be made.
fs::path PrivateTempDirectory(std::string& error) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    error = "no temporary directory: " + ec.message();
    return {};
  }
#ifdef _WIN32
  // The temporary directory there is the user's own; a fresh name is
  // enough, and create_directory refuses one that exists.
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path dir = base / ("pelmora-verify-" + std::to_string(random()));
    if (fs::create_directory(dir, ec)) return dir;
  }
  error = "cannot make a temporary directory in " + Utf8FromPath(base);
  return {};
#else
  std::string pattern = (base / "pelmora-verify-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {  // mode 0700, never an existing name
    error = "cannot make a temporary directory in " + base.string() + ": " + std::strerror(errno);
    return {};
  }
  return pattern;
#endif
}

}  // namespace

// verify FILE: reads the flash back and compares it with the file over the
// pages the file fills, leaving out what an upload does not write (the
// bootloader, the information block and note, the bootloader's reset
// vector on dsPIC and SH-2).
int CmdVerify(const Options& o, const ProgramValues& values, Session& s) {
  // A line task: comparing with a file the operator holds shows no device
  // bytes, only where the device differs, so it needs no service marker.
  if (values.AppMode != ProgramMode::normal)
    return Usage(o, "verify compares with a FILE: this program is an updater or a fuse tester");
  if (const std::string problem = FirmwareProblem(o.file); !problem.empty()) return Usage(o, problem);
  if (const int status = OpenAndReadHead(s)) return Failed(o, s, status);
  // The flash goes through a file in a directory of our own: a predictable
  // name in the shared temporary directory could be a link planted there.
  std::string tempError;
  const fs::path tempDir = PrivateTempDirectory(tempError);
  if (tempDir.empty()) {
    std::fprintf(stderr, "%s\n", tempError.c_str());
    return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", tempError}});
  }
  const fs::path temp = tempDir / "flash.hex";
  const auto removeTemp = [&] {
    std::error_code ec;
    fs::remove_all(tempDir, ec);
  };
  const int status = s.RunJob([&](CZAMchan& c) { return c.RequestDownload(Utf8FromPath(temp)); });
  if (status != EXIT_OK) {
    removeTemp();
    return Failed(o, s, status);
  }
  const auto size = static_cast<uint32_t>(kMaxConvertSize);
  THexFile image(size), flash(size);
  for (THexFile* f : {&image, &flash}) {
    f->addressLimit = 0xFFFFFFFFu;
    f->readsIncluded = false;
  }
  const int loadedImage = image.LoadHex(PathFromUtf8(o.file));
  const int loadedFlash = flash.LoadHex(temp);
  removeTemp();
  if (loadedImage != 0 || loadedFlash != 0) {
    const std::string text = std::string("the flash read back could not be compared: ") +
                             (loadedImage != 0 ? image.message : flash.message);
    std::fprintf(stderr, "%s\n", text.c_str());
    return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", text}});
  }
  const DeviceHead& h = s.chan.head;
  const auto skipped = [&](int64_t a) {
    if (a < 8 && (h.family == FAMILY_DSPIC || h.family == FAMILY_SH2)) return true;
    if (h.protectEnd > h.protectStart && a >= h.protectStart && a <= h.protectEnd) return true;
    if (h.infoAddress > 0 && a >= h.infoAddress && a < h.infoAddress + kInfoBlockSize) return true;
    return h.noteAddress > 0 && a >= h.noteAddress && a < h.noteAddress + kNoteSize;
  };
  const int32_t page = h.pageSize > 0 ? h.pageSize : 256;
  image.PageHex(page);
  json differences = json::array();
  int64_t count = 0;
  for (int32_t p = 0; p < image.pageCount; ++p) {
    if (!image.pageMap[static_cast<size_t>(p)]) continue;
    for (int64_t a = int64_t{p} * page; a < int64_t{p + 1} * page && a < size; ++a) {
      if (image.data[a] == flash.data[a] || skipped(a)) continue;
      if (++count <= 8) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%05llX", static_cast<unsigned long long>(a));
        differences.push_back(text);
        std::fprintf(stderr, "  differs at %s\n", text);
      }
    }
  }
  if (count != 0) {
    const std::string text = "the device does not hold " + o.file + ": " + std::to_string(count) + " bytes differ";
    std::fprintf(stderr, "%s\n", text.c_str());
    return Finish(o, EXIT_JOB_FAILED,
                  {{"ok", false}, {"error", text}, {"differingBytes", count}, {"differences", differences}});
  }
  std::fprintf(stderr, "The device holds %s\n", o.file.c_str());
  return Finish(o, EXIT_OK, {{"ok", true}, {"file", o.file}});
}

}  // namespace pelmora::cli
