// Finding the bootloader (power-on answer or idle probe) and switching the
// link speed.
#include "link/ZamChannel.h"

namespace pelmora {

namespace {
bool Answered(int code) { return code == LINK_OK || code == LINK_ACK_INDEX; }
}  // namespace

void CZAMchan::ConnectStep() {
  SetReadTimeout(TIMEOUT_CONNECT_POLL_MS);
  uint8_t b = 0;
  if (ReadByte(b) == 1) {
    // Power-on path: only the last byte of a burst counts.
    SetReadTimeout(0);
    uint8_t next = 0;
    while (ReadByte(next) == 1) b = next;
    if (b != BYTE_POWER_ON) return;
    WriteByte(BYTE_LINK_CHECK);
    clock->SleepMs(1);
    SetReadTimeout(0);
    while (ReadByte(next) == 1) {
    }
    SetReadTimeout(TIMEOUT_NOP_AFTER_POWER_ON_MS);
    const int code = SendCmd(NOP);
    if (!Answered(code) || linkIndex != 1) return;
    connected.store(1, std::memory_order_release);
    SetReadTimeout(TIMEOUT_CONNECTED_MS);
    clock->SleepMs(5);
    return;
  }

  // Idle path: a bootloader that is already running says nothing, so probe
  // it every 1000 quiet polls, first at this speed, then at 115200.
  ++connectPolls;
  if (connectPolls < IDLE_PROBE_EVERY || connectPolls % IDLE_PROBE_EVERY != 0) return;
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
    if (Answered(ReadAck())) return 0;
  }
  return 1;
}

int CZAMchan::SetLinkSpeed(int code) {
  if (code < 128) SendCmdByte(SET_SPEED, static_cast<uint32_t>(code) & 0xFF);
  const int baud = SpeedCodeBaud(code);
  const int keepTimeout = readTimeoutMs;
  if (portHandle) portHandle->PurgeInput();
  portHandle.reset();
  // Reopen the same port; a failure shows up as the next transaction failing.
  if (OpenDevice(portPath, baud) == 0 && keepTimeout >= 0) SetReadTimeout(keepTimeout);
  return 0;
}

}  // namespace pelmora
