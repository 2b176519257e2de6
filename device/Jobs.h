// The job engine and the stage routines it runs on the com thread.
//
// Stage routines return 0 (stage done), 1 (transient failure: the engine
// runs the stage again, four attempts in all) or 2 (hard failure), with the
// reason of a failure in the channel's diagText. Further codes are noted
// at each routine.
#pragma once

#include <cstdint>
#include <functional>

namespace pelmora {

class CZAMchan;

// One pass of the job engine over the posted job. Install it with
// chan.SetJobEngine(RunJobPass); the channel calls it while busy is 1 and
// the bootloader is connected. A finished job leaves result (and on failure
// failureDetail and errorText) and clears busy last.
void RunJobPass(CZAMchan& chan);

// Whether a stage routine should stop touching the device at once: the com
// thread is asked to end, or the window broke the job off (busy cleared, or
// a new job posted in its place). The routine then returns 0; the engine
// sees the job is gone and reports nothing for it.
bool JobBrokenOff(const CZAMchan& chan);

// ---- Upload ----
// Marks the device as holding no stable firmware: 0 or 1.
int LockBootSign(CZAMchan& chan);
// Writes (or erases) every page of the image from its erasePrefix on: 0 or 1.
int UploadImage(CZAMchan& chan);
// Reads the device back: 0 equal, -1 different (the first difference in
// diagText), 1 link failure. A BASIC bootloader's upload wrote every page,
// so all are read; otherwise (the read-back the command line asks for)
// only the pages the image holds data in, the ones the upload wrote.
int VerifyImage(CZAMchan& chan);
// Programs the Atmel boot lock bits: 0 done (or nothing to do), 1 failed.
int LockProcessor(CZAMchan& chan);
// Writes the information block and the note and ends the boot work: 0 or 1.
int FinishBoot(CZAMchan& chan);
// Writes `count` bytes at `address` keeping the rest of the page(s), then
// reads back every byte of the page(s) the write stores and compares it
// with what they held before plus the new bytes; a difference rewrites the
// whole page(s), up to three rounds: 0 or 1 (the first difference in
// diagText).
int WriteAndCheck(CZAMchan& chan, uint32_t address, const uint8_t* bytes, int count);

// Reads the device's flash page by page over the image's range (from its
// erasePrefix to its size), keeping stageUnits at pages read x (P/4 + 3).
// For each page `page(address, n)` gets the answer in chan.answerData with
// n the image bytes the page covers; its non-zero result ends the walk and
// is returned. 1 when a read fails, 0 when the walk ends (or quit is asked).
// With `dataPagesOnly` pages the image's page map marks empty are skipped.
int ForEachDevicePage(CZAMchan& chan, const std::function<int(uint32_t address, uint32_t n)>& page,
                      bool dataPagesOnly = false);

// ---- Memory jobs ----
// Reads the flash into the image: 0 or 1.
int DownloadImage(CZAMchan& chan);
// Recomputes the EEPROM description from the head; returns eeAccess.
int EepromInfo(CZAMchan& chan);
// Reads jobLength EEPROM bytes from jobStart into jobBuffer: 0; 1 for a
// transient failure (no usable EEPROM, a TWI register access or a set-up
// address refused); 4 when the bootloader refused a command (a TWI set-up
// store, or a direct read refused or short). Failures name the EEPROM
// address in diagText.
int ReadEeprom(CZAMchan& chan);
// Writes jobLength bytes of jobBuffer to the EEPROM at jobStart: 0, 1 or 4
// as ReadEeprom; a direct write refused with a NACK gives 2, any other link
// failure of it 1.
int WriteEeprom(CZAMchan& chan);
// Writes jobLength bytes from jobData into flash at jobStart, never into the
// bootloader: 0, 1 (write failed, or a length outside 1..255, refused
// before any traffic) or the code of a refused SND_SPEC.
int WriteDirectBytes(CZAMchan& chan);
// Opens (code 0) or closes (code 255) the tunnel to the device behind, then
// turns the job into a head read. Returns the result of its last command;
// any other code returns 0 without traffic and ends the job.
int RunTunnel(CZAMchan& chan, int code);

}  // namespace pelmora
