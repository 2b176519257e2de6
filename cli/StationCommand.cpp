// The station command's wiring: the command line's options checked and
// handed to RunStation (Station.cpp), which programs every port at once.
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/FirmwareSnapshot.h"
#include "cli/Ports.h"
#include "cli/Records.h"
#include "cli/Station.h"
#include "link/PortNames.h"

namespace pelmora::cli {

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
  so.unitIdCommand = o.unitIdCommand;
  const WorkAround work = WorkOf(o);
  so.order = work.order;
  so.operatorName = work.operatorName;
  so.lot = work.lot;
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

}  // namespace pelmora::cli
