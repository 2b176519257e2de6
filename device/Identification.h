// Identification of a connected device: its processor (name and flash page
// size, measured when the processor is not known) and its product (name and
// the firmware-name patterns that suit it), and the judgement of a firmware
// file name against a device. The tables are ProcessorTable.cpp and
// HardwareTable.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "device/DeviceHead.h"
#include "device/VersionMarks.h"

namespace pelmora {

class CZAMchan;

// Check bits of a firmware file against a device; 0 = the file suits it.
// At most one of BootloaderFile, HwKeyMismatch and CustomerMismatch is set;
// FileOlder can come with any of them.
enum FirmwareCheck : int {
  FileOlder = 1,         // the device holds a newer version mark than the file
  CustomerMismatch = 2,  // the name suits the hardware, its customer code does not
  HwKeyMismatch = 4,     // the name does not suit the hardware
  BootloaderFile = 8,    // a bootloader image ("\bootloader" or "\bl128w" in the path)
};

// Sets head.processorName and head.pageSize for the processor type byte
// `type`, using head.family and, for families 1 to 3, the processor variant
// and device id number in head.typeAnswer (bytes 9 and 10-11). Unknown
// processors get a name such as "unknown Atmel" and page size -1.
void IdentifyProcessor(DeviceHead& head, uint8_t type);

// Measures the flash page size by loading page 0 into the bootloader's
// 256-byte buffer, overwriting the buffer (never the flash) with inverted
// bytes and loading the page again: the bytes the load restores are the
// page. Com thread only. Returns 0 with chan.head.pageSize set; or 1, with
// pageSize unchanged and the reason in chan.diagText, when a command fails
// or the buffer did not behave like a page buffer.
int ProbePageSize(CZAMchan& chan);

// Fills `id` for hardware key `key`: the display name ("unknown ignition"
// or "unknown device" for keys without a row), the accepted firmware-name
// patterns (the name itself when the row has none) and `customer`.
// Without `file` it returns 0. With `file` it judges that firmware file:
// BootloaderFile when its whole path is a bootloader's, else the
// MatchFirmwareName bits of its file name; plus FileOlder when `deviceMark`
// is given, is not kNoVersionMark and is newer than VersionMark(file).
// Writes only `id`; the file need not exist.
int IdentifyHardware(HardwareIdentity& id, uint16_t key, uint8_t customer,
                     const std::optional<VersionMarkBytes>& deviceMark = std::nullopt,
                     const std::optional<std::filesystem::path>& file = std::nullopt);

// The customer code written in a firmware file name: the character just
// before the last '.' (or the end), when '_' stands before it: '0'-'9' give
// 0-9, 'A'-'Z' and 'a'-'z' give 200-225. Otherwise -1 (no code).
int FirmwareCustomerCode(std::string_view name);

// Judges a firmware file name (or a path) against ';'-separated patterns
// and a device's customer code, ignoring letter case. Returns 0 when
// `patterns` is not given; BootloaderFile when the name holds "\bootloader"
// or "\bl128w" ('/' counts as '\'); HwKeyMismatch when no pattern occurs or
// the last occurrence of the first pattern that occurs is not bounded (on
// the left by the start, '\', '/', '_', '-' or '+', on the right by '-',
// '_' or '.'); CustomerMismatch when the name carries a customer code other
// than `customer`; else 0.
int MatchFirmwareName(std::string_view name, std::optional<std::string_view> patterns,
                      int customer);

}  // namespace pelmora
