// What a trace sees of the line: the frame observer's events (requests with
// their plain data, acknowledgements, answers, missing replies, raw bytes)
// and their decoded text; and why a port could not be opened.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>

#include "link/Frame.h"
#include "link/LinkTrace.h"
#include "link/PortNames.h"
#include "link/PortTrouble.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

// An event as the test keeps it: the observer's data pointer is valid only
// during the call.
struct Seen {
  FrameEvent::Kind kind;
  uint8_t code;
  int index, result;
  std::vector<uint8_t> data;
  std::string text;
};

// Keeps every frame event of the scripted channel as a Seen with its decoded text, so each test
// can compare order, kind, data and description once its exchanges are done.
class FrameObserver : public ScriptedChannel {
 protected:
  void SetUp() override {
    // The observer is attached only after the base class has prepared the channel it goes on.
    ScriptedChannel::SetUp();
    chan.SetFrameObserver([this](const FrameEvent& e) {
      // A null data pointer is kept as an empty vector, which is how a failed answer shows that no
      // data was read.
      seen.push_back({e.kind, e.code, e.index, e.result,
                      e.data ? std::vector<uint8_t>(e.data, e.data + e.length) : std::vector<uint8_t>{},
                      DescribeFrameEvent(e)});
    });
  }
  std::vector<Seen> seen;
};

// Four exchanges give eight events, a request and its reply each; seen[5], the page's ack, is not
// checked.
TEST_F(FrameObserver, SeesEachRequestAndItsReply) {
  // Acknowledged request: frame index 1 follows 0.
  peer->Queue({AckByte(1, true)});
  // One command byte is sent as one data byte, which the text shows as a code.
  ASSERT_EQ(chan.SendCmdByte(SND_SPEC, SPEC_PREPARE), LINK_OK);
  // An answer frame: its data reaches the observer descrambled.
  peer->Queue(AnswerFrame(2, {0x1E, 0x95, 0x0F}));
  ASSERT_EQ(chan.SendCmdByte(GET_DATA, 3), LINK_OK);
  // Page data: the observer gets the bytes before scrambling.
  peer->Queue({AckByte(3, true)});
  const uint8_t page[] = {0x00, 0xFF, 0x3C, 0x42};
  ASSERT_EQ(chan.Transact(SND_DATA | FLAG_ERPG | FLAG_WRPG, 4, page), LINK_OK);
  // Nothing comes back.
  ASSERT_EQ(chan.SendCmd24(SET_ADR, 0x012345), LINK_NO_REPLY);

  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].text, "> SND_SPEC len 1 code 0xA0");
  EXPECT_EQ(seen[1].kind, FrameEvent::Ack);
  // The ack byte is formatted here, in two lower-case hex digits, so the text need not hard-code
  // its value.
  EXPECT_EQ(seen[1].text, "< ACK 1 (0x" + [] {
    char t[3];
    std::snprintf(t, sizeof t, "%02x", AckByte(1, true));
    return std::string(t);
  }() + ") ok");
  EXPECT_EQ(seen[2].text, "> GET_DATA len 1: 03");
  EXPECT_EQ(seen[3].kind, FrameEvent::Answer);
  EXPECT_EQ(seen[3].data, (std::vector<uint8_t>{0x1E, 0x95, 0x0F}));
  EXPECT_EQ(seen[3].text, "< ANSWER 2 len 3 ok: 1e 95 0f");
  EXPECT_EQ(seen[4].data, std::vector<uint8_t>(page, page + 4));
  EXPECT_EQ(seen[4].text, "> SND_DATA+ERPG+WRPG len 4: 00 ff 3c 42");
  EXPECT_EQ(seen[6].text, "> SET_ADR len 3 addr 0x012345");
  EXPECT_EQ(seen[7].kind, FrameEvent::NoReply);
  EXPECT_EQ(seen[7].result, LINK_NO_REPLY);
  // rfind from position 0 tests only that the text starts with this prefix; the rest may vary.
  EXPECT_EQ(seen[7].text.rfind("< - no reply <NO ack/nack>", 0), 0u) << seen[7].text;
}

TEST_F(FrameObserver, FailedRepliesCarryTheirResultAndDiagnosis) {
  auto bad = AnswerFrame(1, {1, 2});
  bad.back() ^= 0xFF;  // check sum broken: the data stays unread
  peer->Queue(bad);
  EXPECT_EQ(chan.SendCmd(GET_HW_T), LINK_CRC_ERROR);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].result, LINK_CRC_ERROR);
  EXPECT_TRUE(seen[1].data.empty());
  EXPECT_NE(seen[1].text.find("CRC error <CRC_ER>"), std::string::npos) << seen[1].text;

  seen.clear();
  peer->Queue({AckByte(1, true)});  // an acknowledgement where an answer was due
  // After the CRC error the index is still 0, so ACK 1 is valid, and the result is LINK_OK plus
  // the offset for an ack where an answer was due.
  EXPECT_EQ(chan.SendCmd(GET_HW_T), LINK_ACK_FOR_ANSWER + LINK_OK);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, FrameEvent::Ack);
  EXPECT_NE(seen[1].text.find("acknowledgement instead of an answer"), std::string::npos) << seen[1].text;

  seen.clear();
  // Index 4 makes the NACK name the current frame, so the result is a plain LINK_NACK, not a NACK
  // index error.
  chan.linkIndex = 4;
  peer->Queue({AckByte(4, false)});
  EXPECT_EQ(chan.SendCmd(NOP), LINK_NACK);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].text.rfind("< NACK 4", 0), 0u) << seen[1].text;
}

// CheckLink sends one raw byte, not a frame, and it is reported as its own event.
TEST_F(FrameObserver, RawBytesOfTheLinkCheck) {
  peer->Queue({AckByte(1, true)});
  ASSERT_EQ(chan.CheckLink(), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, "> byte 0xBF (link check)");
  EXPECT_EQ(seen[1].kind, FrameEvent::Ack);
}

TEST(FrameText, CommandNamesAndResults) {
  // Flags after a command are named in the order RDPG, ERPG, WRPG; 0x70 sets all three.
  const std::pair<uint8_t, const char*> names[] = {
      {NOP, "NOP"}, {SET_ADR | FLAG_RDPG, "SET_ADR+RDPG"}, {RESET, "RESET"}, {SND_DATA | 0x70, "SND_DATA+RDPG+ERPG+WRPG"}};
  for (auto [code, name] : names) EXPECT_EQ(CommandName(code), name);
  const std::pair<int, const char*> results[] = {{LINK_OK, "ok"},
                                                 {LINK_NACK_INDEX, "NACK index error"},
                                                 {LINK_NO_DATA, "incomplete answer"},
                                                 {LINK_ACK_FOR_ANSWER + LINK_OK, "acknowledgement instead of an answer (ok)"}};
  for (auto [code, name] : results) EXPECT_EQ(LinkResultName(code), name);
  const uint8_t speed[] = {SPEED_115200};
  FrameEvent e;
  e.code = SET_SPEED;
  e.length = 1;
  e.data = speed;
  // A speed code is shown with its baud rate, and an address with six hex digits even when only
  // two bytes are sent.
  EXPECT_EQ(DescribeFrameEvent(e), "> SET_SPEED len 1 code 1 (115200 baud)");
  const uint8_t address[] = {0x00, 0x1F};
  e.code = SET_ADR;
  e.length = 2;
  e.data = address;
  EXPECT_EQ(DescribeFrameEvent(e), "> SET_ADR len 2 addr 0x001F00");
}

// ---- ports that cannot be opened ----

TEST(PortTrouble, ReasonsAndFixes) {
  // ENOENT gives a bare reason; EACCES must name the group, a udev rule and the man page; EBUSY on
  // a path no one holds gives only the general text.
  EXPECT_EQ(ExplainOpenFailure("/dev/ttyUSB7", ENOENT), "no such device");
  const std::string denied = ExplainOpenFailure("/dev/ttyUSB7", EACCES);
  for (const char* part : {"permission denied", "dialout", "udev rule", "man pelmora-cli"})
    EXPECT_NE(denied.find(part), std::string::npos) << part;
  EXPECT_EQ(ExplainOpenFailure("/nonexistent/tty", EBUSY), "busy: another program holds it");
}

// A busy port names the programs that hold it, found through /proc.
TEST(PortTrouble, BusyNamesTheHolder) {
  int master = -1, slave = -1;
  char name[128];
  // openpty leaves the slave open in this process, so the process itself holds the port.
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const auto holders = PortHolders(name);
  bool self = false;
  // A holder counts only with a program name, so the lookup must have read it, not just found the
  // pid.
  for (const PortHolder& h : holders) self |= h.pid == getpid() && !h.program.empty();
  EXPECT_TRUE(self);
  const std::string busy = ExplainOpenFailure(name, EBUSY);
  EXPECT_NE(busy.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << busy;
  // With the slave closed no holder is left; the master is closed last.
  close(slave);
  EXPECT_TRUE(PortHolders(name).empty());
  close(master);
}

// The termios backend's reason reaches errorText after the system's text.
TEST(PortTrouble, ChannelErrorTextCarriesTheReason) {
  // OpenPortPath returns 1 on failure; /dev/null opens but is not a serial port, so the reason
  // differs from a missing path.
  CZAMchan chan;
  const std::pair<const char*, const char*> cases[] = {{"/nonexistent/ttyUSB9", "no such device"},
                                                       {"/dev/null", "not a serial port"}};
  for (auto [path, reason] : cases) {
    EXPECT_EQ(chan.OpenPortPath(path, 57600), 1);
    EXPECT_EQ(chan.ErrorText(), std::string("COM Open - port ") + path + " cann't be opened: " + reason);
  }
}

TEST(PortChoice, OnlyUsbPort) {
  PortInfo uart, usbA, usbB;
  uart.path = "/dev/ttyS0";
  usbA.path = "/dev/ttyUSB0";
  usbA.usbVendor = 0x0403;
  usbB.path = "/dev/ttyACM0";
  usbB.usbVendor = 0x2341;
  // A pointer comes back only when exactly one port has a USB vendor; the matching list is a named
  // vector so the returned pointer can be compared with its element.
  EXPECT_EQ(OnlyUsbPort({}), nullptr);
  EXPECT_EQ(OnlyUsbPort({uart}), nullptr);
  const std::vector<PortInfo> one{uart, usbA};
  EXPECT_EQ(OnlyUsbPort(one), &one[1]);
  EXPECT_EQ(OnlyUsbPort({uart, usbA, usbB}), nullptr);
}

}  // namespace
}  // namespace pelmora::test
