#include "device/HeadReader.h"

#include <algorithm>
#include <cstdio>

#include "device/HeadBootloader.h"
#include "device/HeadChecks.h"
#include "device/Identification.h"
#include "link/ZamChannel.h"

namespace pelmora {
namespace {

constexpr uint32_t kAvrTableOffset = 250;  // from flashTop, in the last 256-byte block
constexpr uint32_t kSamcImageStart = 0xC000;
constexpr int kAvrFuseBytes = 8;
constexpr int kDspicFuseBytes = 16;
constexpr int kSh2FuseBytes = 1;
constexpr int kSamcFuseBytes = 9;
constexpr int kDspicLockFuse = 10;  // bit 1 clear: code protected
constexpr int kSamcSecurityFuse = 8;
constexpr int kSerialYear = kInfoSerial + 7;
constexpr int kFirstComparedYear = 18;  // bootloaders of devices made before 2018 are not compared

int Fail(CZAMchan& chan, const char* text) {
  std::snprintf(chan.diagText, sizeof chan.diagText, "%s", text);
  return kHeadFailed;
}

int TableFault(CZAMchan& chan) {
  return Fail(chan, chan.hwTableStatus == kTableEmpty ? "HW table is empty" : "HW table is corrupted");
}

// Addresses from the map; a table whose sizes put them below 0 is not
// believed (it would size the image from a negative end).
int SetMap(CZAMchan& chan) {
  DeviceHead& head = chan.head;
  SetMemoryMap(head);
  if (head.bootStart < 0 || head.noteAddress < 0 || head.imageEnd < 0) {
    chan.hwTableStatus = kTableCorrupted;
    return TableFault(chan);
  }
  return 0;
}

int ReadInto(CZAMchan& chan, uint32_t address, uint8_t* to, int count) {
  if (ReadBlock(chan, address, count) != 0) return kHeadFailed;
  std::copy(chan.answerData.begin(), chan.answerData.begin() + count, to);
  return 0;
}

int ReadPackedInfo(CZAMchan& chan, uint32_t address) {
  std::array<uint8_t, kPackedInfoSize> packed{};
  if (ReadInto(chan, address, packed.data(), kPackedInfoSize) != 0) return kHeadFailed;
  UnpackInfo44(packed.data(), chan.head.infoBlock.data());
  return 0;
}

// Steps 1 to 6 of every reader, once the map, the information block and
// the note are in: identification, page size, information check, the
// image for the map, and the fuse bytes above the basic command set.
int CommonTail(CZAMchan& chan, int fuseCount) {
  DeviceHead& head = chan.head;
  IdentifyProcessor(head, head.ProcessorType());
  IdentifyHardware(head.hardware, head.HardwareKey(), head.CustomerCode());
  if (head.pageSize < 0 && ProbePageSize(chan) != 0) return kHeadFailed;
  chan.infoStatus = CheckInfoBlock(head.infoBlock);
  chan.hexImage.SetSize(static_cast<uint32_t>(head.imageEnd));
  if (head.family == FAMILY_SAMC21) chan.hexImage.erasePrefix = kSamcImageStart;
  chan.hexImage.PageHex(head.pageSize);
  if (chan.commandSetLevel != 0) {
    // Fewer bytes than the family has leave lock and fuses unknown: a
    // failed try, never bytes made up.
    const auto readFuses = [&] {
      const int code = chan.SendCmd(RD_FUSES);
      if (code != LINK_OK || chan.answerLength >= fuseCount) return code;
      std::snprintf(chan.diagText, sizeof chan.diagText, "<short fuse answer %i of %i>", chan.answerLength,
                    fuseCount);
      return static_cast<int>(LINK_SHORT_ANSWER);
    };
    if (chan.TryThrice(readFuses) != LINK_OK) return kHeadFailed;
    chan.fuseStatus = 0;
    head.fuses.fill(0xFF);
    std::copy(chan.answerData.begin(), chan.answerData.begin() + fuseCount, head.fuses.begin());
  }
  return 0;
}

// Steps 8 and 9: the bootloaders that can, go to 115200 baud.
int Finish(CZAMchan& chan) {
  if (chan.commandSetLevel & kLevelHighSpeed) chan.SetLinkSpeed(SPEED_115200);
  return kHeadDone;
}

int CheckAnswerTable(CZAMchan& chan) {
  chan.hwTableStatus = CheckTypeAnswer(chan.head.typeAnswer);
  if (chan.hwTableStatus != kTableGood) return TableFault(chan);
  chan.commandSetLevel = CommandSetLevel(chan.head.family, chan.head.CommandSetByte());
  return SetMap(chan);
}

}  // namespace

// The reads of the head are tried like the page primitives: a lost byte on
// a noisy line should cost a retry of one command, not of the whole head.
int ReadBlock(CZAMchan& chan, uint32_t address, int count) {
  if (chan.SetAddress(address, 0) != 0) return 1;
  if (chan.TryThrice([&] { return chan.SendCmd(NOP | FLAG_RDPG); }) != LINK_OK) return 1;
  if (chan.SetAddress(address, 0) != 0) return 1;
  if (chan.TryThrice([&] { return chan.SendCmdByte(GET_DATA, static_cast<uint32_t>(count)); }) != LINK_OK) return 1;
  // A short answer would leave the rest of the buffer from an earlier read.
  if (chan.answerLength < count) {
    std::snprintf(chan.diagText, sizeof chan.diagText, "<short answer %i of %i>", chan.answerLength, count);
    return 1;
  }
  return 0;
}

int ReadHead(CZAMchan& chan) {
  DeviceHead& head = chan.head;
  chan.hwTableStatus = -1;
  chan.infoStatus = -1;
  chan.fuseStatus = -1;
  chan.commandSetLevel = -1;
  head.flashTop = 0;
  head.locked = 1;
  head.fuseWarnings = 0;
  head.bootBytesRead = 0;

  if (chan.TryThrice([&] { return chan.SendCmd(GET_HW_T); }) != LINK_OK) return kHeadFailed;
  const int length = chan.answerLength;
  std::array<uint8_t, kTypeAnswerSize> answer{};
  std::copy(chan.answerData.begin(), chan.answerData.begin() + std::min(length, kTypeAnswerSize),
            answer.begin());
  head.flashTop = FlashTopFromAnswer(chan.answerData.data(), length);

  // A device behind a tunnel acknowledges this probe twice; no
  // acknowledgement at all counts the same way.
  chan.extendedBoot = false;
  chan.ackProbe = 1;
  chan.SendCmdByte(SND_SPEC, SPEC_PROBE);
  if (chan.ackProbe != 0) chan.extendedBoot = true;

  head.family = FamilyFromAnswer(answer.data(), length);
  // Bytes past a short answer read 0, not what an earlier device said.
  head.typeAnswer.fill(0);
  if (head.family != FAMILY_AVR) head.typeAnswer = answer;

  switch (head.family) {
    case FAMILY_DSPIC: return ReadHeadDspic(chan, head.flashTop);
    case FAMILY_SH2: return ReadHeadSh2(chan, head.flashTop);
    case FAMILY_SAMC21: return ReadHeadSamc(chan, head.flashTop);
    default: return ReadHeadAvr(chan, head.flashTop);
  }
}

int ReadHeadAvr(CZAMchan& chan, uint32_t flashTop) {
  DeviceHead& head = chan.head;
  head.flashTop = flashTop;
  if (ReadInto(chan, flashTop + kAvrTableOffset, head.avrTable.data(), kAvrTableSize) != 0) return kHeadFailed;
  chan.hwTableStatus = CheckAvrTable(head.avrTable);
  if (chan.hwTableStatus != kTableGood) return TableFault(chan);
  chan.commandSetLevel = CommandSetLevel(FAMILY_AVR, head.CommandSetByte());
  if (SetMap(chan) != 0) return kHeadFailed;
  if (ReadInto(chan, static_cast<uint32_t>(head.infoAddress), head.infoBlock.data(), kInfoBlockSize) != 0 ||
      ReadInto(chan, static_cast<uint32_t>(head.noteAddress), head.note.data(), kNoteSize) != 0)
    return kHeadFailed;
  if (CommonTail(chan, kAvrFuseBytes) != 0) return kHeadFailed;
  if (chan.fuseStatus == 0) AnalyseAvrFuses(head);

  const int bootSize = 256 * head.BootSizeUnits();
  for (int d = 0; d < bootSize; d += head.pageSize) {
    if (chan.quitRequested.load(std::memory_order_acquire) != 0) return kHeadDone;
    const auto a = static_cast<uint32_t>(head.bootStart + d);
    if (chan.ReadPageData(a, head.pageSize) != 0) return kHeadFailed;
    if (d >= kBootBytesSize) break;
    const int n = std::min(head.pageSize, kBootBytesSize - d);
    if (chan.answerLength < n) {
      std::snprintf(chan.diagText, sizeof chan.diagText, "<short answer %i of %i>", chan.answerLength, n);
      return kHeadFailed;
    }
    std::copy(chan.answerData.begin(), chan.answerData.begin() + n, head.bootBytes.begin() + d);
    head.bootBytesRead += n;
  }
  if (chan.infoStatus == 0 && head.infoBlock[kSerialYear] < kFirstComparedYear) head.bootBytesRead = 0;
  if (head.bootBytesRead != 0 && VerifyBootloader(chan, head.HardwareKey()) == 0) return kHeadBootloaderBad;
  return Finish(chan);
}

int ReadHeadDspic(CZAMchan& chan, uint32_t flashTop) {
  DeviceHead& head = chan.head;
  head.flashTop = flashTop;
  if (CheckAnswerTable(chan) != 0) return kHeadFailed;
  if (ReadPackedInfo(chan, static_cast<uint32_t>(head.infoAddress)) != 0) return kHeadFailed;
  head.note.fill(0);  // reserved on this family, but neither read nor written
  if (CommonTail(chan, kDspicFuseBytes) != 0) return kHeadFailed;
  if (chan.fuseStatus == 0) head.locked = (head.fuses[kDspicLockFuse] & 0x02) == 0 ? 1 : 0;
  return Finish(chan);
}

int ReadHeadSh2(CZAMchan& chan, uint32_t flashTop) {
  DeviceHead& head = chan.head;
  head.flashTop = flashTop;
  if (CheckAnswerTable(chan) != 0) return kHeadFailed;
  if (ReadPackedInfo(chan, static_cast<uint32_t>(head.infoAddress)) != 0 ||
      ReadInto(chan, static_cast<uint32_t>(head.noteAddress), head.note.data(), kNoteSize) != 0)
    return kHeadFailed;
  // One fuse byte; `locked` stays 1 (not determined on this family).
  if (CommonTail(chan, kSh2FuseBytes) != 0) return kHeadFailed;
  chan.SendCmd(GET_DEBUG);  // answer and result unused
  return Finish(chan);
}

int ReadHeadSamc(CZAMchan& chan, uint32_t flashTop) {
  DeviceHead& head = chan.head;
  head.flashTop = flashTop;
  if (CheckAnswerTable(chan) != 0) return kHeadFailed;
  if (ReadInto(chan, static_cast<uint32_t>(head.infoAddress), head.infoBlock.data(), kInfoBlockSize) != 0 ||
      ReadInto(chan, static_cast<uint32_t>(head.noteAddress), head.note.data(), kNoteSize) != 0)
    return kHeadFailed;
  if (CommonTail(chan, kSamcFuseBytes) != 0) return kHeadFailed;
  if (chan.fuseStatus == 0) {
    head.locked = head.fuses[kSamcSecurityFuse] & 0x01;
    if (head.ProcessorType() == 0xA0) AnalyseSamcFuses(head);
  }
  return Finish(chan);
}

}  // namespace pelmora
