// The helpers the commands share: the result and the exit status, the
// checks of the command line's values and files, the device's head.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/DeviceInfo.h"
#include "cli/Commands.h"
#include "cli/Numbers.h"
#include "cli/Ports.h"
#include "cli/Printable.h"
#include "device/DeviceHead.h"
#include "files/HexFile.h"
#include "files/OpenFile.h"
#include "link/LineReset.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelmora::cli {
namespace {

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
  if (status != EXIT_OK && result.contains("reason") && result["reason"].is_string())
    r.reason = result["reason"].get<std::string>();
}

}  // namespace

// JSON text that stays valid whatever bytes a device or a file name holds:
// bytes that are no UTF-8 become U+FFFD instead of ending the program.
std::string JsonText(const json& j, int indent) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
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
  if (!o.unitIdCommand.empty())
    return BadCommandLine(o, "board-ID programs (--unit-id-cmd) are not available on Windows yet: give each board's "
                             "ID to upload with --unit-id");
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

WorkAround WorkOf(const Options& o) {
  const auto pick = [](const std::string& given, const char* key) -> std::optional<std::string> {
    if (!given.empty()) return given;
    const auto lines = StationConfValues(key);
    if (!lines.empty() && !lines.back().empty()) return lines.back();
    return std::nullopt;
  };
  return {pick(o.order, "order"), pick(o.operatorName, "operator"), pick(o.lot, "lot")};
}

std::unique_ptr<records::RecordStore> OpenStoreToRead(const Options& o, const std::string& target, bool readOnly,
                                                      int& status) {
  std::string error;
#ifdef PELMORA_RECORDS
  // A name mistyped is no new, empty database answering "0 record(s)".
  records::OpenOptions openOptions;
  openOptions.create = false;
  openOptions.readOnly = readOnly;
  if (auto store = records::RecordStore::Open(target, openOptions, error)) return store;
  error = WithoutSecrets(error, target);
#else
  (void)readOnly;
  error = "this build keeps no database";
#endif
  const std::string text = "cannot open the database " + MaskedTarget(target) + ": " + error;
  std::fprintf(stderr, "pelmora-cli: %s\n", Printable(text).c_str());
  status = Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", text}});
  return nullptr;
}

}  // namespace pelmora::cli
