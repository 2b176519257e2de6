// The upload's stage routines: clear the booting sign, write the pages,
// read them back, lock the Atmel boot section, and finish with a fresh
// information block and the note.
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <vector>

#include "device/HeadReader.h"
#include "device/Jobs.h"
#include "device/VersionMarks.h"
#include "files/OpenFile.h"
#include "link/ZamChannel.h"

namespace pelmora {

namespace {

constexpr int TIMEOUT_SH2_PAGE_MS = 220;
constexpr int TIMEOUT_SH2_SPECIAL_MS = 1500;
constexpr uint8_t BOOT_SIGN_STABLE = 0xA5;

bool Quit(const CZAMchan& c) { return JobBrokenOff(c); }

// SND_SPEC under a longer time-out: the SH-2 bootloader takes its time.
int SlowSpecial(CZAMchan& c, uint8_t code) {
  c.SetReadTimeout(TIMEOUT_SH2_SPECIAL_MS);
  const int result = c.SendCmdByte(SND_SPEC, code);
  c.SetReadTimeout(TIMEOUT_CONNECTED_MS);
  return result;
}

}  // namespace

int LockBootSign(CZAMchan& c) {
  static const uint8_t ff[2] = {0xFF, 0xFF};
  const DeviceHead& h = c.head;
  switch (h.family) {
    // Checked writes: the page also holds the note (and on some devices
    // the end of the firmware), which a spoilt write would damage unseen.
    case FAMILY_AVR:
      return WriteAndCheck(c, static_cast<uint32_t>(h.infoAddress) + 47, ff, 1);
    case FAMILY_DSPIC:
      return WriteAndCheck(c, static_cast<uint32_t>(h.infoAddress) + 40, ff, 2);
    case FAMILY_SH2:
      if (h.infoBlock[47] == 0xFF) return 0;
      if (WriteAndCheck(c, 4093, ff, 1) != 0) return 1;
      return SlowSpecial(c, SPEC_MARK_BOOT) == 0 ? 0 : 1;
    case FAMILY_SAMC21:
      c.SendCmdByte(SND_SPEC, SPEC_PREPARE);  // its answer does not matter here
      if (h.infoBlock[47] == 0xFF) return 0;
      return WriteAndCheck(c, 0x802F, ff, 1);
    default:
      return 0;
  }
}

int UploadImage(CZAMchan& c) {
  THexFile& image = c.hexImage;
  const int family = c.head.family;
  if (family != FAMILY_SAMC21 && c.TryThrice([&] { return c.SendCmdByte(SND_SPEC, SPEC_PREPARE); }) != LINK_OK)
    return 1;
  const int s = c.head.pageSize;
  if (s <= 0 || !image.data) return 1;
  const int p = image.pageSize;
  const bool sh2 = family == FAMILY_SH2;
  if (sh2) c.SetReadTimeout(TIMEOUT_SH2_PAGE_MS);
  int64_t expected = -1;
  int written = 0, skipped = 0;
  int code = 0;
  // A repeated attempt carries on at the first page not yet done.
  uint32_t start = image.erasePrefix;
  if (c.pageResume > static_cast<int64_t>(start) && c.pageResume < static_cast<int64_t>(image.size)) {
    start = static_cast<uint32_t>(c.pageResume);
    for (uint32_t a = image.erasePrefix; a < start; a += static_cast<uint32_t>(s)) {
      const uint32_t page = a / static_cast<uint32_t>(s);
      (static_cast<int32_t>(page) < image.pageCount && image.pageMap[page] ? written : skipped) += 1;
    }
  }
  for (uint32_t a = start; a < image.size; a += static_cast<uint32_t>(s)) {
    if (Quit(c)) break;
    c.stageUnits.store((p / 4 + 9) * written + 5 * skipped, std::memory_order_relaxed);
    const uint8_t* bytes = image.data.get() + a;
    if (a + static_cast<uint32_t>(s) > image.size) {
      // The last page is partial: keep what lies behind the image (note,
      // information block), and check the whole page, since no read-back
      // follows on most devices.
      if (WriteAndCheck(c, a, bytes, static_cast<int>(image.size - a)) != 0) code = 1;
      break;
    }
    const uint32_t page = a / static_cast<uint32_t>(s);
    if (static_cast<int32_t>(page) < image.pageCount && image.pageMap[page]) {
      if (c.WritePage(a, static_cast<uint32_t>(expected), bytes, s) != 0) {
        code = 1;
        break;
      }
      expected = static_cast<int64_t>(a) + s;
      ++written;
      c.pageResume = expected;
    } else {
      // Nothing to write here: erase the page (SET_ADR with the erase flag).
      if (c.SetAddress(a, FLAG_ERPG) != 0) {
        code = 1;
        break;
      }
      expected = a;
      ++skipped;
      c.pageResume = static_cast<int64_t>(a) + s;
    }
  }
  if (sh2) c.SetReadTimeout(TIMEOUT_CONNECTED_MS);
  if (code == 0 && !Quit(c)) c.stageUnits.store((p / 4 + 9) * written + 5 * skipped, std::memory_order_relaxed);
  return Quit(c) ? 0 : code;
}

int VerifyImage(CZAMchan& c) {
  const THexFile& image = c.hexImage;
  const int family = c.head.family;
  const int s = c.head.pageSize;
  return ForEachDevicePage(c, [&](uint32_t a, uint32_t n) {
    uint8_t* answer = c.answerData.data();
    // The bootloader keeps its own reset vector in the first 8 bytes.
    if (a == 0 && (family == FAMILY_DSPIC || family == FAMILY_SH2))
      std::memcpy(answer, image.data.get(), std::min<uint32_t>(8, n));
    // The SH-2 information block is not part of the firmware.
    if (family == FAMILY_SH2 && a == 4096u - static_cast<uint32_t>(s) && s >= 44)
      std::memcpy(answer + s - 44, image.data.get() + a + s - 44, 44);
    // Nor is the bootloader, which covers the end of an SH-2 image: the
    // upload could not change it, so it cannot match the image's 0xFF.
    const int64_t lo = std::max<int64_t>(c.head.protectStart, a);
    const int64_t hi = std::min<int64_t>(c.head.protectEnd, a + n - 1);
    for (int64_t x = lo; x <= hi; ++x) answer[x - a] = image.data[static_cast<size_t>(x)];
    for (uint32_t i = 0; i < n; ++i) {
      if (answer[i] == image.data[a + i]) continue;
      std::snprintf(c.diagText, sizeof c.diagText, "read back 0x%02X at 0x%05X, expected 0x%02X", answer[i],
                    a + i, image.data[a + i]);
      return -1;
    }
    return 0;
  }, c.commandSetLevel != 0);
}

int LockProcessor(CZAMchan& c) {
  DeviceHead& h = c.head;
  if (c.commandSetLevel == 0 || h.family != FAMILY_AVR) return 0;
  // Boot lock bits BLB11 and BLB12 (bits 4, 5) programmed, the others kept.
  const uint8_t v = static_cast<uint8_t>((h.fuses[1] | 0xC0) & 0xCF);
  if ((v & 0x30) == (h.fuses[1] & 0x30)) return 0;
  if (c.SendCmdWord(LK_FUSES, v + 256u * (~v & 0xFFu)) != 0) return 1;
  c.Sleep(6);
  if (c.SendCmd(RD_FUSES) != 0) return 1;
  // A short answer would leave the lock byte as it was before locking.
  constexpr int kAvrFuseBytes = 8;
  if (c.answerLength < kAvrFuseBytes) {
    std::snprintf(c.diagText, sizeof c.diagText, "<short fuse answer %i of %i>", c.answerLength, kAvrFuseBytes);
    return 1;
  }
  c.fuseStatus = 0;
  std::copy(c.answerData.begin(), c.answerData.begin() + kAvrFuseBytes, h.fuses.begin());
  return (h.fuses[1] & 0x30) == (v & 0x30) ? 0 : 1;
}

int WriteAndCheck(CZAMchan& c, uint32_t address, const uint8_t* bytes, int count) {
  const int s = c.head.pageSize;
  if (s <= 0 || s > MAX_FRAME_DATA || count <= 0) return 1;
  const auto page = static_cast<uint32_t>(s);
  const uint32_t first = address - address % page;
  const uint32_t end = (address + static_cast<uint32_t>(count) + page - 1) / page * page;
  // A spoilt write can change any byte of the pages it stores, not only
  // ours: so every byte of them is checked, against what they hold now with
  // our bytes put in.
  std::vector<uint8_t> expected(end - first);
  const auto readPage = [&](uint32_t p) {
    if (c.ReadPageData(p, s) != 0) return false;
    if (c.answerLength >= s) return true;
    std::snprintf(c.diagText, sizeof c.diagText, "page 0x%05X read back %d bytes, not %d", p, c.answerLength, s);
    return false;
  };
  for (uint32_t p = first; p < end; p += page) {
    if (!readPage(p)) return 1;
    std::memcpy(expected.data() + (p - first), c.answerData.data(), page);
  }
  std::memcpy(expected.data() + (address - first), bytes, static_cast<size_t>(count));

  for (int round = 0; round < 3; ++round) {
    if (round == 0) {
      if (c.MergeWrite(address, bytes, count) != 0) return 1;
    } else {
      // A merge would keep a spoilt byte beside ours: write whole pages.
      c.Sleep(RETRY_WAIT_MS);
      for (uint32_t p = first; p < end; p += page)
        if (c.MergeWrite(p, expected.data() + (p - first), s) != 0) return 1;
    }
    bool same = true;
    for (uint32_t p = first; p < end && same; p += page) {
      if (!readPage(p)) return 1;
      for (uint32_t i = 0; i < page; ++i) {
        if (c.answerData[i] == expected[p - first + i]) continue;
        std::snprintf(c.diagText, sizeof c.diagText, "write check at 0x%05X: read 0x%02X, expected 0x%02X", p + i,
                      c.answerData[i], expected[p - first + i]);
        same = false;
        break;
      }
    }
    if (same) return 0;
  }
  return 1;
}

int FinishBoot(CZAMchan& c) {
  DeviceHead& h = c.head;
  std::array<uint8_t, 128> note = h.newNote;
  std::array<uint8_t, 48>& info = h.infoBlock;
  info[47] = BOOT_SIGN_STABLE;

  std::time_t now = std::time(nullptr);
  const bool noSerial = std::all_of(info.begin() + 38, info.begin() + 46, [](uint8_t b) { return b == 0xFF; });
  if (noSerial || (c.infoStatus & 0x04)) {
    const uint8_t tagMask = static_cast<uint8_t>((1u << std::min<int>(c.serialTagBits, 8)) - 1);
    auto randomByte = static_cast<uint8_t>((c.random() & 0xFF & ~tagMask) | (c.serialTag & tagMask));
    const uint8_t station = TestModeCode();
    // One random byte a second is all the format has: other stations on
    // this host (and the line's records) must not have handed it out.
    if (c.serialClaim) c.serialClaim(now, station, randomByte);
    const SerialBytes serial = MakeSerialNumber(randomByte, station, now);
    std::copy(serial.begin(), serial.end(), info.begin() + 38);
  }
  const uint32_t seconds = static_cast<uint32_t>(now);
  for (int i = 0; i < 4; ++i) info[34 + i] = static_cast<uint8_t>(seconds >> (8 * i));
  const VersionMarkBytes mark =
      VersionMark(PathFromUtf8(c.jobFileName.value_or("")), c.jobVersionText ? c.jobVersionText->c_str() : nullptr);
  std::copy(mark.begin(), mark.end(), info.begin() + 30);
  if (h.family == FAMILY_AVR) {
    std::copy(h.avrTable.begin(), h.avrTable.end(), info.begin());
    info[28] = h.avrTable[4];
  }

  if (h.family == FAMILY_DSPIC || h.family == FAMILY_SH2) {
    std::array<uint8_t, 44> packed{};
    PackInfo44(info.data(), packed.data());
    if (c.hexImage.data && c.hexImage.size >= 8) std::copy(c.hexImage.data.get(), c.hexImage.data.get() + 8, packed.begin());
    if (WriteAndCheck(c, static_cast<uint32_t>(h.infoAddress), packed.data(), 44) != 0) return 1;
  } else {
    if (WriteAndCheck(c, static_cast<uint32_t>(h.infoAddress), info.data(), 48) != 0) return 1;
  }
  if (h.family != FAMILY_DSPIC && WriteAndCheck(c, static_cast<uint32_t>(h.noteAddress), note.data(), 128) != 0)
    return 1;
  if (h.family == FAMILY_SH2 && SlowSpecial(c, SPEC_MARK_BOOT) != 0) return 1;
  if (h.family == FAMILY_SAMC21 && c.SendCmdByte(SND_SPEC, SPEC_FINISH_BOOT) != 0) return 1;
  return 0;
}

}  // namespace pelmora
