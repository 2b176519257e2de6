// The texts that describe a connected device: the window's "Hardware
// informations" and "Firmware informations" groups, the note encoding, and
// the connection messages. The window and the command line show the same
// words by calling this.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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
// Customer character of a customer code ('0'-'9', 'A'-'Z' for 200-225, '?' else).
char CustomerChar(int code);

HardwareTexts DescribeHardware(const CZAMchan& chan);
FirmwareTexts DescribeFirmware(const CZAMchan& chan);

// Note bytes to text: 0x00 and 0xFF are gaps, a run of gaps before text
// becomes one '~', gaps at the end vanish.
std::string DecodeNote(const std::array<uint8_t, 128>& note);
// Text to note bytes: 0xFF everywhere, then the text's bytes (at most 128),
// each '~' written as 0xFF.
std::array<uint8_t, 128> EncodeNote(const std::string& text);

// The status messages after a good head read, in order (a later one
// replaces an earlier one), for the given program mode (0 normal,
// 1 updater, 2 fuse tester).
struct StatusMessage {
  std::string text;
  const char* colour;  // "btnface", "lime", "yellow", "red"
};
std::vector<StatusMessage> ConnectionMessages(const CZAMchan& chan, int appMode);

}  // namespace pelmora
