// The job engine: a job is a fixed sequence of numbered stages. Stage 1 reads
// the head; from there odd numbers are work stages and even numbers hand
// over to the next one. Each work stage gets four attempts.
#include <cstdio>

#include "device/HeadReader.h"
#include "device/Jobs.h"
#include "link/ZamChannel.h"

namespace pelmora {

namespace {

// Ends the job with a failure: results first, busy last.
void Fail(CZAMchan& c, int result, const char* detail, const char* error) {
  c.SetFailure(detail, error);
  c.result.store(result, std::memory_order_relaxed);
  c.busy.store(0, std::memory_order_release);
}

void Succeed(CZAMchan& c) {
  c.result.store(0, std::memory_order_relaxed);
  c.busy.store(0, std::memory_order_release);
}

bool QuitRequested(const CZAMchan& c) { return c.quitRequested.load(std::memory_order_acquire) != 0; }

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
// fails the job after the fourth in a row; 2 fails at once; any other code
// runs the stage again on the next turn without counting.
Next Judge(CZAMchan& c, int code, const char* error, bool failAtOnceOn4 = false) {
  if (code == 0) {
    c.stage.fetch_add(1, std::memory_order_relaxed);
    return Next::Continue;
  }
  if (code == 1) ++c.stageAttempts;
  if ((code == 1 && c.stageAttempts > 3) || code == 2 || (failAtOnceOn4 && code == 4))
    Fail(c, 2, c.diagText, error);
  else if (code == 1)
    c.DiscardLateInput();
  return Next::Return;
}

void SetStageRange(CZAMchan& c, const char* format) {
  char text[kTextSize];
  std::snprintf(text, sizeof text, format, c.jobStart, c.jobStart + c.jobLength - 1);
  c.SetStageText(text);
}

// ---- the kinds' own stages; each returns whether to go on in this pass ----

Next UploadStage(CZAMchan& c, int stage) {
  THexFile& image = c.hexImage;
  const int family = c.head.family;
  switch (stage) {
    case 3: {
      c.SetStageText("Load HEX");
      image.addressLimit = family == FAMILY_AVR || family == FAMILY_DSPIC ? 0x100000u : 0xFFFFFFFFu;
      if (!c.jobFileName || image.LoadHex(*c.jobFileName) != 0) {
        Fail(c, 3, image.message, "HEX lodaing - failed...");
        return Next::Return;
      }
      image.PageHex(c.head.pageSize);
      const int p = image.pageSize, q = image.pagesUsed, r = image.pageCount;
      const bool basic = c.commandSetLevel == 0;
      SetWeights(c,
                 {20, 10, 10, (p / 4 + 9) * q + 5 * (r - q), basic ? (p / 4 + 3) * r : 3 * r + p / 4,
                  basic ? 1 : 10, 10},
                 6);
      c.stage.store(4, std::memory_order_relaxed);
      return Next::Continue;
    }
    case 5:
      c.SetStageText("Lock sign of BOOT");
      {
        const int code = LockBootSign(c);
        c.verifyRounds = 0;
        return Judge(c, code, "Boot Lock - comunication failed, UNFINISHED...");
      }
    case 7: {
      c.SetStageText("Uploading firmware");
      const int code = UploadImage(c);
      if (QuitRequested(c)) return Next::Return;
      if (code == 0) {
        c.stage.store(c.skipVerify ? 10 : 8, std::memory_order_relaxed);
        return Next::Continue;
      }
      return Judge(c, code, "Uploading - comunication failed, UNFINISHED...");
    }
    case 9: {
      c.SetStageText("Veryfying firmware");
      const int code = c.commandSetLevel == 0 ? VerifyImage(c) : 0;
      if (QuitRequested(c)) return Next::Return;
      if (code == -1) {
        // One mismatch earns one complete new upload and verification.
        if (++c.verifyRounds > 1) {
          Fail(c, 2, "", "Verifying - doesn't match (repeatly), UNFINISHED...");
          return Next::Return;
        }
        c.stage.store(6, std::memory_order_relaxed);
        return Next::Return;
      }
      return Judge(c, code, "Verifying - comunication failed, UNFINISHED...");
    }
    case 11:
      if (family == FAMILY_DSPIC || family == FAMILY_SH2) {
        c.stage.store(12, std::memory_order_relaxed);
        return Next::Return;
      }
      c.SetStageText("LOCK processor");
      return Judge(c, LockProcessor(c), "Locking fuses - comunication failed, UNFINISHED...");
    case 13: {
      c.SetStageText("Finish BOOT");
      const int code = FinishBoot(c);
      if (QuitRequested(c)) return Next::Return;
      if (code == 0) {
        Succeed(c);
        return Next::Return;
      }
      return Judge(c, code, "Finish - comunication failed, PROPABLY UNFINISHED...");
    }
    default:
      return Next::Return;
  }
}

Next DownloadStage(CZAMchan& c, int stage) {
  THexFile& image = c.hexImage;
  switch (stage) {
    case 3: {
      const int p = image.pageSize, r = image.pageCount;
      SetWeights(c, {20, 0, (p / 4 + 3) * r, 10}, 4);
      c.stage.store(4, std::memory_order_relaxed);
      return Next::Continue;
    }
    case 5: {
      c.SetStageText("Downloading data");
      const int code = DownloadImage(c);
      if (QuitRequested(c)) return Next::Return;
      return Judge(c, code, "Downloading - comunication failed...");
    }
    case 7:
      c.SetStageText("Store HEX");
      if (c.head.family == FAMILY_SH2 && image.size >= 4096) {
        // The bootloader keeps its own reset vector and the information
        // area; the file gets the firmware's.
        for (int i = 0; i < 8; ++i) image.data[i] = image.data[4052 + i];
        for (int i = 4028; i < 4096; ++i) image.data[i] = 0xFF;
      }
      if (!c.jobFileName || image.StoreHex(*c.jobFileName) != 0) {
        Fail(c, 2, image.message, "Storing HEX file - storing failed...");
        return Next::Return;
      }
      Succeed(c);
      return Next::Return;
    default:
      return Next::Return;
  }
}

Next EepromReadStage(CZAMchan& c, int stage) {
  switch (stage) {
    case 3:
      SetWeights(c, {20, 0, c.jobLength, 10}, 4);
      c.stage.store(4, std::memory_order_relaxed);
      return Next::Continue;
    case 5: {
      SetStageRange(c, "Downloading EE <0x%04x-0x%04x>");
      const int code = ReadEeprom(c);
      if (QuitRequested(c)) return Next::Return;
      return Judge(c, code, "Downloading EE - comunication failed...", true);
    }
    case 7: {
      c.SetStageText("Store BIN");
      std::FILE* f = c.jobFileName ? std::fopen(c.jobFileName->c_str(), "wb") : nullptr;
      if (!f) {
        Fail(c, 2, "can't open file", "Storing BIN file - storing failed...");
        return Next::Return;
      }
      const size_t n = static_cast<size_t>(c.jobLength);
      const bool written = std::fwrite(c.jobBuffer.data(), 1, n, f) == n;
      // A short write or a failed close would leave a truncated file behind
      // that looks like a good one.
      if (std::fclose(f) != 0 || !written) {
        std::remove(c.jobFileName->c_str());
        Fail(c, 2, "can't write file", "Storing BIN file - storing failed...");
        return Next::Return;
      }
      Succeed(c);
      return Next::Return;
    }
    default:
      return Next::Return;
  }
}

Next EepromWriteStage(CZAMchan& c, int stage) {
  switch (stage) {
    case 3: {
      std::FILE* f = c.jobFileName ? std::fopen(c.jobFileName->c_str(), "rb") : nullptr;
      if (!f) {
        Fail(c, 2, "can't open file", "Loading BIN file - failed...");
        return Next::Return;
      }
      long size = -1;
      if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
      if (size < 0) {
        std::fclose(f);
        Fail(c, 2, "can't read file", "Loading BIN file - failed...");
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
        Fail(c, 2, "can't read file", "Loading BIN file - failed...");
        return Next::Return;
      }
      SetWeights(c, {20, 20, c.jobLength}, 3);
      c.stage.store(4, std::memory_order_relaxed);
      return Next::Continue;
    }
    case 5: {
      SetStageRange(c, "Uploading EE <0x%04x-0x%04x>");
      const int code = WriteEeprom(c);
      if (QuitRequested(c)) return Next::Return;
      if (code == 0) {
        Succeed(c);
        return Next::Return;
      }
      return Judge(c, code, "Uploading EE - comunication failed...");
    }
    default:
      return Next::Return;
  }
}

}  // namespace

void RunJobPass(CZAMchan& c) {
  if (c.busy.load(std::memory_order_acquire) == 0) return;
  if (c.connected.load(std::memory_order_acquire) == 0) return;  // the job waits for the link
  const int kind = c.jobKind.load(std::memory_order_relaxed);

  if (kind == JOB_TEST) {
    const int code = RunTunnel(c, c.jobValue);
    c.result.store(code, std::memory_order_relaxed);
    // Opening or closing hands the job over to a head read of the device
    // now reached, which then reports instead.
    if (c.jobKind.load(std::memory_order_relaxed) == JOB_TEST) c.busy.store(0, std::memory_order_release);
    return;
  }
  if (kind == JOB_WRDIRECT) {
    c.result.store(WriteDirectBytes(c), std::memory_order_relaxed);
    c.busy.store(0, std::memory_order_release);
    return;
  }
  if (kind != JOB_RDHEAD && kind != JOB_UPLOAD && kind != JOB_DNLOAD && kind != JOB_EERD && kind != JOB_EEWR) {
    char text[kTextSize];
    std::snprintf(text, sizeof text, "unknown job kind %d", kind);
    Fail(c, 2, text, text);
    return;
  }

  if (c.stage.load(std::memory_order_relaxed) == 0) {
    c.stageAttempts = 0;
    c.stage.store(1, std::memory_order_relaxed);
  }
  if (c.stage.load(std::memory_order_relaxed) == 1) {
    c.SetStageText("Read Head");
    const int code = ReadHead(c);
    if (QuitRequested(c)) return;
    if (code == 0) {
      c.stage.store(2, std::memory_order_relaxed);
    } else {
      if (code == 1) ++c.stageAttempts;
      if (code == 3)
        Fail(c, 1, "BOOTLOADER verify FAIL", "BOOTLOADER verify FAIL");
      else if (c.stageAttempts > 3 || code == 2)
        Fail(c, 1, c.diagText, "Read Head - comunication failed...");
      else if (code == 1)
        c.DiscardLateInput();
      return;
    }
  }
  if (kind == JOB_RDHEAD) {
    Succeed(c);
    return;
  }

  // As many stages as succeed run in this pass.
  while (c.busy.load(std::memory_order_relaxed) == 1 && !QuitRequested(c)) {
    const int stage = c.stage.load(std::memory_order_relaxed);
    if (stage % 2 == 0) {
      c.stageAttempts = 0;
      c.stageUnits.store(0, std::memory_order_relaxed);
      c.stage.store(stage + 1, std::memory_order_relaxed);
      continue;
    }
    Next next = Next::Return;
    switch (kind) {
      case JOB_UPLOAD: next = UploadStage(c, stage); break;
      case JOB_DNLOAD: next = DownloadStage(c, stage); break;
      case JOB_EERD: next = EepromReadStage(c, stage); break;
      case JOB_EEWR: next = EepromWriteStage(c, stage); break;
      default: break;
    }
    if (next == Next::Return) return;
  }
}

}  // namespace pelmora
