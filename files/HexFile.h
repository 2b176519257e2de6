// The firmware image: one flat byte array standing for the program memory
// of a device, 0xFF meaning "no data here" (erased flash). It reads Intel
// HEX and Motorola S-record files into that array, writes it back out as
// Intel HEX and divides it into pages so that an upload sends only the
// pages that hold data.
//
// Usual order: SetSize (device identified) -> LoadHex -> PageHex(device
// page length) for an upload; SetSize -> bytes written into data ->
// StoreHex for a download.
//
// No operation throws. No locking: an image belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pelmora {

class CVorax;

// While the program runs as a special updater (or fuse tester), every
// firmware read takes its text from the file entry `name` in the root of
// `archive` instead of from the file or stream it is given. The start-up
// sets this once, before any thread runs; nullptr switches back to normal
// reading. The archive is not owned and must outlive every read; load its
// payloads up front (Open without leaveOnDisk) so reads never change it.
void SetIncludedHex(CVorax* archive, std::string name);

class THexFile {
 public:
  // format values.
  static constexpr std::int32_t kFormatUnknown = 0;
  static constexpr std::int32_t kFormatIntel = 1;
  static constexpr std::int32_t kFormatMotorola = 2;

  // ParseHex results besides 0 (success) and the line failures below.
  static constexpr std::int32_t kNoData = -1;      // no data array, or no included HEX
  static constexpr std::int32_t kCantRewind = -2;  // the stream could not be set back
  static constexpr std::int32_t kNoEndRecord = -3;  // the text ended before an end record
  // A positive ParseHex result is a failure in a line: the line number in
  // the low 16 bits (65535 for any later line; see errorLine), and in the
  // high 16 bits either the 1-based character position of a field that
  // did not read, or one of these kinds.
  static constexpr std::uint32_t kCountMismatch = 0x4000;  // S5 count differs
  static constexpr std::uint32_t kUnknownType = 0x5000;
  static constexpr std::uint32_t kChecksumError = 0x6000;
  static constexpr std::uint32_t kAddressOverflow = 0x7000;  // a byte lies at or past size

  // Intel HEX data records at or above this base address are skipped.
  static constexpr std::uint32_t kIntelAddressLimit = 0x100000;

  // No data, size 0, format unknown, erasePrefix 0, no page map.
  THexFile();
  // The same, then SetSize(n).
  explicit THexFile(std::uint32_t n);

  // Releases data and allocates n bytes of 0xFF; erasePrefix = 0; the page
  // map is not touched. When the memory cannot be had, the image is left
  // without data and with size 0 (a later ParseHex then returns kNoData).
  void SetSize(std::uint32_t n);

  // Reads a whole HEX file into data: fills it with 0xFF, then takes the
  // records up to the end record. `stream` is opened and closed by the
  // caller (text or binary mode); it is set back to its start first. While
  // an included HEX is set (SetIncludedHex) the stream is ignored and may be
  // nullptr. Lines before the first record line are skipped; the first
  // record decides the format (':' Intel, 'S' Motorola).
  // Returns 0, kNoData, kCantRewind, kNoEndRecord or a line failure. After a
  // failure data holds what the lines before the failing one wrote.
  std::int32_t ParseHex(std::FILE* stream);

  // Builds the page map for pages of pageLength bytes: 1 for a page with a
  // byte other than 0xFF, else 0. Returns pagesUsed, or -1 (map released,
  // pageCount 0) when pageLength is not positive or the map cannot be had.
  std::int32_t PageHex(std::int32_t pageLength);

  // Reads the HEX file at `path` (the included HEX in updater mode, whatever
  // the path) and pages it with 16-byte pages.
  // Returns 0; or 1 with the reason in message (file not opened, parse
  // failure with its line, or an image that holds no data at all).
  int LoadHex(const std::filesystem::path& path);

  // Writes data as an Intel HEX file with 16-byte lines and CR LF line
  // ends, leaving out lines that hold only 0xFF. Images whose data stays
  // below 1 MiB get extended segment address records; data at 1 MiB or
  // above makes the whole file use extended linear address records.
  // Returns 0; or 1 with the reason in message (file not created or a
  // write failed; a partial file may stay behind).
  int StoreHex(const std::filesystem::path& path);

  // 0 not yet known, 1 Intel HEX, 2 Motorola S-record; set by ParseHex.
  std::int32_t format = kFormatUnknown;
  // Bytes at the start of data set back to 0xFF when an end record is met.
  // Survives parses; SetSize resets it to 0.
  std::uint32_t erasePrefix = 0;
  // Length of data in bytes.
  std::uint32_t size = 0;
  // The image, size bytes, owned; nullptr when there is none.
  std::unique_ptr<std::uint8_t[]> data;
  // From the last PageHex: pages holding data, number of pages, page length.
  std::int32_t pagesUsed = 0;
  std::int32_t pageCount = 0;
  std::int32_t pageSize = 0;
  // Intel HEX data records whose base address is at or above this are
  // skipped; ParseHex sets it to kIntelAddressLimit on meeting Intel HEX.
  std::uint32_t addressLimit = kIntelAddressLimit;
  // pageCount bytes, owned: 1 where the page holds data.
  std::unique_ptr<std::uint8_t[]> pageMap;
  // Data bytes of the last Motorola S0 record, not terminated.
  char header[256] = {};
  // Text of the last failure of LoadHex or StoreHex, NUL-terminated.
  char message[256] = {};
  // While an included HEX is set, ParseHex reads it instead of its stream.
  // An image that holds something other than the firmware (a reference
  // bootloader) clears this to read its own file all the same.
  bool readsIncluded = true;
  // Line number of the last line failure of ParseHex, in full.
  std::uint32_t errorLine = 0;

  // What the last ParseHex read and what it left out. An upload wants the
  // skipped records gone (EEPROM and fuse sections above 1 MiB), but a tool
  // that rewrites a file must be able to say what the image lacks.
  struct Range {
    std::uint64_t first = 0, last = 0;  // addresses, both included
  };
  // The skipped ranges kept in skippedRanges; skippedRangeCount counts all.
  static constexpr std::size_t kSkippedRangesKept = 16;
  // Data bytes of every data record before the end record, kept or not.
  std::uint64_t dataBytesRead = 0;
  // Of those, the bytes of Intel data records skipped by addressLimit.
  std::uint64_t skippedBytes = 0;
  // Their addresses in file order, a record that continues the one before
  // merged into its range; at most kSkippedRangesKept.
  std::vector<Range> skippedRanges;
  std::uint64_t skippedRangeCount = 0;
  // skippedRanges as "0x810000-0x810021, 0x820000" and ", N more" when some
  // were not kept; empty when nothing was skipped.
  std::string SkippedRangesText() const;
};

}  // namespace pelmora
