// Finding the bootloader (power-on answer or idle probe) and switching the
// link speed.
#include <algorithm>

#include "link/ZamChannel.h"

namespace pelmora {

namespace {
bool Answered(int code) { return code == LINK_OK || code == LINK_ACK_INDEX; }

// The first quiet poll probes at once: a bootloader that already runs
// answers within milliseconds, and a device that is off ignores the probe
// as it ignores every later one. From then on every 1000th poll.
bool ProbeDue(int polls) { return polls == 1 || (polls > 0 && polls % IDLE_PROBE_EVERY == 0); }
int NextProbe(int polls) { return polls < 1 ? 1 : (polls / IDLE_PROBE_EVERY + 1) * IDLE_PROBE_EVERY; }
}  // namespace

// Polling a quiet line as a 1 ms pause and a 1 ms read is a thousand
// wake-ups a second for nothing. The wait for a byte is one blocking call
// instead, as long as the polls it stands for would have taken: a power-on
// byte still ends it at once, and the idle probe still comes on every
// 1000th poll. The last poll before a probe is ConnectStep's own.
void CZAMchan::AwaitLine() {
  int polls = probeAfterAnswer ? 0 : QUIET_WAIT_MAX_MS / CONNECT_POLL_MS;
  if (idleProbe) polls = std::min(polls, NextProbe(connectPolls) - connectPolls - 1);
  if (!portHandle || polls <= 0 || !portHandle->CanWaitForInput()) {
    clock->SleepMs(1);
    return;
  }
  const uint64_t start = clock->NowMs();
  // The polls, and the pause before ConnectStep's own.
  portHandle->WaitForInput(polls * CONNECT_POLL_MS + 1);
  const auto quiet = static_cast<int>((clock->NowMs() - start) / CONNECT_POLL_MS);
  connectPolls += std::min(quiet, polls);
}

bool CZAMchan::AnswerPowerOn() {
  WriteByte(BYTE_LINK_CHECK);
  ReportRaw(FrameEvent::RawOut, BYTE_LINK_CHECK);
  // An announcement the device sent just before our answer reached it is
  // still on its way: wait for a quiet line, not a fixed moment, or it
  // lands in the NOP's acknowledgement. A device that goes on announcing
  // never heard us: try again on the next poll.
  clock->SleepMs(1);
  const int latency = portHandle ? portHandle->InputLatencyMs() : -1;
  SetReadTimeout(latency < 0 ? QUIET_AFTER_LINK_CHECK_MS
                             : std::min(QUIET_AFTER_LINK_CHECK_MS, latency + QUIET_MARGIN_MS));
  uint8_t next = 0;
  for (int dropped = 0; ReadByte(next) == 1;)
    if (++dropped >= MAX_ANNOUNCEMENTS_IN_FLIGHT) return false;
  SetReadTimeout(TIMEOUT_NOP_AFTER_POWER_ON_MS);
  const int code = SendCmd(NOP);
  if (!Answered(code) || linkIndex != 1) return false;
  SetReadTimeout(TIMEOUT_CONNECTED_MS);
  return true;
}

void CZAMchan::ConnectStep() {
  SetReadTimeout(TIMEOUT_CONNECT_POLL_MS);
  uint8_t b = 0;
  if (ReadByte(b) == 1) {
    // Power-on path: only the last byte of a burst counts.
    SetReadTimeout(0);
    uint8_t next = 0;
    for (int n = 0; n < MAX_DISCARDED_BYTES && ReadByte(next) == 1; ++n) b = next;
    ReportRaw(FrameEvent::RawIn, b);
    if (b != BYTE_POWER_ON) return;
    if (!AnswerPowerOn()) {
      // The device may have heard us all the same, its acknowledgement
      // behind a late announcement (an adapter slower than the quiet line
      // allowed for): then it waits quietly and announces no more.
      probeAfterAnswer = true;
      return;
    }
    connected.store(1, std::memory_order_release);
    clock->SleepMs(5);
    return;
  }

  // Idle path: a bootloader that is already running says nothing, so probe
  // it, first at this speed, then at 115200. Without the idle probe only a
  // device that has just been answered is probed, once.
  const bool followUp = probeAfterAnswer;
  if (!idleProbe && !followUp) return;
  if (idleProbe) ++connectPolls;
  if (!followUp && !ProbeDue(connectPolls)) return;
  probeAfterAnswer = false;
  if (followUp) {
    // What is left of the failed exchange goes first; a device still
    // announcing is answered by the next poll.
    QuietEnd end = QuietEnd::Quiet;
    DiscardLateInput(&end);
    if (end != QuietEnd::Quiet) return;
  }
  // The poll's 1 ms is no time for an answer through a USB adapter.
  SetReadTimeout(TIMEOUT_IDLE_PROBE_MS);
  const auto connectNow = [this] {
    connected.store(1, std::memory_order_release);
    SetReadTimeout(TIMEOUT_CONNECTED_MS);
    clock->SleepMs(5);
  };
  if (CheckLink() == 0) {
    clock->SleepMs(1);
    if (Answered(SendCmd(NOP))) {
      connectNow();
      return;
    }
  }
  // A device that has just announced itself did so at this rate.
  if (followUp) return;
  SetLinkSpeed(SPEED_HOST_ONLY | SPEED_115200);
  clock->SleepMs(1);
  if (CheckLink() != 0) {
    SetLinkSpeed(SPEED_HOST_ONLY | SPEED_57600);
    return;
  }
  clock->SleepMs(1);
  if (Answered(SendCmd(NOP))) {
    connectNow();
    return;
  }
  SetLinkSpeed(SPEED_HOST_ONLY | SPEED_57600);
}

int CZAMchan::CheckLink() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    WriteByte(BYTE_LINK_CHECK);
    ReportRaw(FrameEvent::RawOut, BYTE_LINK_CHECK);
    if (Answered(ReadAck())) return 0;
  }
  return 1;
}

int CZAMchan::SetLinkSpeed(int code) {
  const int sent = code < 128 ? SendCmdByte(SET_SPEED, static_cast<uint32_t>(code) & 0xFF) : LINK_OK;
  PortSettings before;
  const int oldBaud = portHandle && portHandle->GetSettings(before) ? before.baud : 0;
  const int baud = SpeedCodeBaud(code);
  const int keepTimeout = readTimeoutMs;
  const auto reopen = [&](int rate) {
    if (portHandle) portHandle->PurgeInput();
    portHandle.reset();
    // Reopen the same port. Without it nothing can reach the device any
    // more: the port counts as gone, and the com thread ends.
    if (OpenDevice(portPath, rate) != 0)
      portLost.store(1, std::memory_order_release);
    else if (keepTimeout >= 0)
      SetReadTimeout(keepTimeout);
  };
  reopen(baud);
  // Without its acknowledgement we cannot know whether the device switched
  // (the command may have been lost on the way): ask at the new rate, and
  // if nobody answers there, go back to the old one. Left apart, the two
  // ends would never hear each other again.
  if (sent != LINK_OK && oldBaud > 0 && oldBaud != baud && CheckLink() != 0) {
    reopen(oldBaud);
    if (CheckLink() != 0) reopen(baud);
  }
  return 0;
}

}  // namespace pelmora
