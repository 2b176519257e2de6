// End to end: the channel on the termios backend finds pelmora-sim on a
// pseudo-terminal, by power-on and by the idle probe, and talks to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "link/PortNames.h"
#include "link/ZamChannel.h"
#include "support/SimProcess.h"

namespace pelmora::test {
namespace {

bool WaitConnected(CZAMchan& c, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (c.connected == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs a job that writes a page, reads it back and compares. Like every
// stage of the job engine it gets four attempts: a slow simulator on a busy
// machine may leave a late acknowledgement behind that costs one.
void ExpectPageRoundTrip(CZAMchan& c) {
  c.SetJobEngine([](CZAMchan& ch) {
    uint8_t page[128];
    for (int i = 0; i < 128; ++i) page[i] = static_cast<uint8_t>(i * 5 + 1);
    bool ok = false;
    for (int attempt = 0; attempt < 4 && !ok; ++attempt)
      ok = ch.WritePage(0x400, 0, page, 128) == 0 && ch.ReadPageData(0x400, 128) == 0 &&
           std::equal(page, page + 128, ch.answerData.begin());
    if (!ok) ch.SetFailure(ch.diagText, ch.diagText);
    ch.result = ok ? 0 : 2;
    ch.busy.store(0, std::memory_order_release);
  });
  ASSERT_EQ(c.RequestReadHead(), 0);
  for (int i = 0; i < 20000 && c.busy == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(c.busy, 0);
  EXPECT_EQ(c.result, 0) << c.FailureDetail();
}

TEST(ChannelPty, PowerOnHandshakeAndPages) {
  SimProcess sim(kSim, {});
  ASSERT_TRUE(sim.ok());
  CZAMchan c;
  ASSERT_EQ(c.OpenPortPath(sim.port(), 57600), 0) << c.ErrorText();
  if (geteuid() != 0) {
    // The port is ours alone (root may open it anyway).
    CZAMchan other;
    EXPECT_EQ(other.OpenPortPath(sim.port(), 57600), 1);
  }
  ASSERT_EQ(c.StartComThread(), 0);
  ASSERT_TRUE(WaitConnected(c, 5000));
  EXPECT_EQ(c.linkIndex, 1);
  ExpectPageRoundTrip(c);
  EXPECT_EQ(c.ClosePort(), 0);
}

// At 57600: the probe at 115200 must be answered within the 1 ms poll
// time-out after a reopen, which a simulator process on a loaded machine
// cannot promise. The in-memory tests cover that path exactly.
TEST(ChannelPty, IdleProbeFindsARunningBootloader) {
  SimProcess sim(kSim, {"--running"});
  ASSERT_TRUE(sim.ok());
  CZAMchan c;
  ASSERT_EQ(c.OpenPortPath(sim.port(), 57600), 0) << c.ErrorText();
  ASSERT_EQ(c.StartComThread(), 0);
  // The probe comes after 1000 quiet polls of about 2 ms each.
  ASSERT_TRUE(WaitConnected(c, 30000));
  ExpectPageRoundTrip(c);
  EXPECT_EQ(c.ClosePort(), 0);
}

TEST(ChannelPty, ComNumberReachesTheDeviceThroughItsLink) {
  const auto dir = std::filesystem::temp_directory_path() / ("pelmora-ports-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("PELMORA_PORTS_DIR", dir.c_str(), 1);
  {
    SimProcess sim(kSim, {"--com", "200"});
    ASSERT_TRUE(sim.ok());
    ASSERT_FALSE(sim.lines().empty());
    EXPECT_EQ(sim.lines()[0], "LINK " + (dir / "COM200").string());
    EXPECT_EQ(ComPortNumber(sim.port()), 200);
    CZAMchan c;
    ASSERT_EQ(c.OpenPort(200, 57600), 0) << c.ErrorText();
    ASSERT_EQ(c.StartComThread(), 0);
    ASSERT_TRUE(WaitConnected(c, 5000));
    EXPECT_EQ(c.ClosePort(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "COM200"));  // the simulator cleans up
  unsetenv("PELMORA_PORTS_DIR");
  std::filesystem::remove_all(dir);
}

TEST(PortOpen, TheExclusiveFlagGoesWithThePort) {
  // While we hold the port nobody else may open it; once we let it go, the
  // flag must go too, or every later open (ours at another speed included)
  // fails for everyone but root while the other end keeps the tty open.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string path = ptsname(master);
  const int probe = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(probe, 0);
  const auto exclusive = [&] {
    int set = -1;
    EXPECT_EQ(::ioctl(probe, TIOCGEXCL, &set), 0);
    return set;
  };
  std::string error;
  auto port = SystemPortOpener()->Open(path, error);
  ASSERT_TRUE(port) << error;
  EXPECT_EQ(exclusive(), 1);
  port.reset();
  EXPECT_EQ(exclusive(), 0);
  // The channel's speed switch closes and reopens the port.
  CZAMchan chan;
  ASSERT_EQ(chan.OpenPortPath(path, 57600), 0);
  chan.SetLinkSpeed(SPEED_HOST_ONLY | SPEED_115200);
  ASSERT_TRUE(chan.HasPort());
  EXPECT_EQ(exclusive(), 1);
  EXPECT_EQ(chan.ClosePort(), 0);
  EXPECT_EQ(exclusive(), 0);
  ::close(probe);
  ::close(master);
}

}  // namespace
}  // namespace pelmora::test
