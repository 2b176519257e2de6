// Measuring the page size of an unknown processor through the bootloader's
// page buffer: on the simulated device, and with scripted replies for
// buffers that do not behave.
#include <gtest/gtest.h>

#include <cstring>

#include "device/Identification.h"
#include "link/Frame.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

struct SimCase {
  int pageSize;
  bool shortPageReads;
};

class ProbeOnSim : public ::testing::TestWithParam<SimCase> {};

TEST_P(ProbeOnSim, MeasuresThePageAndLeavesTheFlashAlone) {
  SimConfig config;
  config.pageSize = GetParam().pageSize;
  config.shortPageReads = GetParam().shortPageReads;
  SimChannel sim(config);
  ASSERT_TRUE(sim.Handshake());
  sim.device->SetFlash(0, Pattern(512));
  const std::vector<uint8_t> flash = sim.device->Flash();
  sim.chan->head.pageSize = -1;

  ASSERT_EQ(ProbePageSize(*sim.chan), 0) << sim.chan->diagText;
  EXPECT_EQ(sim.chan->head.pageSize, GetParam().pageSize);
  EXPECT_EQ(sim.device->Flash(), flash);
  for (const SimFrame& frame : sim.device->Frames()) EXPECT_EQ(frame.command & (FLAG_ERPG | FLAG_WRPG), 0);
}

INSTANTIATE_TEST_SUITE_P(Pages, ProbeOnSim,
                         ::testing::Values(SimCase{64, false}, SimCase{128, false},
                                           SimCase{256, false}, SimCase{128, true},
                                           SimCase{64, true}));

TEST(ProbeOnSim, ErasedPageZeroStillMeasures) {
  SimChannel sim;  // 128-byte pages, flash all 0xFF
  ASSERT_TRUE(sim.Handshake());
  ASSERT_EQ(ProbePageSize(*sim.chan), 0);
  EXPECT_EQ(sim.chan->head.pageSize, 128);
}

TEST(ProbeOnSim, LinkFailureLeavesThePageSizeUnknown) {
  SimChannel sim;
  ASSERT_TRUE(sim.Handshake());
  sim.chan->head.pageSize = -1;
  sim.device->SetFaults({.dropReplies = 100, .onlyCommand = SND_DATA});
  EXPECT_EQ(ProbePageSize(*sim.chan), 1);
  EXPECT_EQ(sim.chan->head.pageSize, -1);
  EXPECT_NE(std::strstr(sim.chan->diagText, "NO ack/nack"), nullptr) << sim.chan->diagText;
}

// Scripted replies: every command of the probe is answered in turn, and
// the second reading of the buffer is whatever the test says.
class ProbeScripted : public ScriptedChannel {
 protected:
  void Script(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second) {
    int index = 0;
    auto ack = [&] { peer->Queue({AckByte(++index, true)}); };
    auto answer = [&](const std::vector<uint8_t>& data) { peer->Queue(AnswerFrame(++index, data)); };
    ack();  // SET_ADR
    ack();  // NOP (rdpg)
    answer(first);
    ack();  // SET_ADR
    ack();  // SND_DATA
    ack();  // SET_ADR
    ack();  // NOP (rdpg)
    answer(second);
  }
  // The first reading with the bytes from `from` on inverted, as a page of
  // `from` bytes would give it.
  static std::vector<uint8_t> Reloaded(const std::vector<uint8_t>& first, size_t from) {
    std::vector<uint8_t> second = first;
    for (size_t i = from; i < second.size(); ++i) second[i] = static_cast<uint8_t>(~second[i]);
    return second;
  }
  const std::vector<uint8_t> first = Pattern(256);
};

TEST_F(ProbeScripted, SendsTheInvertedBufferBack) {
  Script(first, Reloaded(first, 96));
  ASSERT_EQ(ProbePageSize(chan), 0) << chan.diagText;
  EXPECT_EQ(chan.head.pageSize, 96);
}

TEST_F(ProbeScripted, ByteRestoredBeyondThePageIsInconsistent) {
  std::vector<uint8_t> second = Reloaded(first, 128);
  second[200] = first[200];
  Script(first, second);
  chan.head.pageSize = -1;
  EXPECT_EQ(ProbePageSize(chan), 1);
  EXPECT_EQ(chan.head.pageSize, -1);
  EXPECT_NE(std::strstr(chan.diagText, "inconsistent at 200"), nullptr) << chan.diagText;
}

TEST_F(ProbeScripted, ReloadThatRestoresNothingIsNoPage) {
  Script(first, Reloaded(first, 0));
  chan.head.pageSize = -1;
  EXPECT_EQ(ProbePageSize(chan), 1);
  EXPECT_EQ(chan.head.pageSize, -1);
}

TEST_F(ProbeScripted, ShortSecondReadingIsInconsistent) {
  Script(first, std::vector<uint8_t>(first.begin(), first.begin() + 128));
  chan.head.pageSize = -1;
  EXPECT_EQ(ProbePageSize(chan), 1);
  EXPECT_EQ(chan.head.pageSize, -1);
}

}  // namespace
}  // namespace pelmora::test
