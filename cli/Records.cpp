/*
 * Builds and keeps the trace records of programming attempts. NewRecord starts a record from the
 * program's values and the firmware's identity, NoteDeviceBefore and NoteDeviceAfter fill it from
 * the device's head, and Recorder::Add keeps it. Add writes each record as a JSON line to the
 * optional log and, with a database open, stores it there. A record the database refuses goes to a
 * spool file, which Replay moves into the store on Open and before every later Add. SpoolLock
 * makes appends and replays in several programs take turns, and WithoutSecrets strips the database
 * password from messages naming the target.
 */
#include "cli/Records.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "app/DeviceInfo.h"
#include "device/Station.h"
#include "device/VersionMarks.h"
#include "files/OpenFile.h"
#include "files/Sha256.h"
#include "cli/StoreAccess.h"
#include "records/RecordJson.h"
#ifdef PELMORA_RECORDS
#include "records/ReasonCodes.h"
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
  // One byte is held back, so the zeroed buffer stays terminated even when the name is cut.
  if (gethostname(name, sizeof name - 1) == 0) return std::string(name);
#endif
  return std::nullopt;
}

std::optional<std::string> Present(const std::string& text) {
  // An empty text and the word "none" both mean no value, so neither is stored.
  if (text.empty() || text == "none") return std::nullopt;
  return text;
}

json Value(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// 128 random bits as hex: an attempt's name, unique across stations.
std::string NewUid() {
  std::random_device random;
  char text[33];
  // Each of four 32-bit draws fills eight hex digits. The size of 9 leaves room for the
  // terminator, which for the last draw lands in text[32].
  for (int i = 0; i < 4; ++i) std::snprintf(text + 8 * i, 9, "%08x", static_cast<unsigned>(random()));
  return text;
}

// Percent-decoding of a URI part; what is not a valid escape stays.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present: "%41" becomes "A", while "%4" at the end or "%zz" is copied
    // as it is.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every form of the password a target holds: the URI's user:PW@, its
// password= parameter, a connection string's password= (quoted or not).
// Each as written and decoded.
std::vector<std::string> Secrets(const std::string& target) {
  std::vector<std::string> found;
  const auto add = [&](const std::string& secret) {
    if (secret.empty()) return;
    found.push_back(secret);
    if (const std::string decoded = PercentDecoded(secret); decoded != secret && !decoded.empty())
      found.push_back(decoded);
  };
  const size_t scheme = target.find("://");
  if (scheme != std::string::npos) {
    const size_t hostEnd = target.find_first_of("/?", scheme + 3);
    const size_t at = target.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at != std::string::npos && at > scheme) {
      const size_t colon = target.find(':', scheme + 3);
      if (colon != std::string::npos && colon < at) add(target.substr(colon + 1, at - colon - 1));
    }
    const size_t query = target.find('?', scheme + 3);
    // at2 starts on the '?' and then steps to each '&', so every pair between them is checked for
    // password=.
    for (size_t at2 = query; at2 != std::string::npos && at2 < target.size();) {
      const size_t end = target.find('&', at2 + 1);
      const std::string pair = target.substr(at2 + 1, end == std::string::npos ? std::string::npos : end - at2 - 1);
      if (pair.starts_with("password=")) add(pair.substr(9));
      at2 = end;
    }
    return found;
  }
  // key = value pairs; a value may be quoted with '...' and \ escapes.
  size_t i = 0;
  while (i < target.size()) {
    while (i < target.size() && std::isspace(static_cast<unsigned char>(target[i]))) ++i;
    const size_t keyStart = i;
    while (i < target.size() && target[i] != '=' && !std::isspace(static_cast<unsigned char>(target[i]))) ++i;
    const std::string key = target.substr(keyStart, i - keyStart);
    while (i < target.size() && std::isspace(static_cast<unsigned char>(target[i]))) ++i;
    // A word with no '=' after it ends the scan, and no later pairs are searched.
    if (i >= target.size() || target[i] != '=') break;
    ++i;
    while (i < target.size() && std::isspace(static_cast<unsigned char>(target[i]))) ++i;
    std::string value, written;
    const size_t valueStart = i;
    // A quoted value drops the quotes and each backslash. For password='a\'b', the text as written
    // is 'a\'b' and the value is a'b, and both are masked.
    if (i < target.size() && target[i] == '\'') {
      for (++i; i < target.size() && target[i] != '\''; ++i) {
        if (target[i] == '\\' && i + 1 < target.size()) ++i;
        value += target[i];
      }
      // An unclosed quote runs to the end of the text.
      if (i < target.size()) ++i;
    } else {
      while (i < target.size() && !std::isspace(static_cast<unsigned char>(target[i]))) value += target[i++];
    }
    written = target.substr(valueStart, i - valueStart);
    if (key == "password") {
      add(written);
      add(value);
    }
  }
  return found;
}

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
  // UTC to the second in ISO 8601 form with a Z suffix; NewRecord uses it for both time and
  // started.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

FirmwareIdentity IdentifyFirmware(ProgramValues& values, const std::string& file, const std::string& sha256) {
  FirmwareIdentity id;
  // An updater names the firmware by its archive entry and hashes that entry; if Extract yields
  // nothing, the hash stays absent.
  if (values.AppMode == ProgramMode::updater) {
    // The firmware rides in the program's own archive.
    id.file = values.IncludedHexName;
    if (auto bytes = values.OwnArchive.Extract("", values.includedHexEntry))
      id.sha256 = Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } else {
    id.file = file;
    // A hash given by the caller is used as it is; only without one is the file read and hashed
    // here.
    if (!sha256.empty())
      id.sha256 = sha256;
    else if (!file.empty())
      id.sha256 = FileSha256Hex(PathFromUtf8(file));
  }
  if (!id.file.empty()) {
    // For an updater, the included name goes along to VersionMark; otherwise VersionMark gets
    // nullptr. An empty or "none" mark is left absent.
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
  r.started = r.time;
  r.uid = NewUid();
  const int code = TestModeCode();
  // Only a test-mode code from 1 to 249 becomes the station name; any other code leaves station
  // absent.
  if (code >= 1 && code <= 249) r.station = std::to_string(code);
  r.host = HostName();
  r.port = port;
  r.toolVersion = PELMORA_VERSION;
  if (!values.BuildMark.empty()) r.buildMark = values.BuildMark;
  // An empty firmware file name leaves the field absent. The hash and version are copied as they
  // are, absent or not.
  if (!firmware.file.empty()) r.firmwareFile = firmware.file;
  r.firmwareSha256 = firmware.sha256;
  r.firmwareVersion = firmware.versionMark;
  return r;
}

void NoteDeviceBefore(TraceRecord& r, const CZAMchan& c) {
  const DeviceHead& h = c.head;
  const bool avr = h.family == FAMILY_AVR;
  char key[16];
  // Two bytes are read low byte first, so 0x34 then 0x12 give "0x1234". AVR devices take them from
  // avrTable[2..3], others from typeAnswer[4..5].
  std::snprintf(key, sizeof key, "0x%04X",
                static_cast<unsigned>(avr ? h.avrTable[2] | h.avrTable[3] << 8 : h.typeAnswer[4] | h.typeAnswer[5] << 8));
  r.processor = Present(h.processorName);
  r.hardwareKey = key;
  r.hardwareName = Present(h.hardware.name);
  // The customer code is one byte written in decimal, from avrTable[4] or typeAnswer[7].
  r.customerCode = std::to_string(avr ? h.avrTable[4] : h.typeAnswer[7]);
  r.commandSet = Present(CommandSetName(c.commandSetLevel, h.family));
  // Only a correct information block says anything about the firmware.
  if (c.infoStatus.load() == 0) {
    // The serial is read from 8 bytes at offset 38 of the info block and the version from 4 bytes
    // at offset 30; NoteDeviceAfter reads the same places.
    r.serialBefore = Present(SerialText(std::span<const uint8_t, 8>(h.infoBlock.data() + 38, 8)));
    r.versionBefore = Present(VersionText(std::span<const uint8_t, 4>(h.infoBlock.data() + 30, 4)));
  }
}

void NoteDeviceAfter(TraceRecord& r, const CZAMchan& c) {
  const DeviceHead& h = c.head;
  // Read after programming with no check of infoStatus, unlike NoteDeviceBefore.
  r.serialAfter = Present(SerialText(std::span<const uint8_t, 8>(h.infoBlock.data() + 38, 8)));
  r.versionAfter = Present(VersionText(std::span<const uint8_t, 4>(h.infoBlock.data() + 30, 4)));
}

json RecordJson(const TraceRecord& r) {
  // RecordFieldsJson gives the fields, and schema and type mark the line for readers of the log
  // and the spool.
  json j = records::RecordFieldsJson(r);
  j["schema"] = kLogSchema;
  j["type"] = "record";
  return j;
}

bool RecordFromJson(const json& j, TraceRecord& r) {
  if (!j.is_object()) return false;
  // The record is reset first, so a key missing from the JSON never keeps an older value.
  r = TraceRecord{};
  bool ok = true;
  // A null or missing key leaves its field absent. A key of the wrong type makes the result false,
  // but the remaining keys are still read.
  const auto text = [&](const char* key, std::optional<std::string>& field) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string()) field = it->get<std::string>();
    else ok = false;
  };
  const auto time = j.find("time");
  const auto result = j.find("result");
  // Time and result are the only required fields; unless both are strings, nothing is filled
  // beyond the reset.
  if (time == j.end() || !time->is_string() || result == j.end() || !result->is_string()) return false;
  r.time = time->get<std::string>();
  r.result = result->get<std::string>();
  text("station", r.station);
  text("host", r.host);
  text("port", r.port);
  text("toolVersion", r.toolVersion);
  text("buildMark", r.buildMark);
  text("firmwareFile", r.firmwareFile);
  text("firmwareSha256", r.firmwareSha256);
  text("firmwareVersion", r.firmwareVersion);
  text("processor", r.processor);
  text("hardwareKey", r.hardwareKey);
  text("hardwareName", r.hardwareName);
  text("customerCode", r.customerCode);
  text("commandSet", r.commandSet);
  text("serialBefore", r.serialBefore);
  text("serialAfter", r.serialAfter);
  text("versionBefore", r.versionBefore);
  text("versionAfter", r.versionAfter);
  text("reasonText", r.reasonText);
  text("failedStage", r.failedStage);
  text("started", r.started);
  text("uid", r.uid);
  text("unitId", r.unitId);
  // The JSON keys "order" and "operator" fill workOrder and operatorName.
  text("order", r.workOrder);
  text("operator", r.operatorName);
  text("lot", r.lot);
  text("reason", r.reason);
  if (const auto it = j.find("reasonCode"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) r.reasonCode = it->get<int>();
    else ok = false;
  }
  if (const auto it = j.find("verified"); it != j.end() && !it->is_null()) {
    if (it->is_boolean()) r.verified = it->get<bool>();
    else ok = false;
  }
  if (const auto it = j.find("seconds"); it != j.end() && !it->is_null()) {
    if (it->is_number()) r.seconds = it->get<double>();
    else ok = false;
  }
  return ok;
}

std::vector<std::string> StationConfValues(const std::string& key) {
  // station.conf: "key = value" lines, '#' starts a comment.
  std::ifstream in(StationFile("station.conf"));
  std::string line;
  std::vector<std::string> found;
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
    // Key and value are trimmed of spaces and tabs, and every matching line is kept in file order.
    if (trim(line.substr(0, eq)) == key) found.push_back(trim(line.substr(eq + 1)));
  }
  return found;
}

std::string DatabaseTarget(const std::string& given) {
  // --db wins over a non-empty PELMORA_DB, which wins over station.conf, where the last db line
  // counts.
  if (!given.empty()) return given;
  if (const char* env = std::getenv("PELMORA_DB"); env && *env) return env;
  const auto lines = StationConfValues("db");
  return lines.empty() ? std::string() : lines.back();
}

std::string WithoutSecrets(const std::string& text, const std::string& target) {
  std::vector<std::string> secrets = Secrets(target);
  // The longest first, so a password that holds another is taken whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out = text;
  for (const std::string& secret : secrets) {
    // After each replacement, the search resumes past the three asterisks, so a secret made of '*'
    // is not found inside its own mask again.
    for (size_t at = 0; (at = out.find(secret, at)) != std::string::npos; at += 3) out.replace(at, secret.size(), "***");
  }
  return out;
}

// The target masked by its own secrets, for naming a database in messages.
std::string MaskedTarget(const std::string& target) { return WithoutSecrets(target, target); }

std::filesystem::path SpoolPath(const std::string& target) {
#ifdef PELMORA_RECORDS
  // A PostgreSQL target has no file of its own, so its spool is the station file records.spool.
  // Other targets get a spool beside the file: records.db gives records.db.spool.
  if (records::IsPostgresTarget(target)) return StationFile("records.spool");
#endif
  return PathFromUtf8(target + ".spool");
}

size_t SpoolCount(const std::string& target) {
  std::ifstream in(SpoolPath(target), std::ios::binary);
  // An attempt spooled when it began and again at its end is one record.
  size_t nameless = 0;
  std::set<std::string> uids;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    TraceRecord r;
    // Parsing without exceptions yields a discarded value on bad JSON, which RecordFromJson
    // refuses. Such a line, like one without a uid, counts as one record.
    if (RecordFromJson(json::parse(line, nullptr, false), r) && r.uid)
      uids.insert(*r.uid);
    else
      ++nameless;
  }
  return nameless + uids.size();
}

Recorder::Recorder() = default;

Recorder::~Recorder() {
  if (log_) std::fclose(log_);
}

bool Recorder::Open(const std::string& logFile, const std::string& database, std::string& error) {
  if (!logFile.empty()) {
    logFile_ = logFile;
    // The log is opened for appending and never truncated.
    log_ = OpenStdioFile(PathFromUtf8(logFile), "a");
    if (!log_) {
      error = "cannot open the log " + logFile + " for appending: " + std::strerror(errno);
      return false;
    }
  }
  if (database.empty()) return true;
#ifdef PELMORA_RECORDS
  target_ = database;
  std::string why;
  records::OpenOptions options;
  options.proveWritable = true;
  // A slow disk or a busy line may wait longer, a test less.
  if (const char* busy = std::getenv("PELMORA_DB_BUSY_MS"); busy && *busy) options.busyTimeoutMs = std::atoi(busy);
  store_ = records::RecordStore::Open(database, options, why);
  if (!store_) {
    error = "cannot open the database " + MaskedTarget(database) + ": " + WithoutSecrets(why, database);
    return false;
  }
  // Records a failed store left behind go in first, in their order.
  if (std::string replayError; !Replay(replayError))
    std::fprintf(stderr, "pelmora-cli: %zu record(s) still wait in the spool %s: %s\n", SpoolCount(database),
                 Utf8FromPath(SpoolPath(database)).c_str(), replayError.c_str());
  // A failed replay above is only reported on stderr. Open still returns true, and Add tries the
  // spool again before each record.
  return true;
#else
  error = "this build keeps no database (no SQLite or PostgreSQL here): give --log FILE for the records";
  return false;
#endif
}

namespace {

#ifdef _WIN32
// Windows has no flock: a lock file beside the spool, its first byte
// locked with LockFileEx while the spool is read or written, so two
// programs on one spool take turns.
class SpoolLock {
 public:
  explicit SpoolLock(const std::filesystem::path& spool) {
    std::filesystem::path lock = spool;
    lock += ".lock";
    // OPEN_ALWAYS creates the lock file on first use. The wide share flags let every program open
    // it at once, leaving LockFileEx to do the waiting.
    handle_ = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    OVERLAPPED at{};
    // Locks byte 0 exclusively, waiting until any other holder lets go. A failure leaves locked_
    // false, so the destructor only closes the handle.
    locked_ = LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
  }
  ~SpoolLock() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    if (locked_) {
      OVERLAPPED at{};
      UnlockFileEx(handle_, 0, 1, 0, &at);
    }
    CloseHandle(handle_);
  }
  SpoolLock(const SpoolLock&) = delete;
  SpoolLock& operator=(const SpoolLock&) = delete;

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool locked_ = false;
};
#else
// Holds an exclusive lock on the spool while it is read or written, so two
// stations on one spool take turns.
class SpoolLock {
 public:
  // The descriptor stays the caller's to close. flock is retried only when a signal interrupts the
  // wait.
  explicit SpoolLock(int fd) : fd_(fd) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~SpoolLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

 private:
  int fd_;
};
#endif

// Appends one line and syncs it to the disk before it counts as kept.
[[maybe_unused]] bool AppendDurably(const std::filesystem::path& path, const std::string& line, std::string& error) {
#ifdef _WIN32
  SpoolLock lock(path);
  std::FILE* f = OpenStdioFile(path, "ab");
  if (!f) {
    error = std::strerror(errno);
    return false;
  }
  const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fflush(f) == 0 &&
                  _commit(_fileno(f)) == 0;
  if (!ok) error = std::strerror(errno);
  return std::fclose(f) == 0 && ok;
#else
  // O_APPEND puts every write at the current end, even with other writers, and a missing spool is
  // created with mode 0644.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool ok;
  {
    SpoolLock lock(fd);
    size_t done = 0;
    // write may take only part of the line, so the loop goes on from where it stopped and retries
    // after a signal.
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // fsync must succeed too, or the line does not count as kept.
    ok = done == line.size() && ::fsync(fd) == 0;
    if (!ok) {
      // When write returned 0, errno may be 0, and EIO is reported instead.
      error = std::strerror(errno ? errno : EIO);
      // A line cut short must not spoil the next one.
      if (done > 0 && done < line.size()) {
        // Under the lock, the partial bytes are the file's last ones. A 120-byte line cut at 80 in
        // a file now 1080 bytes long is cut back to 1000.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end >= static_cast<off_t>(done) && ::ftruncate(fd, end - static_cast<off_t>(done)) != 0) {
        }
      }
    }
  }
  ::close(fd);
  return ok;
#endif
}

}  // namespace

bool Recorder::Replay(std::string& error) {
#ifdef PELMORA_RECORDS
  // Nothing to replay without a store or without a spool file.
  if (!store_) return true;
  const std::filesystem::path path = SpoolPath(target_);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return true;
#ifdef _WIN32
  SpoolLock lock(path);
#else
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open the spool: ") + std::strerror(errno);
    // A spool removed since the exists check counts as replayed.
    return errno == ENOENT;
  }
  // The lock is held across reading and emptying, so an AppendDurably elsewhere cannot add a line
  // that the truncation then wipes.
  SpoolLock lock(fd);
#endif
  bool all = true;
  {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // The first record the store refuses stops the replay, and the spool is then left whole.
    while (all && std::getline(in, line)) {
      if (line.empty()) continue;
      TraceRecord record;
      const json j = json::parse(line, nullptr, false);
      // A line cut by a crash (no valid JSON) is no record; skip it.
      if (j.is_discarded() || !RecordFromJson(j, record)) continue;
      // A record already stored by an earlier replay is not stored again
      // (its uid), so a replay cut short is simply run again.
      if (!store_->Add(record, error)) all = false;
    }
  }
  // Only a full replay empties the spool: Windows removes the file, while POSIX truncates it to
  // zero and syncs, keeping the file the lock was taken on.
  if (all) {
#ifdef _WIN32
    std::filesystem::remove(path, ec);
#else
    if (::ftruncate(fd, 0) != 0 || ::fsync(fd) != 0) all = false;
#endif
  }
#ifndef _WIN32
  ::close(fd);
#endif
  // The store's message may quote the target, so its password is masked.
  if (!all) error = WithoutSecrets(error, target_);
  return all;
#else
  (void)error;
  return true;
#endif
}

bool Recorder::WriteLine(const json& line) {
  if (!log_) return true;
  // Invalid UTF-8 in a value is replaced rather than throwing, so one odd byte cannot stop the
  // log.
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const bool ok = std::fwrite(text.data(), 1, text.size(), log_) == text.size() && std::fflush(log_) == 0;
  // Only the first write error is kept, and clearerr lets later writes try again.
  if (!ok && logError_.empty()) {
    logError_ = "cannot write the log " + logFile_ + ": " + std::strerror(errno ? errno : EIO);
    std::clearerr(log_);
  }
  return ok;
}

void Recorder::SessionStart(const std::string& command, const json& details) {
  json line = {{"schema", kLogSchema}, {"type", "session-start"}, {"time", UtcNow()}, {"command", command},
               {"host", Value(HostName())}, {"toolVersion", PELMORA_VERSION}};
  // Details are merged last, so a detail key overrides a base key such as time.
  for (const auto& [key, value] : details.items()) line[key] = value;
  WriteLine(line);
}

void Recorder::SessionEnd(int exitStatus, const json& details) {
  json line = {{"schema", kLogSchema}, {"type", "session-end"}, {"time", UtcNow()}, {"exit", exitStatus}};
  for (const auto& [key, value] : details.items()) line[key] = value;
  WriteLine(line);
}

void FillReason(TraceRecord& record) {
#ifdef PELMORA_RECORDS
  // A reason already set is kept; ReasonFor fills it only when it is absent or empty.
  if (!record.reason || record.reason->empty()) record.reason = records::ReasonFor(record);
#else
  (void)record;
#endif
}

Kept Recorder::Add(const TraceRecord& given, std::string& error) {
  // A station's ports keep their records begun from their own threads.
  std::lock_guard lock(mutex_);
  // The log and the spool carry the reason code the database would give.
  TraceRecord record = given;
  FillReason(record);
  Kept kept = Kept::Stored;
#ifdef PELMORA_RECORDS
  if (store_) {
    std::string why;
    // What waits in the spool goes first; while it cannot, the new record
    // joins it, so the store keeps the records in their order.
    const bool stored = Replay(why) && store_->Add(record, why);
    if (!stored) {
      why = WithoutSecrets(why, target_);
      const std::filesystem::path spool = SpoolPath(target_);
      std::string spoolError;
      // The spooled line is the record's JSON with its reason filled, ending in a newline, so
      // SpoolCount and Replay read it back line by line.
      if (AppendDurably(spool, RecordJson(record).dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                        spoolError)) {
        kept = Kept::Spooled;
        error = "the database did not take it (" + why + "); it waits in the spool " + Utf8FromPath(spool) +
                " for the next store";
      } else {
        kept = Kept::Lost;
        error = "neither the database (" + why + ") nor the spool " + Utf8FromPath(spool) + " (" + spoolError +
                ") took it";
      }
    }
  }
#endif
  // An attempt's beginning is a line of its own type, so a reader that
  // counts records counts each attempt once, by its end.
  json line = RecordJson(record);
  if (record.result == records::kInProgress) line["type"] = "record-begun";
  if (!WriteLine(line)) {
    // Without a database, the log is the only copy, so a failed log write loses the record. With a
    // stored record, the log error is the only message; otherwise it is appended to the spool or
    // loss message.
    if (!store_) {
      kept = Kept::Lost;
      error = logError_;
    } else if (kept == Kept::Stored) {
      error = logError_;
    } else {
      error += "; " + logError_;
    }
  }
  // Stored, Spooled or Lost says where the record ended. error is set whenever something failed,
  // even when kept is Stored.
  return kept;
}

}  // namespace pelmora::cli
