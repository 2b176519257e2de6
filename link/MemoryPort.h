// An in-memory serial port: the channel's bytes go to a peer object in the
// same process (the simulated device) instead of a device file. Time is
// whatever the given clock says, so a read time-out of 800 ms costs nothing
// on a virtual clock. The peer sees the line's baud rate and may ignore
// bytes sent at a rate it is not listening on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "link/LinkClock.h"
#include "link/SerialPort.h"

namespace pelmora {

class MemoryPeer {
 public:
  virtual ~MemoryPeer() = default;
  // The host wrote one byte on a line running at `baud`.
  virtual void HostToDevice(uint8_t byte, int baud) = 0;
  // Lets the peer run until `nowMs` (it may queue bytes for the host).
  virtual void RunUntil(uint64_t nowMs) = 0;
  // Next byte for a host listening at `baud`; false when none is waiting.
  virtual bool DeviceToHost(uint8_t& byte, int baud) = 0;
  // Drops what the host has not read yet.
  virtual void PurgeHostInput() = 0;
  // The host asserted or released a modem line; false when the peer's line
  // has no such wire (the port then reports it as missing).
  virtual bool ModemLineChanged(ModemLine /*line*/, bool /*asserted*/) { return false; }
};

// Counts of what the channel did to the port, for tests.
struct MemoryPortStats {
  int opens = 0;
  int setTimeoutCalls = 0;
  int purges = 0;
  int readCalls = 0;   // ReadByte
  int writeCalls = 0;  // WriteByte and Write, one per call whatever its length
  int waits = 0;       // ReadByte calls that had to wait, and WaitForInput
  // A slow driver: the next this many looks at the output queue find a byte
  // still in it (-1: it never empties).
  int queuedOutputLooks = 0;
  int outputLooks = 0;  // OutputQueued
  int inputLatencyMs = -1;  // what the port says of its latency
};

// Opens MemoryPorts on one peer, whatever the path. `failOpen` makes every
// open fail (as a missing device would).
class MemoryPortOpener : public PortOpener {
 public:
  MemoryPortOpener(std::shared_ptr<MemoryPeer> peer, std::shared_ptr<LinkClock> clock);
  std::unique_ptr<SerialPort> Open(const std::string& path, std::string& error) override;

  bool failOpen = false;
  MemoryPortStats stats;  // touched only by the thread that owns the port

  // The device disappears, as a USB adapter pulled out: the ports opened so
  // far say they are gone and fail every call at once, and new opens fail
  // until Replug. Either may be called from any thread.
  void Vanish();
  void Replug();

 private:
  std::mutex goneLock_;
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);  // under goneLock_
  std::shared_ptr<MemoryPeer> peer_;
  std::shared_ptr<LinkClock> clock_;
};

}  // namespace pelmora
