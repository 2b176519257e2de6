/*
 * Builds answer frames the way a device sends them, and sets up a channel on a simulated device.
 * AnswerFrame writes a three-byte header, then the masked data, then a 16-bit check sum.
 * SimChannel opens port 1 at 57600 through an in-memory opener, and Handshake polls ConnectStep on
 * one shared virtual clock.
 */
#include "support/LinkFixtures.h"

#include "sim/SimProfiles.h"

namespace pelmora::test {

std::vector<uint8_t> AnswerFrame(int index, const std::vector<uint8_t>& data, uint8_t key) {
  const size_t n = data.size();
  std::vector<uint8_t> f{0x00, static_cast<uint8_t>(index), static_cast<uint8_t>(n & 0xFF)};
  // Each byte is XORed with the key and then raised by its distance from the end, so with n = 3
  // the offsets are 3, 2 and 1. Sums wrap modulo 256.
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>((data[i] ^ key) + (n - i)));
  // Check sum: start 1, data bits in lowest first, polynomial 0x1083.
  uint16_t r = 1;
  // The sum covers the header bytes as well as the data, and it is appended low byte first.
  for (uint8_t b : f)
    for (int bit = 0; bit < 8; ++bit) {
      const bool top = r & 0x8000;
      r = static_cast<uint16_t>((r << 1) | ((b >> bit) & 1));
      if (top) r ^= 0x1083;
    }
  f.push_back(static_cast<uint8_t>(r & 0xFF));
  f.push_back(static_cast<uint8_t>(r >> 8));
  return f;
}

SimConfig Profile(const char* name) {
  auto profile = ReadyProfile(name);
  EXPECT_TRUE(profile.has_value()) << name;
  return profile.value_or(SimConfig{});
}

// The header declares clock before device, so it is built before opener and chan receive it.
// Moving the field would hand them an unbuilt pointer.
SimChannel::SimChannel(SimConfig config)
    : device(std::make_shared<SimDevice>(std::move(config))),
      opener(std::make_shared<MemoryPortOpener>(device, clock)),
      chan(std::make_unique<CZAMchan>(opener, clock)) {
  chan->OpenPort(1, 57600);
}

bool SimChannel::Handshake(int maxPolls) {
  for (int i = 0; i < maxPolls && !chan->connected; ++i) {
    clock->SleepMs(1);
    chan->ConnectStep();
  }
  return chan->connected != 0;
}

}  // namespace pelmora::test
