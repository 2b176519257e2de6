#include "app/Updater.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "device/Identification.h"
#include "files/HexFile.h"
#include "files/Vorax.h"

namespace pelmora {
namespace {

constexpr std::uint32_t kTestImageSize = 250000;
constexpr std::uint64_t kFileTimeEpochShift = 116444736000000000ULL;  // 1601 to 1970 in 100 ns

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string_view BareName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// yymmdd, a character from '@' to 'z', then '_'.
bool HasVersionMark(std::string_view name) {
  if (name.size() < 8) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return name[6] >= '@' && name[6] <= 'z' && name[7] == '_';
}

std::string AcceptedHardware(std::string_view hexName) {
  std::string list;
  for (std::uint16_t key : UpdaterHwKeys) {
    HardwareIdentity identity;
    if (IdentifyHardware(identity, key, 255, std::nullopt, std::filesystem::path(hexName)) != 0)
      continue;
    char item[96];
    std::snprintf(item, sizeof item, "0x%04x(%s) ", key, identity.name.c_str());
    list += item;
  }
  if (list.size() > kCreateListMax) list.resize(kCreateListMax);
  return list;
}

// The whole file, or nothing when it cannot be had; `failure` says which
// of the two texts applies.
enum class ReadFailure { None, Memory, Short };
std::vector<std::uint8_t> ReadWhole(std::FILE* f, long long& length, ReadFailure& failure) {
  failure = ReadFailure::None;
  length = 0;
  if (fseeko(f, 0, SEEK_END) == 0) length = ftello(f);
  if (length < 0 || fseeko(f, 0, SEEK_SET) != 0) {
    failure = ReadFailure::Short;
    return {};
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(length));
  } catch (const std::exception&) {
    failure = ReadFailure::Memory;
    return {};
  }
  if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) failure = ReadFailure::Short;
  return bytes;
}

// Archive entry name: at most 52 bytes, a trailing '.' removed.
std::string EntryName(std::string_view hexName) {
  std::string name(hexName.substr(0, VORAX_FILE::kNameMax));
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// In the updater and fuse-tester modes every firmware read takes the
// included firmware; the test of a new updater's firmware must read the
// file it was given.
class PlainFirmwareReads {
 public:
  explicit PlainFirmwareReads(ProgramValues& v) : values(v) {
    if (values.AppMode != ProgramMode::normal) SetIncludedHex(nullptr, {});
  }
  ~PlainFirmwareReads() {
    if (values.AppMode != ProgramMode::normal)
      SetIncludedHex(&values.OwnArchive, values.includedHexEntry);
  }
  PlainFirmwareReads(const PlainFirmwareReads&) = delete;
  PlainFirmwareReads& operator=(const PlainFirmwareReads&) = delete;

 private:
  ProgramValues& values;
};

}  // namespace

void SleepMilliseconds(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string UpdaterOutputPath(const std::string& hexPath) {
  // Only the file name is searched: a directory such as "x.hex.d" must
  // not move the updater elsewhere.
  const std::size_t nameStart = hexPath.size() - BareName(hexPath).size();
  struct Ending {
    const char* find;
    const char* put;
  };
  for (const Ending& e : {Ending{"_HW1.mot", "_Al_box_uploader.exe"},
                          Ending{"_HW2.mot", "_plastic_box_uploader.exe"},
                          Ending{".hex", "_uploader.exe"}, Ending{".mot", "_uploader.exe"}}) {
    const std::size_t at = hexPath.find(e.find, nameStart);
    if (at != std::string::npos) return hexPath.substr(0, at) + e.put;
  }
  return hexPath + "_uploader.exe";
}

std::optional<std::string> UploaderCreateArgument(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "/UPLOADER_CREATE") return std::nullopt;
  return args.size() >= 2 ? args[1] : std::string();
}

int CreateUpdater(Ui& ui, ProgramValues& values, const std::filesystem::path& exePath,
                  const std::string& hexPath, UpdaterResult& result, const SleepFn& sleep) {
  result = UpdaterResult{};
  ui.ClearStatus(kClearAll);
  const std::string hexName(BareName(hexPath));

  if (!HasVersionMark(hexName)) {
    ShowError(ui, "Hex name missing version mark - yymmddx-\n" + hexName);
    return kUpdaterRefused;
  }
  result.acceptedList = AcceptedHardware(hexName);
  if (result.acceptedList.empty()) {
    ShowError(ui, "Hex name not accepted\n" + hexName);
    return kUpdaterRefused;
  }
  if (values.BuildMark.empty()) {
    ShowError(ui, "Exe name missing version mark - yymmddx\n" + exePath.string());
    return kUpdaterRefused;
  }
  const std::filesystem::path outputPath = UpdaterOutputPath(hexPath);
  result.outputPath = outputPath;

  File exe(std::fopen(exePath.c_str(), "rb"));
  if (!exe) {
    ShowError(ui, "Exe file can't be open ! \n" + exePath.string());
    return kUpdaterRefused;
  }
  File hex(std::fopen(hexPath.c_str(), "rb"));
  if (!hex) {
    ShowError(ui, "Hex file can't be open ! \n" + hexPath);
    return kUpdaterRefused;
  }

  long long exeLength = 0, hexLength = 0;
  ReadFailure exeFailure, hexFailure;
  std::vector<std::uint8_t> exeBytes = ReadWhole(exe.get(), exeLength, exeFailure);
  if (exeFailure == ReadFailure::Memory) {
    ShowError(ui, "EXE memory alocation error " + std::to_string(exeLength) + " bytes");
    return kUpdaterRefused;
  }
  if (exeFailure == ReadFailure::Short) {
    ShowError(ui, "EXE load error");
    return kUpdaterRefused;
  }
  exe.reset();
  // Only a readability test: the archive takes the firmware from its file.
  ReadWhole(hex.get(), hexLength, hexFailure);
  if (hexFailure == ReadFailure::Memory) {
    ShowError(ui, "HEX memory alocation error " + std::to_string(hexLength) + " bytes");
    return kUpdaterRefused;
  }
  if (hexFailure == ReadFailure::Short) {
    ShowError(ui, "HEX load error");
    return kUpdaterRefused;
  }
  hex.reset();

  {
    PlainFirmwareReads plain(values);
    THexFile image(kTestImageSize);
    if (image.LoadHex(hexPath) != 0) {
      ShowError(ui, std::string("HEX load error\n") + image.message);
      return kUpdaterRefused;
    }
  }

  // An updater made from an updater carries only the new archive.
  std::size_t hostLength = exeBytes.size();
  {
    CVorax own;
    const int found = own.Open(exePath, true);
    if ((found == CVorax::kOpenOk || found == CVorax::kOpenBadTree) &&
        own.archiveOffset >= 0 && static_cast<std::uint64_t>(own.archiveOffset) < hostLength)
      hostLength = static_cast<std::size_t>(own.archiveOffset);
  }

  // The output is created only once its inputs proved good, so a failed
  // attempt never empties an updater made earlier under the same name, and
  // it must not be one of its own inputs.
  std::error_code same;
  if (std::filesystem::equivalent(outputPath, exePath, same) ||
      std::filesystem::equivalent(outputPath, hexPath, same)) {
    ShowError(ui, "Output file can't be open ! \n" + outputPath.string());
    return kUpdaterRefused;
  }
  File out(std::fopen(outputPath.c_str(), "wb"));
  if (!out) {
    ShowError(ui, "Output file can't be open ! \n" + outputPath.string());
    return kUpdaterRefused;
  }
  // The copy must run like the program it copies.
  struct stat exeInfo {};
  bool stored = std::fwrite(exeBytes.data(), 1, hostLength, out.get()) == hostLength &&
                ::stat(exePath.c_str(), &exeInfo) == 0 &&
                ::fchmod(fileno(out.get()), exeInfo.st_mode & 0777) == 0;
  stored = std::fclose(out.release()) == 0 && stored;
  if (!stored) {
    std::error_code ignored;
    std::filesystem::remove(outputPath, ignored);
    ShowError(ui, "EXE store error");
    return kUpdaterRefused;
  }
  exeBytes = {};

  sleep(2500);

  CVorax archive;
  archive.Open(outputPath, true);
  const std::string entryName = EntryName(hexName);
  struct stat hexInfo {};
  if (::stat(hexPath.c_str(), &hexInfo) == 0 && !S_ISDIR(hexInfo.st_mode) &&
      static_cast<std::uint64_t>(hexInfo.st_size) < (std::uint64_t{1} << 32)) {
    const std::uint64_t time = kFileTimeEpochShift +
                               static_cast<std::uint64_t>(hexInfo.st_mtim.tv_sec) * 10000000ULL +
                               static_cast<std::uint64_t>(hexInfo.st_mtim.tv_nsec) / 100;
    archive.Import("\\", hexPath, entryName, time, 0, static_cast<std::uint32_t>(hexInfo.st_size));
  }
  archive.AddEmpty("\\", values.BuildMark + "_ZAM.exe");
  const int saved = archive.Save();
  sleep(100);

  // An archive without the firmware would make an updater that refuses to
  // start, so that counts as a failure.
  archive.Clear();
  const int reopened = archive.Open(outputPath, true);
  if (saved == 0 && reopened == CVorax::kOpenOk && archive.FindFile("\\", entryName) != nullptr) {
    ui.ShowStatus("UPLOADER succesfully created", Colour::Lime, 0, kPriorityUpdater);
    ui.ShowCreateList(result.acceptedList);
    return kUpdaterCreated;
  }
  std::error_code ignored;
  std::filesystem::remove(outputPath, ignored);
  ui.ShowStatus("UPLOADER wasn't succesfully created !!!", Colour::Red, 0, kPriorityUpdater);
  return kUpdaterNotCreated;
}

}  // namespace pelmora
