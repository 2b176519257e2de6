// Profile files and memory dumps of the simulated device, both JSON
// (docs/simulator.md describes the two formats).
#pragma once

#include <filesystem>
#include <string>

#include "sim/SimDevice.h"

namespace pelmora {

// Reads a profile from JSON text: optionally a ready profile as "base",
// then the fields the text gives. Returns true with `config` set; false
// with the reason in `error` (bad JSON, an unknown key or base profile, a
// value out of range), leaving `config` unchanged.
bool ParseProfileJson(const std::string& text, SimConfig& config, std::string& error);

// The same for a file; a file that cannot be read is an error too.
bool LoadProfileFile(const std::filesystem::path& path, SimConfig& config, std::string& error);

// The device's memories as they are now: flash (runs of pages that hold
// data), information block, note, fuses, EEPROM, and the device behind the
// tunnel, as JSON text.
std::string DumpJson(const SimDevice& device);

// Writes DumpJson to `path`, with `wireJson` (a JSON object text, the
// line's byte counts) as the key "wire" when given. Returns true, or false
// with the reason in `error` (a partial file may remain).
bool WriteDump(const SimDevice& device, const std::filesystem::path& path, std::string& error,
               const std::string& wireJson = "");

}  // namespace pelmora
