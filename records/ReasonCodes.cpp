/*
 * Turns a record into a stable reason code: the table holds every code with its result and
 * meaning, IsKnownReason searches it one entry at a time, and ReasonFor tries the record's result,
 * then a code named in parentheses in its text, then its failed stage, then fixed phrases of the
 * failure texts. The first test that matches wins, so the order of the tests decides the code.
 * When nothing matches, ReasonFor returns "job-failed", so it never returns an empty string.
 */
#include "records/ReasonCodes.h"

#include <array>

namespace pelmora::records {

namespace {

// The size must equal the number of entries. A larger size leaves empty codes at the end, which
// IsKnownReason would then accept for an empty text.
constexpr std::array<ReasonCode, 27> kCodes = {{
    {"ok", "programmed", "programmed (and verified where asked)"},
    {"bootloader-file", "refused", "the file is a bootloader image"},
    {"hw-key-mismatch", "refused", "the file's name does not suit the device's hardware key"},
    {"customer-mismatch", "refused", "the file is for another customer code"},
    {"older-version", "refused", "the file is older than the device's firmware"},
    {"not-locked", "refused", "the device is not locked; programming disabled"},
    {"fuse-error", "refused", "the device's fuses are wrong"},
    {"fuse-tester", "refused", "the device's fuses are a tester's"},
    {"not-for-this-device", "refused", "the updater's firmware is not for this hardware"},
    {"answered-no", "refused", "a question was answered No (give --yes or --force)"},
    {"firmware-not-released", "refused", "the firmware's SHA-256 is not on the released list"},
    {"no-device", "no device", "no bootloader answered in time"},
    {"no-board-id", "failed", "the board-ID program failed or printed nothing"},
    {"reset-failed", "failed", "the reset program failed or timed out"},
    {"port-unavailable", "failed", "the port could not be opened"},
    {"port-lost", "failed", "the port went away (adapter unplugged)"},
    {"link-failed", "failed", "the device stopped answering or answered wrongly"},
    {"verify-mismatch", "failed", "the flash read back differs from the file"},
    {"bootloader-verify-failed", "failed", "the bootloader's own check failed"},
    {"file-unreadable", "failed", "the firmware file could not be loaded"},
    {"hook-failed", "failed", "the result hook failed and must pass"},
    {"record-not-kept", "failed", "neither the database nor the spool took the record"},
    {"job-failed", "failed", "another failure; the text says which"},
    {"refused", "refused", "another refusal; the text says which"},
    {"broken-off", "broken off", "stopped by Ctrl-C or a signal"},
    {"in-progress", "in progress", "begun; its end is not recorded yet"},
    {"no-end", "broken off", "begun and never ended (the station was killed); history shows it"},
}};

// An absent text contains nothing, so each phrase test below is simply false for a record without
// reasonText.
bool Contains(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

}  // namespace

std::span<const ReasonCode> ReasonCodes() { return kCodes; }

bool IsKnownReason(std::string_view code) {
  for (const auto& c : kCodes) {
    if (c.code == code) return true;
  }
  return false;
}

std::string ReasonFor(const TraceRecord& r) {
  // These four results each have exactly one code, so they return before any text is read.
  if (r.result == kProgrammed) return "ok";
  if (r.result == kNoDevice) return "no-device";
  if (r.result == kInProgress) return "in-progress";
  if (r.result == kBrokenOff) return "broken-off";
  // A refusal names its rule's code in parentheses.
  if (r.reasonText) {
    const std::string& t = *r.reasonText;
    // Tries each '(' in turn against the first ')' after it. For "a (b (hw-key-mismatch))" the
    // first try reads "b (hw-key-mismatch", which is unknown, and the second reads
    // "hw-key-mismatch", which is returned. An unclosed '(' ends the scan.
    for (std::size_t open = t.find('('); open != std::string::npos; open = t.find('(', open + 1)) {
      const std::size_t close = t.find(')', open);
      if (close == std::string::npos) break;
      const std::string_view inside(t.data() + open + 1, close - open - 1);
      if (IsKnownReason(inside)) return std::string(inside);
    }
  }
  // The stage is checked before any phrase, so a failed reset whose text also mentions the port
  // still gives "reset-failed".
  if (r.failedStage == "Reset") return "reset-failed";
  if (r.failedStage == "Result hook") return "hook-failed";
  if (r.failedStage == "Board ID") return "no-board-id";
  const auto& t = r.reasonText;
  if (Contains(t, "COM port dismounted")) return "port-lost";
  if (Contains(t, "cann't be opened") || Contains(t, "cannot be opened")) return "port-unavailable";
  if (Contains(t, "Verifying - doesn't match")) return "verify-mismatch";
  if (Contains(t, "BOOTLOADER verify FAIL")) return "bootloader-verify-failed";
  if (Contains(t, "HEX lodaing") || Contains(t, "Loading BIN file")) return "file-unreadable";
  if (Contains(t, "the record could not be kept")) return "record-not-kept";
  if (Contains(t, "Ignition NOT Locked")) return "not-locked";
  if (Contains(t, "Hardware doesn't correspond to this updater")) return "not-for-this-device";
  if (Contains(t, "answered No")) return "answered-no";
  // This sits between the phrase groups: a refusal that matched none of the phrases above gets
  // "refused", even when its text says "no answer". Only results other than refused reach the
  // link-failure phrases.
  if (r.result == kRefused) return "refused";
  if (Contains(t, "comunication failed") || Contains(t, "failed...") || Contains(t, "no answer")) {
    return "link-failed";
  }
  return "job-failed";
}

}  // namespace pelmora::records
