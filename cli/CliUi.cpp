#include "cli/CliUi.h"

#include <cstdio>

namespace pelmora::cli {

void CliUi::ShowSystemMessage(const std::string& text, const std::string& caption) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

BoxAnswer CliUi::RunMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons,
                               BoxIcon) {
  if (buttons == BoxButtons::YesNo) {
    const BoxAnswer answer = answerYes_ ? BoxAnswer::Yes : BoxAnswer::No;
    std::fprintf(stderr, "%s: %s\n  -> %s%s\n", caption.c_str(), text.c_str(), answerYes_ ? "Yes" : "No",
                 answerYes_ ? " (--yes)" : " (give --yes to answer Yes)");
    questions_.push_back(text);
    return answer;
  }
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  if (caption == "Error") errors_.push_back(text);
  return BoxAnswer::Ok;
}

void CliUi::DrawStatus(const std::string& text, Colour) {
  if (!text.empty() && text != lastStatus_) std::fprintf(stderr, "%s\n", text.c_str());
  lastStatus_ = text;
}

void CliUi::DrawCreateList(const std::string& text, bool visible) {
  if (visible && !text.empty()) std::fprintf(stderr, "Accepted hardware: %s\n", text.c_str());
}

}  // namespace pelmora::cli
