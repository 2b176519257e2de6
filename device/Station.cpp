#include "device/Station.h"

#include <cstdlib>

namespace pelmora {

std::filesystem::path StationDirectory() {
  const char* dir = std::getenv(kStationDirVariable);
  return (dir != nullptr && *dir != '\0') ? std::filesystem::path(dir)
                                          : std::filesystem::path(kDefaultStationDir);
}

std::filesystem::path StationFile(std::string_view name) { return StationDirectory() / name; }

}  // namespace pelmora
