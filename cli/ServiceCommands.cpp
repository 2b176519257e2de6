// The service tools: download, eeprom-read and eeprom-write (which need the
// station's test-mode file), and make-updater.
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/ServiceTools.h"
#include "app/Startup.h"
#include "app/Updater.h"
#include "cli/Commands.h"
#include "device/Jobs.h"
#include "device/Station.h"
#include "files/OpenFile.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelmora::cli {
namespace {

// Where the service tools look for their marker, said where they refuse.
std::string ServiceToolRefusal(const std::string& what) {
  return what + " is a service tool: it needs the test-mode file " + std::string(kTestModeFile) + " in " +
         Utf8FromPath(StationDirectory()) + " (the station directory; " + kStationDirVariable +
         " names another), see man pelmora-cli";
}

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace pelmora::cli
