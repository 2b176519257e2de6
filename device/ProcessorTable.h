// The processors that the tool knows by name and flash page size. The data
// lives in ProcessorTable.cpp; IdentifyProcessor (Identification.h) reads it.
#pragma once

#include <span>

namespace pelmora {

inline constexpr int kAnyVariant = -1;

// One known processor. A row matches a processor type byte and, where the
// type alone does not tell the chip (families 1 to 3), the variant byte.
struct ProcessorRow {
  int type;            // processor type byte
  int variant;         // processor variant byte, or kAnyVariant
  const char* name;    // display name
  bool showsDeviceId;  // append " (iddev:0x....)" with the device id number
  int pageSize;        // flash page size in bytes
};

// One range of processor type bytes. Types in it that match no row get
// `unknownName`. For the families told apart by variant, only `coreType`
// is known at all: it is named `coreUnknownName` and, when the head's
// family agrees, has the page size `corePageSize` whatever its variant.
struct ProcessorRange {
  int firstType;
  int lastType;
  int family;                   // ProcessorFamily
  const char* unknownName;
  int coreType;                 // -1: every type of the range may have rows
  const char* coreUnknownName;
  int corePageSize;
};

std::span<const ProcessorRow> ProcessorRows();
std::span<const ProcessorRange> ProcessorRanges();

}  // namespace pelmora
