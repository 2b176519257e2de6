#include "cli/Records.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "app/DeviceInfo.h"
#include "device/Station.h"
#include "device/VersionMarks.h"
#include "files/OpenFile.h"
#include "files/Sha256.h"
#ifdef PELMORA_RECORDS
#include "records/RecordStore.h"
#else
// A build without SQLite and libpq (Windows) opens no store; the log alone
// keeps the records there.
namespace pelmora::records {
class RecordStore {
 public:
  virtual ~RecordStore() = default;
};
}  // namespace pelmora::records
#endif

#ifndef PELMORA_VERSION
#define PELMORA_VERSION "0"
#endif

namespace pelmora::cli {

using nlohmann::json;

namespace {

std::optional<std::string> HostName() {
#ifdef _WIN32
  char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size)) return std::string(name, size);
#else
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) == 0) return std::string(name);
#endif
  return std::nullopt;
}

std::optional<std::string> Present(const std::string& text) {
  if (text.empty() || text == "none") return std::nullopt;
  return text;
}

json Value(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

FirmwareIdentity IdentifyFirmware(ProgramValues& values, const std::string& file) {
  FirmwareIdentity id;
  if (values.AppMode == ProgramMode::updater) {
    // The firmware rides in the program's own archive.
    id.file = values.IncludedHexName;
    if (auto bytes = values.OwnArchive.Extract("", values.includedHexEntry))
      id.sha256 = Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } else {
    id.file = file;
    if (!file.empty()) id.sha256 = FileSha256Hex(PathFromUtf8(file));
  }
  if (!id.file.empty()) {
    const VersionMarkBytes mark = VersionMark(PathFromUtf8(id.file), values.AppMode == ProgramMode::updater
                                                                           ? values.IncludedHexName.c_str()
                                                                           : nullptr);
    id.versionMark = Present(VersionText(mark));
  }
  return id;
}

TraceRecord NewRecord(const ProgramValues& values, const std::string& port, const FirmwareIdentity& firmware) {
  TraceRecord r;
  r.time = UtcNow();
  const int code = TestModeCode();
  if (code >= 1 && code <= 249) r.station = std::to_string(code);
  r.host = HostName();
  r.port = port;
  r.toolVersion = PELMORA_VERSION;
  if (!values.BuildMark.empty()) r.buildMark = values.BuildMark;
  if (!firmware.file.empty()) r.firmwareFile = firmware.file;
  r.firmwareSha256 = firmware.sha256;
  r.firmwareVersion = firmware.versionMark;
  return r;
}

void NoteDeviceBefore(TraceRecord& r, const CZAMchan& c) {
  const DeviceHead& h = c.head;
  const bool avr = h.family == FAMILY_AVR;
  char key[16];
  std::snprintf(key, sizeof key, "0x%04X",
                static_cast<unsigned>(avr ? h.avrTable[2] | h.avrTable[3] << 8 : h.typeAnswer[4] | h.typeAnswer[5] << 8));
  r.processor = Present(h.processorName);
  r.hardwareKey = key;
  r.hardwareName = Present(h.hardware.name);
  r.customerCode = std::to_string(avr ? h.avrTable[4] : h.typeAnswer[7]);
  r.commandSet = Present(CommandSetName(c.commandSetLevel, h.family));
  // Only a correct information block says anything about the firmware.
  if (c.infoStatus.load() == 0) {
    r.serialBefore = Present(SerialText(std::span<const uint8_t, 8>(h.infoBlock.data() + 38, 8)));
    r.versionBefore = Present(VersionText(std::span<const uint8_t, 4>(h.infoBlock.data() + 30, 4)));
  }
}

void NoteDeviceAfter(TraceRecord& r, const CZAMchan& c) {
  const DeviceHead& h = c.head;
  r.serialAfter = Present(SerialText(std::span<const uint8_t, 8>(h.infoBlock.data() + 38, 8)));
  r.versionAfter = Present(VersionText(std::span<const uint8_t, 4>(h.infoBlock.data() + 30, 4)));
}

json RecordJson(const TraceRecord& r) {
  json j;
  j["schema"] = kLogSchema;
  j["type"] = "record";
  j["time"] = r.time;
  j["station"] = Value(r.station);
  j["host"] = Value(r.host);
  j["port"] = Value(r.port);
  j["toolVersion"] = Value(r.toolVersion);
  j["buildMark"] = Value(r.buildMark);
  j["firmwareFile"] = Value(r.firmwareFile);
  j["firmwareSha256"] = Value(r.firmwareSha256);
  j["firmwareVersion"] = Value(r.firmwareVersion);
  j["processor"] = Value(r.processor);
  j["hardwareKey"] = Value(r.hardwareKey);
  j["hardwareName"] = Value(r.hardwareName);
  j["customerCode"] = Value(r.customerCode);
  j["commandSet"] = Value(r.commandSet);
  j["serialBefore"] = Value(r.serialBefore);
  j["serialAfter"] = Value(r.serialAfter);
  j["versionBefore"] = Value(r.versionBefore);
  j["versionAfter"] = Value(r.versionAfter);
  j["result"] = r.result;
  j["reasonCode"] = r.reasonCode;
  j["reasonText"] = Value(r.reasonText);
  j["failedStage"] = Value(r.failedStage);
  j["verified"] = r.verified ? json(*r.verified) : json(nullptr);
  j["seconds"] = static_cast<double>(static_cast<int64_t>(r.seconds * 10 + 0.5)) / 10;
  return j;
}

std::string DatabaseTarget(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("PELMORA_DB"); env && *env) return env;
  // station.conf: "key = value" lines, '#' starts a comment.
  std::ifstream in(StationFile("station.conf"));
  std::string line, found;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
      return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    if (trim(line.substr(0, eq)) == "db") found = trim(line.substr(eq + 1));
  }
  return found;
}

std::string MaskedTarget(const std::string& target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos) return target;
  const size_t at = target.find('@', scheme + 3);
  if (at == std::string::npos) return target;
  const size_t colon = target.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return target;
  return target.substr(0, colon + 1) + "***" + target.substr(at);
}

Recorder::Recorder() = default;

Recorder::~Recorder() {
  if (log_) std::fclose(log_);
}

bool Recorder::Open(const std::string& logFile, const std::string& database, std::string& error) {
  if (!logFile.empty()) {
    log_ = OpenStdioFile(PathFromUtf8(logFile), "a");
    if (!log_) {
      error = "cannot open the log " + logFile + " for appending: " + std::strerror(errno);
      return false;
    }
  }
  if (database.empty()) return true;
#ifdef PELMORA_RECORDS
  std::string why;
  store_ = records::RecordStore::Open(database, why);
  if (!store_) {
    error = "cannot open the database " + MaskedTarget(database) + ": " + why;
    return false;
  }
  return true;
#else
  error = "this build keeps no database (no SQLite or PostgreSQL here): give --log FILE for the records";
  return false;
#endif
}

void Recorder::WriteLine(const json& line) {
  if (!log_) return;
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fprintf(log_, "%s\n", text.c_str());
  std::fflush(log_);
}

void Recorder::SessionStart(const std::string& command, const json& details) {
  json line = {{"schema", kLogSchema}, {"type", "session-start"}, {"time", UtcNow()}, {"command", command},
               {"host", Value(HostName())}, {"toolVersion", PELMORA_VERSION}};
  for (const auto& [key, value] : details.items()) line[key] = value;
  WriteLine(line);
}

void Recorder::SessionEnd(int exitStatus, const json& details) {
  json line = {{"schema", kLogSchema}, {"type", "session-end"}, {"time", UtcNow()}, {"exit", exitStatus}};
  for (const auto& [key, value] : details.items()) line[key] = value;
  WriteLine(line);
}

bool Recorder::Add(const TraceRecord& record, std::string& error) {
  bool stored = true;
#ifdef PELMORA_RECORDS
  if (store_ && !store_->Add(record, error)) stored = false;
#else
  (void)error;
#endif
  WriteLine(RecordJson(record));
  return stored;
}

}  // namespace pelmora::cli
