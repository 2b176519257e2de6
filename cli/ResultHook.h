// A program of the line's own run for every result (a label printer, a
// post to the MES): the record as one JSON object on its standard input,
// its main fields as PELMORA_* variables, run as the reset programs are
// (ChildProgram.h: no shell, no files of ours, no PELMORA_DB, a time-out).
#pragma once

#include <string>

#include "cli/Records.h"

namespace pelmora::cli {

struct ResultHook {
  std::string program;      // --on-result, or the on-result line of station.conf; empty for none
  double timeoutSeconds = 10;  // --on-result-timeout
  bool mustPass = false;    // --on-result-must-pass: a hook that fails fails the device
  bool Active() const { return !program.empty(); }
};

// Runs the hook for `record`; false with the reason (its status or the
// time-out, and its last lines) when it did not exit with 0.
bool RunResultHook(const ResultHook& hook, const TraceRecord& record, std::string& why);

}  // namespace pelmora::cli
