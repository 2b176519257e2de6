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

bool Quit(const CZAMchan& c) { return c.quitRequested.load(std::memory_order_acquire) != 0; }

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

// Points the processor's TWI at the EEPROM: pull-ups and bit rate.
int TwiSetUp(CZAMchan& c) {
  const uint8_t pullUp = c.eeKind == 2 ? 0x30 : 0x03;
  return c.StoreByteAt(c.twi.port, pullUp) | c.StoreByteAt(c.twi.bitRate, 12);
}

void Control(CZAMchan& c, uint8_t value) { c.StoreByteAt(c.twi.control, value); }
void Data(CZAMchan& c, uint8_t value) { c.StoreByteAt(c.twi.data, value); }

// Start condition, chip address for writing and the two address bytes.
void TwiAddress(CZAMchan& c, uint32_t address) {
  Control(c, TWI_START);
  Data(c, EE_CHIP_WRITE);
  Control(c, TWI_SEND);
  Data(c, static_cast<uint8_t>(address >> 8));
  Control(c, TWI_SEND);
  Data(c, static_cast<uint8_t>(address));
  Control(c, TWI_SEND);
}

}  // namespace

int ForEachDevicePage(CZAMchan& c, const std::function<int(uint32_t address, uint32_t n)>& page) {
  const THexFile& image = c.hexImage;
  const int s = c.head.pageSize;
  if (s <= 0 || !image.data) return 1;
  const int perPage = image.pageSize / 4 + 3;
  for (uint32_t a = image.erasePrefix; a < image.size; a += static_cast<uint32_t>(s)) {
    if (Quit(c)) return 0;
    c.stageUnits.store(static_cast<int32_t>(a / static_cast<uint32_t>(s)) * perPage, std::memory_order_relaxed);
    if (c.ReadPageData(a, s) != 0) return 1;
    const uint32_t n = a + static_cast<uint32_t>(s) >= image.size ? image.size - a : static_cast<uint32_t>(s);
    if (const int code = page(a, n)) return code;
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
  EepromInfo(c);
  if (!(c.eeAccess & 2)) return NoEeprom(c);
  const int length = std::clamp(c.jobLength, 0, kJobBufferSize);
  if (IsTwiKind(c.eeKind)) {
    if (const int setUp = TwiSetUp(c)) return setUp;
    TwiAddress(c, static_cast<uint32_t>(c.jobStart));
    Control(c, TWI_START);  // repeated start, now for reading
    c.Sleep(10);
    Data(c, EE_CHIP_READ);
    Control(c, TWI_SEND);
    for (int i = 0; i < length; ++i) {
      if (Quit(c)) {
        Control(c, TWI_STOP_READ);
        return 0;
      }
      c.stageUnits.store(i, std::memory_order_relaxed);
      Control(c, i + 1 == length ? TWI_SEND : TWI_RECEIVE_ACK);
      uint8_t value = 0xFF;
      c.LoadByteAt(c.twi.data, value);
      c.jobBuffer[static_cast<size_t>(i)] = value;
    }
    c.Sleep(10);
    Control(c, TWI_STOP_READ);
    return 0;
  }
  if (c.eeKind == 255) {
    c.CheckLink();
    c.CheckLink();
    for (int o = 0; o < length; o += DIRECT_READ_CHUNK) {
      const int count = std::min(DIRECT_READ_CHUNK, length - o);
      c.stageUnits.store(o, std::memory_order_relaxed);
      const uint32_t address = static_cast<uint32_t>(c.jobStart + o) & 0xFFFF;
      if (c.SendCmd24(LD, address | static_cast<uint32_t>(count) << 16) != 0 || c.answerLength != count + 3)
        return 4;
      std::memcpy(c.jobBuffer.data() + o, c.answerData.data() + 3, static_cast<size_t>(count));
    }
    return 0;
  }
  return 0;
}

int WriteEeprom(CZAMchan& c) {
  EepromInfo(c);
  if (!(c.eeAccess & 2)) return NoEeprom(c);
  const int length = std::clamp(c.jobLength, 0, kJobBufferSize);
  const int start = c.jobStart;
  if (IsTwiKind(c.eeKind)) {
    if (const int setUp = TwiSetUp(c)) return setUp;
    int i = 0;
    for (int q = start - start % EE_PAGE; q < start + length; q += EE_PAGE) {
      int a = std::max(q, start);
      TwiAddress(c, static_cast<uint32_t>(a));
      while (i < length && a < q + EE_PAGE) {
        if (Quit(c)) {
          Control(c, TWI_STOP_READ);
          return 0;
        }
        c.stageUnits.store(i, std::memory_order_relaxed);
        Data(c, c.jobBuffer[static_cast<size_t>(i)]);
        Control(c, TWI_SEND);
        ++i;
        ++a;
      }
      Control(c, TWI_STOP_WRITE);
      c.Sleep(20);  // the chip's write cycle
    }
    return 0;
  }
  if (c.eeKind == 255) {
    if (length == 0) return 1;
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
      if (const int code = c.Transact(ST, 3 + count, frame)) return code;
    }
    return 0;
  }
  return 0;
}

int WriteDirectBytes(CZAMchan& c) {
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
