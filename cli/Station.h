// `pelmora-cli station`: several devices at once, one channel and one com
// thread per port in one process, and with --loop one device after another
// on each port until Ctrl-C. Every device gets the checks of `upload` and
// one result line; a device that fails disturbs no other port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ProgramValues.h"
#include "cli/Records.h"
#include "cli/Reset.h"
#include "cli/ResultHook.h"
#include "link/PortNames.h"

namespace pelmora::cli {

struct StationOptions {
  std::string file;  // the firmware; empty in an updater (its own is used)
  std::string uploadFile;  // what is uploaded: the snapshot of `file` taken at start (FirmwareSnapshot)
  class FirmwareSnapshot* snapshot = nullptr;  // told about when `file` changes on disk
  class SerialLedger* serials = nullptr;       // set by RunStation: the host's serial-number ledger
  class Recorder* recorder = nullptr;          // set by RunStation: where attempts begun are kept
  std::string unitIdCommand;  // run before each upload; its first line is the board's ID
  std::optional<std::string> order, operatorName, lot;  // the work, in every record
  std::vector<PortArgument> ports;
  bool loop = false;        // wait for the next device after each result
  bool json = false;        // result lines as JSON objects
  std::string logFile;      // a JSON line per attempt (the record) appended here
  std::string database;     // the records kept here too (DatabaseTarget)
  FirmwareIdentity firmware;  // what the records say was programmed
  std::vector<ResetOptions> resets;  // none, or one per port
  ResultHook hook;                   // run for every result once its record is kept
  bool readBack = true;     // read back the pages written (--no-verify clears it)
  double waitSeconds = 30;  // without --loop: how long a port waits for its device
  uint8_t scrambleKey = 0x3C;
  bool skipVerify = false;
  bool yes = false;    // ordinary questions answered Yes
  bool force = false;  // also the questions that say the file does not fit
};

// Programs until every port has had its device (without --loop) or until
// Ctrl-C. The first Ctrl-C stops the waiting ports and lets running uploads
// finish; a second one breaks them off (the device then stays in its
// bootloader, its booting sign cleared). Returns the exit status: 0 when
// every device was programmed, 1 when any failed or a port found none, 130
// after Ctrl-C; 2 when the log or the database cannot be opened. Each
// device's record is kept (database first, then the log) before its line
// is printed.
int RunStation(const StationOptions& options, const ProgramValues& values);

}  // namespace pelmora::cli
