// The command line's face for the shared window logic: questions are
// answered No unless --yes was given, boxes and status lines go to
// standard error.
#pragma once

#include <string>
#include <vector>

#include "app/Ui.h"

namespace pelmora::cli {

class CliUi : public Ui {
 public:
  explicit CliUi(bool answerYes) : answerYes_(answerYes) {}
  void ShowSystemMessage(const std::string& text, const std::string& caption) override;

  // Every "Error" box text shown so far (refusals), for the JSON result.
  const std::vector<std::string>& Errors() const { return errors_; }
  // Every question asked, with the answer given.
  const std::vector<std::string>& Questions() const { return questions_; }

 protected:
  BoxAnswer RunMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons,
                          BoxIcon icon) override;
  void DrawStatus(const std::string& text, Colour colour) override;
  void DrawCreateList(const std::string& text, bool visible) override;

 private:
  bool answerYes_;
  std::string lastStatus_;
  std::vector<std::string> errors_;
  std::vector<std::string> questions_;
};

}  // namespace pelmora::cli
