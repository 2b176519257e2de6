// The channel's frame layer: one-byte port access, acknowledgements, answer
// frames and the request transaction.
#include <cstring>

#include "link/Frame.h"
#include "link/ZamChannel.h"

namespace pelmora {

// Only the thread doing the port traffic sets the flag; the window's thread
// reads it (acquire) to learn that the port went away.
void CZAMchan::CheckPortGone() {
  if (portHandle && portHandle->Gone() && !PortLost()) portLost.store(1, std::memory_order_release);
}

int CZAMchan::ReadByte(uint8_t& byte) {
  if (!portHandle || PortLost() || StopSeen()) return 0;
  if (portHandle->ReadByte(byte) == 1) return 1;
  CheckPortGone();
  return 0;
}

void CZAMchan::WriteByte(uint8_t byte) {
  if (!portHandle || PortLost()) return;
  bytesWritten = portHandle->WriteByte(byte);
  if (bytesWritten != 1) CheckPortGone();
}

// A frame goes out in one write: a write call per byte costs a system call
// per byte, and a USB adapter a packet per byte.
void CZAMchan::WriteBytes(const uint8_t* bytes, int count) {
  if (!portHandle || PortLost()) return;
  bytesWritten = portHandle->Write(bytes, count);
  if (bytesWritten != count) CheckPortGone();
}

// An answer that came after its time-out is still on its way or waiting in
// the input. Left there, it is read as the next command's answer and every
// exchange after it is one frame behind, so a retry starts on a quiet line.
// The wait is bounded by time as well as bytes: a line that keeps talking
// (a firmware chatting, a byte every few ms) never falls quiet, and
// waiting for it would only hold the job, and a stop, for minutes. It ends
// early, the bytes of the announcements kept, when the device announces
// itself: it restarted, and the caller answers it.
int CZAMchan::DiscardLateInput(QuietEnd* end) {
  const int keep = readTimeoutMs;
  SetReadTimeout(QUIET_BEFORE_RETRY_MS);
  const uint64_t start = clock->NowMs();
  QuietEnd how = QuietEnd::Quiet;
  uint8_t b = 0;
  int dropped = 0, announcements = 0;
  while (ReadByte(b) == 1) {
    ++dropped;
    announcements = b == BYTE_POWER_ON ? announcements + 1 : 0;
    if (announcements >= RESTART_ANNOUNCEMENTS) {
      how = QuietEnd::Announcing;
      break;
    }
    if (dropped >= MAX_DISCARDED_BYTES || clock->NowMs() - start >= static_cast<uint64_t>(QUIET_WAIT_LIMIT_MS)) {
      how = QuietEnd::KeptTalking;
      Diag("<line not quiet: %d bytes in %d ms>", dropped, static_cast<int>(clock->NowMs() - start));
      break;
    }
  }
  if (how == QuietEnd::Quiet && (StopSeen() || PortLost())) how = QuietEnd::Stopped;
  if (keep >= 0) SetReadTimeout(keep);
  if (end) *end = how;
  return dropped;
}

int CZAMchan::CheckAckByte(uint8_t b) {
  const int index = b & 0x0F;
  const bool ack = (b & 0x10) != 0;
  if (!AckCheckBitsValid(b)) {
    Diag(ack ? "<BAD ACK %i (0x%02x)>" : "<BAD NACK %i (0x%02x)>", index, b);
    return LINK_NACK;
  }
  answerIndex = index;
  if (ack) {
    Diag("[ACK %i]", index);
    const int expected = NextFrameIndex(linkIndex);
    // The host follows the device even when the index is not the expected one.
    linkIndex = index;
    if (index == expected) return LINK_OK;
    Diag("<ACK index error %i <= %i>", expected, index);
    return LINK_ACK_INDEX;
  }
  Diag("[NACK %i]", index);
  // A NACK names the last frame the device accepted: ours, if all is well.
  if (index == linkIndex) return LINK_NACK;
  Diag("<NACK index error %i <= %i>", linkIndex, index);
  linkIndex = index;
  return LINK_NACK_INDEX;
}

int CZAMchan::ReadAck() {
  const int code = ReadAckByte();
  if (frameObserver) ReportReply(false, code);
  return code;
}

int CZAMchan::ReadAnswer() {
  const int code = ReadAnswerFrame();
  if (frameObserver) ReportReply(true, code);
  return code;
}

void CZAMchan::ReportReply(bool answer, int code) {
  FrameEvent e;
  e.result = code;
  e.diag = code == LINK_OK ? "" : diagText;
  if (code == LINK_NO_REPLY) {
    e.kind = FrameEvent::NoReply;
  } else if (!answer || code >= LINK_ACK_FOR_ANSWER) {
    e.kind = FrameEvent::Ack;
    e.code = answer ? static_cast<uint8_t>(answerWhat) : lastAckByte;
    e.index = e.code & 0x0F;
  } else {
    e.kind = FrameEvent::Answer;
    e.code = static_cast<uint8_t>(answerWhat);
    e.index = answerIndex;
    // The data is plain only once the check sum has passed.
    if (code == LINK_OK || code == LINK_ANSWER_INDEX) {
      e.length = answerLength;
      e.data = answerData.data();
    }
  }
  frameObserver(e);
}

void CZAMchan::ReportRaw(FrameEvent::Kind kind, uint8_t byte) {
  if (!frameObserver) return;
  FrameEvent e;
  e.kind = kind;
  e.code = byte;
  frameObserver(e);
}

int CZAMchan::ReadAckByte() {
  uint8_t b = 0;
  int got = ReadByte(b);
  if (got == 1 && ackProbe == 1) {
    // A device behind a tunnel answers with an extra byte; the last one counts.
    SetReadTimeout(TIMEOUT_PROBE_SECOND_BYTE_MS);
    uint8_t second = 0;
    const int gotSecond = ReadByte(second);
    SetReadTimeout(TIMEOUT_CONNECTED_MS);
    if (gotSecond == 1) {
      b = second;
      ackProbe = 2;
    } else {
      ackProbe = 0;
    }
  }
  if (got != 1) {
    Diag("<NO ack/nack>");
    return LINK_NO_REPLY;
  }
  lastAckByte = b;
  return CheckAckByte(b);
}

int CZAMchan::ReadAnswerFrame() {
  uint8_t what = 0;
  if (ReadByte(what) != 1) {
    Diag("<error rdmsg WHAT>");
    return LINK_NO_REPLY;
  }
  answerWhat = what;
  if (what & 0x80) return CheckAckByte(what) + LINK_ACK_FOR_ANSWER;

  uint8_t index = 0, dlen = 0;
  if (ReadByte(index) != 1) {
    Diag("<error rdmsg INDEX>");
    return LINK_NACK;
  }
  answerIndex = index;
  if (ReadByte(dlen) != 1) {
    Diag("<error rdmsg DLEN>");
    return LINK_NO_DLEN;
  }
  const int n = dlen == 0 ? MAX_FRAME_DATA : dlen;
  answerLength = n;
  // A frame's bytes follow each other on the wire; bytes that trickle in
  // one by one (a chatting firmware read as a frame) would otherwise hold a
  // 256-byte read for up to 256 time-outs. The whole frame gets one.
  const uint64_t frameStart = clock->NowMs();
  const uint64_t frameLimit = static_cast<uint64_t>(readTimeoutMs > 0 ? readTimeoutMs : TIMEOUT_CONNECTED_MS);
  for (int i = 0; i < n; ++i) {
    if (ReadByte(answerData[i]) != 1) {
      Diag("<error rdmsg D %i>", i);
      return LINK_NO_DATA;
    }
    if (i + 1 < n && clock->NowMs() - frameStart > frameLimit) {
      Diag("<error rdmsg D %i: frame too slow>", i + 1);
      return LINK_NO_DATA;
    }
  }
  uint8_t lo = 0, hi = 0;
  if (ReadByte(lo) != 1) {
    Diag("<error rdmsg CRCLO>");
    return LINK_NO_CRCLO;
  }
  if (ReadByte(hi) != 1) {
    Diag("<error rdmsg CRCHI>");
    return LINK_NO_CRCHI;
  }
  // The check sum covers the bytes as received: WHAT, INDEX, DLEN, data.
  uint8_t covered[3 + MAX_FRAME_DATA];
  covered[0] = what;
  covered[1] = index;
  covered[2] = dlen;
  std::memcpy(covered + 3, answerData.data(), static_cast<size_t>(n));
  if (Crc16(covered, static_cast<size_t>(n) + 3, CRC_POLYNOMIAL) != (lo | (hi << 8))) {
    Diag("<CRC_ER>");
    return LINK_CRC_ERROR;
  }
  for (int i = 0; i < n; ++i)
    answerData[i] = DescrambleAnswerByte(answerData[i], static_cast<size_t>(i),
                                         static_cast<size_t>(n), scrambleKey);

  const int expected = NextFrameIndex(linkIndex);
  linkIndex = index;
  if (index == expected) return LINK_OK;
  Diag("<DATA index error %i <- %i>", expected, static_cast<int>(index));
  return LINK_ANSWER_INDEX;
}

int CZAMchan::Transact(uint8_t command, int n, const uint8_t* data) {
  static const uint8_t zero = 0;
  if (n <= 0 || data == nullptr) {
    // An empty request still carries one data byte, 0.
    n = 1;
    data = &zero;
  }
  if (n > MAX_FRAME_DATA) n = MAX_FRAME_DATA;

  const bool scrambled = (command & 0x0F) == SND_DATA;
  frame[0] = command;
  frame[1] = static_cast<uint8_t>(n);  // 256 goes out as 0
  for (int i = 0; i < n; ++i)
    frame[2 + i] = scrambled ? ScrambleRequestByte(data[i], static_cast<size_t>(i), scrambleKey)
                             : data[i];
  const uint16_t crc = Crc16(frame.data(), static_cast<size_t>(n) + 2, CRC_POLYNOMIAL);
  frame[2 + n] = static_cast<uint8_t>(crc & 0xFF);
  frame[3 + n] = static_cast<uint8_t>(crc >> 8);
  WriteBytes(frame.data(), n + 4);
  if (frameObserver) {
    FrameEvent e;
    e.kind = FrameEvent::Request;
    e.code = command;
    e.length = n;
    e.data = data;
    frameObserver(e);
  }

  const int code = (command & 1) ? ReadAnswer() : ReadAck();
  if (code != LINK_OK) AppendDiag(" [%02x|%02x|%02x..]", command, frame[1], data[0]);
  return code;
}

}  // namespace pelmora
