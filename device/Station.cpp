/*
 * Builds station paths: the directory comes from the environment variable on each call and falls
 * back to the platform default whenever that yields an empty path.
 */
#include "device/Station.h"

#include "files/OpenFile.h"

namespace pelmora {

std::filesystem::path StationDirectory() {
  std::filesystem::path dir = PathFromEnvironment(kStationDirVariable);
  return dir.empty() ? std::filesystem::path(kDefaultStationDir) : dir;
}

std::filesystem::path StationFile(std::string_view name) { return StationDirectory() / name; }

}  // namespace pelmora
