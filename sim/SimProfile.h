// SimConfig, the device profile: what a simulated device is (its family,
// memories, tables and peripherals) and how its line behaves. A profile is
// plain data; tests build one directly (usually starting from a ready
// profile, SimProfiles.h), pelmora-sim takes one by name or from a JSON
// file (SimJson.h), and SimDevice serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/LineReset.h"
#include "link/LinkConstants.h"

namespace pelmora {

enum class SimEepromKind {
  None,
  Direct,  // served by the bootloader: LD and ST with address, count and data
  Twi,     // a serial EEPROM chip on the processor's two-wire interface
};

// Data-space addresses of the processor's TWI registers, and the bits of
// the port register that must be set (pull-ups) for the bus to work.
struct SimTwiRegisters {
  uint32_t port = 0;
  uint32_t bitRate = 0;
  uint32_t data = 0;
  uint32_t control = 0;
  uint8_t pullups = 0;
};

// Bytes placed in a memory at start.
struct SimSegment {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

struct SimConfig {
  // ---- The device ----
  std::string name{};          // shown by pelmora-sim and written into dumps
  int family = 0;              // processor family (0 Atmel AVR, 1 dsPIC, 2 SH-2, 3 SAM C21)
  uint32_t flashSize = 32768;  // bytes of program memory
  int pageSize = 128;          // bytes of one flash page
  std::vector<uint8_t> hwTypeAnswer{0x00};  // data of the GET_HW_T answer
  int bootUnits = 0;           // real bootloader size in 256-byte units (the tables may lie)

  // Layout (DeriveLayout fills it from the family's rules). No write or
  // erase changes the bootloader region [bootStart, bootStart + bootSize),
  // nor bytes 0-7 when keepResetVector is set (the bootloader's own reset
  // vector on dsPIC and SH-2).
  uint32_t bootStart = 0;
  uint32_t bootSize = 0;
  bool keepResetVector = false;
  int64_t tableAddress = -1;  // where avrTable lies (Atmel), -1 none
  int64_t infoAddress = -1;   // the information block, -1 none
  bool infoPacked = false;    // stored in the 44-byte packed form (dsPIC, SH-2)
  int64_t noteAddress = -1;   // the note, -1 none

  // Contents. Empty vectors leave the memory erased (0xFF).
  std::vector<uint8_t> avrTable{};   // 6 bytes at tableAddress
  std::vector<uint8_t> infoBlock{};  // 48 bytes, native form (packed when stored if infoPacked)
  std::vector<uint8_t> note{};       // up to 128 bytes
  std::vector<SimSegment> flash{};   // further flash contents (the bootloader's code, firmware)
  std::vector<uint8_t> fuses{};      // the RD_FUSES answer: Atmel 8 bytes (1 = lock byte), ...

  SimEepromKind eepromKind = SimEepromKind::None;
  uint32_t eepromSize = 0;
  std::vector<SimSegment> eeprom{};
  SimTwiRegisters twi{};

  // A device reached through another one's tunnel: it acknowledges the head
  // reader's probe (SND_SPEC 0x2F) twice.
  bool behindTunnel = false;
  // The device behind this one's tunnel (SND_SPEC 0x21 powers it, 0x28
  // opens the tunnel, 0x29 closes it, 0x20 switches it off).
  std::shared_ptr<SimConfig> tunnel{};

  // ---- The line ----
  // With shortPageReads a GET_DATA answers at most pageSize bytes instead of
  // as many as asked from the 256-byte buffer.
  bool shortPageReads = false;
  uint8_t scrambleKey = DEFAULT_SCRAMBLE_KEY;
  bool poweredOn = true;       // false: already past the power-on handshake
  bool firmwareRunning = false;  // starts with its firmware running: silent until a power cycle
  ResetLine resetWiring = ResetLine::none;  // the modem line a fixture wired to the reset pin
  int baud = 57600;            // line rate the device listens on at start
  int announceIntervalMs = 10; // gap between two 0xEF while waiting
  int frameGapMs = 50;         // a pause this long inside a frame drops it
  // From the first frame served after power-on, one byte every chatterMs
  // besides the answers, as a firmware printing on the same UART; 0 never.
  int chatterMs = 0;
};

// flashTop as the hardware type answer gives it: one byte v, 512 * v + 256;
// two or more, 256 * (byte 0 + 256 * byte 1); none, 0.
uint32_t SimFlashTop(const std::vector<uint8_t>& hwTypeAnswer);

// Sets bootStart, bootSize, keepResetVector, tableAddress, infoAddress,
// infoPacked and noteAddress from family, hwTypeAnswer, bootUnits and (for
// the Atmel note) the processor type in avrTable, as a real device of the
// family lays out its flash.
void DeriveLayout(SimConfig& profile);

// A native information block of a device programmed before: version mark
// 240315B+, a programming time in March 2024, a serial number from that
// day, flag 0xFF, booting sign 0xA5.
std::vector<uint8_t> SampleInfoBlock();

// The 44-byte packed form of a 48-byte native block, and back (the sim's
// own, so that a fault in the host's packing shows).
std::vector<uint8_t> SimPackInfo(const std::vector<uint8_t>& native);
std::vector<uint8_t> SimUnpackInfo(const std::vector<uint8_t>& packed);

}  // namespace pelmora
