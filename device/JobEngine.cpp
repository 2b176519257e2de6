// The job engine: a job is a fixed sequence of numbered stages. Stage 1 reads
// the head; from there odd numbers are work stages and even numbers hand
// over to the next one. Each work stage gets four attempts.
#include <cstdio>
#include <string>

#include "device/HeadReader.h"
#include "device/Jobs.h"
#include "files/AtomicFile.h"
#include "link/ZamChannel.h"
#include "files/OpenFile.h"

namespace pelmora {

namespace {

bool QuitRequested(const CZAMchan& c) { return c.quitRequested.load(std::memory_order_acquire) != 0; }

const char* TroubleHeadline(const CZAMchan& c) {
  return c.lineTrouble == CZAMchan::LINE_DEVICE_RESTARTED ? "Device restarted during the job, UNFINISHED..."
                                                          : "Line does not fall quiet, UNFINISHED...";
}

// One pass over the posted job. The window may break the job off at any
// moment by clearing busy ("Timeout operation"), and may post the next job
// (stage 0) right after; so the pass owns the job only while busy is 1,
// jobKind is still its kind and stage is where the pass left it. It checks
// that after every stage routine and before it reports.
struct Pass {
  CZAMchan& c;
  int kind;
  int stage;

  bool Owned() const {
    return c.busy.load(std::memory_order_acquire) == 1 && c.jobKind.load(std::memory_order_relaxed) == kind &&
           c.stage.load(std::memory_order_relaxed) == stage;
  }
  // Moves the stage on, unless a new job has taken it over.
  bool SetStage(int next) {
    if (!Owned() || !c.stage.compare_exchange(stage, next, std::memory_order_relaxed)) return false;
    stage = next;
    return true;
  }
  // Ends the job: results first, busy last; nothing when it is no longer
  // ours. (A job posted between the last check and the store would still be
  // ended; only the window's lock-free hand-over could close that moment.)
  void End(int result, const char* detail = nullptr, const char* error = nullptr) {
    if (!Owned()) return;
    // Whatever failed, a port that went away is the reason.
    if (result != 0 && c.PortLost()) detail = error = kPortLostText;
    // A device that restarted under the job, or a line that would not fall
    // quiet, never makes a success, even when the last commands got through.
    if (result == 0 && c.lineTrouble != CZAMchan::LINE_FINE) {
      result = 2;
      detail = c.lineTroubleText;
      error = TroubleHeadline(c);
    }
    if (error) c.SetFailure(detail, error);
    c.result.store(result, std::memory_order_relaxed);
    if (Owned()) c.busy.store(0, std::memory_order_release);
  }
  void Fail(int result, const char* detail, const char* error) { End(result, detail, error); }
  void Succeed() { End(0); }
};

// Sets the progress weights of segments 0.. and totalWeight (last, so a
// reader that sees it sees the weights).
void SetWeights(CZAMchan& c, std::initializer_list<int> weights, int count) {
  int k = 0, base = 0;
  for (int w : weights) {
    c.stageWeight[k].store(w, std::memory_order_relaxed);
    if (k > 0) c.stageBase[k].store(base, std::memory_order_relaxed);
    base += w;
    ++k;
  }
  c.stageBase[k].store(base, std::memory_order_relaxed);
  c.stageCount.store(count, std::memory_order_relaxed);
  c.totalWeight.store(c.stageBase[count].load(std::memory_order_relaxed), std::memory_order_release);
}

enum class Next { Continue, Return };

// The retry rule of every work stage: 0 advances; 1 counts an attempt and
// fails the job after the fourth in a row; 2 fails at once (so does 4 where
// the stage says so); any other code runs the stage again on the next turn
// without counting. A job broken off meanwhile is left alone.
//
// A page stage (upload, verification, download) carries on where its last
// attempt stopped, and an attempt that got pages done does not count: on a
// noisy line a long image would otherwise have to cross the wire whole
// without one command failing three times, which grows unlikely with its
// size. A stage still fails after four attempts in a row without progress.
int PageStage(CZAMchan& c, int (*routine)(CZAMchan&)) {
  const int64_t from = c.pageResume;
  const int code = routine(c);
  if (code == 1 && c.pageResume > from) c.stageAttempts = 0;
  return code;
}
Next Judge(Pass& p, int code, const char* error, bool failAtOnceOn4 = false) {
  CZAMchan& c = p.c;
  if (!p.Owned()) return Next::Return;
  if (c.PortLost()) {
    if (code != 0) p.Fail(2, kPortLostText, kPortLostText);  // no attempt can reach the device any more
    else if (p.SetStage(p.stage + 1)) return Next::Continue;
    return Next::Return;
  }
  // No attempt helps a device that restarted (its head must be read
  // again) or a line that keeps talking.
  if (c.lineTrouble != CZAMchan::LINE_FINE) {
    p.Fail(2, c.lineTroubleText, error);
    return Next::Return;
  }
  if (code == 0) return p.SetStage(p.stage + 1) ? Next::Continue : Next::Return;
  if (code == 1) ++c.stageAttempts;
  if ((code == 1 && c.stageAttempts > 3) || code == 2 || (failAtOnceOn4 && code == 4))
    p.Fail(2, c.diagText, error);
  else if (code == 1 && !c.PauseBeforeRetry() && c.lineTrouble != CZAMchan::LINE_FINE)
    p.Fail(2, c.lineTroubleText, error);
  return Next::Return;
}

void SetStageRange(CZAMchan& c, const char* format) {
  char text[kTextSize];
  std::snprintf(text, sizeof text, format, c.jobStart, c.jobStart + c.jobLength - 1);
  c.SetStageText(text);
}

// ---- the kinds' own stages; each returns whether to go on in this pass ----

Next UploadStage(Pass& p) {
  CZAMchan& c = p.c;
  THexFile& image = c.hexImage;
  const int family = c.head.family;
  switch (p.stage) {
    case 3: {
      c.SetStageText("Load HEX");
      image.addressLimit = family == FAMILY_AVR || family == FAMILY_DSPIC ? 0x100000u : 0xFFFFFFFFu;
      if (!c.jobFileName || image.LoadHex(PathFromUtf8(*c.jobFileName)) != 0) {
        p.Fail(3, image.message, "HEX lodaing - failed...");
        return Next::Return;
      }
      image.PageHex(c.head.pageSize);
      const int pg = image.pageSize, q = image.pagesUsed, r = image.pageCount;
      const bool basic = c.commandSetLevel == 0;
      const int checkWeight = basic ? (pg / 4 + 3) * r : c.readBackAll ? (pg / 4 + 3) * q : 3 * r + pg / 4;
      SetWeights(c, {20, 10, 10, (pg / 4 + 9) * q + 5 * (r - q), checkWeight, basic ? 1 : 10, 10}, 6);
      return p.SetStage(4) ? Next::Continue : Next::Return;
    }
    case 5:
      c.SetStageText("Lock sign of BOOT");
      {
        const int code = LockBootSign(c);
        c.verifyRounds = 0;
        return Judge(p, code, "Boot Lock - comunication failed, UNFINISHED...");
      }
    case 7: {
      c.SetStageText("Uploading firmware");
      const int code = PageStage(c, UploadImage);
      if (QuitRequested(c)) return Next::Return;
      if (code == 0) return p.SetStage(c.skipVerify ? 10 : 8) ? Next::Continue : Next::Return;
      return Judge(p, code, "Uploading - comunication failed, UNFINISHED...");
    }
    case 9: {
      c.SetStageText("Veryfying firmware");
      const int code = c.commandSetLevel == 0 || c.readBackAll ? PageStage(c, VerifyImage) : 0;
      if (QuitRequested(c)) return Next::Return;
      if (code == -1) {
        // One mismatch earns one complete new upload and verification.
        if (++c.verifyRounds > 1) {
          p.Fail(2, c.diagText, "Verifying - doesn't match (repeatly), UNFINISHED...");
          return Next::Return;
        }
        p.SetStage(6);
        return Next::Return;
      }
      return Judge(p, code, "Verifying - comunication failed, UNFINISHED...");
    }
    case 11:
      if (family == FAMILY_DSPIC || family == FAMILY_SH2) {
        p.SetStage(12);
        return Next::Return;
      }
      c.SetStageText("LOCK processor");
      return Judge(p, LockProcessor(c), "Locking fuses - comunication failed, UNFINISHED...");
    case 13: {
      c.SetStageText("Finish BOOT");
      const int code = FinishBoot(c);
      if (QuitRequested(c)) return Next::Return;
      if (code == 0) {
        p.Succeed();
        return Next::Return;
      }
      return Judge(p, code, "Finish - comunication failed, PROPABLY UNFINISHED...");
    }
    default:
      return Next::Return;
  }
}

Next DownloadStage(Pass& p) {
  CZAMchan& c = p.c;
  THexFile& image = c.hexImage;
  switch (p.stage) {
    case 3: {
      const int pg = image.pageSize, r = image.pageCount;
      SetWeights(c, {20, 0, (pg / 4 + 3) * r, 10}, 4);
      return p.SetStage(4) ? Next::Continue : Next::Return;
    }
    case 5: {
      c.SetStageText("Downloading data");
      const int code = PageStage(c, DownloadImage);
      if (QuitRequested(c)) return Next::Return;
      return Judge(p, code, "Downloading - comunication failed...");
    }
    case 7:
      c.SetStageText("Store HEX");
      if (c.head.family == FAMILY_SH2 && image.size >= 4096) {
        // The bootloader keeps its own reset vector and the information
        // area; the file gets the firmware's.
        for (int i = 0; i < 8; ++i) image.data[i] = image.data[4052 + i];
        for (int i = 4028; i < 4096; ++i) image.data[i] = 0xFF;
      }
      if (!c.jobFileName || image.StoreHex(PathFromUtf8(*c.jobFileName)) != 0) {
        p.Fail(2, image.message, "Storing HEX file - storing failed...");
        return Next::Return;
      }
      p.Succeed();
      return Next::Return;
    default:
      return Next::Return;
  }
}

Next EepromReadStage(Pass& p) {
  CZAMchan& c = p.c;
  switch (p.stage) {
    case 3:
      SetWeights(c, {20, 0, c.jobLength, 10}, 4);
      return p.SetStage(4) ? Next::Continue : Next::Return;
    case 5: {
      SetStageRange(c, "Downloading EE <0x%04x-0x%04x>");
      const int code = ReadEeprom(c);
      if (QuitRequested(c)) return Next::Return;
      return Judge(p, code, "Downloading EE - comunication failed...", true);
    }
    case 7: {
      c.SetStageText("Store BIN");
      if (!c.jobFileName) {
        p.Fail(2, "can't open file", "Storing BIN file - storing failed...");
        return Next::Return;
      }
      // Written beside the target and renamed over it once whole, so a
      // failure leaves an earlier file as it was.
      AtomicFile out(PathFromUtf8(*c.jobFileName));
      if (!out.Create()) {
        p.Fail(2, "can't open file", "Storing BIN file - storing failed...");
        return Next::Return;
      }
      const size_t n = static_cast<size_t>(c.jobLength);
      const bool written = std::fwrite(c.jobBuffer.data(), 1, n, out.Stream()) == n;
      if (!written || !out.Commit()) {
        p.Fail(2, "can't write file", "Storing BIN file - storing failed...");
        return Next::Return;
      }
      p.Succeed();
      return Next::Return;
    }
    default:
      return Next::Return;
  }
}

Next EepromWriteStage(Pass& p) {
  CZAMchan& c = p.c;
  switch (p.stage) {
    case 3: {
      std::FILE* f = c.jobFileName ? OpenStdioFile(PathFromUtf8(*c.jobFileName), "rb") : nullptr;
      if (!f) {
        p.Fail(2, "can't open file", "Loading BIN file - failed...");
        return Next::Return;
      }
      long size = -1;
      if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
      if (size < 0) {
        std::fclose(f);
        p.Fail(2, "can't read file", "Loading BIN file - failed...");
        return Next::Return;
      }
      EepromInfo(c);
      // Never more than the EEPROM (as last evaluated) or the job buffer holds.
      if (size > c.eeSizeLimit) size = c.eeSizeLimit;
      if (size > kJobBufferSize) size = kJobBufferSize;
      if (c.jobLength < 0) c.jobLength = 0;
      if (size < c.jobLength) c.jobLength = static_cast<int32_t>(size);
      std::rewind(f);
      const size_t got = std::fread(c.jobBuffer.data(), 1, static_cast<size_t>(c.jobLength), f);
      std::fclose(f);
      if (got != static_cast<size_t>(c.jobLength)) {
        p.Fail(2, "can't read file", "Loading BIN file - failed...");
        return Next::Return;
      }
      // An empty file (or range) writes nothing, whatever the EEPROM's kind.
      if (c.jobLength == 0) {
        p.Fail(2, "nothing to write", "Uploading EE - nothing to write...");
        return Next::Return;
      }
      SetWeights(c, {20, 20, c.jobLength}, 3);
      return p.SetStage(4) ? Next::Continue : Next::Return;
    }
    case 5: {
      SetStageRange(c, "Uploading EE <0x%04x-0x%04x>");
      const int code = WriteEeprom(c);
      if (QuitRequested(c)) return Next::Return;
      if (code == 0) {
        p.Succeed();
        return Next::Return;
      }
      return Judge(p, code, "Uploading EE - comunication failed...", true);
    }
    default:
      return Next::Return;
  }
}

}  // namespace

bool JobBrokenOff(const CZAMchan& c) {
  // A job's own stages are odd; a job posted after it starts at stage 0.
  return QuitRequested(c) || c.busy.load(std::memory_order_acquire) == 0 ||
         c.stage.load(std::memory_order_relaxed) % 2 == 0;
}

void RunJobPass(CZAMchan& c) {
  if (c.busy.load(std::memory_order_acquire) == 0) return;
  if (c.connected.load(std::memory_order_acquire) == 0) return;  // the job waits for the link
  const int kind = c.jobKind.load(std::memory_order_relaxed);
  Pass p{c, kind, c.stage.load(std::memory_order_relaxed)};
  // What the last job's waits met is no concern of a new one.
  if (p.stage == 0) c.lineTrouble = CZAMchan::LINE_FINE;

  // Only a head-read job leaves a head an upload may take over.
  if (kind != JOB_UPLOAD) c.headFresh.store(0, std::memory_order_relaxed);

  if (kind == JOB_TEST) {
    const int code = RunTunnel(c, c.jobValue);
    // Opening or closing hands the job over to a head read of the device
    // now reached, which then reports instead.
    if (c.busy.load(std::memory_order_acquire) == 1 && c.jobKind.load(std::memory_order_relaxed) == JOB_TEST) {
      p.stage = c.stage.load(std::memory_order_relaxed);
      p.End(code);
    } else {
      c.result.store(code, std::memory_order_relaxed);
    }
    return;
  }
  if (kind == JOB_WRDIRECT) {
    p.End(WriteDirectBytes(c));
    return;
  }
  if (kind != JOB_RDHEAD && kind != JOB_UPLOAD && kind != JOB_DNLOAD && kind != JOB_EERD && kind != JOB_EEWR) {
    char text[kTextSize];
    std::snprintf(text, sizeof text, "unknown job kind %d", kind);
    p.Fail(2, text, text);
    return;
  }

  if (p.stage == 0) {
    // An EEPROM range goes through the job buffer: one it cannot hold is
    // refused before the device is touched.
    if (kind == JOB_EERD || kind == JOB_EEWR) {
      const int64_t start = c.jobStart, length = c.jobLength;
      if (start < 0 || length < 0 || start + length > kJobBufferSize) {
        char text[kTextSize];
        std::snprintf(text, sizeof text, "EEPROM range refused: start %lld, length %lld (0 to %d bytes, ending by %d)",
                      static_cast<long long>(start), static_cast<long long>(length), kJobBufferSize, kJobBufferSize);
        p.Fail(2, text, kind == JOB_EERD ? "Downloading EE - range refused..." : "Uploading EE - range refused...");
        return;
      }
    }
    c.stageAttempts = 0;
    c.pageResume = -1;
    if (!p.SetStage(1)) return;
  }
  if (p.stage == 1 && kind == JOB_UPLOAD && c.reuseFreshHead &&
      c.headFresh.exchange(0, std::memory_order_relaxed) == 1) {
    // The head was read a moment ago on this link, and nothing ran since.
    if (!p.SetStage(2)) return;
  }
  if (p.stage == 1) {
    c.headFresh.store(0, std::memory_order_relaxed);
    c.SetStageText("Read Head");
    const int code = ReadHead(c);
    if (QuitRequested(c) || !p.Owned()) return;
    if (code == 0) {
      if (!p.SetStage(2)) return;
    } else {
      if (code == 1) ++c.stageAttempts;
      if (c.PortLost())
        p.Fail(1, kPortLostText, kPortLostText);
      else if (c.lineTrouble != CZAMchan::LINE_FINE)
        p.Fail(1, c.lineTroubleText, "Read Head - comunication failed...");
      else if (code == 3)
        p.Fail(1, "BOOTLOADER verify FAIL", "BOOTLOADER verify FAIL");
      else if (c.stageAttempts > 3 || code == 2)
        p.Fail(1, c.diagText, "Read Head - comunication failed...");
      else if (code == 1 && !c.PauseBeforeRetry() && c.lineTrouble != CZAMchan::LINE_FINE)
        p.Fail(1, c.lineTroubleText, "Read Head - comunication failed...");
      return;
    }
  }
  if (kind == JOB_RDHEAD) {
    c.headFresh.store(1, std::memory_order_relaxed);
    p.Succeed();
    return;
  }

  // As many stages as succeed run in this pass.
  while (p.Owned() && !QuitRequested(c)) {
    if (p.stage % 2 == 0) {
      c.stageAttempts = 0;
      c.pageResume = -1;
      c.stageUnits.store(0, std::memory_order_relaxed);
      if (!p.SetStage(p.stage + 1)) return;
      continue;
    }
    Next next = Next::Return;
    switch (kind) {
      case JOB_UPLOAD: next = UploadStage(p); break;
      case JOB_DNLOAD: next = DownloadStage(p); break;
      case JOB_EERD: next = EepromReadStage(p); break;
      case JOB_EEWR: next = EepromWriteStage(p); break;
      default: break;
    }
    if (next == Next::Return) return;
  }
}

}  // namespace pelmora
