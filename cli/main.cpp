// pelmora-cli: the headless command line for production lines and service
// benches. It runs the same channel, jobs and firmware rules as the window.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/ChoiceRules.h"
#include "app/DeviceInfo.h"
#include "app/ServiceTools.h"
#include "app/Startup.h"
#include "app/Updater.h"
#include "cli/CliUi.h"
#include "cli/Session.h"
#include "device/Jobs.h"
#include "files/HexFile.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelmora::cli {
namespace {

struct Options {
  std::string port;
  int waitSeconds = 30;
  bool yes = false;
  bool json = false;
  std::string scrambleKey = "0x3C";
  std::string note;
  bool noteGiven = false;
  std::string from;
  std::string file;
  std::string rangeFrom, rangeTo;
  std::string convertOut;
  std::string convertSize = "0x100000";
};

// Prints the final JSON object (with --json) and returns the exit status.
int Finish(const Options& o, int status, json result) {
  if (o.json) {
    result["exit"] = status;
    std::cout << result.dump(2) << std::endl;
  }
  return status;
}

int Usage(const Options& o, const std::string& text) {
  std::fprintf(stderr, "pelmora-cli: %s\n", text.c_str());
  return Finish(o, EXIT_USAGE, {{"ok", false}, {"error", text}});
}

// Largest image convert makes: the reach of the Intel HEX reader, which
// holds the flash of every processor we know (256 KiB at most).
constexpr int32_t kMaxConvertSize = static_cast<int32_t>(THexFile::kIntelAddressLimit);

// Empty when `path` is a regular file we may read, else why not.
std::string InputProblem(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return "cannot open " + path;
  if (!fs::is_regular_file(st)) return path + " is not a regular file: give a file, not a directory or device";
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "cannot open " + path;
  std::fclose(f);
  return {};
}

// Parses --port; false (message printed) when it is missing or unknown.
bool PortOf(const Options& o, PortArgument& port, int& status) {
  if (o.port.empty()) {
    status = Usage(o, "--port is required (COM<n> or a device path)");
    return false;
  }
  std::string error;
  if (!ResolvePortArgument(o.port, port, error)) {
    status = Usage(o, error);
    return false;
  }
  return true;
}

bool KeyOf(const Options& o, uint8_t& key) {
  const int32_t value = ParseNumber(o.scrambleKey);
  if (o.scrambleKey.empty() || value < 0 || value > 255) return false;
  key = static_cast<uint8_t>(value);
  return true;
}

json HeadJson(const CZAMchan& c) {
  const DeviceHead& h = c.head;
  const bool avr = h.family == FAMILY_AVR;
  const HardwareTexts hw = DescribeHardware(c);
  const FirmwareTexts fw = DescribeFirmware(c);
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
  j["commandSetLevel"] = c.commandSetLevel;
  j["hwTableStatus"] = c.hwTableStatus;
  j["infoStatus"] = c.infoStatus;
  j["infoState"] = fw.infoState;
  if (fw.infoCorrect) {
    j["serialNumber"] = fw.serial;
    j["lastProgrammed"] = fw.lastProg;
    j["versionMark"] = fw.version;
    j["booting"] = fw.boot;
  }
  j["bootingSign"] = h.infoBlock[47];
  j["note"] = fw.note;
  j["locked"] = h.locked;
  j["fuseWarnings"] = h.fuseWarnings;
  j["tunnel"] = c.extendedBoot;
  j["texts"] = {{"processor", hw.processor}, {"customer", hw.customer}, {"hwKey", hw.hwKey},
                {"bootloader", hw.blLen}, {"commandSet", hw.blVer}};
  return j;
}

void PrintHead(const CZAMchan& c) {
  const HardwareTexts hw = DescribeHardware(c);
  const FirmwareTexts fw = DescribeFirmware(c);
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
  if (const int status = OpenAndReadHead(s)) return Finish(o, status, {{"ok", false}, {"error", s.chan.ErrorText()}});
  EepromInfo(s.chan);
  const std::string eeprom = s.chan.eeKind ? EepromKindText(s.chan.eeKind, s.chan.eeSize) : "";
  const int mode = values.AppMode == ProgramMode::updater ? 1 : values.AppMode == ProgramMode::fuseTester ? 2 : 0;
  const auto messages = ConnectionMessages(s.chan, mode);
  if (!o.json) {
    PrintHead(s.chan);
    if (!eeprom.empty()) std::printf("  EEPROM:      %s\n", eeprom.c_str());
    std::printf("%s\n", messages.back().text.c_str());
  }
  json result = HeadJson(s.chan);
  if (!eeprom.empty()) result["eeprom"] = eeprom;
  result["ok"] = true;
  result["status"] = messages.back().text;
  return Finish(o, EXIT_OK, result);
}

int CmdUpload(const Options& o, ProgramValues& values, CliUi& ui, Session& s) {
  if (values.AppMode == ProgramMode::fuseTester)
    return Usage(o, "this program is a fuse tester: it reports lock and fuse state and never uploads");
  std::string file = o.file;
  if (values.AppMode == ProgramMode::updater) {
    if (!file.empty()) return Usage(o, "this updater programs only its included firmware: give no FILE");
  } else {
    if (file.empty()) return Usage(o, "upload needs a FILE");
    if (const std::string problem = InputProblem(file); !problem.empty()) return Usage(o, problem);
  }
  if (const int status = OpenAndReadHead(s)) return Finish(o, status, {{"ok", false}, {"error", s.chan.ErrorText()}});

  std::string uploadFile;
  const int decision = CheckBeforeUpload(ui, values, UploadCheckInputFrom(s.chan), {0, "", file}, uploadFile);
  if (decision != kUploadDecided) {
    json result = {{"ok", false}, {"refused", true}, {"errors", ui.Errors()}, {"questions", ui.Questions()}};
    return Finish(o, EXIT_USAGE, result);
  }
  // The note: kept as the device has it unless --note gives a new one; a
  // device without a correct information block gets an empty note.
  DeviceHead& h = s.chan.head;
  if (o.noteGiven)
    h.newNote = EncodeNote(o.note);
  else if (s.chan.infoStatus == 0)
    h.newNote = h.note;
  else
    h.newNote.fill(0xFF);

  const int status = s.RunJob([&](CZAMchan& c) { return c.RequestUpload(uploadFile); });
  if (status != EXIT_OK) {
    return Finish(o, status, {{"ok", false}, {"error", s.chan.ErrorText()}, {"detail", s.chan.FailureDetail()}});
  }
  std::fprintf(stderr, "HEX succesfully uploaded\n");
  if (!h.locked) std::fprintf(stderr, "Ignition connected - NOT LOCKED\n");
  json result = HeadJson(s.chan);
  result["ok"] = true;
  result["file"] = uploadFile;
  return Finish(o, EXIT_OK, result);
}

int CmdDownload(const Options& o, const ProgramValues& values, Session& s) {
  if (values.ServiceLevel == 0 || values.AppMode != ProgramMode::normal)
    return Usage(o, "download is a service tool: it needs the station's test-mode file (see docs/station.md)");
  if (const int status = OpenAndReadHead(s)) return Finish(o, status, {{"ok", false}, {"error", s.chan.ErrorText()}});
  const int status = s.RunJob([&](CZAMchan& c) { return c.RequestDownload(o.file); });
  if (status != EXIT_OK) return Finish(o, status, {{"ok", false}, {"error", s.chan.ErrorText()}});
  std::fprintf(stderr, "HEX succesfully stored\n");
  return Finish(o, EXIT_OK, {{"ok", true}, {"file", o.file}});
}

int CmdEeprom(const Options& o, const ProgramValues& values, Session& s, bool write) {
  if (values.ServiceLevel == 0 || values.AppMode != ProgramMode::normal)
    return Usage(o, "EEPROM access is a service tool: it needs the station's test-mode file (see docs/station.md)");
  if (write) {
    if (const std::string problem = InputProblem(o.file); !problem.empty()) return Usage(o, problem);
  }
  if (const int status = OpenAndReadHead(s)) return Finish(o, status, {{"ok", false}, {"error", s.chan.ErrorText()}});
  EepromInfo(s.chan);
  if (!(s.chan.eeAccess & 2))
    return Usage(o, "this device's EEPROM cannot be read or written (kind " + std::to_string(s.chan.eeKind) + ")");
  const int32_t from = ParseNumber(o.rangeFrom), to = ParseNumber(o.rangeTo);
  int32_t start = 0, length = 0;
  const bool ok = write ? EepromWriteRange(from, to, s.chan.eeSize, start, length)
                        : EepromReadRange(from, to, s.chan.eeSize, start, length);
  if (!ok || start < 0 || length <= 0)
    return Usage(o, "the range lies outside the EEPROM of " + std::to_string(s.chan.eeSize) + " bytes");
  const int status = s.RunJob([&](CZAMchan& c) {
    return write ? c.RequestEepromWrite(start, length, o.file) : c.RequestEepromRead(start, length, o.file);
  });
  if (status != EXIT_OK) return Finish(o, status, {{"ok", false}, {"error", s.chan.ErrorText()}});
  std::fprintf(stderr, "%s\n", write ? "EE data (BIN) succesfully uploaded" : "EE data (BIN) succesfully stored");
  return Finish(o, EXIT_OK, {{"ok", true}, {"file", o.file}, {"start", start}, {"length", s.chan.jobLength}});
}

int CmdMakeUpdater(const Options& o, ProgramValues& values, CliUi& ui) {
  fs::path exe = o.from;
  if (exe.empty()) {
    // The window program makes the better updater; take it when it is here.
    const fs::path self = OwnExecutablePath();
    const fs::path window = self.parent_path() / "pelmora";
    std::error_code ec;
    exe = fs::exists(window, ec) ? window : self;
  }
  UpdaterResult made;
  const int code = CreateUpdater(ui, values, exe, o.file, made);
  if (code != kUpdaterCreated)
    return Finish(o, code == kUpdaterRefused ? EXIT_USAGE : EXIT_JOB_FAILED,
                  {{"ok", false}, {"errors", ui.Errors()}});
  std::fprintf(stderr, "%s\n", made.outputPath.c_str());
  return Finish(o, EXIT_OK, {{"ok", true}, {"updater", made.outputPath.string()}, {"accepts", made.acceptedList}});
}

int CmdConvert(const Options& o) {
  const int32_t size = ParseNumber(o.convertSize);
  if (size <= 0 || size > kMaxConvertSize)
    return Usage(o, "--size must be from 1 to " + std::to_string(kMaxConvertSize) +
                        " (0x100000) bytes: no device holds more");
  if (const std::string problem = InputProblem(o.file); !problem.empty()) return Usage(o, problem);
  THexFile image(static_cast<uint32_t>(size));
  if (!image.data) return Usage(o, "not enough memory for an image of " + std::to_string(size) + " bytes");
  image.addressLimit = 0xFFFFFFFFu;
  // A file tool reads the file it is given, also inside an updater.
  image.readsIncluded = false;
  if (image.LoadHex(o.file) != 0) return Usage(o, image.message);
  if (image.StoreHex(o.convertOut) != 0) {
    std::fprintf(stderr, "%s\n", image.message);
    return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", image.message}});
  }
  return Finish(o, EXIT_OK, {{"ok", true}, {"file", o.convertOut}});
}

}  // namespace
}  // namespace pelmora::cli

int main(int argc, char** argv) {
  using namespace pelmora;
  using namespace pelmora::cli;
  Options o;
  CLI::App app{"Pelmora command line: programs firmware through a device's serial bootloader."};
  app.set_version_flag("--version", std::string(kTitleWord) + " " + std::string(kVersionText));
  app.require_subcommand(1);
  app.add_option("--port", o.port, "COM<n> (see docs/ports.md) or a device path such as /dev/ttyUSB0");
  app.add_option("--wait", o.waitSeconds, "Seconds to wait for the bootloader")->capture_default_str();
  app.add_flag("--yes", o.yes, "Answer Yes to every warning question (refusals still refuse)");
  app.add_flag("--json", o.json, "Print one JSON result object on standard output");
  app.add_option("--scramble-key", o.scrambleKey, "Scrambling constant shared with the bootloader")
      ->capture_default_str();

  auto* info = app.add_subcommand("info", "Wait for the bootloader, read and show the device's head");
  auto* upload = app.add_subcommand("upload", "Check FILE against the device and program it");
  upload->add_option("FILE", o.file, "Intel HEX or Motorola S-record file (none for an updater)");
  upload->add_option("--note", o.note, "New note for the device ('~' for a gap); default: keep the device's");
  auto* download = app.add_subcommand("download", "Read the flash into FILE as Intel HEX (service tool)");
  download->add_option("FILE", o.file)->required();
  auto* eeRead = app.add_subcommand("eeprom-read", "EEPROM range FROM..TO into a BIN file (service tool)");
  auto* eeWrite = app.add_subcommand("eeprom-write", "BIN file into the EEPROM range FROM..TO (service tool)");
  for (auto* cmd : {eeRead, eeWrite}) {
    cmd->add_option("FILE", o.file)->required();
    cmd->add_option("FROM", o.rangeFrom, "First address (0x.. hexadecimal, 0b.. binary, else decimal)")->required();
    cmd->add_option("TO", o.rangeTo, "Last address")->required();
  }
  auto* makeUpdater = app.add_subcommand("make-updater", "Make a special updater carrying FIRMWARE");
  makeUpdater->add_option("FIRMWARE", o.file)->required();
  makeUpdater->add_option("--from", o.from, "Executable to copy (default: pelmora beside this program, else this one)");
  auto* convert = app.add_subcommand("convert", "Load a HEX or Motorola file and store it as Intel HEX");
  convert->add_option("IN", o.file)->required();
  convert->add_option("OUT", o.convertOut)->required();
  convert->add_option("--size", o.convertSize, "Image size in bytes")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  o.noteGiven = upload->count("--note") > 0;

  CliUi ui(o.yes);
  ProgramValues values;
  StartupInfo startup;
  const int start = DecideProgramMode(values, ui, OwnExecutablePath(), startup);
  if (start != kStartOk) return Finish(o, EXIT_USAGE, {{"ok", false}, {"error", "start-up failed"}});

  if (*convert) return CmdConvert(o);
  if (*makeUpdater) return CmdMakeUpdater(o, values, ui);

  PortArgument port;
  int status = 0;
  if (!PortOf(o, port, status)) return status;
  uint8_t key = 0;
  if (!KeyOf(o, key)) return Usage(o, "--scramble-key must be a number from 0 to 255");
  InstallInterruptHandler();
  Session session(port, o.waitSeconds, key, values.skipVerify);
  if (*info) return CmdInfo(o, values, session);
  if (*upload) return CmdUpload(o, values, ui, session);
  if (*download) return CmdDownload(o, values, session);
  if (*eeRead) return CmdEeprom(o, values, session, false);
  if (*eeWrite) return CmdEeprom(o, values, session, true);
  return Usage(o, "no command");
}
