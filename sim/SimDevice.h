// A simulated bootloader, written from what the host sends and relies on.
//
// It behaves like a device that was just powered on: it sends 0xEF until the
// host answers 0xBF, then serves request frames (check sum, scrambling and
// frame index as the link defines them), answers the link check with an
// acknowledgement, keeps an address pointer and a page buffer with the load,
// erase and write flags, and serves all commands the host sends. Fault
// switches let tests drop replies, corrupt check sums, refuse frames, send
// wrong indices and spoil page writes.
//
// The device itself is a profile (SimConfig, SimProfile.h): the hardware
// type answer, the Atmel hardware table, the information block and the
// note where the family keeps them, a bootloader region that no write
// changes, fuse and lock bytes, an EEPROM served directly (LD/ST with
// address and count) or through a TWI register set, and optionally a
// second device behind a tunnel.
//
// The page buffer holds 256 bytes whatever the page size. A load fills the
// page from flash; the bytes past the page are filled with the flash that
// follows, except those written by SND_DATA since the last load of the same
// page (so the page-size probe sees what a load restores). A write stores
// every page that the buffer's written bytes reach, so a block that crosses
// a page (the Atmel note) lands whole.
//
// RESET restarts the bootloader: with the booting sign 0xA5 it starts the
// firmware and says nothing more until the next PowerOn; otherwise it
// announces itself with 0xEF again.
//
// It plugs into the in-memory port (MemoryPeer) and into the pseudo-terminal
// loop of pelmora-sim. All public calls are thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/LinkConstants.h"
#include "link/MemoryPort.h"
#include "sim/SimProfile.h"

namespace pelmora {

// Each counter applies to that many of the next frames (of `onlyCommand`'s
// code, when it is 0-15), then stops.
struct SimFaults {
  int dropReplies = 0;    // the frame is served, its reply is lost
  int corruptCrc = 0;     // an answer frame goes out with a wrong check sum
  int nackFrames = 0;     // the frame is refused with a NACK, not served
  int nackAfter = 0;      // ... but only after this many frames (of that code) went through
  int wrongAckIndex = 0;  // the frame is served, its ACK carries a wrong index
  int lateReplies = 0;    // the frame is served, its reply goes out lateReplyMs later
  int lateReplyMs = 850;  // just past the host's 800 ms time-out
  // The frame is served and its reply held back delayReplyMs, in order on
  // the line: nothing the device says meanwhile overtakes it.
  int delayedReplies = 0;
  int delayReplyMs = 850;
  int onlyCommand = -1;
  int corruptPageWrites = 0;  // a page write stores one byte wrong (flipped bits); -1 every one
  // With spoilUntil > spoilFrom only writes of pages that reach into
  // [spoilFrom, spoilUntil) are spoilt.
  uint32_t spoilFrom = 0;
  uint32_t spoilUntil = 0;
  // Answers of command code `cutCommand` (0-15) carry only their first
  // `cutTo` data bytes; with cutUntil > cutFrom only those whose address
  // pointer lies in [cutFrom, cutUntil). Counts down like the others; -1
  // cuts every such answer. `onlyCommand` does not apply.
  int cutAnswers = 0;
  int cutCommand = GET_DATA;
  int cutTo = 1;
  uint32_t cutFrom = 0;
  uint32_t cutUntil = 0;
  // A merge write (a page write into the page buffer just loaded from that
  // page) is stored, and its acknowledgement lost. `onlyCommand` does not apply.
  int dropMergeAcks = 0;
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
  // A fixture's reset wire (SimConfig::resetWiring): while the line holds
  // the device in reset it is deaf and silent; let go, it starts as after
  // power-on. Lines with nothing wired change nothing.
  bool ModemLineChanged(ModemLine line, bool asserted) override;
  // Takes the next byte the device sent, with the rate it went out at,
  // whatever the host listens on (for a wire that carries it, SimLine).
  bool TakeOutput(uint8_t& byte, int& rate);

  // Power cycle: drop the link state (and the tunnel) and announce with
  // 0xEF again, also after a firmware start.
  void PowerOn();

  void SetFaults(const SimFaults& faults);
  SimFaults Faults() const;

  // Inspection, for tests and memory dumps. Setters bypass the bootloader
  // region's protection.
  std::vector<uint8_t> Flash() const;
  void SetFlash(uint32_t address, const std::vector<uint8_t>& bytes);
  uint8_t DataByte(uint32_t address) const;  // data space (ST/LD), 0xFF when never stored
  std::vector<uint8_t> Eeprom() const;
  void SetEeprom(uint32_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> Fuses() const;      // as RD_FUSES answers now
  std::vector<uint8_t> InfoBlock() const;  // 48 bytes native (unpacked), empty without one
  std::vector<uint8_t> Note() const;       // 128 bytes, empty without one
  uint8_t BootingSign() const;             // 0xFF without an information block
  uint32_t AddressPointer() const;
  int FrameIndex() const;   // index of the last frame served (0 after power-on)
  bool Announcing() const;
  bool FirmwareRunning() const;  // started by RESET with the booting sign 0xA5
  int PowerCycles() const;       // PowerOn calls and resets let go, since construction
  bool Chattering() const;       // sending SimConfig::chatterMs bytes
  int Baud() const;
  std::vector<SimFrame> Frames() const;  // every frame served or refused
  void ClearFrames();
  int LinkChecks() const;   // 0xBF bytes answered since power-on
  int Resets() const;
  int ProtectedWrites() const;  // writes and erases that the bootloader region refused
  bool TunnelOpen() const;
  // The device behind the tunnel, nullptr without one.
  std::shared_ptr<SimDevice> TunnelDevice() const { return inner_; }
  const SimConfig& Config() const { return config_; }

 private:
  enum class Twi { Idle, Address, AddressHigh, AddressLow, Write, Read, NoAnswer };

  void Send(uint8_t byte);
  void SendAck(bool ack, int index);
  void SendAnswer(const std::vector<uint8_t>& data, bool corrupt);
  void HandleFrame();
  void ForwardTunnelByte(uint8_t byte);
  void PullTunnel();
  bool TakeFault(int& counter, uint8_t command);
  bool TakeCut(uint8_t command);
  // Serves a frame that passed its checks; `refused` makes it a NACK.
  std::vector<uint8_t> Serve(uint8_t command, const std::vector<uint8_t>& data, bool& answered,
                             bool& refused);
  void ServeSpecial(uint8_t code);
  std::vector<uint8_t> ServeLoad(const std::vector<uint8_t>& data, bool& refused);
  void ServeStore(const std::vector<uint8_t>& data, bool& refused);
  void StoreData(uint32_t address, uint8_t value);
  uint8_t LoadData(uint32_t address);
  void TwiControl(uint8_t value);
  uint32_t PageBase() const;
  uint8_t FlashAt(uint32_t address) const;
  bool Protected(uint32_t address) const;
  void LoadPageBuffer();
  void CommitPages(uint32_t base, uint32_t span, bool erase, bool write, uint8_t command);
  uint8_t BootingSignLocked() const;
  void PowerOnLocked();
  std::vector<uint8_t> InfoBlockLocked() const;

  mutable std::mutex lock_;
  SimConfig config_;
  SimFaults faults_;
  std::deque<std::pair<uint8_t, int>> held_;  // late replies, out at heldUntil_
  uint64_t heldUntil_ = 0;
  bool holdInOrder_ = false;  // a delayed reply holds back everything behind it
  uint64_t now_ = 0;
  bool clockStarted_ = false;
  uint64_t nextAnnounceMs_ = 0;
  uint64_t lastByteMs_ = 0;
  bool announcing_ = true;
  bool chattering_ = false;  // see SimConfig::chatterMs
  uint64_t nextChatterMs_ = 0;
  bool firmwareRunning_ = false;
  bool heldInReset_ = false;
  int powerCycles_ = 0;
  int baud_ = 57600;
  int index_ = 0;
  int linkChecks_ = 0;
  int resets_ = 0;
  int protectedWrites_ = 0;
  std::vector<uint8_t> rx_;
  std::deque<std::pair<uint8_t, int>> outbox_;  // byte and the rate it went out at
  uint32_t pointer_ = 0;
  std::vector<uint8_t> pageBuffer_;
  std::vector<bool> bufferWritten_;  // SND_DATA bytes not yet stored or reloaded
  uint32_t bufferBase_ = 0;          // the page the buffer belongs to
  bool bufferLoaded_ = false;        // a load filled the buffer, no write since
  bool mergeWrite_ = false;          // the frame being served is a merge write
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> fuses_;
  std::map<uint32_t, uint8_t> data_;
  std::vector<uint8_t> eeprom_;
  std::vector<SimFrame> frames_;
  bool doubleAck_ = false;

  // The serial EEPROM chip on the TWI bus.
  Twi twi_ = Twi::Idle;
  uint8_t twiData_ = 0xFF;
  uint32_t chipAddress_ = 0;
  std::map<uint32_t, uint8_t> chipPending_;  // page write, stored at the stop condition
  uint64_t chipBusyUntil_ = 0;

  // The device behind the tunnel.
  std::shared_ptr<SimDevice> inner_;
  bool innerPowered_ = false;
  bool tunnelOpen_ = false;
};

}  // namespace pelmora
