// The status line's priorities, limits and ticks, the open-box mark, and
// the designed form that a front end without a window reads back.
#include "AppTestUtil.h"

namespace pelmora::app_test {
namespace {

TEST(StatusLine, LowerPriorityCannotReplaceAndLimitGuardsClearing) {
  ScriptedUi ui;
  // A connection-priority message with 160 ticks; the info-priority message that follows is lower
  // and must not be drawn.
  ui.ShowStatus("COM Open - port failed", Colour::Red, 160, kPriorityConnection);
  ui.ShowStatus("ordinary", Colour::Lime, 0, kPriorityInfo);
  EXPECT_EQ(ui.drawnStatus, "COM Open - port failed");
  // kClearOrdinary leaves a higher-priority message standing; only kClearAll removes it.
  ui.ClearStatus(kClearOrdinary);
  EXPECT_EQ(ui.StatusText(), "COM Open - port failed");

  // An equal priority is enough to replace the text and its colour.
  ui.ShowStatus("same priority wins", Colour::Yellow, 0, kPriorityConnection);
  EXPECT_EQ(ui.drawnStatus, "same priority wins");
  EXPECT_EQ(ui.drawnColour, Colour::Yellow);

  ui.ClearStatus(kClearAll);
  EXPECT_EQ(ui.drawnStatus, "");
  // A full clear resets the text, the colour to ButtonFace and the priority to 0.
  EXPECT_EQ(ui.drawnColour, Colour::ButtonFace);
  EXPECT_EQ(ui.StatusPriority(), 0);
}

TEST(StatusLine, TicksRunDownToAClearAndZeroTicksStay) {
  ScriptedUi ui;
  // With 2 ticks, the message survives the first StatusTick and is cleared by the second, which
  // also drops the priority to 0.
  ui.ShowStatus("Timeout operation", Colour::Red, 2, kPriorityJobError);
  ui.StatusTick();
  EXPECT_EQ(ui.drawnStatus, "Timeout operation");
  ui.StatusTick();
  EXPECT_EQ(ui.drawnStatus, "");
  EXPECT_EQ(ui.StatusPriority(), 0);

  // Zero ticks means the message never runs out: 500 ticks leave it drawn.
  ui.ShowStatus("UPLOADER succesfully created", Colour::Lime, 0, kPriorityUpdater);
  for (int i = 0; i < 500; ++i) ui.StatusTick();
  EXPECT_EQ(ui.drawnStatus, "UPLOADER succesfully created");
}

TEST(StatusLine, EveryChangeHidesTheCreateListAndTextsAreCut) {
  ScriptedUi ui;
  ui.ShowCreateList("0x0064(CD100) ");
  EXPECT_TRUE(ui.createListVisible);
  // A 150-character text is cut to kStatusTextMax, and showing it also hides the create list.
  ui.ShowStatus(std::string(150, 'x'), Colour::Red, 0, kPriorityInfo);
  EXPECT_FALSE(ui.createListVisible);
  EXPECT_EQ(ui.drawnStatus.size(), kStatusTextMax);

  ui.ShowCreateList("0x0064(CD100) ");
  // Clearing the status hides the create list too, so any change to the status line takes it away.
  ui.ClearStatus(kClearAll);
  EXPECT_FALSE(ui.createListVisible);
}

TEST(MessageBox, MarkedOpenOnlyWhileItShows) {
  ScriptedUi ui;
  // The scripted answer Yes makes AskWarning return true.
  ui.answers = {BoxAnswer::Yes};
  EXPECT_TRUE(AskWarning(ui, "question"));
  // openWhileShowing is set by ScriptedUi when a box is shown, so MessageBoxOpen must be true
  // during the box and false again afterwards.
  EXPECT_TRUE(ui.openWhileShowing);
  EXPECT_FALSE(ui.MessageBoxOpen());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].caption, "Warning");
  EXPECT_EQ(ui.boxes[0].buttons, BoxButtons::YesNo);
  EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Warning);

  ShowError(ui, "refusal");
  EXPECT_EQ(ui.boxes[1].caption, "Error");
  EXPECT_EQ(ui.boxes[1].buttons, BoxButtons::Ok);
  EXPECT_EQ(ui.boxes[1].icon, BoxIcon::Error);
}

TEST(DesignedForm, NamesRoundTripAndAWindowlessUiReadsTheDesignBack) {
  // Each designed control's name must map back to its id, and each group it names must be a Group
  // control.
  for (const DesignedControl& d : DesignedControls()) {
    EXPECT_EQ(ControlByName(d.name), d.id) << d.name;
    if (d.group) {
      EXPECT_EQ(Designed(*d.group).kind, ControlKind::Group) << d.name;
    }
  }
  EXPECT_FALSE(ControlByName("ButtonNone").has_value());
  // The command line's Ui supplies no controls: the design answers.
  ScriptedUi ui;
  // ScriptedUi has no window of its own, so text and geometry come from the design: EditEEto reads
  // "0x3FFF".
  EXPECT_EQ(ui.GetText(Control::EditEEto), "0x3FFF");
  EXPECT_EQ(ui.GetGeometry(Control::ProgressBarTotal), (Geometry{280, 35, 577, 20}));
  // The total progress bar ends 5 pixels short of the designed client width.
  EXPECT_EQ(ui.GetGeometry(Control::ProgressBarTotal).Right() + 5, kDesignedClientWidth);
  EXPECT_TRUE(DesignedReadOnly(Control::EditSN));
  EXPECT_FALSE(DesignedReadOnly(Control::EditFile));
  EXPECT_EQ(DesignedStyle(Control::ButtonEW).fontColour, Colour::Red);
}

}  // namespace
}  // namespace pelmora::app_test
