// What the commands of pelmora-cli share: the options as the command line
// gave them, the exit statuses beyond Session.h's, the helpers every
// command prints and checks with, and the commands themselves, which
// main() calls once the command line is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/CodePage.h"
#include "app/ProgramValues.h"
#include "cli/CliUi.h"
#include "cli/Records.h"
#include "cli/Reset.h"
#include "cli/ResultHook.h"
#include "cli/Session.h"
#include "cli/StoreAccess.h"
#include "files/HexFile.h"
#include "link/PortNames.h"
#include "link/ZamChannel.h"

namespace pelmora::cli {

// Ctrl-C: the shell's status for a program ended by SIGINT.
inline constexpr int kExitInterrupted = 130;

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
  std::string listen, tokenFile;           // serve --listen, --token-file
  std::string historySerial, historyFirmware, historySince, historyResult, yieldBy = "day";
  std::string historyUnit, historyReason, historyHost;  // history --unit, --reason; history and yield --host
  std::string unitId;                      // upload --unit-id: the board's own ID
  std::string unitIdCommand;               // station --unit-id-cmd: a program that says each board's ID
  // The work around the board (also order, operator and lot lines of
  // station.conf); for history and yield, filters.
  std::string order, operatorName, lot;
  std::vector<ResetOptions> resets;        // per port, from the above (CheckNumbers)
  // The record of this upload; Finish completes and keeps it.
  mutable struct Attempt* attempt = nullptr;
  // The numbers above, read strictly (CheckNumbers).
  uint8_t key = 0x3C;
  int64_t first = 0, last = 0, size = 0;
  const CodePage* notePage = &DefaultNoteCodePage();
};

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

// Largest image convert makes: the reach of the Intel HEX reader, which
// holds the flash of every processor we know (256 KiB at most).
inline constexpr int32_t kMaxConvertSize = static_cast<int32_t>(THexFile::kIntelAddressLimit);

// Output and the exit status (CommandSupport.cpp).
std::string JsonText(const nlohmann::json& j, int indent = -1);
int Finish(const Options& o, int status, nlohmann::json result);
int Usage(const Options& o, const std::string& text);
int BadCommandLine(const Options& o, const std::string& text);
std::string FailureText(const Options& o, Session& s, int status);
int Failed(const Options& o, Session& s, int status);

// The command line's values and files, checked before a port is touched.
int CheckNumbers(Options& o, bool eeprom, bool convert);
bool PortOf(const Options& o, PortArgument& port, int& status);
std::string InputProblem(const std::string& path);
std::string FirmwareProblem(const std::string& path);
std::optional<int> UploadFileOf(const Options& o, const ProgramValues& values, const char* command,
                                std::string& file);
std::optional<int> RefuseUnreleased(const Options& o, const std::string& name, const std::optional<std::string>& sha);
// The work order, operator and lot of the options, else of station.conf.
struct WorkAround {
  std::optional<std::string> order, operatorName, lot;
};
WorkAround WorkOf(const Options& o);

// The record store for history, yield and serve, never made when missing:
// null when it cannot be opened, the message printed and `status` set
// (the result finished as a failed command's).
std::unique_ptr<records::RecordStore> OpenStoreToRead(const Options& o, const std::string& target, bool readOnly,
                                                      int& status);

// The device's head: read, as JSON, as text.
int OpenAndReadHead(Session& s);
nlohmann::json HeadJson(const CZAMchan& c, const CodePage& notePage);
void PrintHead(const CZAMchan& c, const CodePage& notePage);

// The commands; each returns the exit status.
int CmdInfo(const Options& o, const ProgramValues& values, Session& s);          // DeviceCommands.cpp
int CmdUpload(const Options& o, ProgramValues& values, CliUi& ui, Session& s);
int CmdCheck(const Options& o, ProgramValues& values, Session& s);
int CmdVerify(const Options& o, const ProgramValues& values, Session& s);
int CmdDownload(const Options& o, const ProgramValues& values, Session& s);      // ServiceCommands.cpp
int CmdEeprom(const Options& o, const ProgramValues& values, Session& s, bool write);
int CmdMakeUpdater(const Options& o, ProgramValues& values, CliUi& ui);
int CmdStation(const Options& o, ProgramValues& values);                         // StationCommand.cpp
int CmdRecords(const Options& o, bool yield);                                     // RecordCommands.cpp
int CmdConvert(const Options& o);                                                 // ConvertCommand.cpp
int CmdServe(const Options& o);                                                   // ServeCommand.cpp

}  // namespace pelmora::cli
