// libFuzzer target: any bytes as the device's side of the line, read by the
// channel's frame layer (ReadAnswer, ReadAck, Transact) on an in-memory port
// with a virtual clock, so a time-out costs no real time.
//
// Input: byte 0 picks the calls (bits 0-1: 0 ReadAnswer, 1 ReadAck,
// 2 Transact, 3 all three in turn), arms the acknowledgement probe
// (bit 2), corrects the first answer frame's check sum (bit 3) and sets
// the starting frame index (bits 4-7); byte 1 is the scrambling key, byte 2
// the request's command code, byte 3 its length (times two, so lengths past
// the 256-byte frame limit occur too). The rest is what the device sends;
// the calls go on until it is used up (at most 16 calls).
//
// Besides what AddressSanitizer and UBSan catch, every call must return a
// documented result code, read no more bytes than one frame holds, leave an
// answer length of 1-256, a frame index of 1-15 after an accepted frame, a
// terminated diagnostic text, and (Transact) write one well-formed request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "link/Frame.h"
#include "link/LinkConstants.h"
#include "link/MemoryPort.h"
#include "link/ZamChannel.h"

using namespace pelmora;

namespace {

// Plays back the fuzz bytes as the device's answers and records the host's.
class PlaybackPeer : public MemoryPeer {
 public:
  void Load(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    pos_ = 0;
    written.clear();
  }
  void HostToDevice(uint8_t byte, int) override { written.push_back(byte); }
  void RunUntil(uint64_t) override {}
  bool DeviceToHost(uint8_t& byte, int) override {
    if (pos_ >= size_) return false;
    byte = data_[pos_++];
    return true;
  }
  void PurgeHostInput() override {}
  size_t Consumed() const { return pos_; }
  bool Exhausted() const { return pos_ >= size_; }

  std::vector<uint8_t> written;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};

// A virtual clock without the thread yield of VirtualClock::SleepMs: nothing
// else runs here, and on a busy machine each yield costs real time.
class FuzzClock : public VirtualClock {
 public:
  void SleepMs(int ms) override {
    if (ms > 0) Advance(static_cast<uint64_t>(ms));
  }
};

[[noreturn]] void Fail(const char* what, int code) {
  std::fprintf(stderr, "invariant broken: %s (code %d)\n", what, code);
  std::abort();
}
void Check(bool ok, const char* what, int code) {
  if (!ok) Fail(what, code);
}

bool AckCode(int c) { return c == LINK_OK || c == LINK_NACK || c == LINK_ACK_INDEX || c == LINK_NACK_INDEX; }
bool ReadAckCode(int c) { return AckCode(c) || c == LINK_NO_REPLY; }
bool ReadAnswerCode(int c) {
  return (c >= LINK_OK && c <= LINK_NO_CRCHI) || c == LINK_CRC_ERROR || c == LINK_ANSWER_INDEX ||
         (c >= LINK_ACK_FOR_ANSWER && AckCode(c - LINK_ACK_FOR_ANSWER));
}
// Codes after which ReadAnswer has read a length byte.
bool LengthRead(int c) {
  return c == LINK_OK || c == LINK_NO_DATA || c == LINK_NO_CRCLO || c == LINK_NO_CRCHI || c == LINK_CRC_ERROR ||
         c == LINK_ANSWER_INDEX;
}

void CheckAnswer(const CZAMchan& ch, int code, size_t consumed) {
  Check(ReadAnswerCode(code), "ReadAnswer result outside the documented codes", code);
  Check(consumed <= 3 + MAX_FRAME_DATA + 2, "ReadAnswer read past one frame", code);
  if (LengthRead(code))
    Check(ch.answerLength >= 1 && ch.answerLength <= MAX_FRAME_DATA, "answerLength outside 1..256", code);
  if (code == LINK_OK) {
    Check(consumed == static_cast<size_t>(ch.answerLength) + 5, "accepted frame of the wrong size", code);
    Check(ch.answerIndex >= 1 && ch.answerIndex <= 15 && ch.linkIndex == ch.answerIndex,
          "accepted frame with an index outside 1..15", code);
  }
  if (code >= LINK_ACK_FOR_ANSWER) Check(consumed == 1, "acknowledgement for an answer read more than one byte", code);
}

void CheckAck(const CZAMchan& ch, int code, size_t consumed, bool probe) {
  Check(ReadAckCode(code), "ReadAck result outside the documented codes", code);
  Check(consumed <= (probe ? 2u : 1u), "ReadAck read too many bytes", code);
  if (code == LINK_OK || code == LINK_ACK_INDEX)
    Check(ch.linkIndex >= 0 && ch.linkIndex <= 15, "acknowledged index outside 0..15", code);
}

// The request Transact wrote: command, length, data (scrambled for
// SND_DATA), check sum over all of it.
void CheckRequest(const std::vector<uint8_t>& w, uint8_t command, int asked, const std::vector<uint8_t>& data,
                  uint8_t key) {
  const int n = asked <= 0 ? 1 : asked > MAX_FRAME_DATA ? MAX_FRAME_DATA : asked;
  Check(w.size() == static_cast<size_t>(n) + 4, "request of the wrong size", n);
  Check(w[0] == command && w[1] == static_cast<uint8_t>(n), "request head wrong", n);
  const bool scrambled = (command & 0x0F) == SND_DATA;
  for (int i = 0; i < n; ++i) {
    const uint8_t sent = scrambled ? DescrambleRequestByte(w[2 + i], static_cast<size_t>(i), key) : w[2 + i];
    const uint8_t meant = asked <= 0 ? 0 : data[static_cast<size_t>(i)];
    Check(sent == meant, "request data wrong", i);
  }
  const uint16_t crc = Crc16(w.data(), static_cast<size_t>(n) + 2, CRC_POLYNOMIAL);
  Check(w[2 + n] == (crc & 0xFF) && w[3 + n] == (crc >> 8), "request check sum wrong", n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int mode = data[0] & 3;
  const bool probe = (data[0] & 4) != 0;
  const int startIndex = data[0] >> 4;
  const uint8_t key = data[1];
  const uint8_t command = data[2];
  const int asked = data[3] * 2;

  // One channel for the whole run (it is large); each input starts it afresh.
  static auto peer = std::make_shared<PlaybackPeer>();
  static CZAMchan& ch = *[] {
    auto clock = std::make_shared<FuzzClock>();
    auto* c = new CZAMchan(std::make_shared<MemoryPortOpener>(peer, clock), clock);
    if (c->OpenPortPath("fuzz", 57600) != 0) Fail("the memory port did not open", 0);
    return c;
  }();
  // Bit 3: give the first answer frame a correct check sum, so that the
  // fuzzer reaches what lies past the check.
  static std::vector<uint8_t> device;
  device.assign(data + 4, data + size);
  if ((data[0] & 8) && device.size() >= 3 && device[0] < 0x80) {
    const size_t n = device[2] == 0 ? MAX_FRAME_DATA : device[2];
    if (device.size() >= n + 5) {
      const uint16_t crc = Crc16(device.data(), n + 3, CRC_POLYNOMIAL);
      device[n + 3] = static_cast<uint8_t>(crc & 0xFF);
      device[n + 4] = static_cast<uint8_t>(crc >> 8);
    }
  }
  peer->Load(device.data(), device.size());
  ch.SetReadTimeout(TIMEOUT_CONNECTED_MS);
  ch.answerLength = 0;
  ch.answerIndex = 0;
  ch.diagText[0] = 0;
  ch.linkIndex = startIndex;
  ch.scrambleKey = key;

  // The request data: exactly as many bytes as asked for, on the heap, so a
  // read past them is caught.
  std::vector<uint8_t> request(static_cast<size_t>(asked));
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<uint8_t>(i * 7 + key);

  for (int call = 0; call < 16; ++call) {
    const int kind = mode == 3 ? call % 3 : mode;
    const size_t before = peer->Consumed();
    ch.ackProbe = probe ? 1 : 0;
    int code = 0;
    if (kind == 0) {
      code = ch.ReadAnswer();
      CheckAnswer(ch, code, peer->Consumed() - before);
    } else if (kind == 1) {
      code = ch.ReadAck();
      CheckAck(ch, code, peer->Consumed() - before, probe);
    } else {
      peer->written.clear();
      code = ch.Transact(command, asked, asked > 0 ? request.data() : nullptr);
      CheckRequest(peer->written, command, asked, request, key);
      if (command & 1)
        CheckAnswer(ch, code, peer->Consumed() - before);
      else
        CheckAck(ch, code, peer->Consumed() - before, probe);
    }
    Check(std::memchr(ch.diagText, 0, sizeof ch.diagText) != nullptr, "diagnostic text not terminated", code);
    if (peer->Exhausted()) break;
  }
  return 0;
}
