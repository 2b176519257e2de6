/*
 * Turns a channel's device head into the texts of the hardware and firmware groups, converts the
 * 128-byte note to and from text through a code page, and builds the status messages after a
 * connect. DescribeHardware reads its fields from avrTable on AVR and from typeAnswer on other
 * families, and fills nothing unless the hardware table status is 0. DescribeFirmware always sets
 * the state text and the note, and fills the other fields only when the info status is 0.
 * DecodeNote and EncodeNote map a run of 0x00/0xFF gaps to '~' and back.
 */
#include "app/DeviceInfo.h"

#include <cstdarg>
#include <cstdio>
#include <span>

#include "device/VersionMarks.h"
#include "link/ZamChannel.h"

namespace pelmora {

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf truncates output beyond 511 characters and still ends the text with a null, so longer
// results are cut.
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Prints the bits most significant first, split into nibbles, with two trailing spaces: 0xA5 gives
// "1010_0101  ".
std::string FuseBits(uint8_t b) {
  return Format("%i%i%i%i_%i%i%i%i  ", (b >> 7) & 1, (b >> 6) & 1, (b >> 5) & 1, (b >> 4) & 1, (b >> 3) & 1,
                (b >> 2) & 1, (b >> 1) & 1, b & 1);
}

// AVR lock modes: LB from bits 1..0, BLB from a two-bit field.
int LbMode(int bits) { return bits == 3 ? 1 : bits == 2 ? 2 : bits == 0 ? 3 : 0; }
// Field value 1 is the only one that maps differently from LbMode: it gives 4 here and 0 there.
int BlbMode(int bits) { return bits == 3 ? 1 : bits == 2 ? 2 : bits == 0 ? 3 : 4; }

}  // namespace

// Levels 3, 4 and 7 to 13 have no name, and level 14 is named only for families other than AVR.
std::string CommandSetName(int level, int family) {
  switch (level) {
    case 0: return "BASIC";
    case 1: return "ADVANCED";
    case 2: return "ADVANCED REV";
    case 5: return "ADVANCED HS";
    case 6: return "ADVANCED REV HS";
    case 14: return family != FAMILY_AVR ? "ADVANCED REV HS+TUNNEL" : "unknown";
    default: return "unknown";
  }
}

char CustomerChar(int code) {
  if (code >= 0 && code <= 9) return static_cast<char>('0' + code);
  // For example, 200 - 135 = 65 gives 'A', and 255 gives 'x'.
  if (code >= 200 && code <= 255) return static_cast<char>(code - 135);
  return '?';  // no character stands for the codes between
}

HardwareTexts DescribeHardware(const CZAMchan& c) {
  HardwareTexts t;
  // Any nonzero status returns default texts, so valid stays false and every string is empty.
  if (c.hwTableStatus != 0) return t;
  t.valid = true;
  const DeviceHead& h = c.head;
  const bool avr = h.family == FAMILY_AVR;
  const int commandSet = avr ? h.avrTable[0] : h.typeAnswer[2];
  const int bootUnits = avr ? h.avrTable[1] : h.typeAnswer[3];
  // The key is little-endian: bytes 0x88 then 0x10 give 0x1088.
  const int key = avr ? h.avrTable[2] | h.avrTable[3] << 8 : h.typeAnswer[4] | h.typeAnswer[5] << 8;
  const int customer = avr ? h.avrTable[4] : h.typeAnswer[7];
  const int type = avr ? h.avrTable[5] : h.typeAnswer[8];
  // A BASIC bootloader's fuses are not read: the bytes are an earlier
  // device's, or nothing, and are not shown.
  const bool fusesRead = c.fuseStatus == 0;
  if (avr) {
    const uint8_t lock = h.fuses[1];
    t.processor = Format("0x%02x - %s /pagesize: %i/", type, h.processorName.c_str(), h.pageSize);
    if (fusesRead)
      t.processor += Format("  (Lock fuse:BLB1=%i  BLB0=%i   LB=%i)", BlbMode((lock >> 4) & 3),
                            BlbMode((lock >> 2) & 3), LbMode(lock & 3)) +
                     "[0-FL]" + FuseBits(h.fuses[0]) + "[1-Lock]" + FuseBits(h.fuses[1]) + "[2-FE]" +
                     FuseBits(h.fuses[2]) + "[3-FH]" + FuseBits(h.fuses[3]);
  } else {
    // Only non-AVR heads show typeAnswer[9], in parentheses after the type.
    t.processor = Format("0x%02x(0x%02x) - %s /pagesize: %i/", type, h.typeAnswer[9], h.processorName.c_str(),
                         h.pageSize);
    if (fusesRead && h.family == FAMILY_DSPIC)
      t.processor += Format("  (Lock fuse:GCP=%i  GWRP=%i)", (h.fuses[10] >> 1) & 1, h.fuses[10] & 1);
    else if (fusesRead && h.family == FAMILY_SH2)
      t.processor += (h.fuses[0] & 0x80) ? "  (Flash write enabled)" : "  (Flash write DISABLED !)";
    else if (fusesRead)
      t.processor += "  (TODO fuses info)";
  }
  t.customer = Format("0x%02x - '%c'", customer, CustomerChar(customer));
  t.hwKey = Format("0x%04x - %s", key, h.hardware.name.c_str());
  if (avr && key == 0x1088) {
    const uint8_t calib = h.infoBlock[29], complement = h.infoBlock[27];
    // The calibration counts only when byte 29 is the bitwise complement of byte 27 and is neither
    // 0 nor 0xFF: 0x5A with 0xA5 passes.
    if (calib == static_cast<uint8_t>(~complement) && calib != 0 && calib != 0xFF)
      t.hwKey = Format("0x%04x - %s (calib=%i)", key, h.hardware.name.c_str(), calib);
    else
      t.hwKey = Format("0x%04x - %s (not valid calib)", key, h.hardware.name.c_str());
  }
  if (avr) {
    t.blLen = Format("%i bytes", bootUnits * 256);
  } else {
    const int flashUnits = h.typeAnswer[0] | h.typeAnswer[1] << 8;
    // This is integer division: 16 boot units over 512 flash units gives 3 %.
    const int percent = flashUnits ? bootUnits * 100 / flashUnits : 0;  // no flash size: say 0 %
    t.blLen = h.family == FAMILY_SH2 ? Format("%i bytes (%i%%)", bootUnits * 256, percent)
                                     : Format("%i words (%i%%)", bootUnits * 128, percent);
  }
  t.tunnelActive = c.extendedBoot;
  if (c.extendedBoot) t.blLen += "\t\t\t\t(CONNECTED VIA TUNNEL)";
  t.blVer = Format("0x%02x (%s command set)", commandSet, CommandSetName(c.commandSetLevel, h.family).c_str());
  // A negative level sets neither flag. Level 6 has bit 4 set, so it is high speed; level 14 also
  // has bit 8 set, so it shows the tunnel button.
  t.highSpeed = c.commandSetLevel >= 0 && (c.commandSetLevel & 4);
  t.showTunnelButton = (c.commandSetLevel >= 0 && (c.commandSetLevel & 8)) || c.extendedBoot;
  t.tunnelButton = c.extendedBoot ? "END TUNNEL" : "TUNNEL";
  return t;
}

// Gaps become a '~' only when text follows them, and a leading gap also gives one. For example,
// "AB", 0xFF, 0x00, "C" decodes to "AB~C", and trailing gaps are dropped.
std::string DecodeNote(const std::array<uint8_t, 128>& note, const CodePage& page) {
  std::string text;
  bool gap = false;
  for (uint8_t b : note) {
    if (b == 0x00 || b == 0xFF) {
      gap = true;
      continue;
    }
    if (gap) text += '~';
    gap = false;
    text += static_cast<char>(b);
  }
  return CodePageToUtf8(text, page);
}

std::array<uint8_t, 128> EncodeNote(const std::string& text, const CodePage& page) {
  const std::string bytes = Utf8ToCodePage(text, page);
  std::array<uint8_t, 128> note;
  // Bytes that the text does not reach stay 0xFF, so they decode as gaps. Text beyond 128 bytes is
  // dropped.
  note.fill(0xFF);
  for (size_t i = 0; i < bytes.size() && i < note.size(); ++i)
    note[i] = bytes[i] == '~' ? 0xFF : static_cast<uint8_t>(bytes[i]);
  return note;
}

FirmwareTexts DescribeFirmware(const CZAMchan& c, const CodePage& page) {
  FirmwareTexts t;
  const auto& info = c.head.infoBlock;
  // Any status other than -1, 0 or 255 counts as corrupted.
  switch (c.infoStatus) {
    case -1: t.infoState = "---unknown---"; break;
    case 0: t.infoState = "---CORRECT---"; break;
    case 255: t.infoState = "---EMPTY---"; break;
    default: t.infoState = "---CORRUPTED---"; break;
  }
  t.note = DecodeNote(c.head.note, page);
  if (c.infoStatus != 0) return t;
  t.infoCorrect = true;
  t.boot = info[47] == 0xA5 ? "Go to run (stable HEX loaded)" : "Stay in boot (no stable HEX)";
  t.serial = SerialText(std::span<const uint8_t, 8>(info.data() + 38, 8));
  // Bytes 34 to 37 form a little-endian 32-bit time. Byte 37 is shifted as uint32_t so that its
  // top bit never passes through signed int.
  t.lastProg = ProgTimeText(static_cast<uint32_t>(info[34] | info[35] << 8 | info[36] << 16) |
                            static_cast<uint32_t>(info[37]) << 24);
  t.version = VersionText(std::span<const uint8_t, 4>(info.data() + 30, 4));
  return t;
}

// The first message always has the "btnface" colour. Mode 2 tests only fuse warning bits 0 and 1,
// mode 0 tests any warning bit, and mode 1 gets the first message alone.
std::vector<StatusMessage> ConnectionMessages(const CZAMchan& c, int appMode) {
  std::vector<StatusMessage> m{{"Ignition connected", "btnface"}};
  if (appMode == 2) {
    m.push_back({"Ignition connected - OK", "lime"});
    if (!c.head.locked) m.push_back({"Ignition connected - NOT LOCKED", "yellow"});
    if (c.head.fuseWarnings & 0x03) m.push_back({"Ignition connected - Fuse JTAG or BOD error", "red"});
  } else if (appMode == 0) {
    if (!c.head.locked) m.push_back({"Ignition connected - NOT LOCKED", "yellow"});
    if (c.head.fuseWarnings) m.push_back({"Ignition connected - Fuse error", "red"});
  }
  return m;
}

}  // namespace pelmora
