// The job engine end to end against simulated devices: uploads of every
// family with verification, lock and finish; downloads; EEPROM through TWI
// and through the bootloader; direct writes; the tunnel; and the failures
// with their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

#include "device/DeviceTestUtil.h"
#include "device/HeadReader.h"
#include "device/Jobs.h"
#include "files/HexFile.h"
#include "sim/SimProfiles.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

// Runs jobs the way the com thread does, but on the test thread: post,
// then one engine pass per turn until busy drops.
// A virtual clock that lets a test act at a given wait of a stage routine
// (the 10 ms after a TWI repeated start, the 20 ms after a TWI page), that
// is, in the middle of a stage.
class HookClock : public VirtualClock {
 public:
  void SleepMs(int ms) override {
    if (onSleep) onSleep(ms);
    VirtualClock::SleepMs(ms);
  }
  std::function<void(int)> onSleep;
};

class Jobs : public ::testing::Test {
 protected:
  void Connect(SimConfig config) {
    sim = std::make_unique<SimChannel>(std::move(config));
    // The channel runs on a clock the test can hook into.
    sim->chan = std::make_unique<CZAMchan>(std::make_shared<MemoryPortOpener>(sim->device, clock), clock);
    ASSERT_EQ(sim->chan->OpenPort(1, 57600), 0);
    sim->chan->SetStageObserver([this](const std::string& text) {
      texts.push_back(text);
      if (onStage) onStage(text);
    });
    for (int i = 0; i < 5000 && !chan().connected; ++i) {
      clock->SleepMs(1);
      chan().ConnectStep();
    }
    ASSERT_TRUE(chan().connected);
  }
  CZAMchan& chan() { return *sim->chan; }

  int Run(int kind, int start = 0, int length = 0, const std::string& file = "") {
    CZAMchan& c = chan();
    c.jobKind = kind;
    c.jobStart = start;
    c.jobLength = length;
    c.jobFileName = file;
    c.jobVersionText.reset();
    c.totalWeight = -1;
    c.stage = 0;
    c.stageCount = 0;
    c.busy = 1;
    for (int turn = 0; turn < 200 && c.busy == 1; ++turn) RunJobPass(c);
    EXPECT_EQ(c.busy, 0) << "job did not end";
    return c.result;
  }

  bool SawText(const std::string& text) const { return std::find(texts.begin(), texts.end(), text) != texts.end(); }

  size_t FramesOf(uint8_t code) const {
    const auto frames = sim->device->Frames();
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(),
                                             [&](const SimFrame& f) { return (f.command & 0x0F) == code; }));
  }

  // A firmware for the connected device (head read first): data in most
  // pages from the image's first address, one empty page, and on families
  // whose image ends at the note an end inside a page. Stored as a HEX file
  // whose name carries the version mark 261214A+.
  fs::path MakeFirmware() {
    EXPECT_EQ(Run(JOB_RDHEAD), 0);
    const DeviceHead& h = chan().head;
    const uint32_t first = chan().hexImage.erasePrefix;
    const uint32_t page = static_cast<uint32_t>(h.pageSize);
    image = std::vector<uint8_t>(static_cast<size_t>(h.imageEnd), 0xFF);
    // Eight pages of code, a gap, then a tail that ends 10 bytes into a page.
    const uint32_t tailEnd = std::min<uint32_t>(first + 10 * page + 10, static_cast<uint32_t>(h.imageEnd));
    for (uint32_t a = first; a < tailEnd; ++a)
      if (a < first + 8 * page || a >= first + 9 * page) image[a] = static_cast<uint8_t>(a * 7 + a / 256 + 1);
    THexFile file(static_cast<uint32_t>(image.size()));
    std::copy(image.begin(), image.end(), file.data.get());
    const fs::path path = dir.Path() / "261214A+_FIRMWARE.hex";
    EXPECT_EQ(file.StoreHex(path), 0) << file.message;
    return path;
  }

  // The device's flash over the image range equals the image; bytes the
  // bootloader keeps for itself (the reset vector) and a note or
  // information block inside the range (SH-2) are skipped.
  void ExpectFlashHoldsImage() {
    const auto flash = sim->device->Flash();
    const SimConfig& c = sim->device->Config();
    const DeviceHead& h = chan().head;
    const uint32_t from = std::max<uint32_t>(chan().hexImage.erasePrefix, c.keepResetVector ? 8 : 0);
    for (uint32_t a = from; a < image.size(); ++a) {
      const auto in = [&](int32_t start, int32_t n) { return a >= uint32_t(start) && a < uint32_t(start + n); };
      if (in(h.noteAddress, 128) || in(h.infoAddress, 48) || in(int32_t(c.bootStart), int32_t(c.bootSize))) continue;
      ASSERT_EQ(flash[a], image[a]) << "at " << a;
    }
  }

  // Posts a job the way the window does: parameters, then busy last.
  void Post(int kind, const std::string& file) {
    CZAMchan& c = chan();
    c.jobKind = kind;
    c.jobFileName = file;
    c.totalWeight = -1;
    c.stage = 0;
    c.stageCount = 0;
    c.busy = 1;
  }

  std::shared_ptr<HookClock> clock = std::make_shared<HookClock>();
  std::function<void(const std::string&)> onStage;
  std::unique_ptr<SimChannel> sim;
  TempDir dir;
  std::vector<uint8_t> image;
  std::vector<std::string> texts;
};

class UploadEachFamily : public Jobs, public ::testing::WithParamInterface<const char*> {};

TEST_P(UploadEachFamily, LeavesImageInfoBlockAndNote) {
  Connect(Profile(GetParam()));
  const auto bootBefore = sim->device->Flash();
  const fs::path firmware = MakeFirmware();
  const SimConfig& config = sim->device->Config();
  chan().head.newNote = {};
  chan().head.newNote.fill(0xFF);
  const char text[] = "line 4, bench 2";
  std::copy(text, text + sizeof text - 1, chan().head.newNote.begin());
  const auto before = std::time(nullptr);

  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0) << chan().ErrorText() << " / " << chan().FailureDetail();
  EXPECT_EQ(chan().stage, 13);
  ExpectFlashHoldsImage();
  // The bootloader region is exactly as it was.
  const auto flash = sim->device->Flash();
  EXPECT_TRUE(std::equal(flash.begin() + config.bootStart, flash.begin() + config.bootStart + config.bootSize,
                         bootBefore.begin() + config.bootStart));

  const auto info = sim->device->InfoBlock();
  ASSERT_EQ(info.size(), 48u);
  EXPECT_EQ(info[47], 0xA5);
  EXPECT_EQ(std::vector<uint8_t>(info.begin() + 30, info.begin() + 34), (std::vector<uint8_t>{0xC1, 14, 12, 26}));
  const uint32_t programmed = info[34] | info[35] << 8 | info[36] << 16 | static_cast<uint32_t>(info[37]) << 24;
  EXPECT_GE(programmed, static_cast<uint32_t>(before));
  EXPECT_LE(programmed, static_cast<uint32_t>(std::time(nullptr)));
  EXPECT_NE(info[45], 0xFF);  // a serial number was made
  if (config.family != FAMILY_DSPIC) {
    const auto note = sim->device->Note();
    EXPECT_EQ(std::string(note.begin(), note.begin() + sizeof text - 1), text);
  }
  // Locking belongs to the Atmel family with more than the basic commands.
  EXPECT_EQ(SawText("LOCK processor"), config.family == FAMILY_AVR || config.family == FAMILY_SAMC21);
  EXPECT_EQ(FramesOf(LK_FUSES) > 0, config.family == FAMILY_AVR && chan().commandSetLevel != 0);
}

INSTANTIATE_TEST_SUITE_P(Device, UploadEachFamily, ::testing::Values("avr328", "avr128", "dspic4011", "sh7047", "samc21"));

TEST_F(Jobs, SerialNumberIsKeptOnTheNextUpload) {
  Connect(Profile("avr328"));
  const fs::path firmware = MakeFirmware();
  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0);
  const auto first = sim->device->InfoBlock();
  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0);
  const auto second = sim->device->InfoBlock();
  EXPECT_TRUE(std::equal(first.begin() + 38, first.begin() + 46, second.begin() + 38));
}

// The command line reads the head, judges the file, then uploads: the
// upload takes that head over only when nothing ran in between.
struct FreshHeadCase {
  const char* name;
  bool reuse;
  int between;  // a job run after the head read, JOB_NONE for none
  size_t headReads;  // type requests the upload sends
};

void PrintTo(const FreshHeadCase& c, std::ostream* os) { *os << c.name; }

class FreshHead : public Jobs, public ::testing::WithParamInterface<FreshHeadCase> {};

TEST_P(FreshHead, UploadReadsTheHeadUnlessJustRead) {
  const FreshHeadCase& t = GetParam();
  Connect(Profile("avr328"));
  const fs::path firmware = MakeFirmware();  // reads the head
  if (t.between != JOB_NONE) {
    const std::string file = t.between == JOB_UPLOAD ? firmware.string() : (dir.Path() / "back.hex").string();
    ASSERT_EQ(Run(t.between, 0, 0, file), 0);
  }
  chan().reuseFreshHead = t.reuse;
  chan().head.newNote.fill(0xFF);
  const size_t before = FramesOf(GET_HW_T);

  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0) << chan().ErrorText();
  EXPECT_EQ(FramesOf(GET_HW_T) - before, t.headReads);
  ExpectFlashHoldsImage();
  const auto info = sim->device->InfoBlock();
  EXPECT_EQ(info[47], 0xA5);
  EXPECT_EQ(std::vector<uint8_t>(info.begin() + 30, info.begin() + 34), (std::vector<uint8_t>{0xC1, 14, 12, 26}));
  EXPECT_EQ(chan().headFresh, 0);  // taken, or read anew: never twice
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, FreshHead,
    ::testing::Values(FreshHeadCase{"JustRead", true, JOB_NONE, 0}, FreshHeadCase{"NotAsked", false, JOB_NONE, 1},
                      FreshHeadCase{"AfterADownload", true, JOB_DNLOAD, 1},
                      FreshHeadCase{"AfterAnUpload", true, JOB_UPLOAD, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Jobs, OneVerifyMismatchUploadsAgainTwoFail) {
  Connect(Profile("avr128"));  // basic command set: verified by reading back
  const fs::path firmware = MakeFirmware();
  // The firmware's first page comes out spoilt, on the first upload only.
  bool spoilt = false;
  onStage = [&](const std::string& text) {
    if (text != "Uploading firmware" || spoilt) return;
    sim->device->SetFaults({.corruptPageWrites = 1});
    spoilt = true;
  };
  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0) << chan().ErrorText();
  onStage = nullptr;
  EXPECT_EQ(chan().verifyRounds, 1);
  ExpectFlashHoldsImage();

  // Each upload spoilt: the second one differs too.
  onStage = [&](const std::string& text) {
    if (text == "Uploading firmware") sim->device->SetFaults({.corruptPageWrites = 1});
  };
  texts.clear();
  EXPECT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 2);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Uploading firmware"), 2);
  EXPECT_EQ(chan().ErrorText(), "Verifying - doesn't match (repeatly), UNFINISHED...");
  // The detail names the first byte that differs.
  EXPECT_THAT(chan().FailureDetail(), ::testing::AllOf(::testing::StartsWith("read back 0x"),
                                                      ::testing::HasSubstr(" at 0x0"),
                                                      ::testing::HasSubstr(", expected 0x")));
  EXPECT_EQ(sim->device->BootingSign(), 0xFF);  // the device stays in boot
}

// A bootloader with more than the basic commands is not read back by the
// upload itself; asked to (readBackAll), it reads back every page the
// upload wrote, and a spoilt one is uploaded again or fails with its address.
TEST_F(Jobs, ReadBackAllCatchesASpoiltPageOnAdvancedDevices) {
  struct Case {
    bool readBack;
    int spoilt;  // page writes spoilt in 0x0100-0x0180; -1 every one
    int result;
    int rounds;
  };
  for (const Case& k : {Case{false, -1, 0, 0}, Case{true, 1, 0, 1}, Case{true, -1, 2, 2}}) {
    SCOPED_TRACE(::testing::Message() << "readBack " << k.readBack << " spoilt " << k.spoilt);
    Connect(Profile("avr328"));
    ASSERT_NE(chan().commandSetLevel, 0);
    const fs::path firmware = MakeFirmware();
    chan().readBackAll = k.readBack;
    bool set = false;
    onStage = [&](const std::string& text) {
      if (text != "Uploading firmware" || set) return;
      sim->device->SetFaults({.corruptPageWrites = k.spoilt, .spoilFrom = 0x0100, .spoilUntil = 0x0180});
      set = k.spoilt > 0;  // a count is given once; "every" stays
    };
    texts.clear();
    EXPECT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), k.result) << chan().ErrorText();
    onStage = nullptr;
    EXPECT_EQ(chan().verifyRounds, k.rounds);
    if (k.result == 0 && k.readBack) ExpectFlashHoldsImage();
    if (k.result != 0) {
      EXPECT_EQ(chan().ErrorText(), "Verifying - doesn't match (repeatly), UNFINISHED...");
      EXPECT_THAT(chan().FailureDetail(), ::testing::HasSubstr(" at 0x001"));
      EXPECT_EQ(sim->device->BootingSign(), 0xFF);
    }
    // Without it the spoilt page goes unseen: a success with a wrong byte.
    if (!k.readBack) {
      const auto flash = sim->device->Flash();
      EXPECT_FALSE(std::equal(flash.begin() + 0x100, flash.begin() + 0x180, image.begin() + 0x100));
    }
  }
}

TEST_F(Jobs, BasicSh2VerificationLeavesTheBootloaderOut) {
  SimConfig sh2 = Profile("sh7047");
  sh2.hwTypeAnswer[2] = 0x00;  // command-set byte: BASIC, so the upload is read back
  Connect(sh2);
  const fs::path firmware = MakeFirmware();
  ASSERT_EQ(chan().commandSetLevel, 0);
  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0) << chan().ErrorText();
  EXPECT_TRUE(SawText("Veryfying firmware"));
  EXPECT_EQ(chan().verifyRounds, 0);
  ExpectFlashHoldsImage();
}

TEST_F(Jobs, SkipVerifyGoesStraightToLocking) {
  Connect(Profile("avr128"));
  const fs::path firmware = MakeFirmware();
  chan().skipVerify = true;
  sim->device->SetFaults({.corruptPageWrites = 1});  // nobody looks
  sim->device->ClearFrames();
  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0);
  EXPECT_FALSE(SawText("Veryfying firmware"));
  EXPECT_TRUE(SawText("LOCK processor"));
}

TEST_F(Jobs, FailureMidUploadLeavesTheBootingSignCleared) {
  Connect(Profile("avr328"));
  const fs::path firmware = MakeFirmware();
  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0);
  ASSERT_EQ(sim->device->BootingSign(), 0xA5);
  // The upload's first command (SND_SPEC 0xA0) is refused, after the
  // booting sign was cleared.
  sim->device->SetFaults({.nackFrames = 1000, .onlyCommand = SND_SPEC});
  EXPECT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 2);
  EXPECT_EQ(chan().ErrorText(), "Uploading - comunication failed, UNFINISHED...");
  EXPECT_NE(chan().FailureDetail().find("NACK"), std::string::npos) << chan().FailureDetail();
  EXPECT_EQ(chan().stage, 7);
  EXPECT_EQ(sim->device->BootingSign(), 0xFF);
}

// Switched off and on in the middle of an upload: the device's
// announcements are answered at once, the job ends with the reason, and
// the link is up for the next job (which reads the head afresh).
TEST_F(Jobs, ARestartMidUploadIsAnsweredAndEndsTheJob) {
  Connect(Profile("avr128"));
  const fs::path firmware = MakeFirmware();
  uint64_t cycledAt = 0;
  onStage = [&](const std::string& text) {
    if (text != "Uploading firmware" || cycledAt != 0) return;
    cycledAt = clock->NowMs();
    sim->device->PowerOn();
  };
  EXPECT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 2);
  onStage = nullptr;
  ASSERT_NE(cycledAt, 0u);
  EXPECT_LT(clock->NowMs() - cycledAt, 5000u);
  EXPECT_EQ(chan().ErrorText(), "Uploading - comunication failed, UNFINISHED...");
  EXPECT_THAT(chan().FailureDetail(), ::testing::HasSubstr("restarted"));
  EXPECT_EQ(chan().connected, 1);
  EXPECT_FALSE(sim->device->Announcing());
  EXPECT_EQ(Run(JOB_RDHEAD), 0) << chan().FailureDetail();
  EXPECT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0) << chan().FailureDetail();
  ExpectFlashHoldsImage();
}

// A firmware printing on the bootloader's line: the job ends with the
// reason in a few seconds instead of retrying for minutes.
TEST_F(Jobs, AChattingLineEndsTheJobWithTheReason) {
  SimConfig config = Profile("avr328");
  config.chatterMs = 10;
  Connect(config);
  const uint64_t start = clock->NowMs();
  EXPECT_EQ(Run(JOB_RDHEAD), 1);
  EXPECT_LT(clock->NowMs() - start, 5000u);
  EXPECT_EQ(chan().ErrorText(), "Read Head - comunication failed...");
  EXPECT_THAT(chan().FailureDetail(), ::testing::HasSubstr("line not quiet"));
}

TEST_F(Jobs, ProgressWeightsFollowTheImage) {
  Connect(Profile("avr128"));
  const fs::path firmware = MakeFirmware();
  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0);
  const THexFile& img = chan().hexImage;
  const int p = img.pageSize, q = img.pagesUsed, r = img.pageCount;
  EXPECT_EQ(chan().stageCount, 6);
  EXPECT_EQ(chan().stageWeight[3], (p / 4 + 9) * q + 5 * (r - q));
  EXPECT_EQ(chan().stageWeight[4], (p / 4 + 3) * r);  // basic: read back
  EXPECT_EQ(chan().totalWeight, 20 + 10 + 10 + chan().stageWeight[3] + chan().stageWeight[4] + 1);
}

TEST_F(Jobs, HeadAndFileFailuresCarryTheirTexts) {
  SimConfig empty = Profile("avr328");
  empty.avrTable.assign(6, 0xFF);
  Connect(empty);
  EXPECT_EQ(Run(JOB_RDHEAD), 1);
  EXPECT_EQ(chan().ErrorText(), "Read Head - comunication failed...");
  EXPECT_EQ(chan().FailureDetail(), "HW table is empty");
  EXPECT_EQ(chan().stageAttempts, 4);

  Connect(Profile("avr328"));
  EXPECT_EQ(Run(JOB_UPLOAD, 0, 0, (dir.Path() / "missing.hex").string()), 3);
  EXPECT_EQ(chan().ErrorText(), "HEX lodaing - failed...");
  EXPECT_FALSE(chan().FailureDetail().empty());
}

TEST_F(Jobs, DownloadLoadsBackToTheDevicesBytes) {
  Connect(Profile("avr328"));
  const fs::path firmware = MakeFirmware();
  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0);
  const fs::path out = dir.Path() / "download.hex";
  ASSERT_EQ(Run(JOB_DNLOAD, 0, 0, out.string()), 0) << chan().ErrorText();
  THexFile back(static_cast<uint32_t>(image.size()));
  ASSERT_EQ(back.LoadHex(out), 0) << back.message;
  const auto flash = sim->device->Flash();
  EXPECT_TRUE(std::equal(back.data.get(), back.data.get() + back.size, flash.begin()));
}

// A bootloader that answers page reads with fewer bytes than asked: a
// download must not fill the rest with 0xFF and call it done; a few short
// answers only cost retries.
TEST_F(Jobs, ShortPageAnswersFailTheDownloadOrCostRetries) {
  Connect(Profile("avr328"));
  const fs::path firmware = MakeFirmware();
  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0);
  const fs::path out = dir.Path() / "download.hex";
  // Only the image's pages: the head read reads elsewhere.
  sim->device->SetFaults({.cutAnswers = -1, .cutCommand = GET_DATA, .cutTo = 64, .cutFrom = 0, .cutUntil = 0x1000});
  EXPECT_EQ(Run(JOB_DNLOAD, 0, 0, out.string()), 2);
  EXPECT_EQ(chan().ErrorText(), "Downloading - comunication failed...");
  EXPECT_EQ(chan().FailureDetail(), "<short answer 64 of 128>");
  EXPECT_FALSE(fs::exists(out));

  sim->device->SetFaults({.cutAnswers = 3, .cutCommand = GET_DATA, .cutTo = 64, .cutFrom = 0, .cutUntil = 0x1000});
  ASSERT_EQ(Run(JOB_DNLOAD, 0, 0, out.string()), 0) << chan().FailureDetail();
  EXPECT_EQ(sim->device->Faults().cutAnswers, 0);
  THexFile back(static_cast<uint32_t>(image.size()));
  ASSERT_EQ(back.LoadHex(out), 0) << back.message;
  const auto flash = sim->device->Flash();
  EXPECT_TRUE(std::equal(back.data.get(), back.data.get() + back.size, flash.begin()));
}

// Read-back verification of a firmware whose pages repeat: the half a short
// answer leaves out still holds the page read before, which matches, so a
// wrong byte there went unseen.
TEST_F(Jobs, VerificationRefusesShortAnswers) {
  Connect(Profile("avr128"));  // basic command set: verified by reading back
  ASSERT_EQ(Run(JOB_RDHEAD), 0);
  const uint32_t page = static_cast<uint32_t>(chan().head.pageSize);
  const uint32_t first = chan().hexImage.erasePrefix;
  image.assign(static_cast<size_t>(chan().head.imageEnd), 0xFF);
  for (uint32_t a = first; a < first + 8 * page; ++a) image[a] = static_cast<uint8_t>((a % page) * 5 + 1);
  THexFile file(static_cast<uint32_t>(image.size()));
  std::copy(image.begin(), image.end(), file.data.get());
  const fs::path firmware = dir.Path() / "261214A+_REPEATS.hex";
  ASSERT_EQ(file.StoreHex(firmware), 0) << file.message;
  onStage = [&](const std::string& text) {
    if (text != "Veryfying firmware") return;
    // A byte in the back half of page 2 is wrong; pages 1 to 7 answer their front half only.
    sim->device->SetFlash(first + 2 * page + page - 20, {0x00});
    sim->device->SetFaults({.cutAnswers = -1, .cutCommand = GET_DATA, .cutTo = static_cast<int>(page / 2),
                            .cutFrom = first + page, .cutUntil = first + 8 * page});
  };
  EXPECT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 2);
  EXPECT_EQ(chan().ErrorText(), "Verifying - comunication failed, UNFINISHED...");
  EXPECT_NE(chan().FailureDetail().find("short answer"), std::string::npos) << chan().FailureDetail();
  EXPECT_EQ(sim->device->BootingSign(), 0xFF);
}

struct EepromCase {
  const char* profile;
  int start;
  int length;
};

class EepromJobs : public Jobs, public ::testing::WithParamInterface<EepromCase> {};

TEST_P(EepromJobs, WriteThenReadBack) {
  Connect(Profile(GetParam().profile));
  const int start = GetParam().start, length = GetParam().length;
  std::string bytes(static_cast<size_t>(length), '\0');
  for (int i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i * 13 + 5);
  const fs::path in = dir.Write("in.bin", bytes);
  ASSERT_EQ(Run(JOB_EEWR, start, length, in.string()), 0) << chan().ErrorText() << " / " << chan().FailureDetail();
  const auto eeprom = sim->device->Eeprom();
  for (int i = 0; i < length; ++i) ASSERT_EQ(eeprom[static_cast<size_t>(start + i)], static_cast<uint8_t>(bytes[i])) << i;
  EXPECT_EQ(eeprom[static_cast<size_t>(start + length)], 0xFF);  // nothing past the range

  const fs::path out = dir.Path() / "out.bin";
  ASSERT_EQ(Run(JOB_EERD, start, length, out.string()), 0) << chan().ErrorText();
  std::ifstream f(out, std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, bytes);
}

// TWI pages of 64 bytes and direct frames of 32/64 bytes both cross pages here.
INSTANTIATE_TEST_SUITE_P(Device, EepromJobs,
                         ::testing::Values(EepromCase{"avr328", 0x3C, 10}, EepromCase{"avr328", 0x30, 100},
                                           EepromCase{"sh7047", 0x30, 100}, EepromCase{"samc21", 0x7F0, 40}));

TEST_F(Jobs, DirectEepromFramesFollowThePages) {
  Connect(Profile("sh7047"));
  const fs::path in = dir.Write("in.bin", std::string(100, 'x'));
  sim->device->ClearFrames();
  ASSERT_EQ(Run(JOB_EEWR, 0x30, 100, in.string()), 0);
  std::vector<int> counts;
  for (const auto& f : sim->device->Frames())
    if ((f.command & 0x0F) == ST) counts.push_back(f.data[2]);
  EXPECT_EQ(counts, (std::vector<int>{16, 64, 20}));
}

TEST_F(Jobs, EepromWriteTakesNoMoreThanTheFileHolds) {
  Connect(Profile("avr328"));
  const fs::path in = dir.Write("short.bin", "ABCD");
  ASSERT_EQ(Run(JOB_EEWR, 0, 64, in.string()), 0);
  EXPECT_EQ(chan().jobLength, 4);
  const auto eeprom = sim->device->Eeprom();
  EXPECT_EQ(std::string(eeprom.begin(), eeprom.begin() + 4), "ABCD");
  EXPECT_EQ(eeprom[4], 0xFF);
  EXPECT_EQ(Run(JOB_EEWR, 0, 4, (dir.Path() / "none.bin").string()), 2);
  EXPECT_EQ(chan().ErrorText(), "Loading BIN file - failed...");
  EXPECT_EQ(chan().FailureDetail(), "can't open file");
}

// The engine's own guard: a range its job buffer cannot hold (or a
// negative one) is refused before the device is touched, never read or
// written past the buffer.
TEST_F(Jobs, EepromRangesOutsideTheBufferAreRefused) {
  struct Case {
    int start, length;
  };
  Connect(Profile("samc21"));  // a direct EEPROM of the buffer's size
  const fs::path in = dir.Path() / "in.bin";
  std::ofstream(in, std::ios::binary) << std::string(40000, '\x5A');
  for (const Case k : {Case{0, -1}, Case{-1, 16}, Case{0, kJobBufferSize + 1}, Case{kJobBufferSize - 8, 16},
                       Case{0x7FFFFFF0, 0x20}}) {
    for (const int kind : {JOB_EERD, JOB_EEWR}) {
      SCOPED_TRACE(std::to_string(kind) + ": " + std::to_string(k.start) + ", " + std::to_string(k.length));
      const fs::path out = dir.Path() / "out.bin";
      sim->device->ClearFrames();
      EXPECT_EQ(Run(kind, k.start, k.length, kind == JOB_EERD ? out.string() : in.string()), 2);
      EXPECT_EQ(chan().ErrorText(),
                kind == JOB_EERD ? "Downloading EE - range refused..." : "Uploading EE - range refused...");
      EXPECT_EQ(chan().FailureDetail(), "EEPROM range refused: start " + std::to_string(k.start) + ", length " +
                                            std::to_string(k.length) + " (0 to 32768 bytes, ending by 32768)");
      EXPECT_TRUE(sim->device->Frames().empty());
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // The whole buffer is still fine.
  ASSERT_EQ(Run(JOB_EEWR, 0, kJobBufferSize, in.string()), 0) << chan().FailureDetail();
}

// An empty file writes nothing: both EEPROM kinds say so alike.
TEST_F(Jobs, AnEmptyEepromWriteFailsOnEveryKind) {
  const fs::path empty = dir.Path() / "empty.bin";
  std::ofstream(empty, std::ios::binary).flush();
  for (const char* profile : {"avr328", "samc21"}) {  // TWI, direct
    SCOPED_TRACE(profile);
    Connect(Profile(profile));
    sim->device->ClearFrames();
    EXPECT_EQ(Run(JOB_EEWR, 0, 64, empty.string()), 2);
    EXPECT_EQ(chan().ErrorText(), "Uploading EE - nothing to write...");
    EXPECT_EQ(chan().FailureDetail(), "nothing to write");
    EXPECT_EQ(FramesOf(ST), 0u);
  }
}

TEST_F(Jobs, EepromOfADeviceWithoutOneFailsAfterFourAttempts) {
  Connect(Profile("dspic4011"));
  EXPECT_EQ(Run(JOB_EERD, 0, 16, (dir.Path() / "x.bin").string()), 2);
  EXPECT_EQ(chan().ErrorText(), "Downloading EE - comunication failed...");
  EXPECT_FALSE(fs::exists(dir.Path() / "x.bin"));
}

// A reply that comes after its time-out must not be taken for the answer
// to the next command: the retry starts on a quiet line and the job ends
// well, whichever exchange was late.
class LateReply : public Jobs, public ::testing::WithParamInterface<int> {};

TEST_P(LateReply, JobRecoversOnTheRetry) {
  Connect(Profile("avr328"));
  const fs::path firmware = MakeFirmware();
  SimFaults late;
  late.lateReplies = 1;
  late.onlyCommand = GetParam();
  sim->device->SetFaults(late);
  chan().head.newNote.fill(0xFF);
  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0) << chan().ErrorText() << " / " << chan().FailureDetail();
  EXPECT_EQ(sim->device->Faults().lateReplies, 0);
  ExpectFlashHoldsImage();
  EXPECT_EQ(sim->device->BootingSign(), 0xA5);
}

INSTANTIATE_TEST_SUITE_P(Device, LateReply, ::testing::Values(GET_HW_T, SND_DATA, GET_DATA, SET_ADR));

// A reply held back past its time-out with nothing overtaking it, as on a
// slow line, lands while a command waits to retry. Read as the retry's
// answer it put the link one frame behind, and a later refused page write
// was taken for accepted: uploads ended well with wrong flash.
struct DelayedCase {
  const char* profile;
  int command;
};

class DelayedReply : public Jobs, public ::testing::WithParamInterface<DelayedCase> {};

TEST_P(DelayedReply, UploadEndsWithTheImageInFlash) {
  Connect(Profile(GetParam().profile));
  const fs::path firmware = MakeFirmware();
  SimFaults delayed;
  delayed.delayedReplies = 1;
  delayed.delayReplyMs = 850;
  delayed.onlyCommand = GetParam().command;
  // A refusal a few frames on, which a link one frame behind takes for
  // the previous frame's acknowledgement.
  delayed.nackFrames = 1;
  delayed.nackAfter = 4;
  sim->device->SetFaults(delayed);
  chan().head.newNote.fill(0xFF);
  ASSERT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), 0) << chan().ErrorText() << " / " << chan().FailureDetail();
  EXPECT_EQ(sim->device->Faults().delayedReplies, 0);
  EXPECT_EQ(chan().linkIndex, sim->device->FrameIndex());
  ExpectFlashHoldsImage();
  EXPECT_EQ(sim->device->BootingSign(), 0xA5);
}

INSTANTIATE_TEST_SUITE_P(Device, DelayedReply,
                         ::testing::Values(DelayedCase{"avr328", SND_DATA}, DelayedCase{"avr328", SET_ADR},
                                           DelayedCase{"samc21", SND_DATA}, DelayedCase{"samc21", GET_DATA},
                                           DelayedCase{"avr128", GET_DATA}, DelayedCase{"sh7047", SND_DATA}));

TEST_F(Jobs, DirectWriteSparesTheBootloader) {
  Connect(Profile("avr328"));
  ASSERT_EQ(Run(JOB_RDHEAD), 0);
  const uint8_t bytes[] = {0x12, 0xED};
  chan().jobData = bytes;
  EXPECT_EQ(Run(JOB_WRDIRECT, chan().head.infoAddress + 27, 2), 0);
  EXPECT_EQ(sim->device->Flash()[static_cast<size_t>(chan().head.infoAddress + 27)], 0x12);
  const auto before = sim->device->Flash();
  EXPECT_EQ(Run(JOB_WRDIRECT, chan().head.protectStart, 2), 0);  // skipped, still 0
  EXPECT_EQ(sim->device->Flash(), before);
}

TEST_F(Jobs, TunnelOpensToTheDeviceBehindAndCloses) {
  Connect(Profile("samc21-tunnel"));
  ASSERT_EQ(Run(JOB_RDHEAD), 0);
  EXPECT_EQ(chan().head.family, FAMILY_SAMC21);
  chan().jobValue = 0;
  EXPECT_EQ(Run(JOB_TEST), 0) << chan().FailureDetail();
  EXPECT_TRUE(chan().extendedBoot);
  EXPECT_EQ(chan().head.family, FAMILY_AVR);
  EXPECT_EQ(chan().jobKind, JOB_RDHEAD);
  chan().jobValue = 255;
  EXPECT_EQ(Run(JOB_TEST), 0) << chan().FailureDetail();
  EXPECT_FALSE(chan().extendedBoot);
  EXPECT_EQ(chan().head.family, FAMILY_SAMC21);
}

// ---- EEPROM register accesses: every result counts ----

struct RegisterFault {
  const char* what;
  int kind;           // JOB_EERD or JOB_EEWR
  uint8_t command;    // the command refused
  bool everyAttempt;  // refused again on every attempt, or only once
  int result;
  const char* detail;  // part of failureDetail when the job fails
};

class EepromRegisterFaults : public Jobs, public ::testing::WithParamInterface<RegisterFault> {};

// The reads refuse LD from the start; the writes refuse the first store of
// their second page (at 0x0040), after the set-up and a first page went well.
TEST_P(EepromRegisterFaults, FailAfterTheAttemptsOrRecover) {
  const RegisterFault& f = GetParam();
  Connect(Profile("avr328"));
  std::vector<uint8_t> held(16);
  for (int i = 0; i < 16; ++i) held[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  sim->device->SetEeprom(0x30, held);
  const fs::path out = dir.Write("out.bin", "the old file");
  const std::string bytes = "0123456789";
  const fs::path in = dir.Write("in.bin", bytes);

  SimFaults refuse;
  refuse.nackFrames = f.everyAttempt ? 1000 : 1;
  refuse.onlyCommand = f.command;
  bool armed = true;  // outlives the hooks below, which run inside Run
  if (f.kind == JOB_EERD) {
    sim->device->SetFaults(refuse);
  } else {
    refuse.nackFrames = 1;
    clock->onSleep = [&](int ms) {
      if (ms == 20 && armed) sim->device->SetFaults(refuse);  // after the first page
      armed = f.everyAttempt;
    };
    onStage = [&](const std::string&) { armed = true; };
  }
  const int result = f.kind == JOB_EERD ? Run(JOB_EERD, 0x30, 16, out.string()) : Run(JOB_EEWR, 0x3C, 10, in.string());
  clock->onSleep = nullptr;
  onStage = nullptr;
  EXPECT_EQ(result, f.result) << chan().ErrorText() << " / " << chan().FailureDetail();

  std::ifstream file(out, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto eeprom = sim->device->Eeprom();
  if (f.result != 0) {
    EXPECT_EQ(chan().ErrorText(), f.kind == JOB_EERD ? "Downloading EE - comunication failed..."
                                                     : "Uploading EE - comunication failed...");
    EXPECT_NE(chan().FailureDetail().find(f.detail), std::string::npos) << chan().FailureDetail();
    EXPECT_EQ(stored, "the old file");  // left whole
  } else if (f.kind == JOB_EERD) {
    EXPECT_EQ(stored, std::string(held.begin(), held.end()));
  } else {
    EXPECT_EQ(std::string(eeprom.begin() + 0x3C, eeprom.begin() + 0x46), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Device, EepromRegisterFaults,
    ::testing::Values(RegisterFault{"ReadRefused", JOB_EERD, LD, true, 2, "EEPROM at 0x0030"},
                      RegisterFault{"ReadGlitch", JOB_EERD, LD, false, 0, ""},
                      RegisterFault{"WriteRefused", JOB_EEWR, ST, true, 2, "EEPROM at 0x0040"},
                      RegisterFault{"WriteGlitch", JOB_EEWR, ST, false, 0, ""}),
    [](const auto& info) { return std::string(info.param.what); });

// Faults that no further attempt cures must end the job, not repeat its
// stage for ever.
TEST_F(Jobs, EepromWriteWithARefusedSetUpEndsAtOnce) {
  Connect(Profile("avr328"));
  const fs::path in = dir.Write("in.bin", "abcd");
  sim->device->SetFaults({.nackFrames = 1000, .onlyCommand = ST});
  EXPECT_EQ(Run(JOB_EEWR, 0, 4, in.string()), 2);
  EXPECT_EQ(chan().ErrorText(), "Uploading EE - comunication failed...");
  EXPECT_EQ(chan().stageAttempts, 0);
  EXPECT_EQ(chan().stage, 5);
}

TEST_F(Jobs, DirectEepromWriteWithAPersistentLinkFaultEnds) {
  Connect(Profile("sh7047"));
  const fs::path in = dir.Write("in.bin", std::string(20, 'x'));
  CZAMchan& c = chan();
  c.jobStart = 0x30;
  c.jobLength = 20;
  Post(JOB_EEWR, in.string());
  // Every turn the device acknowledges the write with a wrong index (18).
  for (int turn = 0; turn < 200 && c.busy == 1; ++turn) {
    sim->device->SetFaults({.wrongAckIndex = 1, .onlyCommand = ST});
    RunJobPass(c);
  }
  ASSERT_EQ(c.busy, 0) << "job did not end";
  EXPECT_EQ(c.result, 2);
  EXPECT_EQ(c.ErrorText(), "Uploading EE - comunication failed...");
  EXPECT_EQ(c.stageAttempts, 4);
  EXPECT_NE(c.FailureDetail().find("EEPROM at 0x00"), std::string::npos) << c.FailureDetail();
}

// ---- direct writes: one frame of 1 to 255 bytes ----

class DirectWriteLength : public Jobs, public ::testing::WithParamInterface<int> {};

TEST_P(DirectWriteLength, OutsideOneTo255IsRefusedWithoutTraffic) {
  Connect(Profile("avr328"));
  ASSERT_EQ(Run(JOB_RDHEAD), 0);
  const std::vector<uint8_t> bytes(300, 0x5A);
  chan().jobData = bytes.data();
  const auto before = sim->device->Flash();
  sim->device->ClearFrames();
  EXPECT_EQ(Run(JOB_WRDIRECT, chan().head.infoAddress, GetParam()), 1);
  EXPECT_TRUE(sim->device->Frames().empty());
  EXPECT_EQ(sim->device->Flash(), before);
}

INSTANTIATE_TEST_SUITE_P(Device, DirectWriteLength, ::testing::Values(0, 256, -1));

// ---- a job broken off by the window ----

// The window clears busy in the middle of a stage and posts the next job at
// once: the old job must neither touch the device again nor report, and the
// new job must report its own result.
TEST_F(Jobs, AbandonedJobLeavesTheNextJobItsOwnResult) {
  Connect(Profile("avr328"));
  const fs::path out = dir.Path() / "abandoned.bin";
  const fs::path missing = dir.Path() / "missing.hex";
  bool abandoned = false;
  clock->onSleep = [&](int ms) {
    // The 10 ms after the TWI repeated start: the EEPROM read is under way.
    if (ms != 10 || abandoned || chan().jobKind != JOB_EERD) return;
    abandoned = true;
    chan().busy = 0;
    sim->device->ClearFrames();
    Post(JOB_UPLOAD, missing.string());
  };
  EXPECT_EQ(Run(JOB_EERD, 0, 64, out.string()), 3) << chan().ErrorText();
  clock->onSleep = nullptr;
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(chan().ErrorText(), "HEX lodaing - failed...");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(FramesOf(LD), 0u);  // no EEPROM byte was read for the old job
}

// ---- the last page: note, information block and what shares their page ----

struct LastPageFault {
  const char* what;
  const char* profile;
  const char* stage;  // spoilt from this stage on
  int writes;         // how many page writes come out spoilt
  int result;
};

class LastPageWrites : public Jobs, public ::testing::WithParamInterface<LastPageFault> {};

// Devices without read-back: nothing but the checked writes can see a
// spoilt byte beside the note and information block.
TEST_P(LastPageWrites, SpoiltByteIsRepairedOrFailsTheJob) {
  const LastPageFault& f = GetParam();
  Connect(Profile(f.profile));
  ASSERT_EQ(Run(JOB_RDHEAD), 0);
  ASSERT_NE(chan().commandSetLevel, 0);
  const DeviceHead& h = chan().head;
  // Data only in the image's last page, which on the dsPIC is partial and
  // shares its page with the note.
  image = std::vector<uint8_t>(static_cast<size_t>(h.imageEnd), 0xFF);
  const auto page = static_cast<uint32_t>(h.pageSize);
  const uint32_t lastPage = static_cast<uint32_t>(h.imageEnd - 1) / page * page;
  for (uint32_t a = lastPage; a < image.size(); ++a) image[a] = static_cast<uint8_t>(a * 3 + 1);
  THexFile file(static_cast<uint32_t>(image.size()));
  std::copy(image.begin(), image.end(), file.data.get());
  const fs::path firmware = dir.Path() / "261214A+_FIRMWARE.hex";
  ASSERT_EQ(file.StoreHex(firmware), 0) << file.message;
  chan().head.newNote.fill(0xFF);

  // Every byte of the note's and information block's pages outside the
  // two blocks and the image must stay as it was.
  const auto before = sim->device->Flash();
  const uint32_t from = static_cast<uint32_t>(std::min(h.noteAddress, h.infoAddress)) / page * page;
  const uint32_t to = (static_cast<uint32_t>(std::max(h.noteAddress + 128, h.infoAddress + 48)) + page - 1) / page * page;
  onStage = [&](const std::string& text) {
    if (text == f.stage) sim->device->SetFaults({.corruptPageWrites = f.writes});
  };
  EXPECT_EQ(Run(JOB_UPLOAD, 0, 0, firmware.string()), f.result) << chan().ErrorText() << " / " << chan().FailureDetail();
  sim->device->SetFaults({});
  if (f.result != 0) {
    EXPECT_NE(chan().FailureDetail().find("write check at 0x"), std::string::npos) << chan().FailureDetail();
    return;
  }
  ExpectFlashHoldsImage();
  const auto flash = sim->device->Flash();
  const bool dspic = h.family == FAMILY_DSPIC;
  for (uint32_t a = from; a < to; ++a) {
    const auto in = [&](int32_t start, int32_t n) { return a >= uint32_t(start) && a < uint32_t(start + n); };
    if (a < image.size() || in(h.infoAddress, dspic ? 44 : 48) || (!dspic && in(h.noteAddress, 128))) continue;
    ASSERT_EQ(flash[a], before[a]) << "at " << a;
  }
}

INSTANTIATE_TEST_SUITE_P(Device, LastPageWrites,
                         ::testing::Values(LastPageFault{"InfoWriteOnce", "avr328", "Finish BOOT", 1, 0},
                                           LastPageFault{"InfoWriteAlways", "avr328", "Finish BOOT", 1000, 2},
                                           LastPageFault{"BootSignWriteOnce", "avr328", "Lock sign of BOOT", 1, 0},
                                           LastPageFault{"PartialPageOnce", "dspic4011", "Uploading firmware", 1, 0}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace pelmora::test

namespace pelmora::test {
namespace {

// The same engine on the com thread, posted and polled from this thread as
// the window does (the ThreadSanitizer run takes this test too).
// Waits up to 20 s (real time) for `done`.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// An avr328 on the com thread, found and its head read, and a firmware of
// `bytes` counting bytes from address 0 stored in `dir`.
void StartWithFirmware(SimChannel& sim, const TempDir& dir, uint32_t bytes, THexFile& image, fs::path& path) {
  CZAMchan& c = *sim.chan;
  c.SetJobEngine(RunJobPass);
  ASSERT_EQ(c.StartComThread(), 0);
  ASSERT_TRUE(WaitUntil([&] { return c.connected.load() == 1; }));
  ASSERT_EQ(c.RequestReadHead(), 0);
  ASSERT_TRUE(WaitUntil([&] { return c.busy.load() == 0; }));
  ASSERT_EQ(c.result, 0) << c.ErrorText();
  image.SetSize(static_cast<uint32_t>(c.head.imageEnd));
  for (uint32_t a = 0; a < bytes; ++a) image.data[a] = static_cast<uint8_t>(a);
  path = dir.Path() / "261214a_CD265.hex";
  ASSERT_EQ(image.StoreHex(path), 0);
  c.head.newNote.fill(0xFF);
}

TEST(ChannelJobs, UploadThroughTheComThread) {
  SimChannel sim(ReadyProfile("avr328").value());
  CZAMchan& c = *sim.chan;
  TempDir dir;
  THexFile image;
  fs::path path;
  StartWithFirmware(sim, dir, 1000, image, path);
  if (HasFatalFailure()) return;
  const auto wait = WaitUntil;
  ASSERT_EQ(c.RequestUpload(path.string()), 0);
  int total = 0, share = 0, lastTotal = 0;
  ASSERT_TRUE(wait([&] {
    if (c.GetProgress(total, share) == 0) {
      EXPECT_GE(total, lastTotal);  // the overall bar never goes back
      lastTotal = total;
    }
    return c.busy.load() == 0;
  }));
  EXPECT_EQ(c.result, 0) << c.ErrorText() << " / " << c.FailureDetail();
  EXPECT_EQ(c.ClosePort(), 0);
  const auto flash = sim.device->Flash();
  EXPECT_TRUE(std::equal(image.data.get(), image.data.get() + 1000, flash.begin()));
  EXPECT_TRUE(sim.device->FirmwareRunning());  // the closing RESET started it
}

// The port goes away in the middle of an upload (an adapter pulled out):
// the job ends at once with the reason instead of grinding through its
// retries, the com thread leaves by itself, and closing sends nothing to
// the dead port and succeeds.
TEST(ChannelJobs, APortThatVanishesEndsTheJobAndTheThread) {
  SimChannel sim(ReadyProfile("avr328").value());
  CZAMchan& c = *sim.chan;
  TempDir dir;
  THexFile image;
  fs::path path;
  std::atomic<int> pages{0};
  c.SetFrameObserver([&](const FrameEvent& e) {  // on the com thread
    if (e.kind == FrameEvent::Request && (e.code & 0x0F) == SND_DATA && ++pages == 10) sim.opener->Vanish();
  });
  StartWithFirmware(sim, dir, 8000, image, path);
  if (HasFatalFailure()) return;
  const uint64_t startMs = sim.clock->NowMs();
  ASSERT_EQ(c.RequestUpload(path.string()), 0);
  ASSERT_TRUE(WaitUntil([&] { return c.busy.load() == 0; }));
  EXPECT_NE(c.result, 0);
  EXPECT_EQ(c.ErrorText(), kPortLostText);
  EXPECT_EQ(c.FailureDetail(), kPortLostText);
  EXPECT_TRUE(c.PortLost());
  // No time-outs, retry pauses or further attempts on the dead port.
  EXPECT_LT(sim.clock->NowMs() - startMs, 800u);
  EXPECT_EQ(pages.load(), 10);
  ASSERT_TRUE(WaitUntil([&] { return c.ThreadEnded(); }));
  EXPECT_EQ(c.connected.load(), 0);
  const int resets = sim.device->Resets();
  EXPECT_EQ(c.ClosePort(), 0);
  EXPECT_FALSE(c.HasThread());
  EXPECT_FALSE(c.HasPort());
  EXPECT_FALSE(c.PortLost());
  EXPECT_EQ(sim.device->Resets(), resets);
}

// A poller that never sleeps, against jobs on the com thread: every
// progress it reads lies within 0..1000 and the total never goes back
// within a job, also across the moments a stage hands over to the next.
TEST(ChannelJobs, ProgressPollsStayInRangeAndNeverGoBack) {
  SimChannel sim(ReadyProfile("avr328").value());
  CZAMchan& c = *sim.chan;
  TempDir dir;
  THexFile image;
  fs::path path;
  StartWithFirmware(sim, dir, 4000, image, path);
  if (HasFatalFailure()) return;
  const auto wait = WaitUntil;

  int samples = 0;
  for (int job = 0; job < 4; ++job) {
    std::atomic<bool> running{true}, polling{false};
    int above = 0, back = 0, worst = 0;
    std::thread poller([&] {
      int last = 0;
      polling.store(true, std::memory_order_release);
      while (running.load(std::memory_order_acquire)) {
        int total = 0, share = 0;
        if (c.GetProgress(total, share) != 0) continue;
        ++samples;
        if (total > 1000 || share > 1000) ++above;
        if (total < last) ++back;
        worst = std::max({worst, total, share});
        last = total;
      }
    });
    while (!polling.load(std::memory_order_acquire)) std::this_thread::yield();
    const int posted = job % 2 == 0 ? c.RequestUpload(path.string())
                                    : c.RequestEepromRead(0, 4000, (dir.Path() / "ee.bin").string());
    const bool ended = posted == 0 && wait([&] { return c.busy.load() == 0; });
    running.store(false, std::memory_order_release);
    poller.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(c.result, 0) << c.ErrorText() << " / " << c.FailureDetail();
    EXPECT_EQ(above, 0) << "highest " << worst;
    EXPECT_EQ(back, 0);
  }
  EXPECT_GT(samples, 0);
  EXPECT_EQ(c.ClosePort(), 0);
}

}  // namespace
}  // namespace pelmora::test
