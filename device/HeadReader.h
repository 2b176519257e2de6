// Reading a device's head: the hardware type answer, the family, the
// hardware table, the information block, the note, fuses and lock bytes,
// the memory map, the channel's firmware image prepared for that map, the
// switch to 115200 baud and, on the Atmel family, the bootloader against
// the reference files. Everything runs on the com thread and leaves its
// results in chan.head and the channel's four status fields
// (hwTableStatus, infoStatus, fuseStatus, commandSetLevel).
#pragma once

#include <cstdint>

#include "device/HeadBootloader.h"
#include "device/HeadChecks.h"

namespace pelmora {

class CZAMchan;

// ReadHead results.
inline constexpr int kHeadDone = 0;
inline constexpr int kHeadFailed = 1;         // link fault, bad or empty table: diagText says which
inline constexpr int kHeadBootloaderBad = 3;  // the Atmel bootloader matches no reference file

// Reads the whole head. Returns 0 done, 1 failed (the reason in diagText:
// the last link event, "HW table is empty" or "HW table is corrupted"),
// 3 the Atmel bootloader differs from every readable reference file
// (VerifyBootloader). A failure leaves the four status fields at -1 except
// the one that explains it, and the head fields as far as they were read.
// A stop request during the Atmel bootloader read returns 0 at once.
int ReadHead(CZAMchan& chan);

// The family readers, called by ReadHead after it has set head.family,
// head.flashTop, extendedBoot and (families 1 to 3) head.typeAnswer.
// Results as ReadHead.
int ReadHeadAvr(CZAMchan& chan, uint32_t flashTop);
int ReadHeadDspic(CZAMchan& chan, uint32_t flashTop);
int ReadHeadSh2(CZAMchan& chan, uint32_t flashTop);
int ReadHeadSamc(CZAMchan& chan, uint32_t flashTop);

// SET_ADR address, NOP with load, SET_ADR address again, GET_DATA for
// `count` bytes. Returns 0 with the bytes in chan.answerData, or 1 on the
// first step that fails (reason in diagText), including an answer shorter
// than `count` ("<short answer %i of %i>").
int ReadBlock(CZAMchan& chan, uint32_t address, int count);

}  // namespace pelmora
