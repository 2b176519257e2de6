// The paced wire: bytes take 10 bit times each at the rate they were sent
// at, both ways, the speed switch included; the line counts them per rate,
// and pelmora-sim --paced reports those counts in its dump.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "device/DeviceTestUtil.h"
#include "link/MemoryPort.h"
#include "link/ZamChannel.h"
#include "sim/SimWire.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

TEST(SimWire, BytesQueueBehindEachOtherAtTheirRate) {
  SimWire wire;
  wire.Send(1, 57600, 0);
  wire.Send(2, 57600, 0);
  wire.Send(3, 115200, 1000000000);  // sent later, on an idle wire
  SimWire::Byte b;
  EXPECT_FALSE(wire.Receive(173610, b));
  ASSERT_TRUE(wire.Receive(173611, b));
  EXPECT_EQ(b.value, 1);
  EXPECT_FALSE(wire.Receive(347221, b));
  ASSERT_TRUE(wire.Receive(347222, b));
  EXPECT_EQ(b.value, 2);
  EXPECT_EQ(*wire.NextArrivalNs(), 1000000000u + 86805u);
  EXPECT_EQ(wire.BytesAtRate().at(57600), 2u);
  EXPECT_EQ(wire.BytesAtRate().at(115200), 1u);
  EXPECT_NEAR(wire.BoundSeconds(), 20.0 / 57600 + 10.0 / 115200, 1e-12);
}

// A channel on the in-process device behind a paced wire, on a virtual
// clock: the wire's time is the clock's time.
struct PacedChannel {
  PacedChannel() {
    chan.OpenPort(1, 57600);
    for (int i = 0; i < 200 && !chan.connected; ++i) {
      clock->SleepMs(1);
      chan.ConnectStep();
    }
  }
  // Milliseconds a page write (132 bytes out, the 1-byte ACK back) takes.
  uint64_t PageWriteMs() {
    std::vector<uint8_t> page(128, 0x42);
    const uint64_t start = clock->NowMs();
    EXPECT_EQ(chan.WritePage(0x1000, 0x1000, page.data(), 128), 0) << chan.diagText;
    return clock->NowMs() - start;
  }
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<SimDevice> device = std::make_shared<SimDevice>();
  std::shared_ptr<PacedLine> line = std::make_shared<PacedLine>(device);
  CZAMchan chan{std::make_shared<MemoryPortOpener>(line, clock), clock};
};

TEST(PacedLine, APageWriteTakesItsBytesTimeAtEitherSpeed) {
  PacedChannel p;
  ASSERT_EQ(p.chan.connected, 1);
  p.chan.SetAddress(0x1000, 0);
  // 133 bytes at 57600 baud: 23.1 ms; the clock moves in whole milliseconds.
  const uint64_t slow = p.PageWriteMs();
  EXPECT_GE(slow, 23u);
  EXPECT_LE(slow, 25u);
  // The switch's own acknowledgement still comes at 57600; then both ends
  // run at 115200 and the same page takes half the time.
  p.chan.SetLinkSpeed(SPEED_115200);
  ASSERT_EQ(p.device->Baud(), 115200);
  p.chan.SetAddress(0x1000, 0);
  const uint64_t fast = p.PageWriteMs();
  EXPECT_GE(fast, 11u);
  EXPECT_LE(fast, 13u);
  // At 115200: the address (6 bytes) and the page (132) out, two ACKs back.
  const std::string summary = p.line->Summary();
  EXPECT_NE(summary.find("115200 baud: 138), device to host"), std::string::npos) << summary;
  EXPECT_NE(summary.find("115200 baud: 2)"), std::string::npos) << summary;
}

TEST(PacedLine, AnAnswerFrameIsPacedToo) {
  PacedChannel p;
  ASSERT_EQ(p.chan.connected, 1);
  ASSERT_EQ(p.chan.SetAddress(0, 0), 0);
  const uint64_t start = p.clock->NowMs();
  ASSERT_EQ(p.chan.SendCmdByte(GET_DATA, 0), LINK_OK);  // 256 bytes asked
  // 5 bytes out, 261 back: 46.2 ms at 57600 baud.
  const uint64_t took = p.clock->NowMs() - start;
  EXPECT_GE(took, 46u);
  EXPECT_LE(took, 48u);
}

#ifdef PELMORA_SIM_EXE  // pelmora-sim runs where there are pseudo-terminals
TEST(SimPty, PacedDumpCountsTheWire) {
  TempDir dir;
  const auto dump = dir.Path() / "dump.json";
  {
    SimProcess sim(kSim, {"--paced", "--dump", dump.string()});
    ASSERT_TRUE(sim.ok());
    CZAMchan c;
    ASSERT_EQ(c.OpenPortPath(sim.port(), 57600), 0) << c.ErrorText();
    for (int i = 0; i < 5000 && !c.connected; ++i) {
      c.Sleep(1);
      c.ConnectStep();
    }
    ASSERT_EQ(c.connected, 1);
    EXPECT_EQ(c.SendCmd(NOP), LINK_OK);
    c.ClosePort();
  }
  nlohmann::json j;
  std::ifstream(dump) >> j;
  ASSERT_TRUE(j.contains("wire")) << j.dump();
  // 0xBF and two NOPs (5 bytes each) from the host, at 57600.
  EXPECT_EQ(j["wire"]["hostToDevice"]["57600"], 11);
  EXPECT_GE(j["wire"]["deviceToHost"]["57600"].get<int>(), 3);  // 0xEF..., two ACKs
  EXPECT_GT(j["wire"]["boundSeconds"].get<double>(), 0.0);
}

#endif

}  // namespace
}  // namespace pelmora::test
