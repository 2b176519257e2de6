// The texts that describe a connected device: the window's "Hardware
// informations" and "Firmware informations" groups, the note encoding, and
// the connection messages. The window and the command line show the same
// words by calling this.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/CodePage.h"

namespace pelmora {

class CZAMchan;

struct HardwareTexts {
  bool valid = false;     // false while the hardware table is not read or bad: all empty
  std::string processor;  // EditProcessor
  std::string customer;   // EditCustomer
  std::string hwKey;      // EditHWKey
  std::string blLen;      // EditBLlen (with the tunnel remark)
  std::string blVer;      // EditBLver
  bool tunnelActive = false;  // EditBLlen shown on lime
  bool highSpeed = false;     // EditBLver shown on sky blue
  bool showTunnelButton = false;
  std::string tunnelButton;   // "TUNNEL" or "END TUNNEL"
};

struct FirmwareTexts {
  std::string infoState;  // LabelSetInfo: "---CORRECT---", "---EMPTY---", ...
  bool infoCorrect = false;  // the four fields below are shown only then
  std::string boot;       // EditBoot
  std::string serial;     // EditSN
  std::string lastProg;   // EditLastProg
  std::string version;    // EditVerHex
  std::string note;       // the device's note, decoded
};

// Name of a command-set level: "BASIC", "ADVANCED", ... or "unknown".
std::string CommandSetName(int level, int family);
// Customer character of a customer code: '0'-'9' for 0-9, code - 135 for
// 200-255 ('A'-'Z', then '[' to 'x'), '?' else.
char CustomerChar(int code);

HardwareTexts DescribeHardware(const CZAMchan& chan);
// The note is decoded with `page`.
FirmwareTexts DescribeFirmware(const CZAMchan& chan, const CodePage& page = DefaultNoteCodePage());

// Note bytes to UTF-8 text, each byte a character of `page`: 0x00 and 0xFF
// are gaps, a run of gaps before text becomes one '~', gaps at the end
// vanish.
std::string DecodeNote(const std::array<uint8_t, 128>& note, const CodePage& page = DefaultNoteCodePage());
// UTF-8 text to note bytes: 0xFF everywhere, then the text in `page` (at
// most 128 bytes), each '~' written as 0xFF. A character `page` cannot hold
// is written as '?'.
std::array<uint8_t, 128> EncodeNote(const std::string& text, const CodePage& page = DefaultNoteCodePage());

// The status messages after a good head read, in order (a later one
// replaces an earlier one), for the given program mode (0 normal,
// 1 updater, 2 fuse tester).
struct StatusMessage {
  std::string text;
  const char* colour;  // "btnface", "lime", "yellow", "red"
};
std::vector<StatusMessage> ConnectionMessages(const CZAMchan& chan, int appMode);
// How every connection message begins: a status line that begins so says
// that a device is connected.
inline constexpr std::string_view kConnectedText = "Ignition connected";

}  // namespace pelmora
