// ProbePageSize: the page size of a processor that the tables do not know.
// A page load fills only the first page-size bytes of the bootloader's
// 256-byte buffer; whatever the load does not restore lies beyond the page.
#include <array>
#include <cstdio>

#include "device/Identification.h"
#include "link/ZamChannel.h"

namespace pelmora {
namespace {

constexpr int kBufferSize = 256;

// Page 0 into the buffer, then the whole buffer back to us.
bool LoadAndRead(CZAMchan& chan) {
  return chan.SetAddress(0, 0) == 0 && chan.SendCmd(NOP | FLAG_RDPG) == LINK_OK &&
         chan.SendCmdByte(GET_DATA, kBufferSize) == LINK_OK;
}

int Inconsistent(CZAMchan& chan, int at) {
  std::snprintf(chan.diagText, sizeof chan.diagText,
                "<page size probe: buffer reload inconsistent at %i>", at);
  return 1;
}

}  // namespace

int ProbePageSize(CZAMchan& chan) {
  if (!LoadAndRead(chan)) return 1;
  // A bootloader that answers only the page tells the size by itself.
  if (chan.answerLength < kBufferSize) {
    chan.head.pageSize = chan.answerLength;
    return 0;
  }
  std::array<uint8_t, kBufferSize> first{};
  std::array<uint8_t, kBufferSize> inverted{};
  for (int i = 0; i < kBufferSize; ++i) {
    first[i] = chan.answerData[i];
    inverted[i] = static_cast<uint8_t>(~first[i]);
  }
  // SND_DATA without page flags fills the buffer only; the flash stays.
  if (chan.SetAddress(0, 0) != 0) return 1;
  if (chan.Transact(SND_DATA, kBufferSize, inverted.data()) != LINK_OK) return 1;
  if (!LoadAndRead(chan)) return 1;
  if (chan.answerLength != kBufferSize) return Inconsistent(chan, chan.answerLength);

  int page = 0;
  while (page < kBufferSize && chan.answerData[page] == first[page]) ++page;
  // A load that restores nothing would give a page of 0 bytes.
  if (page == 0) return Inconsistent(chan, 0);
  for (int i = page + 1; i < kBufferSize; ++i)
    if (chan.answerData[i] == first[i]) return Inconsistent(chan, i);
  chan.head.pageSize = page;
  return 0;
}

}  // namespace pelmora
