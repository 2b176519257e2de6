#include "app/Updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "app/Startup.h"
#include "device/Identification.h"
#include "files/AtomicFile.h"
#include "files/HexFile.h"
#include "files/Vorax.h"
#include "files/OpenFile.h"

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
    if (IdentifyHardware(identity, key, 255, std::nullopt, PathFromUtf8(hexName)) != 0)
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

// Reads the file to its end without keeping it: the firmware bytes serve
// only as a readability test, and its length is the file's word.
bool ReadsToTheEnd(std::FILE* f) {
  std::vector<char> buf(65536);
  while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
  }
  return std::ferror(f) == 0 && std::feof(f) != 0;
}

// Opens `path` for binary reading when it is a regular file. A directory
// opens here as well, and its "length" would decide an allocation.
enum class OpenFailure { None, CantOpen, NotRegular };
File OpenRegular(const std::filesystem::path& path, OpenFailure& failure) {
  failure = OpenFailure::None;
  // Windows refuses to open a directory at all: judge the kind first, so a
  // directory gets the same answer everywhere.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    failure = OpenFailure::NotRegular;
    return File();
  }
  File f(OpenStdioFile(path, "rb"));
  struct stat info {};
  if (!f) {
    failure = OpenFailure::CantOpen;
  } else if (::fstat(fileno(f.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    failure = OpenFailure::NotRegular;
    f.reset();
  }
  return f;
}

std::uint16_t Get16(const std::uint8_t* p, bool bigEndian) {
  return bigEndian ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                   : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

// An ELF executable or shared object, or a PE image.
bool IsExecutableImage(const std::vector<std::uint8_t>& b, std::size_t length) {
  if (length >= 18 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F' &&
      (b[4] == 1 || b[4] == 2) && (b[5] == 1 || b[5] == 2)) {
    const std::uint16_t type = Get16(&b[16], b[5] == 2);
    return type == 2 || type == 3;  // ET_EXEC, ET_DYN
  }
  if (length >= 0x40 && b[0] == 'M' && b[1] == 'Z') {
    const std::uint32_t pe = b[0x3C] | b[0x3D] << 8 | b[0x3E] << 16 | static_cast<std::uint32_t>(b[0x3F]) << 24;
    return pe <= length - 4 && b[pe] == 'P' && b[pe + 1] == 'E' && b[pe + 2] == 0 && b[pe + 3] == 0;
  }
  return false;
}

bool CarriesProgramMark(const std::vector<std::uint8_t>& b, std::size_t length) {
  const std::string_view mark = ProgramMark();
  const auto end = b.begin() + static_cast<std::ptrdiff_t>(length);
  return std::search(b.begin(), end, std::boyer_moore_searcher(mark.begin(), mark.end())) != end;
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

std::string_view ProgramMark() {
  static constexpr char kMark[] = "Pelmora program: makes special updaters and runs as one";
  return kMark;
}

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
    ShowError(ui, "Exe name missing version mark - yymmddx\n" + Utf8FromPath(exePath));
    return kUpdaterRefused;
  }
  const std::filesystem::path outputPath = PathFromUtf8(UpdaterOutputPath(hexPath));
  result.outputPath = outputPath;

  OpenFailure exeOpen, hexOpen;
  File exe = OpenRegular(exePath, exeOpen);
  if (exeOpen == OpenFailure::CantOpen) {
    ShowError(ui, "Exe file can't be open ! \n" + Utf8FromPath(exePath));
    return kUpdaterRefused;
  }
  if (exeOpen == OpenFailure::NotRegular) {
    ShowError(ui, "Exe file is not a regular file, give the program file ! \n" + Utf8FromPath(exePath));
    return kUpdaterRefused;
  }
  File hex = OpenRegular(PathFromUtf8(hexPath), hexOpen);
  if (hexOpen == OpenFailure::CantOpen) {
    ShowError(ui, "Hex file can't be open ! \n" + hexPath);
    return kUpdaterRefused;
  }
  if (hexOpen == OpenFailure::NotRegular) {
    ShowError(ui, "Hex file is not a regular file, give the firmware file ! \n" + hexPath);
    return kUpdaterRefused;
  }

  long long exeLength = 0;
  ReadFailure exeFailure;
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
  if (!ReadsToTheEnd(hex.get())) {
    ShowError(ui, "HEX load error");
    return kUpdaterRefused;
  }
  hex.reset();

  {
    PlainFirmwareReads plain(values);
    THexFile image(kTestImageSize);
    if (image.LoadHex(PathFromUtf8(hexPath)) != 0) {
      ShowError(ui, std::string("HEX load error\n") + image.message);
      return kUpdaterRefused;
    }
  }

  // An updater made from an updater carries only the new archive. A host
  // whose archive cannot be read is refused: cutting it at a signature we
  // cannot trust could cut the program itself.
  std::size_t hostLength = exeBytes.size();
  {
    CVorax own;
    const int found = own.Open(exePath, true);
    if (found == CVorax::kOpenBadTree) {
      ShowError(ui, "Exe file carries a damaged archive, make updaters from a plain program ! \n" +
                        Utf8FromPath(exePath));
      return kUpdaterRefused;
    }
    if (found == CVorax::kOpenOk && own.archiveOffset >= 0 &&
        static_cast<std::uint64_t>(own.archiveOffset) < hostLength)
      hostLength = static_cast<std::size_t>(own.archiveOffset);
  }
  if (!IsExecutableImage(exeBytes, hostLength) || !CarriesProgramMark(exeBytes, hostLength)) {
    ShowError(ui, "Exe file is not a Pelmora program, give pelmora or pelmora-cli ! \n" +
                      Utf8FromPath(exePath));
    return kUpdaterRefused;
  }

  // The output must not be one of its own inputs.
  std::error_code same;
  if (std::filesystem::equivalent(outputPath, exePath, same) ||
      std::filesystem::equivalent(outputPath, PathFromUtf8(hexPath), same)) {
    ShowError(ui, "Output file can't be open ! \n" + Utf8FromPath(outputPath));
    return kUpdaterRefused;
  }
  // The updater is made in a temporary file beside the output and renamed
  // into place only once it passed its check, so a failed attempt never
  // costs an updater made earlier under the same name.
  AtomicFile out(outputPath);
  if (!out.Create()) {
    ShowError(ui, "Output file can't be open ! \n" + Utf8FromPath(outputPath));
    return kUpdaterRefused;
  }
  bool stored = std::fwrite(exeBytes.data(), 1, hostLength, out.Stream()) == hostLength;
#ifndef _WIN32
  // The copy must run like the program it copies.
  struct stat exeInfo {};
  stored = stored && ::stat(exePath.c_str(), &exeInfo) == 0 &&
           ::fchmod(fileno(out.Stream()), exeInfo.st_mode & 0777) == 0;
#endif
  stored = out.CloseStream() && stored;
  if (!stored) {
    ShowError(ui, "EXE store error");
    return kUpdaterRefused;
  }
  exeBytes = {};

  sleep(2500);

  CVorax archive;
  archive.Open(out.TempPath(), true);
  const std::string entryName = EntryName(hexName);
#ifdef _WIN32
  struct _stat64 hexInfo {};
  const bool hexRegular = ::_wstat64(PathFromUtf8(hexPath).c_str(), &hexInfo) == 0 && (hexInfo.st_mode & _S_IFREG);
  const std::uint64_t hexSeconds = static_cast<std::uint64_t>(hexInfo.st_mtime), hexNanoseconds = 0;
#else
  struct stat hexInfo {};
  const bool hexRegular = ::stat(hexPath.c_str(), &hexInfo) == 0 && S_ISREG(hexInfo.st_mode);
  const std::uint64_t hexSeconds = static_cast<std::uint64_t>(hexInfo.st_mtim.tv_sec);
  const std::uint64_t hexNanoseconds = static_cast<std::uint64_t>(hexInfo.st_mtim.tv_nsec);
#endif
  if (hexRegular && static_cast<std::uint64_t>(hexInfo.st_size) < (std::uint64_t{1} << 32)) {
    const std::uint64_t time = kFileTimeEpochShift + hexSeconds * 10000000ULL + hexNanoseconds / 100;
    archive.Import("\\", PathFromUtf8(hexPath), entryName, time, 0, static_cast<std::uint32_t>(hexInfo.st_size));
  }
  archive.AddEmpty("\\", values.BuildMark + "_ZAM.exe");
  const int saved = archive.Save();
  sleep(100);

  // The finished file is judged as its start-up will judge it: an updater
  // that would end in "Application is corrupted !!!", or whose firmware
  // cannot be read back, is no updater.
  archive.Clear();
  const int reopened = archive.Open(out.TempPath(), false);
  const ArchiveVerdict verdict = JudgeArchive(archive);
  std::string why;
  if (saved != 0 || reopened != CVorax::kOpenOk) {
    why = "Output file can't be written ! \n" + Utf8FromPath(outputPath);
  } else if (archive.FindFile("\\", entryName) == nullptr) {
    why = "Hex file too large for an updater (at most " + std::to_string(CVorax::kMaxFileSize) +
          " bytes) ! \n" + hexPath;
  } else if (verdict.buildMark != values.BuildMark) {
    why = "The updater would not start (Application is corrupted !!!): the build mark " +
          values.BuildMark + " needs six digits and '@' or a lower-case letter";
  } else if (verdict.mode != ProgramMode::updater || verdict.includedHexName != entryName) {
    why = "The updater would not start (Application is corrupted !!!): the firmware name needs "
          "six digits, an optional '@' or lower-case letter, '_', and .hex or .mot within its "
          "first 52 characters\n" + entryName;
  } else if (!archive.Extract("", verdict.includedHexEntry)) {
    why = "Output file can't be written ! \n" + Utf8FromPath(outputPath);
  } else if (!out.Commit()) {
    why = "Output file can't be open ! \n" + Utf8FromPath(outputPath);
  }
  if (why.empty()) {
    ui.ShowStatus("UPLOADER succesfully created", Colour::Lime, 0, kPriorityUpdater);
    ui.ShowCreateList(result.acceptedList);
    return kUpdaterCreated;
  }
  out.Discard();
  ShowError(ui, why);
  ui.ShowStatus("UPLOADER wasn't succesfully created !!!", Colour::Red, 0, kPriorityUpdater);
  return kUpdaterNotCreated;
}

}  // namespace pelmora
