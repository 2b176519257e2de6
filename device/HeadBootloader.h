// Comparing an Atmel device's bootloader, as the head reader read it into
// DeviceHead::bootBytes, with the reference bootloaders in the folder
// "TESTBL" beside the executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace pelmora {

class CZAMchan;

// The folder that holds the executable (from /proc/self/exe), or the one
// set by SetExecutableDirectory. Empty when neither is known.
std::filesystem::path ExecutableDirectory();
// Replaces the executable's folder (tests); nullopt goes back to the real
// one. Set it before the com thread runs.
void SetExecutableDirectory(std::optional<std::filesystem::path> dir);

// Compares chan.head.bootBytes with every file "0x%04x-*.hex" (the key in
// four lower-case hex digits) in ExecutableDirectory()/TESTBL. Returns 1
// when one file matches, or when no readable file was found at all (no
// folder, no file for the key, only unreadable files); 0 when at least one
// readable file was found and none matches. Changes nothing in the channel.
int VerifyBootloader(CZAMchan& chan, uint16_t hardwareKey);

// Reads the HEX file at `path` into a temporary image of bootStart + 256 * B
// bytes and compares its bytes from bootStart on with chan.head.bootBytes.
// Returns 1 equal, 0 different, -1 when the file does not open or does not
// read as HEX. Changes nothing in the channel.
int CompareBootloaderFile(CZAMchan& chan, const std::filesystem::path& path);

}  // namespace pelmora
