// The wire between host and device: a UART at each end, so a byte takes 10
// bit times (start bit, 8 data bits, stop bit) at the rate it was sent at,
// and the next byte starts when it is through. SimLine puts a SimDevice
// behind one wire each way; pelmora-sim --paced runs it on the
// pseudo-terminal, and tests run it in-process as a MemoryPeer (PacedLine).
// Times are nanoseconds on the caller's clock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/MemoryPort.h"
#include "sim/SimDevice.h"

namespace pelmora {

// Nanoseconds one byte needs at `rate` baud (10 bits); 0 for an unknown rate.
uint64_t ByteTimeNs(int rate);

class SimWire {
 public:
  struct Byte {
    uint8_t value = 0;
    int rate = 0;   // the rate it was sent at
    int tag = 0;    // passed through for the receiving end
    uint64_t arrivesNs = 0;
  };

  // Paced: bytes take their time; not paced: they arrive as they are sent
  // (a pseudo-terminal), and are only counted.
  explicit SimWire(bool paced = true) : paced_(paced) {}

  // Puts a byte on the wire at `nowNs`, or when the one before is through.
  void Send(uint8_t value, int rate, uint64_t nowNs, int tag = 0);
  // Takes the first byte that is through by `nowNs`.
  bool Receive(uint64_t nowNs, Byte& out);
  // When the first byte on the wire is through; none when the wire is empty.
  std::optional<uint64_t> NextArrivalNs() const;
  // When the last byte on the wire is through.
  std::optional<uint64_t> LastArrivalNs() const;
  // Drops the bytes that are through by `nowNs` (a purge at the receiving
  // end; bytes still on the way arrive later).
  void DropArrived(uint64_t nowNs);
  size_t Waiting() const { return bytes_.size(); }

  // Bytes sent, per line rate, and the least time they need on a wire.
  const std::map<int, uint64_t>& BytesAtRate() const { return counts_; }
  uint64_t Bytes() const;
  double BoundSeconds() const;

  // The receiving end hands every byte on this much later: a USB adapter's
  // latency timer, or a loaded machine.
  uint64_t latencyNs = 0;

 private:
  bool paced_;
  std::deque<Byte> bytes_;
  uint64_t freeAtNs_ = 0;
  std::map<int, uint64_t> counts_;
};

// A device with a wire each way.
class SimLine {
 public:
  SimLine(SimDevice& device, bool paced);

  // The host sends `value` at its line rate `rate`; the device judges it as
  // sent at `heardAs` (kAnyRate on a line that carries no rate).
  void FromHost(uint8_t value, int rate, int heardAs, uint64_t nowNs);
  // Runs the device up to `nowNs`: it gets the host's bytes that are
  // through, and what it says goes on the wire back.
  void Run(uint64_t nowNs);
  // The next byte through to the host, with the rate it was sent at.
  bool ToHost(uint64_t nowNs, uint8_t& value, int& rate);
  // When Run has something to do next: the host's bytes are all through,
  // or the device's next byte is; none when both wires are empty.
  std::optional<uint64_t> NextEventNs() const;
  // The host drops what has reached it.
  void PurgeHost(uint64_t nowNs);

  // "host to device 123 bytes (57600 baud: 100, 115200 baud: 23), device
  // to host ...; at least 0.012 s on the wire"
  std::string Summary() const;
  // The same as a JSON object text: {"hostToDevice": {"57600": 100, ...},
  // "deviceToHost": {...}, "boundSeconds": 0.012}
  std::string SummaryJson() const;

  SimWire toDevice;
  SimWire toHost;

 private:
  void TakeOutput(uint64_t atNs);
  SimDevice& device_;
};

// A SimLine as the in-memory port's peer: the in-process device on a paced
// wire, on the port's (virtual) clock. Thread-safe.
class PacedLine : public MemoryPeer {
 public:
  explicit PacedLine(std::shared_ptr<SimDevice> device, uint64_t latencyMs = 0);

  void HostToDevice(uint8_t byte, int baud) override;
  void RunUntil(uint64_t nowMs) override;
  bool DeviceToHost(uint8_t& byte, int baud) override;
  void PurgeHostInput() override;

  std::string Summary() const;
  uint64_t BytesToDevice() const;
  uint64_t BytesToHost() const;
  double BoundSeconds() const;
  const std::shared_ptr<SimDevice>& Device() const { return device_; }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<SimDevice> device_;
  SimLine line_;
  uint64_t nowNs_ = 0;
};

}  // namespace pelmora
