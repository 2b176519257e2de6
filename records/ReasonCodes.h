// The stable reason codes a record carries beside its text, for machines:
// the MES, the yield's breakdown, a label printer's script. A code, once
// given out, keeps its meaning; new ones are appended.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "records/TraceRecord.h"

namespace pelmora::records {

struct ReasonCode {
  std::string_view code;
  std::string_view result;   // the result it goes with ("refused", "failed", ...; "" for several)
  std::string_view meaning;  // one line, for docs and --help
};

// Every code, in the order of docs/station.md's table.
std::span<const ReasonCode> ReasonCodes();
bool IsKnownReason(std::string_view code);

// The code for a record that was given none: from its result, the code a
// refusal names in parentheses ("... (hw-key-mismatch): ..."), its failed
// stage, and the engine's own failure texts. Never empty.
std::string ReasonFor(const TraceRecord& record);

}  // namespace pelmora::records
