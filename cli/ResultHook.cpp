/*
 * Runs the operator's result program for one record. A copy of the record gets its reason filled,
 * then goes as one JSON line on the program's standard input, with its main fields also passed as
 * PELMORA_* variables. RunChild enforces the hook's time-out, and WhyItFailed builds the failure
 * text.
 */
#include "cli/ResultHook.h"


#include "cli/ChildProgram.h"

namespace pelmora::cli {

bool RunResultHook(const ResultHook& hook, const TraceRecord& given, std::string& why) {
  TraceRecord r = given;
  FillReason(r);
  ChildSpec spec;
  spec.argv = {hook.program};
  // dump(-1) gives a single line, and the replace handler substitutes invalid UTF-8 instead of
  // throwing, so a garbled field still reaches the hook.
  spec.input = RecordJson(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  spec.withInput = true;
  spec.timeoutSeconds = hook.timeoutSeconds;
  // One line each: a variable is no place for a line break.
  const auto line = [](std::string text) {
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    return text;
  };
  spec.env = {EnvEntry("PELMORA_RESULT", r.result),
              EnvEntry("PELMORA_SERIAL", line(r.serialAfter.value_or(r.serialBefore.value_or("")))),
              EnvEntry("PELMORA_PORT", line(r.port.value_or(""))),
              EnvEntry("PELMORA_REASON", r.reason.value_or("")),
              EnvEntry("PELMORA_REASON_TEXT", line(r.reasonText.value_or(""))),
              EnvEntry("PELMORA_UNIT_ID", line(r.unitId.value_or(""))),
              EnvEntry("PELMORA_ORDER", line(r.workOrder.value_or(""))),
              EnvEntry("PELMORA_FIRMWARE_SHA256", r.firmwareSha256.value_or("")),
              EnvEntry("PELMORA_RECORD_UID", r.uid.value_or(""))};
  const ChildResult run = RunChild(spec);
  if (run.Succeeded()) return true;
  why = WhyItFailed(hook.program, run, hook.timeoutSeconds, "--on-result-timeout");
  return false;
}

}  // namespace pelmora::cli
