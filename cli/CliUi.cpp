/*
 * Answers the shared window logic's boxes on standard error. Yes/No questions are recorded and
 * answered as the session set: a fixed No, a fixed Yes with its note, or a line read from standard
 * input. Other boxes are printed, and those captioned "Error" are collected for the result. Status
 * lines are printed only when their text changes.
 */
#include "cli/CliUi.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/Session.h"

namespace pelmora::cli {

bool OperatorAtTerminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1; }

void CliUi::ShowSystemMessage(const std::string& text, const std::string& caption) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

BoxAnswer CliUi::RunMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons,
                               BoxIcon) {
  if (buttons == BoxButtons::YesNo) {
    questions_.push_back(text);
    // With Ask the question is printed even when quiet, since the operator must see what they are
    // answering.
    const bool say = !Quiet() || answer_ == Answer::Ask;
    if (say) std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    BoxAnswer answer = BoxAnswer::No;
    if (answer_ == Answer::Ask) {
      std::fprintf(stderr, "  [y/N] ");
      std::fflush(stderr);
      std::string line;
      // Only y, Y, yes or Yes count as Yes; end of input or any other line answers No.
      if (std::getline(std::cin, line) && (line == "y" || line == "Y" || line == "yes" || line == "Yes"))
        answer = BoxAnswer::Yes;
      std::fprintf(stderr, "  -> %s\n", answer == BoxAnswer::Yes ? "Yes" : "No");
    } else {
      answer = answer_ == Answer::Yes ? BoxAnswer::Yes : BoxAnswer::No;
      if (say && answer == BoxAnswer::Yes)
        std::fprintf(stderr, "  -> Yes (%s)\n", why_.c_str());
      else if (say)
        std::fprintf(stderr, "  -> No (%s)\n", why_.empty() ? "give --yes to answer Yes" : why_.c_str());
    }
    // Stays set once any question is answered No, whatever later questions get.
    if (answer == BoxAnswer::No) answeredNo_ = true;
    return answer;
  }
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  if (caption == "Error") errors_.push_back(text);
  return BoxAnswer::Ok;
}

void CliUi::DrawStatus(const std::string& text, Colour) {
  // lastStatus_ also takes empty text, so a status repeated after an empty one is printed again.
  if (!text.empty() && text != lastStatus_ && !Quiet()) std::fprintf(stderr, "%s\n", text.c_str());
  lastStatus_ = text;
}

void CliUi::DrawCreateList(const std::string& text, bool visible) {
  if (visible && !text.empty()) std::fprintf(stderr, "Accepted hardware: %s\n", text.c_str());
}

}  // namespace pelmora::cli
