// The reset wire of a fixture: a device whose firmware runs answers nothing
// until the line the fixture wired to its reset pin is pulsed; then its
// bootloader announces itself as after power-on.
#include "link/LineReset.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "link/LinkConstants.h"
#include "link/MemoryPort.h"
#include "sim/SimDevice.h"
#include "sim/SimProfiles.h"

namespace pelmora::test {
namespace {

struct Wiring {
  ResetLine wired;  // what the fixture connects
  ResetLine pulsed;  // what the host is told
  bool announces;   // the bootloader comes up
};

class LineResetTest : public ::testing::TestWithParam<Wiring> {};

TEST_P(LineResetTest, PulseBringsARunningDeviceIntoItsBootloader) {
  const Wiring w = GetParam();
  SimConfig config = *ReadyProfile("avr328");
  config.firmwareRunning = true;
  config.resetWiring = w.wired;
  auto device = std::make_shared<SimDevice>(config);
  auto clock = std::make_shared<VirtualClock>();
  MemoryPortOpener opener(device, clock);
  std::string error;
  auto port = opener.Open("COM1", error);
  ASSERT_TRUE(port) << error;
  PortSettings settings;
  ASSERT_TRUE(port->GetSettings(settings));
  settings.baud = 57600;  // the rate a bootloader announces itself at
  ASSERT_TRUE(port->SetSettings(settings));
  PortTimeouts t;
  t.readInterval = kReadReturnAtOnce;
  port->SetTimeouts(t);

  // The firmware runs: nothing comes, however long the host listens.
  clock->Advance(500);
  uint8_t byte = 0;
  EXPECT_EQ(port->ReadByte(byte), 0);

  std::vector<int> waits;
  ASSERT_TRUE(PulseResetLine(*port, w.pulsed, 100, [&](int ms) {
    waits.push_back(ms);
    clock->Advance(static_cast<uint64_t>(ms));
  }, error)) << error;
  EXPECT_EQ(waits, (w.pulsed == ResetLine::none ? std::vector<int>{} : std::vector<int>{100}));
  clock->Advance(50);
  const bool announced = port->ReadByte(byte) == 1 && byte == BYTE_POWER_ON;
  EXPECT_EQ(announced, w.announces);
  EXPECT_EQ(device->PowerCycles(), w.announces ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, LineResetTest,
    ::testing::Values(Wiring{ResetLine::dtr, ResetLine::dtr, true},
                      Wiring{ResetLine::rtsInverted, ResetLine::rtsInverted, true},
                      // Pulsed the wrong way round, the device is held in
                      // reset from the first edge on and never let go.
                      Wiring{ResetLine::dtr, ResetLine::dtrInverted, false},
                      Wiring{ResetLine::rts, ResetLine::dtr, false},  // the other line
                      Wiring{ResetLine::dtr, ResetLine::none, false}));

TEST(ResetLineNames, ParseEveryNameAndNothingElse) {
  for (const ResetLine line : {ResetLine::none, ResetLine::dtr, ResetLine::rts, ResetLine::dtrInverted,
                               ResetLine::rtsInverted}) {
    ResetLine parsed = ResetLine::none;
    EXPECT_TRUE(ParseResetLine(ResetLineName(line), parsed));
    EXPECT_EQ(parsed, line);
  }
  ResetLine parsed = ResetLine::none;
  for (const char* bad : {"", "DTR", "dtr-", "cts", "dtr inverted"}) EXPECT_FALSE(ParseResetLine(bad, parsed)) << bad;
}

}  // namespace
}  // namespace pelmora::test
