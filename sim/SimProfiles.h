// Ready profiles of typical devices, by name (pelmora-sim --profile NAME).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/SimDevice.h"

namespace pelmora {

// The names ReadyProfile knows, in the order pelmora-sim lists them.
std::vector<std::string> ReadyProfileNames();

// A one-line description of a ready profile ("" for an unknown name).
std::string ReadyProfileDescription(std::string_view name);

// The profile `name` with its layout derived and its memories filled: a
// fresh device as it leaves the bootloader programming (empty information
// block and note) unless the description says otherwise. nullopt for an
// unknown name.
std::optional<SimConfig> ReadyProfile(std::string_view name);

}  // namespace pelmora
