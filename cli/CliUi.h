// The command line's face for the shared window logic: questions are
// answered as the session decided (No, Yes by --yes or --force, or asked
// on the terminal), boxes and status lines go to standard error.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/Ui.h"

namespace pelmora::cli {

class CliUi : public Ui {
 public:
  // How the next questions are answered, and the note printed with the
  // answer ("--yes", "--force").
  enum class Answer { No, Yes, Ask };

  explicit CliUi(bool answerYes) : answer_(answerYes ? Answer::Yes : Answer::No), why_(answerYes ? "--yes" : "") {}
  void SetAnswer(Answer answer, std::string why) {
    answer_ = answer;
    why_ = std::move(why);
  }
  void ShowSystemMessage(const std::string& text, const std::string& caption) override;

  // Every "Error" box text shown so far (refusals), for the JSON result.
  const std::vector<std::string>& Errors() const { return errors_; }
  // Every question asked, and whether it was answered No.
  const std::vector<std::string>& Questions() const { return questions_; }
  bool AnsweredNo() const { return answeredNo_; }

 protected:
  BoxAnswer RunMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons,
                          BoxIcon icon) override;
  void DrawStatus(const std::string& text, Colour colour) override;
  void DrawCreateList(const std::string& text, bool visible) override;

 private:
  Answer answer_;
  std::string why_;
  bool answeredNo_ = false;
  std::string lastStatus_;
  std::vector<std::string> errors_;
  std::vector<std::string> questions_;
};

// True when standard input and standard error are both terminals: an
// operator is there to answer.
bool OperatorAtTerminal();

}  // namespace pelmora::cli
