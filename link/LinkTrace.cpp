/*
 * Turns link frame events into one-line trace texts. DescribeFrameEvent picks the layout by the
 * event's kind. It uses CommandName for the command, LinkResultName for the outcome, and Hex and
 * Bytes for raw values. For a request, the payload is decoded by the command's low four bits: an
 * address for SET_ADR, a speed code and its baud for SET_SPEED, one code byte for SND_SPEC, RESET
 * and GET_HW_T, and raw bytes for any other command. The event's diag text is added only when the
 * result is not LINK_OK.
 */
#include "link/LinkTrace.h"

#include <cstdio>

namespace pelmora {

namespace {

// snprintf writes at most 16 characters including the terminator and cuts off the rest. " addr
// 0x%06X" with six digits takes 14 characters plus the terminator.
std::string Hex(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// At most 16 data bytes in hex, then how many more there are.
std::string Bytes(const uint8_t* data, int length) {
  std::string text;
  // Zero or negative lengths show nothing. For length 20, 16 bytes are printed and then " .. (4
  // more)".
  const int shown = length < 16 ? length : 16;
  // Only the first byte has no leading space, so the result reads "1e 95 0f".
  for (int i = 0; i < shown; ++i) text += Hex(i ? " %02x" : "%02x", data[i]);
  if (length > shown) text += " .. (" + std::to_string(length - shown) + " more)";
  return text;
}

}  // namespace

// The low four bits always index one of the 16 names. The flag bits then add suffixes, so one byte
// can read "SND_DATA+ERPG+WRPG".
std::string CommandName(uint8_t command) {
  static const char* const names[16] = {"NOP",      "GET_HW_T", "SET_SPEED", "GET_ADR", "SET_ADR", "RD_FUSES",
                                        "LK_FUSES", "GET_DEBUG", "SND_DATA", "GET_DATA", "SND_SPEC", "GET_CRC",
                                        "ST",       "LD",       "CMD_14",    "RESET"};
  std::string name = names[command & 0x0F];
  if (command & FLAG_RDPG) name += "+RDPG";
  if (command & FLAG_ERPG) name += "+ERPG";
  if (command & FLAG_WRPG) name += "+WRPG";
  // Bit 0x80 has no name here, so it is shown as its value.
  if (command & 0x80) name += "+0x80";
  return name;
}

std::string LinkResultName(int code) {
  // Codes at or above LINK_ACK_FOR_ANSWER carry a second result as an offset. It is subtracted and
  // described recursively, so LINK_ACK_FOR_ANSWER + LINK_CRC_ERROR reads "acknowledgement instead
  // of an answer (CRC error)".
  if (code >= LINK_ACK_FOR_ANSWER) return "acknowledgement instead of an answer (" + LinkResultName(code - LINK_ACK_FOR_ANSWER) + ")";
  switch (code) {
    case LINK_OK: return "ok";
    case LINK_NO_REPLY: return "no reply";
    case LINK_NACK: return "NACK";
    // The four codes for a missing length, data or CRC byte all give the same text.
    case LINK_NO_DLEN:
    case LINK_NO_DATA:
    case LINK_NO_CRCLO:
    case LINK_NO_CRCHI: return "incomplete answer";
    case LINK_CRC_ERROR: return "CRC error";
    case LINK_ANSWER_INDEX: return "answer index error";
    case LINK_ACK_INDEX: return "ACK index error";
    case LINK_NACK_INDEX: return "NACK index error";
    case LINK_SHORT_ANSWER: return "short answer";
    // An unknown code still appears, as its number.
    default: return "code " + std::to_string(code);
  }
}

std::string DescribeFrameEvent(const FrameEvent& e) {
  std::string text;
  switch (e.kind) {
    case FrameEvent::Request: {
      text = "> " + CommandName(e.code) + " len " + std::to_string(e.length);
      const uint8_t* d = e.data;
      // A null data pointer counts as an empty payload, so no byte is read whatever the length
      // says.
      const int n = d ? e.length : 0;
      switch (e.code & 0x0F) {
        case SET_ADR: {
          uint32_t address = 0;
          // The address bytes are little-endian: the loop builds from the last byte down. For
          // example, {0x80, 0x1F, 0x00} gives 0x001F80. With more than four bytes the loop never
          // runs.
          for (int i = n - 1; i >= 0 && i < 4; --i) address = address << 8 | d[i];
          // Only 2 to 4 address bytes are printed as an address; other lengths add nothing.
          if (n >= 2 && n <= 4) text += Hex(" addr 0x%06X", address);
          break;
        }
        case SET_SPEED:
          // The speed code is shown with the baud that SpeedCodeBaud gives for it.
          if (n >= 1) text += " code " + std::to_string(d[0]) + " (" + std::to_string(SpeedCodeBaud(d[0])) + " baud)";
          break;
        case SND_SPEC:
        case RESET:
        case GET_HW_T:
          if (n >= 1) text += Hex(" code 0x%02X", d[0]);
          break;
        default:
          if (n > 0) text += ": " + Bytes(d, n);
          break;
      }
      break;
    }
    case FrameEvent::Ack:
      // Bit 0x10 of the reply byte separates ACK from NACK. The raw byte and the result follow the
      // index.
      text = std::string("< ") + ((e.code & 0x10) ? "ACK " : "NACK ") + std::to_string(e.index) + Hex(" (0x%02x) ", e.code) +
             LinkResultName(e.result);
      break;
    case FrameEvent::Answer:
      text = "< ANSWER " + std::to_string(e.index) + " len " + std::to_string(e.length) + " " + LinkResultName(e.result);
      if (e.data && e.length > 0) text += ": " + Bytes(e.data, e.length);
      break;
    case FrameEvent::NoReply:
      text = "< - " + LinkResultName(e.result);
      break;
    case FrameEvent::RawOut:
      // Single bytes outside frames. The link-check byte the host sends and the device's power-on
      // byte get labels.
      text = Hex("> byte 0x%02X", e.code) + (e.code == BYTE_LINK_CHECK ? " (link check)" : "");
      break;
    case FrameEvent::RawIn:
      text = Hex("< byte 0x%02X", e.code) + (e.code == BYTE_POWER_ON ? " (power-on)" : "");
      break;
  }
  // The diagnostic is skipped for successful results and for null or empty strings.
  if (e.result != LINK_OK && e.diag && *e.diag) text += std::string(" ") + e.diag;
  return text;
}

}  // namespace pelmora
