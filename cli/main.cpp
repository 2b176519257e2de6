// pelmora-cli: the headless command line for production lines and service
// benches. It runs the same channel, jobs and firmware rules as the window.
#include <CLI/CLI.hpp>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/ChoiceRules.h"
#include "app/CodePage.h"
#include "app/DeviceInfo.h"
#include "app/ServiceTools.h"
#include "app/Startup.h"
#include "app/Updater.h"
#include "cli/CliUi.h"
#include "cli/Numbers.h"
#include "cli/Ports.h"
#include "cli/Records.h"
#ifdef PELMORA_RECORDS
#include "records/RecordStore.h"
#endif
#include "cli/Session.h"
#include "cli/FirmwareSnapshot.h"
#include "cli/Printable.h"
#include "cli/ResultHook.h"
#include "cli/SerialLedger.h"
#include "cli/Station.h"
#include "cli/UploadPlan.h"
#include "device/HardwareTable.h"
#include "device/HeadChecks.h"
#include "device/Identification.h"
#include "device/Jobs.h"
#include "device/Station.h"
#include "files/HexFile.h"
#include "files/OpenFile.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelmora::cli {
namespace {

// Ctrl-C: the shell's status for a program ended by SIGINT.
constexpr int kExitInterrupted = 130;

struct Options {
  std::string port;
  std::string waitText = "30";
  double waitSeconds = 30;
  bool yes = false;
  bool force = false;
  bool json = false;
  bool verbose = false;
  std::string traceFile;
  std::string scrambleKey = "0x3C";
  std::string note;
  bool noteGiven = false;
  std::string from;
  std::string file;
  std::string rangeFrom, rangeTo;
  std::string convertOut;
  std::string convertSize = "0x100000";
  bool convertDropOutside = false;         // convert --drop-outside
  std::vector<std::string> stationPorts;
  std::vector<std::string> expectSha256;  // --expect-sha256: the released firmware, by its bytes
  std::string onResult;                   // --on-result PROGRAM (else station.conf's on-result)
  std::string onResultTimeoutText = "10";
  bool onResultMustPass = false;
  ResultHook hook;                        // the above, checked (CheckNumbers)
  bool csv = false;                       // history and yield as CSV
  bool loop = false;
  std::string logFile;
  std::string codePageName{kDefaultNoteCodePageName};
  std::vector<std::string> resetLines;     // --reset, one for all ports or one per port
  std::string resetMsText = "100";
  std::string resetTimeoutText = "10";
  std::vector<std::string> resetCommands;  // --reset-cmd, likewise
  bool noVerify = false;
  bool quiet = false;
  bool dryRun = false;  // upload --dry-run: what check does
  std::string database;                    // --db
  std::string historySerial, historyFirmware, historySince, historyResult, yieldBy = "day";
  std::vector<ResetOptions> resets;        // per port, from the above (CheckNumbers)
  // The record of this upload; Finish completes and keeps it.
  mutable struct Attempt* attempt = nullptr;
  // The numbers above, read strictly (CheckNumbers).
  uint8_t key = 0x3C;
  int64_t first = 0, last = 0, size = 0;
  const CodePage* notePage = &DefaultNoteCodePage();
};

// JSON text that stays valid whatever bytes a device or a file name holds:
// bytes that are no UTF-8 become U+FFFD instead of ending the program.
std::string JsonText(const json& j, int indent = -1) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

// One device attempt of upload: the record grows as the command goes on,
// and Finish completes it from the exit status and keeps it.
struct Attempt {
  Recorder* recorder = nullptr;
  Session* session = nullptr;
  TraceRecord record;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool deviceSeen = false;  // the head was read
  bool verified = false;    // what the upload read back, once it succeeded
};

// The record's result and reason from how the command ended.
void CompleteRecord(TraceRecord& r, int status, const json& result, const std::string& stage) {
  r.reasonCode = status;
  r.result = status == EXIT_OK                  ? "programmed"
             : status == kExitInterrupted       ? "broken off"
             : status == EXIT_REFUSED           ? "refused"
             : status == EXIT_NO_BOOTLOADER     ? "no device"
                                                : "failed";
  if (result.contains("error") && result["error"].is_string()) r.reasonText = result["error"].get<std::string>();
  if ((r.result == "failed" || r.result == "broken off") && !stage.empty()) r.failedStage = stage;
}

// Prints the final JSON object (with --json) and returns the exit status.
// A failure always carries a non-empty "error"; one broken off by Ctrl-C
// ends with status 130.
int Finish(const Options& o, int status, json result) {
  if (status != EXIT_OK && Interrupted()) {
    status = kExitInterrupted;
    result["ok"] = false;
    result["error"] = "Running process broken";
  }
  if (status != EXIT_OK && (!result.contains("error") || !result["error"].is_string() ||
                            result["error"].get<std::string>().empty())) {
    result["error"] = status == EXIT_NO_BOOTLOADER ? "no bootloader answered"
                      : status == EXIT_REFUSED     ? "refused"
                      : status == EXIT_USAGE       ? "usage error"
                                                   : "the job failed";
  }
  if (Attempt* a = o.attempt) {
    o.attempt = nullptr;  // one record per attempt, whatever calls Finish again
    TraceRecord& r = a->record;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - a->start).count();
    if (status == EXIT_OK) NoteDeviceAfter(r, a->session->chan);
    r.verified = status == EXIT_OK ? std::optional<bool>(a->verified) : std::nullopt;
    CompleteRecord(r, status, result, a->session->chan.StageText());
    r.time = UtcNow();  // the attempt's end
    // A hook that must pass is asked before the record is kept, so the
    // record says what the line decided.
    if (o.hook.Active() && o.hook.mustPass) {
      if (std::string why; !RunResultHook(o.hook, r, why)) {
        const std::string text = "the result hook failed: " + why;
        std::fprintf(stderr, "%s\n", Printable(text).c_str());
        if (status == EXIT_OK) {
          status = EXIT_JOB_FAILED;
          result["ok"] = false;
          result["error"] = text;
          r.result = "failed";
          r.reasonCode = status;
          r.reasonText = text;
          r.failedStage = "Result hook";
        }
      }
    }
    std::string error;
    const Kept kept = a->recorder->Add(r, error);
    if (o.hook.Active() && !o.hook.mustPass && kept != Kept::Lost) {
      if (std::string why; !RunResultHook(o.hook, r, why)) {
        std::fprintf(stderr, "Warning: the result hook failed: %s\n", Printable(why).c_str());
        result["hookFailed"] = why;
      }
    }
    if (kept == Kept::Spooled) std::fprintf(stderr, "Warning: %s\n", error.c_str());
    // A device the line cannot trace is no success, nor is a log that
    // could not be written.
    if (kept == Kept::Lost || a->recorder->LogFailed()) {
      const std::string text =
          "the record could not be kept: " + (kept == Kept::Lost ? error : a->recorder->LogError());
      std::fprintf(stderr, "%s\n", text.c_str());
      if (status == EXIT_OK) {
        status = EXIT_JOB_FAILED;
        result["ok"] = false;
        result["error"] = text;
      }
    }
  }
  if (o.json) {
    result["exit"] = status;
    if (!result.contains("error")) result["error"] = nullptr;
    std::cout << JsonText(result, 2) << std::endl;
  }
  return status;
}

int Usage(const Options& o, const std::string& text) {
  std::fprintf(stderr, "pelmora-cli: %s\n", Printable(text).c_str());
  return Finish(o, EXIT_USAGE, {{"ok", false}, {"error", text}});
}

// Largest image convert makes: the reach of the Intel HEX reader, which
// holds the flash of every processor we know (256 KiB at most).
constexpr int32_t kMaxConvertSize = static_cast<int32_t>(THexFile::kIntelAddressLimit);

// Empty when `path` is a regular file we may read, else why not.
std::string InputProblem(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(PathFromUtf8(path), ec);
  if (ec || !fs::exists(st))
    return "cannot open " + path + ": " + (ec ? ec.message() : std::string(std::strerror(ENOENT)));
  if (!fs::is_regular_file(st)) return path + " is not a regular file: give a file, not a directory or device";
  std::FILE* f = OpenStdioFile(PathFromUtf8(path), "rb");
  if (!f) return "cannot open " + path + ": " + std::strerror(errno);
  std::fclose(f);
  return {};
}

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

// A usage error of the command line itself: one line, then the hint.
int BadCommandLine(const Options& o, const std::string& text) {
  const int status = Usage(o, text);
  std::fprintf(stderr, "Run pelmora-cli --help for the commands and options.\n");
  return status;
}

// The failure of a connection or job as one text: why the wait or the job
// ended (the details are already on standard error).
std::string FailureText(const Options& o, Session& s, int status) {
  if (Interrupted()) return "Running process broken";
  if (!s.ResetError().empty()) return s.ResetError();
  if (status == EXIT_NO_BOOTLOADER) {
    char text[160];
    std::snprintf(text, sizeof text, "no bootloader answered within %g s: power the device off and on",
                  o.waitSeconds);
    return text;
  }
  std::string text = s.chan.ErrorText();
  const std::string detail = s.chan.FailureDetail();
  if (!detail.empty() && detail != text) text += text.empty() ? detail : ": " + detail;
  return text.empty() ? "the port could not be opened or the job failed" : text;
}

int Failed(const Options& o, Session& s, int status) {
  return Finish(o, status, {{"ok", false}, {"error", FailureText(o, s, status)}});
}

// Reads FROM, TO, --size, --scramble-key and --wait strictly; a usage error
// (status 2) for any that is not a plain number in range.
int CheckNumbers(Options& o, bool eeprom, bool convert) {
  if (const auto key = ParseCount(o.scrambleKey, 255))
    o.key = static_cast<uint8_t>(*key);
  else
    return BadCommandLine(o, "--scramble-key must be a number from 0 to 255 (decimal, 0x.. or 0b..), not '" +
                                 o.scrambleKey + "'");
  const auto wait = ParseSeconds(o.waitText, 86400);
  if (!wait || *wait <= 0)
    return BadCommandLine(o, "--wait must be a number of seconds above 0 (such as 30 or 2.5), not '" +
                                 o.waitText + "'");
  o.waitSeconds = *wait;
  const auto resetMs = ParseCount(o.resetMsText, 60000);
  if (!resetMs || *resetMs < 1)
    return BadCommandLine(o, "--reset-ms must be a number of milliseconds from 1 to 60000, not '" + o.resetMsText + "'");
  for (const std::string& text : o.resetLines) {
    ResetOptions r;
    if (!ParseResetLine(text, r.line))
      return BadCommandLine(o, "--reset must be " + std::string(kResetLineNames) + ", not '" + text + "'");
    r.ms = static_cast<int>(*resetMs);
    o.resets.push_back(r);
  }
  const auto hookTimeout = ParseSeconds(o.onResultTimeoutText, 3600);
  if (!hookTimeout || *hookTimeout <= 0)
    return BadCommandLine(o, "--on-result-timeout must be a number of seconds above 0 (such as 10 or 2.5), not '" +
                                 o.onResultTimeoutText + "'");
  o.hook.program = o.onResult;
  if (o.hook.program.empty()) {
    const auto lines = StationConfValues("on-result");
    if (!lines.empty()) o.hook.program = lines.back();
  }
  o.hook.timeoutSeconds = *hookTimeout;
  o.hook.mustPass = o.onResultMustPass;
  if (o.hook.mustPass && !o.hook.Active())
    return BadCommandLine(o, "--on-result-must-pass needs a result hook (--on-result PROGRAM, or on-result in station.conf)");
#ifdef _WIN32
  if (o.hook.Active()) return BadCommandLine(o, "result hooks (--on-result) are not available on Windows yet");
#endif
  const auto resetTimeout = ParseSeconds(o.resetTimeoutText, 3600);
  if (!resetTimeout || *resetTimeout <= 0)
    return BadCommandLine(o, "--reset-timeout must be a number of seconds above 0 (such as 10 or 2.5), not '" +
                                 o.resetTimeoutText + "'");
  for (const std::string& command : o.resetCommands) {
    if (command.empty()) return BadCommandLine(o, "--reset-cmd needs a program to run");
    ResetOptions r;
    r.command = command;
    r.timeoutSeconds = *resetTimeout;
    o.resets.push_back(r);
  }
  o.notePage = FindCodePage(o.codePageName);
  if (!o.notePage)
    return BadCommandLine(o, "--code-page must be one of " + CodePageNames() + ", not '" + o.codePageName + "'");
  if (eeprom) {
    const auto from = ParseCount(o.rangeFrom, INT32_MAX), to = ParseCount(o.rangeTo, INT32_MAX);
    if (!from) return BadCommandLine(o, "FROM must be an address (decimal, 0x.. or 0b..), not '" + o.rangeFrom + "'");
    if (!to) return BadCommandLine(o, "TO must be an address (decimal, 0x.. or 0b..), not '" + o.rangeTo + "'");
    if (*to < *from) return BadCommandLine(o, "TO (" + o.rangeTo + ") lies below FROM (" + o.rangeFrom + ")");
    o.first = *from;
    o.last = *to;
  }
  if (convert) {
    const auto size = ParseCount(o.convertSize, INT64_MAX / 16);
    if (!size || *size == 0 || *size > kMaxConvertSize)
      return BadCommandLine(o, "--size must be from 1 to " + std::to_string(kMaxConvertSize) +
                                   " (0x100000) bytes: no device holds more, not '" + o.convertSize + "'");
    o.size = *size;
  }
  return EXIT_OK;
}

// A firmware file that cannot be loaded is refused before the port is
// touched: empty text for a good one, else the reason.
std::string FirmwareProblem(const std::string& path) {
  if (std::string problem = InputProblem(path); !problem.empty()) return problem;
  THexFile image(static_cast<uint32_t>(kMaxConvertSize));
  if (!image.data) return "not enough memory to load " + path;
  image.addressLimit = 0xFFFFFFFFu;
  image.readsIncluded = false;
  if (image.LoadHex(PathFromUtf8(path)) != 0) return path + ": " + image.message;
  return {};
}

// Parses --port; false (message printed) when it is missing or unknown.
bool PortOf(const Options& o, PortArgument& port, int& status) {
  // Without --port the one USB serial port, if there is exactly one.
  std::string given = o.port, note;
  if (given.empty() && !ChooseDefaultPort(given, note)) {
    status = Usage(o, note);
    return false;
  }
  if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  std::string error;
  if (!ResolvePortArgument(given, port, error)) {
    status = Usage(o, error);
    return false;
  }
  return true;
}

json HeadJson(const CZAMchan& c, const CodePage& notePage) {
  const DeviceHead& h = c.head;
  const bool avr = h.family == FAMILY_AVR;
  const HardwareTexts hw = DescribeHardware(c);
  const FirmwareTexts fw = DescribeFirmware(c, notePage);
  json j;
  static const char* const families[] = {"Atmel AVR", "Microchip dsPIC", "Renesas SH-2", "SAM C21"};
  j["family"] = families[h.family & 3];
  j["processor"] = h.processorName;
  j["pageSize"] = h.pageSize;
  j["hwKey"] = avr ? h.avrTable[2] | h.avrTable[3] << 8 : h.typeAnswer[4] | h.typeAnswer[5] << 8;
  j["hwName"] = h.hardware.name;
  j["customerCode"] = avr ? h.avrTable[4] : h.typeAnswer[7];
  j["bootloaderSize"] = (avr ? h.avrTable[1] : h.typeAnswer[3]) * 256;
  j["commandSet"] = CommandSetName(c.commandSetLevel, h.family);
  j["commandSetLevel"] = c.commandSetLevel.load();
  j["hwTableStatus"] = c.hwTableStatus.load();
  j["infoStatus"] = c.infoStatus.load();
  j["infoState"] = fw.infoState;
  // Absent values are null, never missing or empty: a reader needs no
  // special case per field.
  const auto text = [](bool present, const std::string& value) { return present ? json(value) : json(nullptr); };
  j["serialNumber"] = text(fw.infoCorrect && fw.serial != "none", fw.serial);
  j["lastProgrammed"] = text(fw.infoCorrect, fw.lastProg);
  // The same moment in ISO 8601 with its zone, for programs.
  json iso = nullptr;
  if (fw.infoCorrect) {
    const auto& info = h.infoBlock;
    const std::time_t seconds = static_cast<std::time_t>(static_cast<uint32_t>(
        info[34] | info[35] << 8 | info[36] << 16 | static_cast<uint32_t>(info[37]) << 24));
    std::tm utc{};
    char when[32];
#ifdef _WIN32
    const bool ok = gmtime_s(&utc, &seconds) == 0;
#else
    const bool ok = gmtime_r(&seconds, &utc) != nullptr;
#endif
    if (ok && seconds != static_cast<std::time_t>(0xFFFFFFFFu) && std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc))
      iso = when;
  }
  j["lastProgrammedUtc"] = iso;
  j["versionMark"] = text(fw.infoCorrect && fw.version != "none", fw.version);
  j["booting"] = text(fw.infoCorrect, fw.boot);
  j["bootingSign"] = h.infoBlock[47];
  j["note"] = text(!fw.note.empty(), fw.note);
  j["locked"] = h.locked != 0;
  j["fuseWarnings"] = h.fuseWarnings;
  j["tunnel"] = c.extendedBoot;
  j["texts"] = {{"processor", hw.processor}, {"customer", hw.customer}, {"hwKey", hw.hwKey},
                {"bootloader", hw.blLen}, {"commandSet", hw.blVer}};
  return j;
}

void PrintHead(const CZAMchan& c, const CodePage& notePage) {
  const HardwareTexts hw = DescribeHardware(c);
  const FirmwareTexts fw = DescribeFirmware(c, notePage);
  std::printf("Hardware informations\n");
  std::printf("  Processor:   %s\n", hw.processor.c_str());
  std::printf("  Customer:    %s\n", hw.customer.c_str());
  std::printf("  HW key:      %s\n", hw.hwKey.c_str());
  std::printf("  Bootloader:  %s\n", hw.blLen.c_str());
  std::printf("  Command set: %s\n", hw.blVer.c_str());
  std::printf("Firmware informations  %s\n", fw.infoState.c_str());
  if (fw.infoCorrect) {
    std::printf("  Boot:        %s\n", fw.boot.c_str());
    std::printf("  Serial:      %s\n", fw.serial.c_str());
    std::printf("  Programmed:  %s\n", fw.lastProg.c_str());
    std::printf("  Version:     %s\n", fw.version.c_str());
  }
  std::printf("  Note:        %s\n", fw.note.c_str());
}

// Connects and reads the head; EXIT_OK or the failure's status.
int OpenAndReadHead(Session& s) {
  if (const int status = s.Connect()) return status;
  return s.RunJob([](CZAMchan& c) { return c.RequestReadHead(); });
}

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

// The firmware file of upload and check: the included one in an updater,
// else FILE, which must load. Nothing with `file` set, or the usage error.
std::optional<int> UploadFileOf(const Options& o, const ProgramValues& values, const char* command,
                                std::string& file) {
  if (values.AppMode == ProgramMode::fuseTester)
    return Usage(o, "this program is a fuse tester: it reports lock and fuse state and never uploads");
  file = o.file;
  if (values.AppMode == ProgramMode::updater) {
    if (!file.empty()) return Usage(o, "this updater programs only its included firmware: give no FILE");
  } else {
    if (file.empty()) return BadCommandLine(o, std::string(command) + " needs a FILE");
    if (const std::string problem = FirmwareProblem(file); !problem.empty()) return Usage(o, problem);
  }
  return std::nullopt;
}

// Released firmware only: when the line names its released firmware (by
// --expect-sha256, or allow-sha256 lines of station.conf), the bytes to be
// programmed must be one of them, checked before any device is touched.
std::optional<int> RefuseUnreleased(const Options& o, const std::string& name, const std::optional<std::string>& sha) {
  std::vector<std::string> released;
  const auto take = [&](std::string hash, const char* from) -> std::optional<int> {
    for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos)
      return BadCommandLine(o, std::string(from) + " must be a SHA-256 (64 hexadecimal digits), not '" + hash + "'");
    released.push_back(hash);
    return std::nullopt;
  };
  for (const std::string& hash : o.expectSha256)
    if (auto bad = take(hash, "--expect-sha256")) return bad;
  for (const std::string& hash : StationConfValues("allow-sha256"))
    if (auto bad = take(hash, "allow-sha256 in station.conf")) return bad;
  if (released.empty()) return std::nullopt;
  if (!sha) return Usage(o, "cannot read " + name + " to check it against the released firmware");
  if (std::find(released.begin(), released.end(), *sha) != released.end()) return std::nullopt;
  const std::string text = "firmware-not-released: " + name + " (SHA-256 " + *sha +
                           ") is not released for this line (--expect-sha256, allow-sha256 in station.conf); "
                           "nothing was sent to a device";
  std::fprintf(stderr, "pelmora-cli: %s\n", Printable(text).c_str());
  return Finish(o, EXIT_REFUSED, {{"ok", false}, {"refused", true}, {"reason", "firmware-not-released"}, {"error", text}});
}

// The warning of a station whose marker file turns the read-back off: the
// window says it in its caption, the command line on standard error.
constexpr const char* kNotVerifiedWarning =
    "Warning: verification is off (Test_Zelmor_zam.txt in the station directory): "
    "the firmware written is not read back";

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
    return finish(EXIT_REFUSED, {{"ok", false}, {"refused", true}, {"error", plan.refusal}, {"reasons", reasons}});
  }
  ui.SetAnswer(plan.answer, plan.why);
  std::string uploadFile;
  const int decision = CheckBeforeUpload(ui, values, device, files, uploadFile);
  if (decision == kUploadDecided && uploadFile == file && !snapshot.Path().empty()) uploadFile = snapshot.Path();
  if (decision != kUploadDecided) {
    std::string error = !ui.Errors().empty() ? ui.Errors().front() : "refused";
    if (ui.Errors().empty() && !ui.Questions().empty())
      error = "answered No: " + ui.Questions().back();
    json result = {{"ok", false}, {"refused", true}, {"error", error}, {"reasons", reasons},
                   {"errors", ui.Errors()}, {"questions", ui.Questions()}};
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

// Where the service tools look for their marker, said where they refuse.
std::string ServiceToolRefusal(const std::string& what) {
  return what + " is a service tool: it needs the test-mode file " + std::string(kTestModeFile) + " in " +
         Utf8FromPath(StationDirectory()) + " (the station directory; " + kStationDirVariable +
         " names another), see man pelmora-cli";
}

int CmdDownload(const Options& o, const ProgramValues& values, Session& s) {
  if (values.ServiceLevel == 0 || values.AppMode != ProgramMode::normal)
    return Usage(o, ServiceToolRefusal("download"));
  if (const int status = OpenAndReadHead(s)) return Failed(o, s, status);
  const int status = s.RunJob([&](CZAMchan& c) { return c.RequestDownload(o.file); });
  if (status != EXIT_OK) return Failed(o, s, status);
  std::fprintf(stderr, "HEX succesfully stored\n");
  return Finish(o, EXIT_OK, {{"ok", true}, {"file", o.file}});
}

int CmdEeprom(const Options& o, const ProgramValues& values, Session& s, bool write) {
  if (values.ServiceLevel == 0 || values.AppMode != ProgramMode::normal)
    return Usage(o, ServiceToolRefusal("EEPROM access"));
  if (write) {
    if (const std::string problem = InputProblem(o.file); !problem.empty()) return Usage(o, problem);
    std::error_code ec;
    if (fs::file_size(PathFromUtf8(o.file), ec) == 0 && !ec)
      return Usage(o, o.file + " is empty: nothing to write into the EEPROM");
  }
  if (const int status = OpenAndReadHead(s)) return Failed(o, s, status);
  EepromInfo(s.chan);
  if (!(s.chan.eeAccess & 2))
    return Usage(o, "this device's EEPROM cannot be read or written (kind " + std::to_string(s.chan.eeKind) + ")");
  const auto from = static_cast<int32_t>(o.first), to = static_cast<int32_t>(o.last);
  int32_t start = 0, length = 0;
  std::string refusal;
  const bool ok = write ? EepromWriteRange(from, to, s.chan.eeSize, start, length, refusal)
                        : EepromReadRange(from, to, s.chan.eeSize, start, length, refusal);
  if (!ok) return Usage(o, refusal);
  const int status = s.RunJob([&](CZAMchan& c) {
    return write ? c.RequestEepromWrite(start, length, o.file) : c.RequestEepromRead(start, length, o.file);
  });
  if (status != EXIT_OK) return Failed(o, s, status);
  std::fprintf(stderr, "%s\n", write ? "EE data (BIN) succesfully uploaded" : "EE data (BIN) succesfully stored");
  return Finish(o, EXIT_OK, {{"ok", true}, {"file", o.file}, {"start", start}, {"length", s.chan.jobLength}});
}

// The program an updater is copied from: the window program makes the
// better updater, so take it when it stands beside this one. Installed, it
// carries the build mark in its name (the package installs only the marked
// copy), so that name comes first; then the plain name of a build tree.
fs::path UpdaterHost(const fs::path& self, const std::string& buildMark) {
#ifdef _WIN32
  const std::string suffix = ".exe";
#else
  const std::string suffix;
#endif
  std::vector<std::string> names;
  if (!buildMark.empty()) names.push_back(buildMark + "_pelmora" + suffix);
  names.push_back("pelmora" + suffix);
  for (const std::string& name : names) {
    const fs::path window = self.parent_path() / name;
    std::error_code ec;
    if (fs::exists(window, ec)) return window;
  }
  return self;
}

int CmdMakeUpdater(const Options& o, ProgramValues& values, CliUi& ui) {
  fs::path exe = o.from.empty() ? UpdaterHost(OwnExecutablePath(), values.BuildMark) : PathFromUtf8(o.from);
  UpdaterResult made;
  const int code = CreateUpdater(ui, values, exe, o.file, made);
  if (code != kUpdaterCreated)
    return Finish(o, code == kUpdaterRefused ? EXIT_REFUSED : EXIT_JOB_FAILED,
                  {{"ok", false}, {"errors", ui.Errors()}});
  std::fprintf(stderr, "%s\n", Utf8FromPath(made.outputPath).c_str());
  return Finish(o, EXIT_OK, {{"ok", true}, {"updater", Utf8FromPath(made.outputPath)}, {"accepts", made.acceptedList}});
}

// station FILE --port A --port B ...: every port at once, with the checks
// of upload; see Station.h.
int CmdStation(const Options& o, ProgramValues& values) {
  if (!o.traceFile.empty() || o.verbose)
    return BadCommandLine(o, "station shows every port's progress itself: -v and --trace are for one device");
  std::string file;
  if (const auto usage = UploadFileOf(o, values, "station", file)) return *usage;
  StationOptions so;
  so.file = file;
  std::vector<std::string> given = o.stationPorts;
  if (!o.port.empty()) given.insert(given.begin(), o.port);
  if (given.empty()) return BadCommandLine(o, "station needs its ports: --port COM3 --port /dev/ttyUSB1 ...");
  for (const std::string& text : given) {
    PortArgument port;
    std::string error;
    if (!ResolvePortArgument(text, port, error)) return Usage(o, error);
    for (size_t i = 0; i < so.ports.size(); ++i) {
      if (so.ports[i].path == port.path) return BadCommandLine(o, "the port " + text + " is given twice");
      if (SameDevice(so.ports[i], port))
        return BadCommandLine(o, "the ports " + given[i] + " and " + text +
                                     " are the same device: give each device once");
    }
    so.ports.push_back(port);
  }
  if (!o.resets.empty() && o.resets.size() != 1 && o.resets.size() != so.ports.size())
    return BadCommandLine(o, "give one --reset (or --reset-cmd) for all ports, or one per --port: " +
                                 std::to_string(o.resets.size()) + " for " + std::to_string(so.ports.size()) +
                                 " ports");
  so.resets = o.resets;
  so.hook = o.hook;
  so.readBack = !o.noVerify;
  so.database = DatabaseTarget(o.database);
  FirmwareSnapshot snapshot;
  if (!file.empty()) {
    if (std::string error; !snapshot.Take(file, error)) return Usage(o, error);
    so.uploadFile = snapshot.Path();
    so.snapshot = &snapshot;
  }
  so.firmware = IdentifyFirmware(values, file, snapshot.Sha256());
  if (auto refused = RefuseUnreleased(o, so.firmware.file, so.firmware.sha256)) return *refused;
  so.loop = o.loop;
  so.json = o.json;
  so.logFile = o.logFile;
  so.waitSeconds = o.waitSeconds;
  so.scrambleKey = o.key;
  so.skipVerify = values.skipVerify;
  so.yes = o.yes;
  so.force = o.force;
  InstallInterruptHandler();
  // The station prints its own lines (one per device and a summary), also
  // as JSON; Finish would add a second object.
  return RunStation(so, values);
}

// One CSV field (RFC 4180): quoted when it holds a comma, a quote or a
// line break, its quotes doubled.
[[maybe_unused]] std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

[[maybe_unused]] std::string CsvRow(const std::vector<std::string>& fields) {
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) row += (i ? "," : "") + CsvField(fields[i]);
  return row + "\r\n";
}

[[maybe_unused]] std::string CsvValue(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// history and yield: what the records say, from the database of --db.
int CmdRecords(const Options& o, bool yield) {
  const std::string target = DatabaseTarget(o.database);
  if (target.empty())
    return BadCommandLine(o, std::string(yield ? "yield" : "history") +
                                 " reads the records' database: give --db FILE (or set PELMORA_DB)");
#ifndef PELMORA_RECORDS
  return Usage(o, "this build keeps no database (no SQLite or PostgreSQL here)");
#else
  std::string error;
  std::string since;
  if (!o.historySince.empty() && !records::NormaliseTime(o.historySince, since))
    return BadCommandLine(o, "--since must be a date and time such as 2026-12-17 or 2026-12-17T08:00, not '" +
                                 o.historySince + "'");
  if (!o.historyResult.empty() && !records::IsKnownResult(o.historyResult))
    return BadCommandLine(o, "--result must be programmed, refused, failed, \"no device\" or \"broken off\", not '" +
                                 o.historyResult + "'");
  records::YieldGroup group = records::YieldGroup::Day;
  if (yield && !records::ParseYieldGroup(o.yieldBy, group))
    return BadCommandLine(o, "--by must be day, port, firmware or station, not '" + o.yieldBy + "'");
  // A name mistyped is no new, empty database answering "0 record(s)".
  records::OpenOptions openOptions;
  openOptions.create = false;
  auto store = records::RecordStore::Open(target, openOptions, error);
  if (!store) {
    const std::string text = "cannot open the database " + MaskedTarget(target) + ": " + WithoutSecrets(error, target);
    std::fprintf(stderr, "pelmora-cli: %s\n", Printable(text).c_str());
    return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", text}});
  }
  // Records a failed store left waiting are not in the database yet.
  const size_t waiting = SpoolCount(target);
  if (waiting > 0)
    std::fprintf(stderr, "Note: %zu record(s) wait in the spool %s; the next station or upload with this database "
                         "stores them\n", waiting, Printable(Utf8FromPath(SpoolPath(target))).c_str());
  if (o.csv && o.json) return BadCommandLine(o, "give --csv or --json, not both");
  const auto optional = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional(text); };
  if (!yield) {
    records::HistoryQuery query{optional(o.historySerial), optional(o.historyFirmware), optional(since),
                                optional(o.historyResult)};
    std::vector<TraceRecord> found;
    if (!store->History(query, found, error)) {
      error = WithoutSecrets(error, target);
      std::fprintf(stderr, "%s\n", Printable(error).c_str());
      return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", error}});
    }
    json list = json::array();
    // The columns in the record's field order, as the JSON names them.
    std::vector<std::string> columns;
    for (std::string_view name : records::RecordFieldNames()) columns.emplace_back(name);
    if (o.csv) std::fputs(CsvRow(columns).c_str(), stdout);
    for (const TraceRecord& r : found) {
      json j = RecordJson(r);
      j.erase("schema");
      j.erase("type");
      j["id"] = r.id;
      if (o.csv) {
        std::vector<std::string> fields;
        for (const std::string& column : columns) fields.push_back(CsvValue(j.value(column, json(nullptr))));
        std::fputs(CsvRow(fields).c_str(), stdout);
        continue;
      }
      list.push_back(j);
      if (o.json) continue;
      std::string line = r.time + "  " + r.station.value_or("-") + "  " + r.port.value_or("-") + "  SN " +
                         r.serialAfter.value_or(r.serialBefore.value_or("-")) + "  " + r.firmwareFile.value_or("-");
      if (r.firmwareSha256) line += " (sha256 " + r.firmwareSha256->substr(0, 12) + ")";
      line += "  " + r.result;
      if (r.verified) line += *r.verified ? " verified" : " not verified";
      if (r.reasonText && r.result != "programmed") line += ": " + *r.reasonText;
      std::printf("%s\n", Printable(line).c_str());
    }
    if (!o.json && !o.csv) std::printf("%zu record(s)\n", found.size());
    if (o.csv) return EXIT_OK;
    return Finish(o, EXIT_OK, {{"ok", true}, {"records", list}});
  }
  std::vector<records::YieldRow> rows;
  if (!store->Yield({group, optional(since)}, rows, error)) {
    error = WithoutSecrets(error, target);
    std::fprintf(stderr, "%s\n", Printable(error).c_str());
    return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", error}});
  }
  json list = json::array();
  if (o.csv) {
    std::fputs(CsvRow({o.yieldBy, "attempts", "programmed", "refused", "failed", "devices", "firstPass",
                       "firstPassYield"}).c_str(),
               stdout);
    for (const records::YieldRow& row : rows) {
      char share[32];
      std::snprintf(share, sizeof share, "%.4f", row.FirstPassYield());
      std::fputs(CsvRow({row.key.value_or(""), std::to_string(row.attempts), std::to_string(row.programmed),
                         std::to_string(row.refused), std::to_string(row.failed), std::to_string(row.devices),
                         std::to_string(row.firstPass), share})
                     .c_str(),
                 stdout);
    }
    return EXIT_OK;
  }
  if (!o.json)
    std::printf("%-24s %8s %10s %8s %7s %8s %10s\n", o.yieldBy.c_str(), "attempts", "programmed", "refused",
                "failed", "devices", "first-pass");
  for (const records::YieldRow& row : rows) {
    list.push_back({{"key", row.key ? json(*row.key) : json(nullptr)}, {"attempts", row.attempts},
                    {"programmed", row.programmed}, {"refused", row.refused}, {"failed", row.failed},
                    {"devices", row.devices}, {"firstPass", row.firstPass}, {"firstPassYield", row.FirstPassYield()}});
    if (!o.json)
      std::printf("%-24s %8lld %10lld %8lld %7lld %8lld %9.1f%%\n", Printable(row.key.value_or("(none)")).c_str(),
                  static_cast<long long>(row.attempts), static_cast<long long>(row.programmed),
                  static_cast<long long>(row.refused), static_cast<long long>(row.failed),
                  static_cast<long long>(row.devices), 100.0 * row.FirstPassYield());
  }
  return Finish(o, EXIT_OK, {{"ok", true}, {"by", o.yieldBy}, {"groups", list}});
#endif
}

int CmdConvert(const Options& o) {
  const auto size = static_cast<int32_t>(o.size);
  if (const std::string problem = InputProblem(o.file); !problem.empty()) return Usage(o, problem);
  THexFile image(static_cast<uint32_t>(size));
  if (!image.data) return Usage(o, "not enough memory for an image of " + std::to_string(size) + " bytes");
  image.addressLimit = 0xFFFFFFFFu;
  // A file tool reads the file it is given, also inside an updater.
  image.readsIncluded = false;
  const bool loaded = image.LoadHex(PathFromUtf8(o.file)) == 0;
  // The reader leaves out Intel records from 1 MiB up (EEPROM, fuses), as an
  // upload wants; a converted file would lose them without a word, and IN
  // may be OUT. So say what would go, and write it only when asked to.
  const std::uint64_t kept = image.dataBytesRead - image.skippedBytes;
  json leftOut = json::array();
  for (const THexFile::Range& r : image.skippedRanges) {
    char range[48];
    std::snprintf(range, sizeof range, "0x%llX-0x%llX", static_cast<unsigned long long>(r.first),
                  static_cast<unsigned long long>(r.last));
    leftOut.push_back(range);
  }
  char limit[16];
  std::snprintf(limit, sizeof limit, "0x%X", THexFile::kIntelAddressLimit);
  const std::string lost = std::to_string(image.skippedBytes) + " of " + std::to_string(image.dataBytesRead) +
                           " data bytes of " + o.file + " lie at or above " + limit +
                           ", beyond what an image holds: " + image.SkippedRangesText();
  json counts = {{"dataBytes", image.dataBytesRead}, {"keptBytes", kept}, {"leftOut", leftOut},
                 {"leftOutRanges", image.skippedRangeCount}};
  // A file whose data all lies there reads as empty: say why.
  if (!loaded)
    return Usage(o, image.skippedBytes > 0 ? std::string(image.message) + " (" + lost + ")" : image.message);
  if (image.skippedBytes > 0 && !o.convertDropOutside) {
    const std::string error = lost + ". Nothing written; give --drop-outside to write " + o.convertOut +
                              " without them";
    std::fprintf(stderr, "pelmora-cli: %s\n", Printable(error).c_str());
    json result = {{"ok", false}, {"refused", true}, {"error", error}};
    result.update(counts);
    return Finish(o, EXIT_REFUSED, result);
  }
  if (image.StoreHex(PathFromUtf8(o.convertOut)) != 0) {
    std::fprintf(stderr, "%s\n", image.message);
    return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", image.message}});
  }
  if (image.skippedBytes > 0)
    std::fprintf(stderr, "Warning: %s; %s holds the other %llu (--drop-outside)\n", Printable(lost).c_str(),
                 Printable(o.convertOut).c_str(), static_cast<unsigned long long>(kept));
  json result = {{"ok", true}, {"file", o.convertOut}};
  result.update(counts);
  return Finish(o, EXIT_OK, result);
}

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// A kinder word for the two mistakes people make most: a long option with
// one dash ("-port COM3") and a mistyped command ("ifno"). Empty when
// neither fits.
std::string CommandLineHint(CLI::App& app, int argc, char** argv) {
  const auto known = [&](const std::string& name) {
    for (CLI::App* command : app.get_subcommands({}))
      for (const CLI::Option* option : command->get_options())
        for (const std::string& n : option->get_lnames())
          if (n == name) return true;
    for (const CLI::Option* option : app.get_options())
      for (const std::string& n : option->get_lnames())
        if (n == name) return true;
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
      const std::string word = arg.substr(1, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 1);
      if (known(word)) return "unknown option " + arg + ": long options take two dashes, --" + arg.substr(1);
    }
  }
  std::vector<std::string> commands;
  for (CLI::App* command : app.get_subcommands({})) commands.push_back(command->get_name());
  bool valueNext = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (valueNext) {
      valueNext = false;
      continue;
    }
    if (arg.rfind("-", 0) == 0) {
      // The program's options that take a value: the next word is no command.
      for (const CLI::Option* option : app.get_options())
        if (option->get_type_size() != 0 && option->check_name(arg)) valueNext = true;
      continue;
    }
    if (std::find(commands.begin(), commands.end(), arg) != commands.end()) return {};
    std::string best;
    std::size_t bestDistance = 3;
    for (const std::string& command : commands) {
      const std::size_t distance = EditDistance(arg, command);
      if (distance < bestDistance || (command.rfind(arg, 0) == 0 && arg.size() >= 2 && best.empty())) {
        bestDistance = std::min(distance, bestDistance);
        best = command;
      }
    }
    return "unknown command '" + arg + "'" + (best.empty() ? "" : ": did you mean '" + best + "'?");
  }
  return {};
}

#ifdef _WIN32
// The arguments as UTF-8, like every path inside the program: the narrow
// argv of Windows holds them in the ANSI code page, which loses every
// character outside it.
std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return args;
  if (count == argc) {
    for (int i = 0; i < count; ++i) {
      const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
      if (n <= 0) continue;
      std::string text(static_cast<std::size_t>(n), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), n, nullptr, nullptr);
      text.resize(static_cast<std::size_t>(n - 1));
      args[static_cast<std::size_t>(i)] = std::move(text);
    }
  }
  LocalFree(wide);
  return args;
}
#endif

}  // namespace
}  // namespace pelmora::cli

int main(int argc, char** argv) {
  using namespace pelmora;
  using namespace pelmora::cli;
#ifdef _WIN32
  std::vector<std::string> utf8Args = Utf8Arguments(argc, argv);
  std::vector<char*> utf8Argv;
  for (std::string& arg : utf8Args) utf8Argv.push_back(arg.data());
  utf8Argv.push_back(nullptr);
  argv = utf8Argv.data();
#endif
  Options o;
  CLI::App app{"Pelmora command line: programs firmware through a device's serial bootloader."};
  app.set_version_flag("--version", std::string(kTitleWord) + " " + PELMORA_VERSION);
  app.require_subcommand(1);
  // Options may stand before or after the command.
  app.fallthrough();
  app.add_option("-p,--port", o.port, "COM<n> (a link in the ports directory) or a device path such as /dev/ttyUSB0")
      ->type_name("PORT");
  app.add_option("--wait", o.waitText, "Seconds to wait for the bootloader (fractions allowed)")
      ->type_name("SECONDS")
      ->capture_default_str();
  app.add_flag("-y,--yes", o.yes,
               "Answer Yes to the ordinary questions (an older version, a device without a valid image)");
  app.add_flag("--force", o.force,
               "Answer Yes also to the questions that say the file does not fit the device (refusals still refuse)");
  app.add_flag("-j,--json", o.json, "Print one JSON result object on standard output");
  app.add_flag("-q,--quiet", o.quiet, "Print only errors, warnings and the result (no progress, no stages)");
  app.add_flag("-v,--verbose", o.verbose, "Show each stage's figures and every failed exchange as it happens");
  app.add_option("--trace", o.traceFile, "Write every frame both ways, time-stamped and decoded, into FILE")
      ->type_name("FILE");
  app.add_option("--scramble-key", o.scrambleKey, "Scrambling constant shared with the bootloader")
      ->type_name("NUMBER")
      ->capture_default_str();
  app.add_option("--code-page", o.codePageName, "8-bit code page of device notes (" + CodePageNames() + ")")
      ->type_name("NAME")
      ->capture_default_str();
  const std::string firmwareHelp = "Intel HEX or Motorola S-record file (none in a special updater: its own)";

  auto* info = app.add_subcommand("info", "Wait for the bootloader, read and show the device's head");
  auto* upload = app.add_subcommand("upload", "Check FILE against the device and program it");
  upload->add_option("FILE", o.file, firmwareHelp)->type_name("FILE");
  upload->add_option("--note", o.note, "New note for the device ('~' for a gap); default: keep the device's")
      ->type_name("TEXT");
  upload->add_flag("--dry-run", o.dryRun,
                   "Read the head and judge FILE as upload would, print what it would do, and write nothing (as check)");
  auto* check = app.add_subcommand("check", "Judge FILE against the device as upload would, without programming");
  check->add_option("FILE", o.file, firmwareHelp)->type_name("FILE");
  auto* verify = app.add_subcommand("verify", "Compare the device's flash with FILE: where it differs, and how many bytes");
  verify->add_option("FILE", o.file, "Intel HEX or Motorola S-record file the device should hold")
      ->type_name("FILE")
      ->required();
  auto* download = app.add_subcommand("download", "Read the flash into FILE as Intel HEX (service tool)");
  download->add_option("FILE", o.file, "Intel HEX file to write (replaced whole, only once all was read)")
      ->type_name("FILE")
      ->required();
  auto* eeRead = app.add_subcommand("eeprom-read", "EEPROM range FROM..TO into a BIN file (service tool)");
  auto* eeWrite = app.add_subcommand("eeprom-write", "BIN file into the EEPROM range FROM..TO (service tool)");
  for (auto* cmd : {eeRead, eeWrite}) {
    cmd->add_option("FILE", o.file, cmd == eeRead ? "BIN file to write the bytes read into" : "BIN file whose bytes are written")
        ->type_name("FILE")
        ->required();
    cmd->add_option("FROM", o.rangeFrom, "First address (0x.. hexadecimal, 0b.. binary, else decimal)")
        ->type_name("ADDRESS")
        ->required();
    cmd->add_option("TO", o.rangeTo, "Last address (0x.. hexadecimal, 0b.. binary, else decimal)")
        ->type_name("ADDRESS")
        ->required();
  }
  auto* makeUpdater = app.add_subcommand("make-updater", "Make a special updater carrying FIRMWARE");
  makeUpdater->add_option("FIRMWARE", o.file, "The firmware file the updater carries; its name must carry a version mark")
      ->type_name("FILE")
      ->required();
  makeUpdater->add_option("--from", o.from, "Executable to copy (default: the window program beside this one, <mark>_pelmora or pelmora, else this one)")
      ->type_name("FILE");
  auto* ports = app.add_subcommand("ports", "List the serial ports with their COM numbers and USB details");
  auto* station = app.add_subcommand("station", "Program the devices on several ports at once (and with --loop one after another)");
  station->add_option("FILE", o.file, firmwareHelp)->type_name("FILE");
  station->add_option("-p,--port", o.stationPorts, "A port of the station (COM<n> or a device path); give one per port")
      ->type_name("PORT")
      ->take_all();
  station->add_flag("--loop", o.loop, "After each result wait for the next device on that port, until Ctrl-C");
  auto* history = app.add_subcommand("history", "The records of the devices programmed: which firmware each got, when, where");
  history->add_option("--serial", o.historySerial, "Only the device with this serial number (before or after)")
      ->type_name("SERIAL");
  history->add_option("--firmware", o.historyFirmware, "Only this firmware: its file name, SHA-256 or version mark")
      ->type_name("FIRMWARE");
  history->add_option("--since", o.historySince, "Only records at or after this time (2026-12-17 or 2026-12-17T08:00, UTC unless a zone is given)")
      ->type_name("TIME");
  history->add_option("--result", o.historyResult, "Only this result: programmed, refused, failed, \"no device\" or \"broken off\"")
      ->type_name("RESULT");
  auto* yield = app.add_subcommand("yield", "Attempts, programmed, refused, failed and first-pass yield of the records");
  yield->add_option("--by", o.yieldBy, "Group by day, port, firmware or station")->type_name("GROUP")->capture_default_str();
  yield->add_option("--since", o.historySince, "Only records at or after this time")->type_name("TIME");
  // The device commands bring a device into its bootloader without hands
  // when the fixture can (a modem line or a relay program).
  for (auto* cmd : {info, upload, check, verify, download, eeRead, eeWrite, station}) {
    auto* reset = cmd->add_option("--reset", o.resetLines,
                                  "Pulse this modem line to reset the device before waiting for its bootloader: " +
                                      std::string(kResetLineNames) +
                                      (cmd == station ? " (one for all ports, or one per --port in order)" : ""))
                      ->type_name("LINE");
    auto* resetCmd = cmd->add_option("--reset-cmd", o.resetCommands,
                                     "Run PROGRAM (through the shell, PELMORA_PORT set to the port) to reset or "
                                     "power-cycle the device instead; it must exit with 0" +
                                         std::string(cmd == station ? " (one for all ports, or one per --port)" : ""))
                         ->type_name("PROGRAM");
    cmd->add_option("--reset-ms", o.resetMsText, "How long the line holds the device in reset, in milliseconds")
        ->type_name("MS")
        ->capture_default_str()
        ->needs(reset);
    cmd->add_option("--reset-timeout", o.resetTimeoutText,
                    "Kill the reset program (and all it started) when it has not ended after SECONDS")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->needs(resetCmd);
    reset->excludes(resetCmd);
    // One value per occurrence, so a FILE after it stays the FILE.
    for (auto* each : {reset, resetCmd}) each->expected(1)->take_all();
  }
  for (auto* cmd : {upload, station}) {
    cmd->add_flag("--no-verify", o.noVerify,
                  "Do not read back the pages the upload wrote (a BASIC bootloader's own verification still runs)");
    cmd->add_option("--log", o.logFile, "Append a JSON line for every device attempt (the traceability record) to FILE")
        ->type_name("FILE");
  }
  for (auto* cmd : {upload, check, station})
    cmd->add_option("--expect-sha256", o.expectSha256,
                    "Program only firmware whose SHA-256 is HASH (give it once per released firmware; also "
                    "allow-sha256 lines of station.conf): any other is refused before a device is touched")
        ->type_name("HASH")
        ->expected(1)
        ->take_all();
  for (auto* cmd : {upload, station}) {
    cmd->add_option("--on-result", o.onResult,
                    "Run PROGRAM (no shell) after each record is kept: the record as JSON on its standard input, "
                    "PELMORA_RESULT, PELMORA_SERIAL, PELMORA_PORT, PELMORA_REASON, PELMORA_FIRMWARE_SHA256 and "
                    "PELMORA_RECORD_UID set (default: on-result in station.conf)")
        ->type_name("PROGRAM");
    cmd->add_option("--on-result-timeout", o.onResultTimeoutText, "Kill the result hook after SECONDS")
        ->type_name("SECONDS")
        ->capture_default_str();
    cmd->add_flag("--on-result-must-pass", o.onResultMustPass,
                  "A result hook that fails or times out fails the device (asked before the record is kept)");
  }
  for (auto* cmd : {history, yield})
    cmd->add_flag("--csv", o.csv, "Print the rows as CSV (a header row, then one row each; times in UTC)");
  for (auto* cmd : {upload, station, history, yield})
    cmd->add_option("--db", o.database,
                    "Keep the records in this SQLite FILE or postgresql:// database (default: PELMORA_DB, or the "
                    "db line of station.conf in the station directory)")
        ->type_name("DB");
  auto* convert = app.add_subcommand("convert", "Load a HEX or Motorola file and store it as Intel HEX");
  convert->add_option("IN", o.file, "Intel HEX or Motorola S-record file to read")->type_name("FILE")->required();
  convert->add_option("OUT", o.convertOut, "Intel HEX file to write")->type_name("FILE")->required();
  convert->add_option("--size", o.convertSize, "Image size in bytes")->type_name("BYTES")->capture_default_str();
  convert->add_flag("--drop-outside", o.convertDropOutside,
                    "Write OUT even though IN holds data the image leaves out (Intel records from 1 MiB up, "
                    "EEPROM or fuses); without it such a file is refused and nothing is written");
  // Each command's help also lists the options every command takes.
  std::string everyCommand = "\nOptions of every command (before or after it):\n";
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_name() == "--help" || option->get_name() == "--version") continue;
    std::string name = option->get_name(false, true);
    if (!option->get_type_name().empty() && option->get_type_size() != 0) name += " " + option->get_type_name();
    char line[512];
    std::snprintf(line, sizeof line, "  %-26s %s\n", name.c_str(), option->get_description().c_str());
    everyCommand += line;
  }
  for (CLI::App* command : app.get_subcommands({})) command->footer(everyCommand);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    o.json = std::any_of(argv + 1, argv + argc, [](const char* a) {
      return std::string(a) == "--json" || std::string(a) == "-j";
    });
    std::string text = e.what();
    if (argc <= 1) text = "give a command (info, upload, check, verify, download, eeprom-read, eeprom-write, ...)";
    if (const std::string hint = CommandLineHint(app, argc, argv); !hint.empty()) text = hint;
    return BadCommandLine(o, text);
  }
  SetQuiet(o.quiet);
  if (const int status = CheckNumbers(o, *eeRead || *eeWrite, static_cast<bool>(*convert))) return status;
  o.noteGiven = upload->count("--note") > 0;

  CliUi ui(o.yes);
  ProgramValues values;
  StartupInfo startup;
  const int start = DecideProgramMode(values, ui, OwnExecutablePath(), startup);
  if (start != kStartOk) return Finish(o, EXIT_USAGE, {{"ok", false}, {"error", "start-up failed"}});

  if (*convert) return CmdConvert(o);
  if (*makeUpdater) return CmdMakeUpdater(o, values, ui);
  if (*ports) return Finish(o, EXIT_OK, ListPortsCommand(o.json));

  if (*station) return CmdStation(o, values);
  if (*history || *yield) return CmdRecords(o, static_cast<bool>(*yield));

  PortArgument port;
  int status = 0;
  if (!PortOf(o, port, status)) return status;
  InstallInterruptHandler();
  if (o.resets.size() > 1)
    return BadCommandLine(o, "give --reset or --reset-cmd once: several are for the ports of a station");
  Session session(port, o.waitSeconds, o.key, values.skipVerify);
  if (!o.resets.empty()) session.SetReset(o.resets.front());
  if (std::string error; !session.Observe(o.verbose, o.traceFile, error)) return Usage(o, error);
  if (*info) return CmdInfo(o, values, session);
  if (*upload) return o.dryRun ? CmdCheck(o, values, session) : CmdUpload(o, values, ui, session);
  if (*check) return CmdCheck(o, values, session);
  if (*verify) return CmdVerify(o, values, session);
  if (*download) return CmdDownload(o, values, session);
  if (*eeRead) return CmdEeprom(o, values, session, false);
  if (*eeWrite) return CmdEeprom(o, values, session, true);
  return Usage(o, "no command");
}
