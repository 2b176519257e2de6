/*
 * Turns the findings of the pre-upload checks into what the command line does. PlanAnswers decides
 * the answer to the questions and any refusal text, RefusalReason picks the reason code for a
 * blocked upload, and FindingsJson lists the findings for --json. KeyText formats a hardware key
 * with its table name; the mismatch refusal uses it, and also names the file's own keys and
 * customer code.
 */
#include "cli/UploadPlan.h"

#include <cstdio>
#include <filesystem>

#include "device/HardwareTable.h"
#include "device/Identification.h"
#include "files/OpenFile.h"

namespace pelmora::cli {

// A key with no row in the hardware table shows as "unknown"; snprintf cuts a name that would
// overflow the 80-byte buffer.
std::string KeyText(uint16_t key) {
  char text[80];
  const HardwareRow* row = FindHardwareRow(key);
  std::snprintf(text, sizeof text, "0x%04X (%s)", key, row ? row->name : "unknown");
  return text;
}

namespace {

// Why a question that says the file does not fit the device is not
// answered Yes: names the device's key and customer code and the file's.
std::string MismatchRefusal(const UploadFinding& f, const UploadCheckInput& device, const std::string& file) {
  std::string keys;
  for (const uint16_t key : FirmwareKeysOf(file)) keys += (keys.empty() ? "" : ", ") + KeyText(key);
  std::string text = "the file does not fit this device (" + f.code + "): the device's HW key is " +
                     KeyText(device.hwKey) + ", customer code " + std::to_string(device.customerCode) +
                     "; the file's name " + (keys.empty() ? "suits no known HW key" : "suits HW key " + keys);
  const int customer = FirmwareCustomerCode(Utf8FromPath(PathFromUtf8(file).filename()));
  if (customer >= 0) text += ", customer code " + std::to_string(customer);
  if (f.code == "bootloader-file") text += ", and it is a bootloader image";
  return text + ". Give --force to program it anyway";
}

}  // namespace

nlohmann::json FindingsJson(const UploadJudgement& j) {
  nlohmann::json list = nlohmann::json::array();
  // The kind's integer value indexes this table, so its order must follow the values of
  // UploadRuleKind.
  static const char* const kinds[] = {"question", "mismatch-question", "refusal"};
  for (const UploadFinding& f : j.findings)
    list.push_back({{"code", f.code}, {"kind", kinds[static_cast<int>(f.kind)]}, {"text", f.text}});
  return list;
}

// Findings are taken in order. A refusal keeps only the first refusal's text, while a mismatch
// question without --force replaces the refusal with the mismatch text and returns at once, so
// later findings are not looked at.
Plan PlanAnswers(bool yes, bool force, bool canAsk, const UploadJudgement& j, const UploadCheckInput& device) {
  Plan p;
  for (const UploadFinding& f : j.findings) {
    if (f.kind == UploadRuleKind::Refusal) {
      if (p.refusal.empty()) p.refusal = f.text;
    } else if (f.kind == UploadRuleKind::MismatchQuestion) {
      if (force) {
        p.answer = CliUi::Answer::Yes;
        p.why = "--force";
      } else {
        p.refusal = MismatchRefusal(f, device, j.file);
        p.mismatch = true;
        return p;
      }
    } else if (yes || force) {
      p.answer = CliUi::Answer::Yes;
      p.why = yes ? "--yes" : "--force";
    } else {
      p.answer = canAsk ? CliUi::Answer::Ask : CliUi::Answer::No;
      p.unanswered = true;
    }
  }
  return p;
}

std::string RefusalReason(const UploadJudgement& j, bool answeredNo) {
  for (const UploadFinding& f : j.findings) {
    if (f.kind == UploadRuleKind::Refusal) return f.code;
  }
  if (answeredNo) return "answered-no";
  return j.findings.empty() ? "refused" : j.findings.front().code;
}

}  // namespace pelmora::cli
