// pelmora-cli: the headless command line for production lines and service
// benches. It runs the same channel, jobs and firmware rules as the window.
// Here the command line is read and handed to its command; the commands
// are in files of their own (see README.md).
#include <CLI/CLI.hpp>
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/CodePage.h"
#include "app/ProgramValues.h"
#include "app/Startup.h"
#include "cli/CliUi.h"
#include "cli/CommandLineHint.h"
#include "cli/Commands.h"
#include "cli/Ports.h"
#include "cli/Session.h"
#include "link/LineReset.h"
#include "link/PortNames.h"

#ifdef _WIN32
namespace pelmora::cli {
namespace {

// The arguments as UTF-8, like every path inside the program: the narrow
// argv of Windows holds them in the ANSI code page, which loses every
// character outside it.
std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  // Starts from the narrow arguments, so a failed wide parse or a count that differs from argc
  // leaves them as they were.
  std::vector<std::string> args(argv, argv + argc);
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return args;
  // Only with the same count can wide argument i stand for narrow argument i.
  if (count == argc) {
    for (int i = 0; i < count; ++i) {
      // With length -1 the size asked for includes the terminating null; an argument that fails to
      // convert keeps its narrow form.
      const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
      if (n <= 0) continue;
      std::string text(static_cast<std::size_t>(n), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), n, nullptr, nullptr);
      // Drops the null that WideCharToMultiByte wrote: for n = 4 the text keeps 3 characters.
      text.resize(static_cast<std::size_t>(n - 1));
      args[static_cast<std::size_t>(i)] = std::move(text);
    }
  }
  // CommandLineToArgvW returns the array as one block, which LocalFree releases.
  LocalFree(wide);
  return args;
}

}  // namespace
}  // namespace pelmora::cli
#endif

// Reads the command line into Options and checks it, then dispatches: the commands that need no
// device first, then the device commands through one Session on one port.
int main(int argc, char** argv) {
  using namespace pelmora;
  using namespace pelmora::cli;
#ifdef _WIN32
  // utf8Args must live until main returns, because the new argv points into its strings; the
  // trailing nullptr keeps argv[argc] null as the runtime's argv has it.
  std::vector<std::string> utf8Args = Utf8Arguments(argc, argv);
  std::vector<char*> utf8Argv;
  for (std::string& arg : utf8Args) utf8Argv.push_back(arg.data());
  utf8Argv.push_back(nullptr);
  argv = utf8Argv.data();
#endif
  // Every option and positional of every command writes into this one Options, so commands that
  // share a field (FILE, --order, --since) fill the same member.
  Options o;
  CLI::App app{"Pelmora command line: programs firmware through a device's serial bootloader."};
  app.set_version_flag("--version", std::string(kTitleWord) + " " + PELMORA_VERSION);
  // Exactly one command must be given; none, or two, is a parse error handled below.
  app.require_subcommand(1);
  // Options may stand before or after the command.
  app.fallthrough();
  app.add_option("-p,--port", o.port,
                 "COM<n> (a link in the ports directory) or a device path such as /dev/ttyUSB0; for history and "
                 "yield, only the records of this port")
      ->type_name("PORT");
  // capture_default_str shows the member's starting value in the help.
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
  // Shared by upload, check and station, whose FILE is optional, unlike that of verify, download
  // and the other commands that mark it required.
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
  // Both EEPROM commands bind FILE, FROM and TO to the same members; only the command given
  // parses, so they never collide.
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
  // make-updater reuses the shared file member for its firmware.
  makeUpdater->add_option("FIRMWARE", o.file, "The firmware file the updater carries; its name must carry a version mark")
      ->type_name("FILE")
      ->required();
  makeUpdater->add_option("--from", o.from, "Executable to copy (default: the window program beside this one, <mark>_pelmora or pelmora, else this one)")
      ->type_name("FILE");
  auto* ports = app.add_subcommand("ports", "List the serial ports with their COM numbers and USB details");
  auto* station = app.add_subcommand("station", "Program the devices on several ports at once (and with --loop one after another)");
  station->add_option("FILE", o.file, firmwareHelp)->type_name("FILE");
  // Inside station, -p fills the list of station ports rather than the single port, and take_all
  // keeps every occurrence in order.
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
  history->add_option("--result", o.historyResult, "Only this result: programmed, refused, failed, \"no device\" or "
                                                   "\"broken off\" (which also finds attempts that never ended)")
      ->type_name("RESULT");
  history->add_option("--unit", o.historyUnit, "Only the board with this board ID: its whole story")->type_name("ID");
  history->add_option("--reason", o.historyReason, "Only records with this reason code (hw-key-mismatch, ...)")
      ->type_name("CODE");
  auto* yield = app.add_subcommand("yield", "Attempts, programmed, refused, failed and first-pass yield of the records");
  yield->add_option("--by", o.yieldBy,
                    "Group by day, hour, port, host, station, firmware, order, operator, lot, reason or stage (the "
                    "failing stage)")
      ->type_name("GROUP")
      ->capture_default_str();
  // yield filters with the same since and firmware members as history, so both commands take them
  // alike.
  yield->add_option("--since", o.historySince, "Only records at or after this time")->type_name("TIME");
  yield->add_option("--firmware", o.historyFirmware, "Only this firmware: its file name, SHA-256 or version mark")
      ->type_name("FIRMWARE");
  for (auto* cmd : {history, yield}) {
    cmd->add_option("--order", o.order, "Only records of this work order")->type_name("TEXT");
    cmd->add_option("--operator", o.operatorName, "Only records of this operator")->type_name("TEXT");
    cmd->add_option("--lot", o.lot, "Only records of this lot")->type_name("TEXT");
    cmd->add_option("--host", o.historyHost, "Only records made on this host")->type_name("HOST");
  }
  // The device commands bring a device into its bootloader without hands
  // when the fixture can (a modem line or a relay program).
  for (auto* cmd : {info, upload, check, verify, download, eeRead, eeWrite, station}) {
    // The same resetLines and resetCommands members serve all eight device commands; only
    // station's help text says that one value per port is accepted.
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
    // needs(reset) makes --reset-ms a parse error without --reset, and --reset-timeout below is
    // likewise an error without --reset-cmd.
    cmd->add_option("--reset-ms", o.resetMsText, "How long the line holds the device in reset, in milliseconds")
        ->type_name("MS")
        ->capture_default_str()
        ->needs(reset);
    cmd->add_option("--reset-timeout", o.resetTimeoutText,
                    "Kill the reset program (and all it started) when it has not ended after SECONDS")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->needs(resetCmd);
    // A modem line and a reset program cannot both be given for one command.
    reset->excludes(resetCmd);
    // One value per occurrence, so a FILE after it stays the FILE.
    for (auto* each : {reset, resetCmd}) each->expected(1)->take_all();
  }
  // Read-back and the attempt log belong only to the commands that program.
  for (auto* cmd : {upload, station}) {
    cmd->add_flag("--no-verify", o.noVerify,
                  "Do not read back the pages the upload wrote (a BASIC bootloader's own verification still runs)");
    cmd->add_option("--log", o.logFile, "Append a JSON line for every device attempt (the traceability record) to FILE")
        ->type_name("FILE");
  }
  // Each occurrence takes one hash and take_all keeps them all, so several released firmwares may
  // be allowed at once.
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
                    "PELMORA_RESULT, PELMORA_SERIAL, PELMORA_UNIT_ID, PELMORA_ORDER, PELMORA_PORT, PELMORA_REASON "
                    "(the code), PELMORA_REASON_TEXT, PELMORA_FIRMWARE_SHA256 and PELMORA_RECORD_UID set (default: "
                    "on-result in station.conf)")
        ->type_name("PROGRAM");
    cmd->add_option("--on-result-timeout", o.onResultTimeoutText, "Kill the result hook after SECONDS")
        ->type_name("SECONDS")
        ->capture_default_str();
    cmd->add_flag("--on-result-must-pass", o.onResultMustPass,
                  "A result hook that fails or times out fails the device (asked before the record is kept)");
  }
  // upload takes the board ID as a value; station, with several devices, gets it per device from a
  // program instead.
  upload->add_option("--unit-id", o.unitId, "The board's own ID (its label or barcode), kept in the record")
      ->type_name("TEXT");
  station->add_option("--unit-id-cmd", o.unitIdCommand,
                      "Run PROGRAM (no shell, PELMORA_PORT set) for each device before its upload; the first line "
                      "it prints is the board's ID. A program that fails or prints nothing fails the device (no "
                      "board ID), which is left untouched")
      ->type_name("PROGRAM");
  for (auto* cmd : {upload, station}) {
    cmd->add_option("--order", o.order, "The work order, kept in every record (default: order in station.conf)")
        ->type_name("TEXT");
    cmd->add_option("--operator", o.operatorName,
                    "Who runs the line, kept in every record (default: operator in station.conf)")
        ->type_name("TEXT");
    cmd->add_option("--lot", o.lot, "The lot, kept in every record (default: lot in station.conf)")->type_name("TEXT");
  }
  for (auto* cmd : {history, yield})
    cmd->add_flag("--csv", o.csv, "Print the rows as CSV (a header row, then one row each; times in UTC)");
  auto* serve = app.add_subcommand("serve", "A read-only web page and JSON API over the records for the line's PCs, "
                                           "until Ctrl-C (docs/line-view.md)");
  serve->add_option("--listen", o.listen,
                    "Listen on ADDRESS:PORT (default 127.0.0.1:8470); an address other than loopback needs --token-file")
      ->type_name("ADDRESS:PORT");
  serve->add_option("--token-file", o.tokenFile,
                    "Ask every request for the token in FILE (its first line, 16 characters or more): open the page "
                    "once as /?token=TOKEN, or send Authorization: Bearer TOKEN")
      ->type_name("FILE");
  // Only the commands that keep or read records take a database.
  for (auto* cmd : {upload, station, history, yield, serve})
    cmd->add_option("--db", o.database,
                    "Keep the records in this SQLite FILE or postgresql:// database (default: PELMORA_DB, or the "
                    "db line of station.conf in the station directory)")
        ->type_name("DB");
  auto* convert = app.add_subcommand("convert", "Load a HEX or Motorola file and store it as Intel HEX");
  // convert reads IN into the shared file member and OUT into its own.
  convert->add_option("IN", o.file, "Intel HEX or Motorola S-record file to read")->type_name("FILE")->required();
  convert->add_option("OUT", o.convertOut, "Intel HEX file to write")->type_name("FILE")->required();
  convert->add_option("--size", o.convertSize, "Image size in bytes")->type_name("BYTES")->capture_default_str();
  // Without this flag convert refuses a file holding data outside the image and writes nothing.
  convert->add_flag("--drop-outside", o.convertDropOutside,
                    "Write OUT even though IN holds data the image leaves out (Intel records from 1 MiB up, "
                    "EEPROM or fuses); without it such a file is refused and nothing is written");
  // Each command's help also lists the options every command takes.
  std::string everyCommand = "\nOptions of every command (before or after it):\n";
  // Builds the footer from the top-level options, skipping --help and --version.
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_name() == "--help" || option->get_name() == "--version") continue;
    // All the option's names, comma-joined, such as "-p,--port"; the type name follows only for
    // options that take a value, so flags such as --yes show none.
    std::string name = option->get_name(false, true);
    if (!option->get_type_name().empty() && option->get_type_size() != 0) name += " " + option->get_type_name();
    char line[512];
    // The name is padded to 26 columns; snprintf cuts a line longer than 512 bytes.
    std::snprintf(line, sizeof line, "  %-26s %s\n", name.c_str(), option->get_description().c_str());
    everyCommand += line;
  }
  // An empty filter returns every command, so all of them get the footer.
  for (CLI::App* command : app.get_subcommands({})) command->footer(everyCommand);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    // o.json may not be set when parsing failed, so the raw arguments are scanned for -j or --json
    // to choose the error's form.
    o.json = std::any_of(argv + 1, argv + argc, [](const char* a) {
      return std::string(a) == "--json" || std::string(a) == "-j";
    });
    std::string text = e.what();
    // The text to show, weakest first: CLI11's message, then the missing-command prompt when no
    // argument was given, then any hint from CommandLineHint, which overrides both.
    if (argc <= 1) text = "give a command (info, upload, check, verify, download, eeprom-read, eeprom-write, ...)";
    if (const std::string hint = CommandLineHint(app, argc, argv); !hint.empty()) text = hint;
    return BadCommandLine(o, text);
  }
  // Quiet mode is set before any command prints.
  SetQuiet(o.quiet);
  // The numbers are checked after parsing; the second argument is true when an EEPROM command was
  // given, the third when convert was, and a nonzero status is returned as the exit status.
  if (const int status = CheckNumbers(o, *eeRead || *eeWrite, static_cast<bool>(*convert))) return status;
  // Counting the option tells an omitted --note, which keeps the device's note, from one given as
  // empty.
  o.noteGiven = upload->count("--note") > 0;

  CliUi ui(o.yes);
  ProgramValues values;
  StartupInfo startup;
  // Start-up settles the program mode and values before any command runs; a failure ends with
  // EXIT_USAGE and an ok-false result.
  const int start = DecideProgramMode(values, ui, OwnExecutablePath(), startup);
  if (start != kStartOk) return Finish(o, EXIT_USAGE, {{"ok", false}, {"error", "start-up failed"}});

  // The commands up to serve are dispatched before a single port is resolved or a Session is made.
  if (*convert) return CmdConvert(o);
  if (*makeUpdater) return CmdMakeUpdater(o, values, ui);
  if (*ports) return Finish(o, EXIT_OK, ListPortsCommand(o.json));

  if (*station) return CmdStation(o, values);
  if (*history || *yield) return CmdRecords(o, static_cast<bool>(*yield));
  if (*serve) return CmdServe(o);

  PortArgument port;
  int status = 0;
  // On failure PortOf leaves the exit status to return in status.
  if (!PortOf(o, port, status)) return status;
  InstallInterruptHandler();
  // Several resets are meant for a station's ports; this path drives one device.
  if (o.resets.size() > 1)
    return BadCommandLine(o, "give --reset or --reset-cmd once: several are for the ports of a station");
  // One Session is built for every remaining device command; the reset and the observer for -v and
  // --trace are set on it before any command uses it, and an observer failure ends as a usage
  // error.
  Session session(port, o.waitSeconds, o.key, values.skipVerify);
  if (!o.resets.empty()) session.SetReset(o.resets.front());
  if (std::string error; !session.Observe(o.verbose, o.traceFile, error)) return Usage(o, error);
  if (*info) return CmdInfo(o, values, session);
  // --dry-run on upload runs the check command, which writes nothing.
  if (*upload) return o.dryRun ? CmdCheck(o, values, session) : CmdUpload(o, values, ui, session);
  if (*check) return CmdCheck(o, values, session);
  if (*verify) return CmdVerify(o, values, session);
  if (*download) return CmdDownload(o, values, session);
  if (*eeRead) return CmdEeprom(o, values, session, false);
  if (*eeWrite) return CmdEeprom(o, values, session, true);
  // Each command is dispatched above and parsing requires exactly one, so this is only a last
  // fallback.
  return Usage(o, "no command");
}
