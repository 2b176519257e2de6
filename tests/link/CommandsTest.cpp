// Command primitives: argument widths, retry rules and the page commands,
// against a scripted peer (exact bytes) and the simulated device (effects).
#include <gtest/gtest.h>

#include "link/Frame.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

struct WidthCase {
  int family;
  uint32_t flashTop;
  size_t bytes;
};

class AddressWidth : public ScriptedChannel, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(AddressWidth, FollowsFamilyAndFlashTop) {
  chan.head.family = GetParam().family;
  chan.head.flashTop = GetParam().flashTop;
  peer->Queue({0x91});
  ASSERT_EQ(chan.SetAddress(0x123456, FLAG_RDPG), 0);
  const auto w = peer->Written();
  EXPECT_EQ(w[0], SET_ADR | FLAG_RDPG);
  ASSERT_EQ(w[1], GetParam().bytes);
  const uint8_t full[] = {0x56, 0x34, 0x12, 0x00};
  EXPECT_TRUE(std::equal(w.begin() + 2, w.begin() + 2 + static_cast<long>(w[1]), full));
}

INSTANTIATE_TEST_SUITE_P(Link, AddressWidth,
                         ::testing::Values(WidthCase{0, 65535, 2}, WidthCase{0, 65536, 3},
                                           WidthCase{1, 0, 2}, WidthCase{1, 0x40000, 3},
                                           WidthCase{2, 0, 4}, WidthCase{2, 65535, 4}));

TEST_F(ScriptedChannel, GetDataCountOf256GoesAsZero) {
  peer->Queue({0x91});
  chan.SendCmdByte(GET_DATA | FLAG_RDPG, 256);
  EXPECT_EQ(peer->Written()[2], 0x00);
}

TEST_F(ScriptedChannel, PrimitiveTriesThreeTimesOnAQuietLine) {
  const uint64_t start = clock->NowMs();
  EXPECT_EQ(chan.SetAddress(0x100, 0), 1);  // nothing answers
  // Three frames, and before each retry a link check.
  const auto w = peer->Written();
  ASSERT_EQ(w.size(), 3u * 6 + 2);
  EXPECT_EQ(w[6], BYTE_LINK_CHECK);
  EXPECT_EQ(w[13], BYTE_LINK_CHECK);
  // Three 800 ms time-outs, before each retry a quiet line (at least the
  // 30 ms retry wait) and an unanswered link check.
  EXPECT_EQ(clock->NowMs() - start, 3u * 800 + 2 * (QUIET_BEFORE_RETRY_MS + 800));
}

TEST_F(ScriptedChannel, AckWithWrongIndexIsNeverRepeated) {
  peer->Queue({AckByte(7, true)});
  EXPECT_EQ(chan.SetAddress(0x100, 0), 1);
  EXPECT_EQ(peer->Written().size(), 6u);  // one frame only
  EXPECT_EQ(chan.linkIndex, 7);
}

TEST_F(ScriptedChannel, RetriesStartOnAQuietLineInStepWithTheDevice) {
  struct Case {
    const char* what;
    std::vector<uint8_t> first;  // what answers the first frame
    int deviceIndex;             // as the link check reports it
  };
  const Case cases[] = {
      // A NACK and then a stray acknowledgement, which must not be read as
      // the retry's.
      {"NACK", {AckByte(0, false), AckByte(1, true)}, 0},
      // The acknowledgement was lost: the device served the frame and is
      // one index ahead; the retry is acknowledged with the index after.
      {"lost ACK", {}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    chan.linkIndex = 0;
    peer->ClearWritten();
    peer->Queue(k.first);
    peer->QueueAfterWrites(7, {AckByte(k.deviceIndex, true)});
    peer->QueueAfterWrites(13, {AckByte(NextFrameIndex(k.deviceIndex), true)});
    EXPECT_EQ(chan.SetAddress(0x100, 0), 0) << chan.diagText;
    const auto w = peer->Written();
    ASSERT_EQ(w.size(), 13u);
    EXPECT_EQ(w[6], BYTE_LINK_CHECK);
    EXPECT_EQ(chan.linkIndex, NextFrameIndex(k.deviceIndex));
    uint8_t left = 0;
    EXPECT_EQ(chan.ReadByte(left), 0) << "a byte was left on the line";
  }
}

TEST_F(ScriptedChannel, ByteAccessCodes) {
  uint8_t value = 0;
  EXPECT_EQ(chan.LoadByteAt(0x10, value), 3);  // the address never got through
  peer->ClearWritten();
  peer->Queue({AckByte(1, true)});
  EXPECT_EQ(chan.StoreByteAt(0x10, 0x55), 4);  // ST unanswered, not repeated
  EXPECT_EQ(peer->Written().size(), 6u + 5u);
  EXPECT_EQ(peer->Written()[6], ST);
}

// Page-level behaviour against the simulated device.
class SimCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.Handshake()); }
  std::vector<uint8_t> Page(uint8_t seed, int size = 128) {
    std::vector<uint8_t> p(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 3);
    return p;
  }
  std::vector<SimFrame> FramesWithCode(int code) {
    std::vector<SimFrame> out;
    for (const auto& f : sim.device->Frames())
      if ((f.command & 0x0F) == code) out.push_back(f);
    return out;
  }
  SimChannel sim;
};

TEST_F(SimCommands, ConsecutivePagesNeedNoNewAddressAndReadBack) {
  CZAMchan& c = *sim.chan;
  const auto a = Page(1), b = Page(2);
  sim.device->ClearFrames();
  ASSERT_EQ(c.WritePage(0x200, 0, a.data(), 128), 0);
  ASSERT_EQ(c.WritePage(0x280, 0x280, b.data(), 128), 0);
  EXPECT_EQ(FramesWithCode(SET_ADR).size(), 1u);
  const auto flash = sim.device->Flash();
  EXPECT_TRUE(std::equal(a.begin(), a.end(), flash.begin() + 0x200));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), flash.begin() + 0x280));
  ASSERT_EQ(c.ReadPageData(0x280, 128), 0);
  EXPECT_EQ(c.answerLength, 128);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), c.answerData.begin()));
}

TEST_F(SimCommands, WritePageSetsTheAddressAgainAfterANack) {
  sim.device->SetFaults({.nackFrames = 1, .onlyCommand = SND_DATA});
  const auto a = Page(9);
  sim.device->ClearFrames();
  ASSERT_EQ(sim.chan->WritePage(0x100, 0x100, a.data(), 128), 0);
  const auto frames = sim.device->Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].command, SND_DATA | FLAG_ERPG | FLAG_WRPG);
  EXPECT_EQ(frames[1].command, SET_ADR);
  EXPECT_EQ(frames[2].command, SND_DATA | FLAG_ERPG | FLAG_WRPG);
  const auto flash = sim.device->Flash();
  EXPECT_TRUE(std::equal(a.begin(), a.end(), flash.begin() + 0x100));
}

TEST_F(SimCommands, WritePageGivesUpOnAWrongAckIndex) {
  sim.device->SetFaults({.wrongAckIndex = 1, .onlyCommand = SND_DATA});
  const auto a = Page(9);
  sim.device->ClearFrames();
  EXPECT_EQ(sim.chan->WritePage(0x100, 0x100, a.data(), 128), 1);
  EXPECT_EQ(sim.device->Frames().size(), 1u);
  EXPECT_EQ(sim.chan->diagText, std::string("<ACK index error ") + std::to_string(sim.device->FrameIndex()) +
                                    " <= " + std::to_string(NextFrameIndex(sim.device->FrameIndex())) +
                                    "> [68|80|09..]");
}

TEST_F(SimCommands, DspicPageZeroKeepsItsFirstEightBytesOutOfSndData) {
  sim.chan->head.family = FAMILY_DSPIC;
  const auto a = Page(0x40);
  sim.device->ClearFrames();
  ASSERT_EQ(sim.chan->WritePage(0, 0, a.data(), 128), 0);
  const auto data = FramesWithCode(SND_DATA);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].data, std::vector<uint8_t>(a.begin() + 8, a.end()));
  // The final NOP writes the whole buffer; its frame carries all bytes.
  const auto frames = sim.device->Frames();
  EXPECT_EQ(frames.back().command, NOP | FLAG_ERPG | FLAG_WRPG);
  EXPECT_EQ(frames.back().data.size(), 128u);
  const auto flash = sim.device->Flash();
  EXPECT_TRUE(std::equal(a.begin() + 8, a.end(), flash.begin() + 8));
}

TEST_F(SimCommands, MergeWriteKeepsTheRestOfThePage) {
  const auto page = Page(0x11);
  sim.device->SetFlash(0x300, page);
  const uint8_t patch[] = {0xA1, 0xA2, 0xA3};
  ASSERT_EQ(sim.chan->MergeWrite(0x310, patch, 3), 0);
  auto expected = page;
  std::copy(patch, patch + 3, expected.begin() + 0x10);
  const auto flash = sim.device->Flash();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin() + 0x300));
}

TEST_F(SimCommands, StoreAndLoadByte) {
  ASSERT_EQ(sim.chan->StoreByteAt(0x1F0, 0x5A), 0);
  EXPECT_EQ(sim.device->DataByte(0x1F0), 0x5A);
  uint8_t value = 0;
  ASSERT_EQ(sim.chan->LoadByteAt(0x1F0, value), 0);
  EXPECT_EQ(value, 0x5A);
}

// A reply held back just past the time-out, in order on the line (nothing
// overtakes it), arrives while the primitive waits to retry. Taken for the
// retry's answer it would carry the expected index, and every exchange after
// it would read its predecessor's reply.
TEST_F(SimCommands, ALateReplyInOrderIsNotTakenForTheRetrysAnswer) {
  struct Case {
    const char* primitive;
    int command;
  };
  const Case cases[] = {{"SetAddress", SET_ADR}, {"ReadPageData", GET_DATA}, {"WritePage", SND_DATA},
                        {"MergeWrite", NOP}};
  CZAMchan& c = *sim.chan;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.primitive);
    const auto page = Page(static_cast<uint8_t>(k.command * 16 + 3));
    sim.device->SetFlash(0x600, Page(0xEE));
    sim.device->SetFaults({.delayedReplies = 1, .delayReplyMs = 850, .onlyCommand = k.command});
    int code = -1;
    switch (k.command) {
      case SET_ADR: code = c.SetAddress(0x600, 0); break;
      case GET_DATA: code = c.ReadPageData(0x600, 128); break;
      case SND_DATA: code = c.WritePage(0x600, 0x600, page.data(), 128); break;
      case NOP: code = c.MergeWrite(0x600, page.data(), 128); break;
    }
    ASSERT_EQ(code, 0) << c.diagText;
    EXPECT_EQ(sim.device->Faults().delayedReplies, 0);
    // Host and device agree on the frame index, and the next exchange reads
    // its own answer.
    EXPECT_EQ(c.linkIndex, sim.device->FrameIndex());
    ASSERT_EQ(c.ReadPageData(0x600, 128), 0) << c.diagText;
    const auto& expected = (k.command == SND_DATA || k.command == NOP) ? page : Page(0xEE);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), c.answerData.begin()));
  }
}

TEST_F(SimCommands, LostRepliesAndBadCheckSumsAreRetried) {
  // A lost or damaged reply leaves the device one index ahead; the link
  // check before the retry tells the host so, and the retry succeeds. Two
  // faults in a row cost two retries; three use up all tries.
  struct Case {
    SimFaults faults;
    int code;
    size_t frames;
  };
  const Case cases[] = {
      {{.corruptCrc = 1, .onlyCommand = GET_DATA}, 0, 2},
      {{.dropReplies = 1, .onlyCommand = GET_DATA}, 0, 2},
      {{.dropReplies = 1, .corruptCrc = 1, .onlyCommand = GET_DATA}, 0, 3},
      {{.dropReplies = 3, .onlyCommand = GET_DATA}, 1, 3},
  };
  const auto a = Page(5);
  sim.device->SetFlash(0x400, a);
  for (const Case& c : cases) {
    sim.device->SetFaults(c.faults);
    sim.device->ClearFrames();
    EXPECT_EQ(sim.chan->ReadPageData(0x400, 128), c.code);
    EXPECT_EQ(FramesWithCode(GET_DATA).size(), c.frames);
    if (c.code == 0) {
      EXPECT_TRUE(std::equal(a.begin(), a.end(), sim.chan->answerData.begin()));
    }
  }
}

// A page answer shorter than asked would leave the rest of answerData
// from an earlier read: it is a failed try, retried like a lost reply.
TEST_F(SimCommands, ShortPageAnswersAreRetriedThenRefused) {
  struct Case {
    int cuts;
    int code;
    size_t frames;
  };
  const Case cases[] = {{1, 0, 2}, {2, 0, 3}, {-1, 1, 3}};
  const auto a = Page(7), b = Page(0x70);
  sim.device->SetFlash(0x400, a);
  sim.device->SetFlash(0x480, b);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cuts);
    ASSERT_EQ(sim.chan->ReadPageData(0x480, 128), 0);  // the buffer holds another page
    sim.device->SetFaults({.cutAnswers = k.cuts, .cutCommand = GET_DATA, .cutTo = 64});
    sim.device->ClearFrames();
    EXPECT_EQ(sim.chan->ReadPageData(0x400, 128), k.code);
    EXPECT_EQ(FramesWithCode(GET_DATA).size(), k.frames);
    if (k.code == 0) {
      EXPECT_TRUE(std::equal(a.begin(), a.end(), sim.chan->answerData.begin()));
    } else {
      EXPECT_STREQ(sim.chan->diagText, "<short answer 64 of 128>");
    }
    sim.device->SetFaults({});
  }
}

// The write was served and moved the device's pointer on, but its
// acknowledgement was lost: the retry must load the target page again, not
// the page behind it, before it writes the buffer back.
TEST_F(SimCommands, MergeWriteRetryAfterALostAcknowledgementLoadsItsOwnPage) {
  const auto page = Page(0x21), next = Page(0x8A);
  sim.device->SetFlash(0x300, page);
  sim.device->SetFlash(0x380, next);
  sim.device->SetFaults({.dropMergeAcks = 1});
  const uint8_t patch[] = {0xB1, 0xB2};
  ASSERT_EQ(sim.chan->MergeWrite(0x37E, patch, 2), 0) << sim.chan->diagText;
  EXPECT_EQ(sim.device->Faults().dropMergeAcks, 0);
  auto expected = page;
  std::copy(patch, patch + 2, expected.end() - 2);
  const auto flash = sim.device->Flash();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin() + 0x300));
  EXPECT_TRUE(std::equal(next.begin(), next.end(), flash.begin() + 0x380));
}

}  // namespace
}  // namespace pelmora::test
