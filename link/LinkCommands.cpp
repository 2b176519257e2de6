// Command primitives: argument helpers, addressing, page reads and writes
// through the bootloader's page buffer, and single-byte access.
#include <cstdio>

#include "link/ZamChannel.h"

namespace pelmora {

int CZAMchan::SendValue(uint8_t command, uint32_t value, int bytes) {
  uint8_t data[4];
  for (int i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  return Transact(command, bytes, data);
}

int CZAMchan::SendCmd(uint8_t command) { return SendValue(command, 0, 1); }
int CZAMchan::SendCmdByte(uint8_t command, uint32_t value) { return SendValue(command, value, 1); }
int CZAMchan::SendCmdWord(uint8_t command, uint32_t value) { return SendValue(command, value, 2); }
int CZAMchan::SendCmd24(uint8_t command, uint32_t value) { return SendValue(command, value, 3); }
int CZAMchan::SendCmd32(uint8_t command, uint32_t value) { return SendValue(command, value, 4); }

// A command is tried at most three times. An ACK with a wrong index is never
// repeated: the device may have acted on the command already. Before a
// retry the line must be quiet (PauseBeforeRetry).
template <typename Command>
int CZAMchan::Retry(Command&& command) {
  for (int attempt = 0; attempt < COMMAND_TRIES; ++attempt) {
    const int code = command();
    if (code == LINK_OK) return 0;
    if (code == LINK_ACK_INDEX || !RetryMayHelp()) return 1;
    if (attempt + 1 < COMMAND_TRIES && !PauseBeforeRetry()) return 1;
  }
  return 1;
}

// A reply that missed its time-out may still come, in order, behind the
// failed exchange: read as the retry's answer it would carry the expected
// index, and every exchange after it would be one frame behind. So a retry
// waits for a quiet line (longer than the 30 ms retry wait), dropping what
// comes meanwhile. Then a link check asks where the device's frame index
// stands: when the failed command was served but its reply was lost or
// dropped here, the device is one frame ahead, and the retry's
// acknowledgement would otherwise look like one for a command we never sent.
// A reply later still arrives during the link check and is taken for its
// acknowledgement; the real one then follows at once, so the line must stay
// quiet after the check too, or it all starts again. Every command retried
// here may be served twice without harm.
static_assert(QUIET_BEFORE_RETRY_MS >= RETRY_WAIT_MS);
bool CZAMchan::PauseBeforeRetry() {
  // One quiet-line wait; false when it met something a retry cannot mend.
  const auto quiet = [this](int& dropped) {
    QuietEnd end = QuietEnd::Quiet;
    dropped = DiscardLateInput(&end);
    if (end == QuietEnd::Announcing) AnswerRestart();
    if (end == QuietEnd::KeptTalking) NoteLineTrouble(LINE_KEPT_TALKING);
    return end == QuietEnd::Quiet;
  };
  int dropped = 0;
  for (int round = 0; round < 3 && RetryMayHelp(); ++round) {
    if (!quiet(dropped)) break;
    WriteByte(BYTE_LINK_CHECK);
    if (ReadAck() == LINK_NO_REPLY) break;  // nothing to follow; the retry will tell
    if (!quiet(dropped) || dropped == 0) break;
  }
  return RetryMayHelp();
}

bool CZAMchan::RetryMayHelp() const { return !PortLost() && !StopRequested() && lineTrouble == LINE_FINE; }

void CZAMchan::NoteLineTrouble(int trouble) {
  lineTrouble = trouble;
  std::snprintf(lineTroubleText, sizeof lineTroubleText, "%s", diagText);
}

// The device was switched off and on (or reset itself) while a job waited
// for its answer; now it announces itself and waits for the power-on
// answer. Left unanswered it would be taken for noise until the job gave
// up. Every bootloader starts at the power-on rate, so the host goes back
// to it first.
void CZAMchan::AnswerRestart() {
  headFresh.store(0, std::memory_order_relaxed);
  PortSettings settings;
  if (portHandle && portHandle->GetSettings(settings) && settings.baud != CONNECT_BAUD)
    SetLinkSpeed(SPEED_HOST_ONLY | SPEED_57600);
  const bool answered = AnswerPowerOn();
  if (!answered) {
    // Not heard, or its NOP went wrong: the com thread finds it again as at
    // power-on (and probes it at once, in case it waits quietly).
    connected.store(0, std::memory_order_release);
    probeAfterAnswer = true;
    SetReadTimeout(TIMEOUT_CONNECTED_MS);
  }
  Diag(answered ? "<device restarted: its power-on announcement answered, link up again>"
                : "<device restarted: its power-on announcement answered, connecting again>");
  NoteLineTrouble(LINE_DEVICE_RESTARTED);
}

int CZAMchan::TryThrice(const std::function<int()>& command) {
  int code = LINK_NO_REPLY;
  for (int attempt = 0; attempt < COMMAND_TRIES; ++attempt) {
    code = command();
    if (code == LINK_OK || code == LINK_ACK_INDEX || !RetryMayHelp()) return code;
    if (attempt + 1 < COMMAND_TRIES && !PauseBeforeRetry()) return code;
  }
  return code;
}

int CZAMchan::SetAddress(uint32_t address, uint8_t flags) {
  const uint8_t command = static_cast<uint8_t>(SET_ADR | flags);
  // SH-2 addresses always take four bytes; others three once the flash
  // reaches 64 KiB.
  const int width = head.family == FAMILY_SH2 ? 4 : head.flashTop >= 65536 ? 3 : 2;
  return Retry([&] { return SendValue(command, address, width); });
}

int CZAMchan::ReadPageData(uint32_t address, int count) {
  if (SetAddress(address, 0) != 0) return 1;
  // The bytes a short answer leaves out would still hold an earlier read.
  return Retry([&] {
    const int code = SendCmdByte(GET_DATA | FLAG_RDPG, static_cast<uint32_t>(count));
    if (code != LINK_OK || answerLength >= count) return code;
    Diag("<short answer %i of %i>", answerLength, count);
    return static_cast<int>(LINK_SHORT_ANSWER);
  });
}

int CZAMchan::WritePage(uint32_t address, uint32_t expectedPointer, const uint8_t* data,
                        int count) {
  if (address == 0 && head.family == FAMILY_DSPIC) {
    // The first 8 bytes of a dsPIC's page 0 (its reset vector) never travel
    // in SND_DATA: load the page, fill from offset 8, then write the buffer.
    // The whole sequence may run again, so a lost byte costs a retry like
    // on any other page rather than the stage.
    if (count < 8) return 1;
    const auto sequence = [&]() -> int {
      if (SetAddress(0, 0) != 0) return LINK_NO_REPLY;
      if (const int code = SendCmd(NOP | FLAG_RDPG)) return code;
      if (SetAddress(8, 0) != 0) return LINK_NO_REPLY;
      if (const int code = Transact(SND_DATA, count - 8, data + 8)) return code;
      if (SetAddress(0, 0) != 0) return LINK_NO_REPLY;
      return Transact(NOP | FLAG_ERPG | FLAG_WRPG, count, data);
    };
    return TryThrice(sequence) == LINK_OK ? 0 : 1;
  }
  if (address != expectedPointer && SetAddress(address, 0) != 0) return 1;
  for (int attempt = 0; attempt < COMMAND_TRIES; ++attempt) {
    const int code = Transact(SND_DATA | FLAG_ERPG | FLAG_WRPG, count, data);
    if (code == LINK_OK) return 0;
    if (code == LINK_ACK_INDEX || !RetryMayHelp()) return 1;
    if (attempt + 1 == COMMAND_TRIES || !PauseBeforeRetry()) break;
    // The refused frame may have moved the pointer: set it again.
    if (SetAddress(address, 0) != 0) return 1;
  }
  return 1;
}

int CZAMchan::MergeWrite(uint32_t address, const uint8_t* data, int count) {
  for (int attempt = 0; attempt < COMMAND_TRIES; ++attempt) {
    // Every load names its page: a write that was served but whose
    // acknowledgement was lost has moved the pointer to the next page.
    if (SetAddress(address, 0) != 0) return 1;
    int code = SendCmd(NOP | FLAG_RDPG);
    if (code == LINK_ACK_INDEX || !RetryMayHelp()) return 1;
    if (code == LINK_OK) {
      // The page buffer now holds the flash page; only our bytes change.
      if (SetAddress(address, 0) != 0) return 1;
      code = Transact(SND_DATA | FLAG_ERPG | FLAG_WRPG, count, data);
      if (code == LINK_OK) return 0;
      if (code == LINK_ACK_INDEX || !RetryMayHelp()) return 1;
    }
    if (attempt + 1 < COMMAND_TRIES && !PauseBeforeRetry()) return 1;
  }
  return 1;
}

int CZAMchan::StoreByteAt(uint32_t address, uint8_t value) {
  if (SetAddress(address, 0) != 0) return 3;
  return SendCmdByte(ST, value) == LINK_OK ? 0 : 4;
}

int CZAMchan::LoadByteAt(uint32_t address, uint8_t& value) {
  if (SetAddress(address, 0) != 0) return 3;
  if (SendCmd(LD) != LINK_OK) return 4;
  value = answerData[0];
  return 0;
}

}  // namespace pelmora
