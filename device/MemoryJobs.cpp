// Memory jobs other than the upload: flash download, EEPROM through the
// processor's TWI registers or through the bootloader, direct flash writes,
// and the tunnel to a device behind the connected one.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/Jobs.h"
#include "link/ZamChannel.h"

namespace pelmora {

namespace {

bool Quit(const CZAMchan& c) { return JobBrokenOff(c); }

// EEPROM kind by hardware key.
struct EepromRow {
  std::initializer_list<int> keys;
  int kind;     // with the bootloader's reversed command set (level AND 2), else kindOld
  int size;
  int access;
  bool needsRev;   // the row holds only with level AND 2
  bool noRev;      // the row holds only without level AND 2
};
const EepromRow kEepromKinds[] = {
    // keys                                                        kind size   access rev    no rev
    {{72, 133, 134, 153, 261, 4215, 4224, 4232, 4243, 4356, 16451, 16522, 16771, 17027, 17283, 17539, 17795},
                                                                   1,   16384, 3,     false, false},
    {{265, 272, 273, 4244, 4245},                                  2,   16384, 3,     false, false},
    {{16489, 16515, 16516, 16521, 21256},                          4,   16384, 3,     false, false},
    {{21254, 21255, 21257, 21264},                                 255, 32768, 3,     true,  false},
    {{21254, 21255, 21257, 21264},                                 3,   32768, 1,     false, true},
    {{24578},                                                      0,   0,     1,     false, false},
    {{28672},                                                      255, 32768, 3,     true,  false},
};

// TWI registers by processor key: port (pull-ups), bit rate, data, control.
struct TwiRow {
  std::initializer_list<int> keys;
  uint8_t port, bitRate, data, control;
};
const TwiRow kTwiRegisters[] = {
    {{4, 5}, 0x35, 0x20, 0x23, 0x56},
    {{6, 7, 134, 135}, 0x35, 0x70, 0x73, 0x74},
    {{21, 39}, 0x28, 0xB8, 0xBB, 0xBC},
    {{22, 23}, 0x2B, 0xB8, 0xBB, 0xBC},
};

constexpr uint8_t TWI_START = 0xE4;
constexpr uint8_t TWI_SEND = 0x84;        // transmit, or receive the last byte without ACK
constexpr uint8_t TWI_RECEIVE_ACK = 0xC4;
constexpr uint8_t TWI_STOP_READ = 0xD4;
constexpr uint8_t TWI_STOP_WRITE = 0x94;
constexpr uint8_t EE_CHIP_WRITE = 0xA0;
constexpr uint8_t EE_CHIP_READ = 0xA1;
constexpr int EE_PAGE = 64;
constexpr int DIRECT_READ_CHUNK = 32;

bool IsTwiKind(int kind) { return kind == 1 || kind == 2 || kind == 4; }

// The processor's TWI registers as one transfer sees them. Every access
// counts: the first one refused ends the transfer, and its reason, with the
// EEPROM address being worked on, goes to diagText.
class TwiBus {
 public:
  explicit TwiBus(CZAMchan& c) : c_(c) {}

  // Pull-ups and bit rate. 0, or 4 when the bootloader refused a store (the
  // job ends at once) and 1 when it refused the address (tried again).
  int SetUp() {
    const uint8_t pullUp = c_.eeKind == 2 ? 0x30 : 0x03;
    const int code = c_.StoreByteAt(c_.twi.port, pullUp) | c_.StoreByteAt(c_.twi.bitRate, 12);
    if (code == 0) return 0;
    Failed("TWI set-up", code & 4 ? c_.twi.port : c_.twi.bitRate);
    return code & 4 ? 4 : 1;
  }
  void Control(uint8_t value) { Store(c_.twi.control, value); }
  void Data(uint8_t value) { Store(c_.twi.data, value); }
  uint8_t LoadData() {
    uint8_t value = 0xFF;
    if (!failed_ && c_.LoadByteAt(c_.twi.data, value) != 0) Failed("TWI register load", c_.twi.data);
    return value;
  }
  // Start condition, chip address for writing and the two address bytes.
  void Address(uint32_t address) {
    at_ = address;
    Control(TWI_START);
    Data(EE_CHIP_WRITE);
    Control(TWI_SEND);
    Data(static_cast<uint8_t>(address >> 8));
    Control(TWI_SEND);
    Data(static_cast<uint8_t>(address));
    Control(TWI_SEND);
  }
  void At(uint32_t address) { at_ = address; }
  bool Failed() const { return failed_; }

 private:
  void Store(uint8_t reg, uint8_t value) {
    if (!failed_ && c_.StoreByteAt(reg, value) != 0) Failed("TWI register store", reg);
  }
  void Failed(const char* what, uint8_t reg) {
    failed_ = true;
    char link[kTextSize];
    std::snprintf(link, sizeof link, "%s", c_.diagText);
    std::snprintf(c_.diagText, sizeof c_.diagText, "EEPROM at 0x%04X: %s 0x%02X failed: %.160s", at_, what, reg, link);
  }

  CZAMchan& c_;
  uint32_t at_ = 0;
  bool failed_ = false;
};

// Puts the EEPROM address in front of the link's text of a failed exchange.
void EepromDiag(CZAMchan& c, uint32_t address) {
  char link[kTextSize];
  std::snprintf(link, sizeof link, "%s", c.diagText);
  std::snprintf(c.diagText, sizeof c.diagText, "EEPROM at 0x%04X: %.200s", address, link);
}

}  // namespace

int ForEachDevicePage(CZAMchan& c, const std::function<int(uint32_t address, uint32_t n)>& page,
                      bool dataPagesOnly) {
  const THexFile& image = c.hexImage;
  const int s = c.head.pageSize;
  if (s <= 0 || !image.data) return 1;
  const int perPage = image.pageSize / 4 + 3;
  // A repeated attempt carries on at the first page not yet done.
  uint32_t start = image.erasePrefix;
  if (c.pageResume > static_cast<int64_t>(start) && c.pageResume < static_cast<int64_t>(image.size))
    start = static_cast<uint32_t>(c.pageResume);
  for (uint32_t a = start; a < image.size; a += static_cast<uint32_t>(s)) {
    if (Quit(c)) return 0;
    c.stageUnits.store(static_cast<int32_t>(a / static_cast<uint32_t>(s)) * perPage, std::memory_order_relaxed);
    const uint32_t index = a / static_cast<uint32_t>(s);
    if (dataPagesOnly && image.pageMap && image.pageSize == s &&
        index < static_cast<uint32_t>(image.pageCount) && image.pageMap[index] == 0)
      continue;
    if (c.ReadPageData(a, s) != 0) return 1;
    const uint32_t n = a + static_cast<uint32_t>(s) >= image.size ? image.size - a : static_cast<uint32_t>(s);
    if (const int code = page(a, n)) return code;
    c.pageResume = static_cast<int64_t>(a) + s;
  }
  c.stageUnits.store(perPage * image.pageCount, std::memory_order_relaxed);
  return 0;
}

int DownloadImage(CZAMchan& c) {
  return ForEachDevicePage(c, [&](uint32_t a, uint32_t n) {
    std::memcpy(c.hexImage.data.get() + a, c.answerData.data(),
                std::min<uint32_t>(n, static_cast<uint32_t>(c.answerLength)));
    return 0;
  });
}

int EepromInfo(CZAMchan& c) {
  c.eeAccess = c.eeProcessorKey = c.eeKind = c.eeSize = c.eeHwKey = 0;
  if (c.connected.load(std::memory_order_acquire) == 0 || c.hwTableStatus != 0 ||
      (c.infoStatus != 0 && c.infoStatus != 255))
    return 0;
  const DeviceHead& h = c.head;
  c.eeProcessorKey = h.family == FAMILY_AVR ? h.avrTable[5] : h.typeAnswer[8] * 256 + h.typeAnswer[9];
  c.eeHwKey = h.family == FAMILY_AVR ? h.avrTable[2] | (h.avrTable[3] << 8) : h.typeAnswer[4] | (h.typeAnswer[5] << 8);
  for (const TwiRow& row : kTwiRegisters)
    if (std::find(row.keys.begin(), row.keys.end(), c.eeProcessorKey) != row.keys.end())
      c.twi = {true, row.port, row.bitRate, row.data, row.control};
  const bool rev = c.commandSetLevel >= 0 && (c.commandSetLevel & 2);
  for (const EepromRow& row : kEepromKinds) {
    if (std::find(row.keys.begin(), row.keys.end(), c.eeHwKey) == row.keys.end()) continue;
    if ((row.needsRev && !rev) || (row.noRev && rev)) continue;
    c.eeKind = row.kind;
    c.eeSize = row.size;
    c.eeAccess = row.access;
    break;
  }
  // A TWI EEPROM on a processor whose registers we do not know cannot be
  // reached: driving the registers of an earlier device would write into
  // arbitrary I/O addresses of this one.
  if (IsTwiKind(c.eeKind) && !c.twi.known) c.eeAccess &= ~2;
  c.eeSizeLimit = c.eeSize;
  return c.eeAccess;
}

// Leaves the reason for an EEPROM that cannot be used where the job's
// failure detail picks it up.
int NoEeprom(CZAMchan& c) {
  if (IsTwiKind(c.eeKind) && !c.twi.known)
    std::snprintf(c.diagText, sizeof c.diagText, "EEPROM: TWI registers of processor %i unknown", c.eeProcessorKey);
  else
    std::snprintf(c.diagText, sizeof c.diagText, "EEPROM: not accessible (kind %i)", c.eeKind);
  return 1;
}

int ReadEeprom(CZAMchan& c) {
  if (Quit(c)) return 0;
  EepromInfo(c);
  if (!(c.eeAccess & 2)) return NoEeprom(c);
  const int length = std::clamp(c.jobLength, 0, kJobBufferSize);
  if (IsTwiKind(c.eeKind)) {
    TwiBus bus(c);
    bus.At(static_cast<uint32_t>(c.jobStart));
    if (const int setUp = bus.SetUp()) return setUp;
    bus.Address(static_cast<uint32_t>(c.jobStart));
    bus.Control(TWI_START);  // repeated start, now for reading
    c.Sleep(10);
    bus.Data(EE_CHIP_READ);
    bus.Control(TWI_SEND);
    for (int i = 0; i < length && !bus.Failed(); ++i) {
      if (Quit(c)) {
        bus.Control(TWI_STOP_READ);
        return 0;
      }
      c.stageUnits.store(i, std::memory_order_relaxed);
      bus.At(static_cast<uint32_t>(c.jobStart + i));
      bus.Control(i + 1 == length ? TWI_SEND : TWI_RECEIVE_ACK);
      c.jobBuffer[static_cast<size_t>(i)] = bus.LoadData();
    }
    if (bus.Failed()) return 1;
    c.Sleep(10);
    bus.Control(TWI_STOP_READ);
    return bus.Failed() ? 1 : 0;
  }
  if (c.eeKind == 255) {
    c.CheckLink();
    c.CheckLink();
    for (int o = 0; o < length; o += DIRECT_READ_CHUNK) {
      if (Quit(c)) return 0;
      const int count = std::min(DIRECT_READ_CHUNK, length - o);
      c.stageUnits.store(o, std::memory_order_relaxed);
      const uint32_t address = static_cast<uint32_t>(c.jobStart + o) & 0xFFFF;
      const int code = c.SendCmd24(LD, address | static_cast<uint32_t>(count) << 16);
      if (code != 0 || c.answerLength != count + 3) {
        if (code == 0)
          std::snprintf(c.diagText, sizeof c.diagText, "LD answered %d bytes, not %d", c.answerLength, count + 3);
        EepromDiag(c, address);
        return 4;
      }
      std::memcpy(c.jobBuffer.data() + o, c.answerData.data() + 3, static_cast<size_t>(count));
    }
    return 0;
  }
  return 0;
}

int WriteEeprom(CZAMchan& c) {
  if (Quit(c)) return 0;
  EepromInfo(c);
  if (!(c.eeAccess & 2)) return NoEeprom(c);
  const int length = std::clamp(c.jobLength, 0, kJobBufferSize);
  const int start = c.jobStart;
  if (length == 0) {
    std::snprintf(c.diagText, sizeof c.diagText, "nothing to write");
    return 2;
  }
  if (IsTwiKind(c.eeKind)) {
    TwiBus bus(c);
    bus.At(static_cast<uint32_t>(start));
    if (const int setUp = bus.SetUp()) return setUp;
    int i = 0;
    for (int q = start - start % EE_PAGE; q < start + length && !bus.Failed(); q += EE_PAGE) {
      int a = std::max(q, start);
      bus.Address(static_cast<uint32_t>(a));
      while (i < length && a < q + EE_PAGE && !bus.Failed()) {
        if (Quit(c)) {
          bus.Control(TWI_STOP_READ);
          return 0;
        }
        c.stageUnits.store(i, std::memory_order_relaxed);
        bus.At(static_cast<uint32_t>(a));
        bus.Data(c.jobBuffer[static_cast<size_t>(i)]);
        bus.Control(TWI_SEND);
        ++i;
        ++a;
      }
      // A page whose bytes did not all go out is not committed.
      if (bus.Failed()) break;
      bus.Control(TWI_STOP_WRITE);
      c.Sleep(20);  // the chip's write cycle
    }
    return bus.Failed() ? 1 : 0;
  }
  if (c.eeKind == 255) {
    int i = 0;
    for (int q = start - start % EE_PAGE; q < start + length; q += EE_PAGE) {
      if (Quit(c)) return 0;
      const int a = std::max(q, start);
      const int count = std::min(q + EE_PAGE - a, start + length - a);
      uint8_t frame[3 + EE_PAGE];
      frame[0] = static_cast<uint8_t>(a);
      frame[1] = static_cast<uint8_t>(a >> 8);
      frame[2] = static_cast<uint8_t>(count);
      for (int k = 0; k < count; ++k, ++i) {
        c.stageUnits.store(i, std::memory_order_relaxed);
        frame[3 + k] = c.jobBuffer[static_cast<size_t>(i)];
      }
      if (const int code = c.Transact(ST, 3 + count, frame)) {
        EepromDiag(c, static_cast<uint32_t>(a));
        // A refusal ends the job; any other link failure (no reply, a bad
        // check sum or index) is tried again, within the stage's attempts.
        return code == LINK_NACK ? 2 : 1;
      }
    }
    return 0;
  }
  return 0;
}

int WriteDirectBytes(CZAMchan& c) {
  // One frame carries 1 to 255 bytes; anything else is refused before the
  // device is touched (a length of 0 would otherwise store a 0x00 byte).
  if (c.jobLength < 1 || c.jobLength > 255 || c.jobData == nullptr) {
    std::snprintf(c.diagText, sizeof c.diagText, "direct write: length %d outside 1..255", c.jobLength);
    return 1;
  }
  if (const int code = c.SendCmdByte(SND_SPEC, SPEC_PREPARE)) return code;
  const uint32_t start = static_cast<uint32_t>(c.jobStart);
  const uint32_t length = static_cast<uint32_t>(c.jobLength);
  const DeviceHead& h = c.head;
  // The bootloader's own range is never written; the job still reports 0.
  if (start + length <= static_cast<uint32_t>(h.protectStart) || start > static_cast<uint32_t>(h.protectEnd)) {
    const bool sh2 = h.family == FAMILY_SH2;
    if (sh2) c.SetReadTimeout(220);
    const int code = c.MergeWrite(start, c.jobData, static_cast<int>(length));
    if (sh2) c.SetReadTimeout(TIMEOUT_CONNECTED_MS);
    if (code != 0) return 1;
  }
  return 0;
}

int RunTunnel(CZAMchan& c, int code) {
  int result = 0;
  uint8_t b = 0;
  const auto drain = [&] {
    while (c.ReadByte(b) == 1) {
    }
  };
  if (code == 0) {
    c.SendCmdByte(SND_SPEC, SPEC_TUNNEL_21);
    c.SendCmdByte(SND_SPEC, SPEC_TUNNEL_28);
    c.SetReadTimeout(0);
    c.Sleep(250);
    drain();
    c.Sleep(230);
    drain();
    // The device behind announces itself after its power-on.
    for (int i = 0; i < 200; ++i) {
      c.Sleep(1);
      if (c.ReadByte(b) == 1 && b == BYTE_POWER_ON) break;
    }
    drain();
    c.SetReadTimeout(20);
    c.CheckLink();
    c.SetReadTimeout(100);
    c.ConnectStep();
    c.SetReadTimeout(100);
    result = 0;
  } else if (code == 255) {
    if (c.extendedBoot) {
      c.SendCmd(RESET);
      c.SendCmdByte(SND_SPEC, SPEC_TUNNEL_29);
      c.Sleep(1);
      c.SetReadTimeout(0);
      drain();
      c.SetReadTimeout(TIMEOUT_CONNECTED_MS);
      result = c.SendCmdByte(SND_SPEC, SPEC_TUNNEL_20);
    }
  } else {
    return 0;
  }
  c.jobKind.store(JOB_RDHEAD, std::memory_order_relaxed);
  c.stage.store(0, std::memory_order_relaxed);
  return result;
}

}  // namespace pelmora
