// A simulated bootloader, written from what the host sends and relies on.
//
// It behaves like a device that was just powered on: it sends 0xEF until the
// host answers 0xBF, then serves request frames (check sum, scrambling and
// frame index as the link defines them), answers the link check with an
// acknowledgement, keeps an address pointer and a page buffer with the load,
// erase and write flags, and serves SET_ADR, NOP, SND_DATA, GET_DATA,
// SET_SPEED, RESET, ST, LD, SND_SPEC and GET_HW_T. Fault switches let tests
// drop replies, corrupt check sums, refuse frames and send wrong indices.
//
// It plugs into the in-memory port (MemoryPeer) and into the pseudo-terminal
// loop of pelmora-sim. All public calls are thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "link/LinkConstants.h"
#include "link/MemoryPort.h"

namespace pelmora {

struct SimConfig {
  int family = 0;              // processor family (0 Atmel AVR, ...)
  uint32_t flashSize = 32768;  // bytes of program memory
  int pageSize = 128;          // bytes of one flash page
  // The bootloader's buffer holds 256 bytes whatever the page size; a page
  // load fills only its first pageSize bytes. With shortPageReads a GET_DATA
  // answers at most pageSize bytes instead of the whole buffer.
  bool shortPageReads = false;
  uint8_t scrambleKey = DEFAULT_SCRAMBLE_KEY;
  bool poweredOn = true;       // false: already past the power-on handshake
  int baud = 57600;            // line rate the device listens on at start
  int announceIntervalMs = 10; // gap between two 0xEF while waiting
  int frameGapMs = 50;         // a pause this long inside a frame drops it
  std::vector<uint8_t> hwTypeAnswer{0x00};  // data of the GET_HW_T answer
};

// Each counter applies to that many of the next frames (of `onlyCommand`'s
// code, when it is 0-15), then stops.
struct SimFaults {
  int dropReplies = 0;    // the frame is served, its reply is lost
  int corruptCrc = 0;     // an answer frame goes out with a wrong check sum
  int nackFrames = 0;     // the frame is refused with a NACK, not served
  int wrongAckIndex = 0;  // the frame is served, its ACK carries a wrong index
  int onlyCommand = -1;
};

// One request frame as the device received it (data descrambled).
struct SimFrame {
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

// A line rate that matches whatever the device listens on: for links that
// carry no rate at all, such as a pseudo-terminal.
constexpr int kAnyRate = -1;

class SimDevice : public MemoryPeer {
 public:
  explicit SimDevice(SimConfig config = {});

  // MemoryPeer: the host's side of the line.
  void HostToDevice(uint8_t byte, int baud) override;
  void RunUntil(uint64_t nowMs) override;
  bool DeviceToHost(uint8_t& byte, int baud) override;
  void PurgeHostInput() override;

  // Power cycle: drop the link state and announce with 0xEF again.
  void PowerOn();

  void SetFaults(const SimFaults& faults);
  SimFaults Faults() const;

  // Inspection, for tests and memory dumps.
  std::vector<uint8_t> Flash() const;
  void SetFlash(uint32_t address, const std::vector<uint8_t>& bytes);
  uint8_t DataByte(uint32_t address) const;
  uint32_t AddressPointer() const;
  int FrameIndex() const;   // index of the last frame served (0 after power-on)
  bool Announcing() const;
  int Baud() const;
  std::vector<SimFrame> Frames() const;  // every frame served or refused
  void ClearFrames();
  int LinkChecks() const;   // 0xBF bytes answered since power-on
  int Resets() const;
  const SimConfig& Config() const { return config_; }

 private:
  void Send(uint8_t byte);
  void SendAck(bool ack, int index);
  void SendAnswer(const std::vector<uint8_t>& data, bool corrupt);
  void HandleFrame();
  bool TakeFault(int& counter, uint8_t command);
  std::vector<uint8_t> Serve(uint8_t command, const std::vector<uint8_t>& data, bool& answered);
  uint32_t PageBase() const;

  mutable std::mutex lock_;
  SimConfig config_;
  SimFaults faults_;
  uint64_t now_ = 0;
  bool clockStarted_ = false;
  uint64_t nextAnnounceMs_ = 0;
  uint64_t lastByteMs_ = 0;
  bool announcing_ = true;
  int baud_ = 57600;
  int index_ = 0;
  int linkChecks_ = 0;
  int resets_ = 0;
  std::vector<uint8_t> rx_;
  std::deque<std::pair<uint8_t, int>> outbox_;  // byte and the rate it went out at
  uint32_t pointer_ = 0;
  std::vector<uint8_t> pageBuffer_;
  std::vector<uint8_t> flash_;
  std::map<uint32_t, uint8_t> data_;
  std::vector<SimFrame> frames_;
};

}  // namespace pelmora
