// The firmware choice rules: which questions and refusals a device and a
// file bring, in which order, and what the answers lead to.
#include "app/ChoiceRules.h"

#include "AppTestUtil.h"
#include "link/ZamChannel.h"

namespace pelmora::app_test {
namespace {

constexpr BoxAnswer Yes = BoxAnswer::Yes;
constexpr BoxAnswer No = BoxAnswer::No;

// Key 100 accepts names carrying CD100; the device holds 250115a.
UploadCheckInput Device() {
  // Gives a locked, connected device whose table and info block read cleanly, with key 100,
  // customer 0 and a stable booting sign. The mark bytes are letter, day, month and two-digit
  // year, giving 250115a; cases override only the sign, the lock and the fuse warnings.
  UploadCheckInput d;
  d.connected = 1;
  d.hwTableStatus = 0;
  d.infoStatus = 0;
  d.hwKey = 100;
  d.customerCode = 0;
  d.versionMark = {'a', 15, 1, 25};
  d.bootingSign = kBootingSignStable;
  d.locked = true;
  d.fuseWarnings = 0;
  return d;
}

// Marks 250201a and 250101a fall after and before the device's 250115a; the bootloader folder,
// CD261 and the '_3' suffix each break one rule.
const std::string kNewer = "/fw/250201a_CD100.hex";
const std::string kOlder = "/fw/250101a_CD100.hex";
const std::string kBoot = "/fw/bootloader/250201a_CD100.hex";
const std::string kBootOlder = "/fw/bootloader/250101a_CD100.hex";
const std::string kOtherKey = "/fw/250201a_CD261.hex";
const std::string kOtherKeyOlder = "/fw/250101a_CD261.hex";
const std::string kCustomer = "/fw/250201a_CD100_3.hex";
const std::string kCustomerOlder = "/fw/250101a_CD100_3.hex";

// Box texts are compared with ==, so each must match the program's wording character for
// character.
const std::string kBootQ = "Name of HEX is bootloader !!!\nProgram anyway ???";
const std::string kKeyQ = "Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???";
const std::string kCustomerQ =
    "Customer subversion of HEX doesn't correspond HW customer subversion !!!\nProgram anyway ???";
const std::string kOlderQ = "You tray to upload an older version of HEX !!!\nProgram anyway ???";
const std::string kNotLocked = "Ignition NOT Locked, programming disabled !";
const std::string kFuse = "Ignition FUSE error, programming disabled !";
const std::string kUpdBoot = "Name of HEX is bootloader !!!\nPrograming disabled !!!";
const std::string kUpdKey = "Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!";
const std::string kUpdCustomer =
    "Hardware customer version doesn't correspond to this updater !!!\nPrograming disabled !!!";

// texts holds one entry for every box shown, refusals included, while answers holds one only for
// each Yes/No question.
struct UploadCase {
  const char* label;
  ProgramMode mode;
  std::string file;  // HexFilePath, or IncludedHexName in updater mode
  std::vector<BoxAnswer> answers;
  std::vector<std::string> texts;  // every box, in order
  int expected;
  std::uint8_t sign = kBootingSignStable;
  bool locked = true;
  std::uint8_t fuses = 0;
};

const ProgramMode N = ProgramMode::normal;
const ProgramMode U = ProgramMode::updater;

// In normal mode only the first mismatch rule asks, so a bootloader or wrong-key name that is also
// older never reaches the older question. A Yes does not lift an unlocked refusal, the lock is
// judged before the fuses, and the older question needs a stable booting sign. In updater mode the
// lock and fuses are ignored, mismatches are refused with an Ok box instead of asked, a customer
// refusal comes before the older check, and the older question comes whatever the sign.
const UploadCase kUploadCases[] = {
    {"fitting newer file", N, kNewer, {}, {}, kUploadDecided},
    {"bootloader, Yes", N, kBoot, {Yes}, {kBootQ}, kUploadDecided},
    {"bootloader, No", N, kBoot, {No}, {kBootQ}, kUploadIdle},
    {"bootloader and older: first rule only", N, kBootOlder, {Yes}, {kBootQ}, kUploadDecided},
    // A name given without its folder is judged by its full path.
    {"bootloader without its folder, No", N, "bootloader_250201a_CD100.hex", {No}, {kBootQ},
     kUploadIdle},
    {"file without its folder", N, "250201a_CD100.hex", {}, {}, kUploadDecided},
    {"other key, No", N, kOtherKey, {No}, {kKeyQ}, kUploadIdle},
    {"other key and older: first rule only", N, kOtherKeyOlder, {Yes}, {kKeyQ}, kUploadDecided},
    {"customer, Yes", N, kCustomer, {Yes}, {kCustomerQ}, kUploadDecided},
    {"older, stable sign, Yes", N, kOlder, {Yes}, {kOlderQ}, kUploadDecided},
    {"older, stable sign, No", N, kOlder, {No}, {kOlderQ}, kUploadIdle},
    {"older, no stable sign: no question", N, kOlder, {}, {}, kUploadDecided, 0x00},
    {"unlocked", N, kNewer, {}, {kNotLocked}, kUploadIdle, kBootingSignStable, false},
    {"Yes does not lift unlocked", N, kOtherKey, {Yes}, {kKeyQ, kNotLocked}, kUploadIdle,
     kBootingSignStable, false},
    {"fuse warnings", N, kNewer, {}, {kFuse}, kUploadIdle, kBootingSignStable, true, 0x02},
    {"unlocked before fuses", N, kNewer, {}, {kNotLocked}, kUploadIdle, kBootingSignStable, false,
     0x02},
    {"updater, fitting, unlocked with fuse faults", U, "250201a_CD100.hex", {}, {}, kUploadDecided,
     kBootingSignStable, false, 0x02},
    {"updater, other key", U, "250201a_CD261.hex", {}, {kUpdKey}, kUploadIdle},
    {"updater, customer", U, "250201a_CD100_3.hex", {}, {kUpdCustomer}, kUploadIdle},
    {"updater, customer and older", U, "250101a_CD100_3.hex", {}, {kUpdCustomer}, kUploadIdle},
    {"updater, bootloader", U, "x\\bootloader_250201a_CD100.hex", {}, {kUpdBoot}, kUploadIdle},
    {"updater, older whatever the sign, Yes", U, "250101a_CD100.hex", {Yes}, {kOlderQ},
     kUploadDecided, 0x00},
    {"updater, older, No", U, "250101a_CD100.hex", {No}, {kOlderQ}, kUploadIdle},
};

// Deriving from FirmwareReadReset restores, in TearDown, the file-date switch these tests turn
// off.
class UploadRules : public FirmwareReadReset {};

TEST_F(UploadRules, QuestionsRefusalsAndOutcomes) {
  // No file dates: only the names' marks count, as for an updater.
  SetVersionMarkFileDates(false);
  for (const UploadCase& c : kUploadCases) {
    SCOPED_TRACE(c.label);
    ScriptedUi ui;
    ui.answers.assign(c.answers.begin(), c.answers.end());
    // The status is shown first so the test can see a decision clear it while an idle result
    // leaves 'Read Head'.
    ui.ShowStatus("Read Head", Colour::Yellow, 0, kPriorityStage);
    ProgramValues values;
    values.AppMode = c.mode;
    UploadFiles files;
    if (c.mode == U) {
      values.IncludedHexName = c.file;
      // Had this wrong-key path been judged it would add kKeyQ, so the expected boxes prove that
      // updater mode judges IncludedHexName instead.
      files.HexFilePath = kOtherKey;  // never judged in updater mode
    } else {
      files.HexFilePath = c.file;
    }
    UploadCheckInput device = Device();
    device.bootingSign = c.sign;
    device.locked = c.locked;
    device.fuseWarnings = c.fuses;

    // Starting non-empty proves the output is always written: with the file on a decision, with
    // the empty string otherwise.
    std::string uploadFile = "stale";
    EXPECT_EQ(CheckBeforeUpload(ui, values, device, files, uploadFile), c.expected);
    EXPECT_EQ(ui.BoxTexts(), c.texts);
    // A leftover answer means a question the case expected was never asked.
    EXPECT_TRUE(ui.answers.empty()) << "a scripted answer was not asked for";
    for (const Box& box : ui.boxes) {
      // Yes/No boxes carry the Warning caption and icon; every other box is an Error refusal.
      const bool question = box.buttons == BoxButtons::YesNo;
      EXPECT_EQ(box.caption, question ? "Warning" : "Error");
      EXPECT_EQ(box.icon, question ? BoxIcon::Warning : BoxIcon::Error);
    }
    if (c.expected == kUploadDecided) {
      EXPECT_EQ(uploadFile, c.file);
      EXPECT_EQ(ui.StatusText(), "");
    } else {
      EXPECT_EQ(uploadFile, "");
      EXPECT_EQ(ui.StatusText(), "Read Head");
    }
  }
}

TEST_F(UploadRules, AutoJudgesAndUploadsTheShownFile) {
  ScriptedUi ui;
  ui.answers = {Yes};
  ProgramValues values;
  // With the first field set, the second path is judged and uploaded and the third is ignored; the
  // other tests pass 0 and put the file third.
  UploadFiles files{1, kOtherKey, kNewer};
  std::string uploadFile;
  EXPECT_EQ(CheckBeforeUpload(ui, values, Device(), files, uploadFile), kUploadDecided);
  EXPECT_EQ(ui.BoxTexts(), std::vector<std::string>{kKeyQ});
  EXPECT_EQ(uploadFile, kOtherKey);
}

// Fuse-tester mode gives idle at once, with no box and no file, even though a fitting included
// name is set.
TEST_F(UploadRules, FuseTesterNeverUploads) {
  ScriptedUi ui;
  ProgramValues values;
  values.AppMode = ProgramMode::fuseTester;
  values.IncludedHexName = "250201a_CD100.hex";
  std::string uploadFile;
  EXPECT_EQ(CheckBeforeUpload(ui, values, Device(), {0, "", kNewer}, uploadFile), kUploadIdle);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(uploadFile, "");
}

struct ChoiceCase {
  const char* label;
  std::string path;
  int connected;
  int infoStatus;
  std::vector<BoxAnswer> answers;
  std::vector<std::string> texts;
  bool accepted;
};

const std::string kBlQ = "Bootloader HEX choosen...\nAre you sure to use it ?";

// With nothing connected, only the bootloader test runs, in its own wording and on names in any
// letter case; a faulty info block (status 4) also limits judging to that test. A good block (0)
// lets each rule ask with 'Choose anyway', and an empty block (255) drops the older question.
const ChoiceCase kChoiceCases[] = {
    {"nothing connected: bootloader asked, Yes", "/any/bootloader_x.hex", 0, -1, {Yes}, {kBlQ}, true},
    {"nothing connected: bootloader asked, No", "/any/bootloader_x.hex", 0, -1, {No}, {kBlQ}, false},
    {"nothing connected: capitals count", "/ANY/BL128W_X.HEX", 0, -1, {No}, {kBlQ}, false},
    {"nothing connected: bootloader without its folder", "bootloader_x.hex", 0, -1, {No}, {kBlQ},
     false},
    {"bootloader without its folder", "bootloader_250201a_CD100.hex", 1, 0, {No},
     {"Name of HEX is bootloader !!!\nChoose anyway ???"}, false},
    {"nothing connected: other key not judged", kOtherKey, 0, -1, {}, {}, true},
    {"faulty info block: only the bootloader test", kOtherKey, 1, 4, {}, {}, true},
    {"bootloader", kBootOlder, 1, 0, {No},
     {"Name of HEX is bootloader !!!\nChoose anyway ???"}, false},
    {"other key", kOtherKey, 1, 0, {Yes},
     {"Name of HEX doesn't correspond HW Key !!!\nChoose anyway ???"}, true},
    {"customer", kCustomerOlder, 1, 0, {No},
     {"Customer subversion of HEX doesn't correspond HW customer subversion !!!\nChoose anyway ???"},
     false},
    {"older, correct info block", kOlder, 1, 0, {No},
     {"This is an older version of HEX !!!\nChoose anyway ???"}, false},
    {"older, empty info block: no question", kOlder, 1, 255, {}, {}, true},
    {"fitting newer file", kNewer, 1, 0, {}, {}, true},
};

TEST_F(UploadRules, ChoosingAFile) {
  SetVersionMarkFileDates(false);
  for (const ChoiceCase& c : kChoiceCases) {
    SCOPED_TRACE(c.label);
    ScriptedUi ui;
    ui.answers.assign(c.answers.begin(), c.answers.end());
    UploadCheckInput device = Device();
    device.connected = c.connected;
    device.infoStatus = c.infoStatus;
    // A No to any question rejects the file; with no question asked it is taken.
    EXPECT_EQ(CheckChosenFile(ui, device, c.path), c.accepted);
    EXPECT_EQ(ui.BoxTexts(), c.texts);
    EXPECT_TRUE(ui.answers.empty());
  }
}

TEST(UploadCheckInputFrom, TakesKeyAndCustomerFromTheFamilysTable) {
  CZAMchan chan;
  chan.connected = 1;
  chan.hwTableStatus = 0;
  chan.infoStatus = 255;
  DeviceHead& head = chan.head;
  head.family = FAMILY_AVR;
  // For AVR, the key 100 is 0x64 in the table's third byte with 0x00 in the fourth, and the
  // customer is its fifth byte, 3; typeAnswer[4] holds another value to show that it is not read.
  head.avrTable = {0x02, 8, 0x64, 0x00, 3, 21};
  head.typeAnswer[4] = 0x05;  // not the Atmel family's
  head.infoBlock[kInfoVersionMark] = 'b';
  head.infoBlock[kInfoVersionMark + 1] = 2;
  head.infoBlock[kInfoVersionMark + 2] = 3;
  head.infoBlock[kInfoVersionMark + 3] = 24;
  head.infoBlock[kInfoBootingSign] = kBootingSignStable;
  head.locked = 0;
  head.fuseWarnings = 0x04;

  UploadCheckInput in = UploadCheckInputFrom(chan);
  EXPECT_EQ(in.connected, 1);
  EXPECT_EQ(in.hwTableStatus, 0);
  EXPECT_EQ(in.infoStatus, 255);
  EXPECT_EQ(in.hwKey, 100);
  EXPECT_EQ(in.customerCode, 3);
  EXPECT_EQ(in.versionMark, (VersionMarkBytes{'b', 2, 3, 24}));
  EXPECT_EQ(in.bootingSign, kBootingSignStable);
  EXPECT_FALSE(in.locked);
  EXPECT_EQ(in.fuseWarnings, 0x04);

  head.family = FAMILY_SH2;
  head.typeAnswer[4] = 0x05;
  // For SH2, byte 5 is the key's high byte and byte 4 its low byte: 0x53 * 256 + 0x05 = 21253;
  // byte 7 gives the customer.
  head.typeAnswer[5] = 0x53;  // 21253
  head.typeAnswer[7] = 7;
  in = UploadCheckInputFrom(chan);
  EXPECT_EQ(in.hwKey, 21253);
  EXPECT_EQ(in.customerCode, 7);
}

}  // namespace
}  // namespace pelmora::app_test

namespace pelmora::app_test {
namespace {

// What the command line reports and how it answers: the kind and reason
// code of each finding, in CheckBeforeUpload's order.
TEST_F(UploadRules, JudgementKindsAndCodes) {
  SetVersionMarkFileDates(false);
  using K = UploadRuleKind;
  struct Case {
    const char* label;
    ProgramMode mode;
    std::string file;
    bool locked;
    std::vector<std::pair<std::string, K>> findings;
  };
  // JudgeUpload lists every finding instead of stopping, so a wrong key on an unlocked device
  // gives two. Mismatches are MismatchQuestion in normal mode but Refusal in updater mode, an
  // older mark is a plain Question, and an unlocked device adds nothing in updater mode.
  const Case cases[] = {
      {"fitting", N, kNewer, true, {}},
      {"bootloader", N, kBoot, true, {{"bootloader-file", K::MismatchQuestion}}},
      {"other key, unlocked", N, kOtherKey, false,
       {{"hw-key-mismatch", K::MismatchQuestion}, {"not-locked", K::Refusal}}},
      {"customer", N, kCustomer, true, {{"customer-mismatch", K::MismatchQuestion}}},
      {"older", N, kOlder, true, {{"older-version", K::Question}}},
      {"updater, other key", U, "250201a_CD261.hex", true, {{"hw-key-mismatch", K::Refusal}}},
      {"updater, older", U, "250101a_CD100.hex", false, {{"older-version", K::Question}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProgramValues values;
    values.AppMode = c.mode;
    values.IncludedHexName = c.file;
    UploadCheckInput device = Device();
    device.locked = c.locked;
    const UploadJudgement j = JudgeUpload(values, device, {0, "", c.file});
    std::vector<std::pair<std::string, K>> got;
    for (const UploadFinding& f : j.findings) got.emplace_back(f.code, f.kind);
    EXPECT_EQ(got, c.findings);
    EXPECT_EQ(j.file, c.file);
  }
}

TEST(FirmwareKeysOf, NamesTheKeysAFileSuits) {
  // 0x109 is 265, so a CD265 name suits key 265, and a name with no known product suits none.
  EXPECT_EQ(FirmwareKeysOf("/fw/261216a_CD265.hex"), std::vector<std::uint16_t>{0x109});
  EXPECT_TRUE(FirmwareKeysOf("/fw/nothing_known.hex").empty());
}

}  // namespace
}  // namespace pelmora::app_test
