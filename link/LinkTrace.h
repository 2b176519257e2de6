// Frame events (ZamChannel.h) as one line of text each, for traces a field
// technician can send in: direction, command, address, length, result.
#pragma once

#include <string>

#include "link/ZamChannel.h"

namespace pelmora {

// The name of a request's command byte: code name, then its page flags
// ("SND_DATA+ERPG+WRPG").
std::string CommandName(uint8_t command);
// A link result code in words ("ok", "no reply", "CRC error", ...).
std::string LinkResultName(int code);
// One line without time stamp: '>' host to device, '<' device to host.
//   > SET_ADR len 3 addr 0x001F80
//   < ACK 5 ok
//   < ANSWER 6 len 16 ok: 1e 95 0f ...
//   < - no reply <NO ack/nack>
std::string DescribeFrameEvent(const FrameEvent& event);

}  // namespace pelmora
