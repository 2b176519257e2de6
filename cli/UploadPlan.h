// How the command line answers the checks before an upload: no operator
// sits at a production line, so every question is answered by the options
// (--yes, --force) or, on a terminal, asked there; a question that says the
// file does not fit the device is answered Yes only on --force.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ChoiceRules.h"
#include "cli/CliUi.h"

namespace pelmora::cli {

// "0x0109 (CD265 enduro CDI, ...)": a hardware key with its name.
std::string KeyText(uint16_t key);

// The findings of the checks as JSON: code, kind, text each.
nlohmann::json FindingsJson(const UploadJudgement& j);

// What the checks come to: how the questions are answered, and the refusal
// (empty when none).
struct Plan {
  CliUi::Answer answer = CliUi::Answer::No;
  std::string why;
  std::string refusal;
  bool mismatch = false;    // refused because the file does not fit (no --force)
  bool unanswered = false;  // an ordinary question without --yes or --force
};

// The reason code of an upload the checks did not let through: the first
// refusal's, else "answered-no" when a question was answered No, else the
// first finding's; "refused" without findings.
std::string RefusalReason(const UploadJudgement& j, bool answeredNo);

// `canAsk`: an operator is at the terminal to answer ordinary questions;
// without one they are answered No.
Plan PlanAnswers(bool yes, bool force, bool canAsk, const UploadJudgement& j, const UploadCheckInput& device);

}  // namespace pelmora::cli
