// The byte level of the link: check sum, acknowledgement bytes, the frame
// index, answer frames and request frames on the wire.
#include <gtest/gtest.h>

#include <string>

#include "link/Frame.h"
#include "support/LinkFixtures.h"

namespace pelmora::test {
namespace {

// Pins the check sum to fixed results, so any change to Crc16 shows here before every frame test
// below fails on it.
TEST(Crc16, WorkedValues) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(Crc16(abc, 3, 0x1083), 0x7BE7);
  // These bytes are the empty NOP request, so its sum 0x1BB3 is the one that goes out low byte
  // first as B3 1B in EmptyRequestCarriesOneZeroByte.
  const uint8_t nop[] = {0x00, 0x01, 0x00};
  EXPECT_EQ(Crc16(nop, 3, 0x1083), 0x1BB3);
  EXPECT_EQ(Crc16(nop, 0, 0x1083), 1);  // start value, nothing shifted in
}

// The low four bits carry the frame index, as 0x91, 0xF2 and 0xDF carry 1, 2 and 15; ack and nack
// of one index differ only above them, as 0x91 and 0xC1 do.
TEST(AckByte, DocumentedBytesAndCheckBits) {
  EXPECT_EQ(AckByte(1, true), 0x91);
  EXPECT_EQ(AckByte(1, false), 0xC1);
  EXPECT_EQ(AckByte(2, true), 0xF2);
  EXPECT_EQ(AckByte(15, true), 0xDF);
  // Each of the 32 index and kind pairs must pass, and flipping bit 6 or bit 5 alone must fail, so
  // each check bit is really checked.
  for (int index = 0; index < 16; ++index)
    for (bool ack : {false, true}) {
      const uint8_t b = AckByte(index, ack);
      EXPECT_TRUE(AckCheckBitsValid(b));
      EXPECT_FALSE(AckCheckBitsValid(b ^ 0x40)) << int(b);
      EXPECT_FALSE(AckCheckBitsValid(b ^ 0x20)) << int(b);
    }
}

// Indices 0 and 1 occur only after a start; past 15 the count goes on at 2.
TEST(FrameIndex, WrapsFrom15To2) {
  EXPECT_EQ(NextFrameIndex(0), 1);
  EXPECT_EQ(NextFrameIndex(1), 2);
  EXPECT_EQ(NextFrameIndex(14), 15);
  EXPECT_EQ(NextFrameIndex(15), 2);
}

struct AckCase {
  int linkIndexBefore;
  uint8_t byte;
  int code;
  int linkIndexAfter;
  const char* diag;
};

class CheckAck : public ScriptedChannel, public ::testing::WithParamInterface<AckCase> {};

// The index is set before each call because CheckAckByte must both return the code and update
// linkIndex and diagText from that state.
TEST_P(CheckAck, CodeIndexAndText) {
  const AckCase& c = GetParam();
  chan.linkIndex = c.linkIndexBefore;
  EXPECT_EQ(chan.CheckAckByte(c.byte), c.code);
  EXPECT_EQ(chan.linkIndex, c.linkIndexAfter);
  EXPECT_STREQ(chan.diagText, c.diag);
}

// An ack must carry the next index, so after 5 an ACK 5 gives 18 and keeps 5; a NACK of the
// current index gives 2; a NACK of another index gives 19 and is adopted; a bad check bit gives 2
// and leaves the index.
INSTANTIATE_TEST_SUITE_P(
    Link, CheckAck,
    ::testing::Values(AckCase{0, 0x91, 0, 1, "[ACK 1]"},
                      AckCase{14, 0xDF, 0, 15, "[ACK 15]"},
                      AckCase{15, AckByte(2, true), 0, 2, "[ACK 2]"},
                      // After 15 comes 2, not 0 or 1: the host follows the device.
                      AckCase{15, AckByte(1, true), 18, 1, "<ACK index error 2 <= 1>"},
                      AckCase{5, AckByte(5, true), 18, 5, "<ACK index error 6 <= 5>"},
                      AckCase{5, AckByte(5, false), 2, 5, "[NACK 5]"},
                      AckCase{5, AckByte(4, false), 19, 4, "<NACK index error 5 <= 4>"},
                      AckCase{5, 0x91 ^ 0x40, 2, 5, "<BAD ACK 1 (0xd1)>"},
                      AckCase{5, 0xC1 ^ 0x20, 2, 5, "<BAD NACK 1 (0xe1)>"}));

// Command, length 1, one zero byte, then the sum low byte first; the ack 0x91 moves the index from
// 0 to 1.
TEST_F(ScriptedChannel, EmptyRequestCarriesOneZeroByte) {
  peer->Queue({0x91});
  EXPECT_EQ(chan.Transact(NOP, 0, nullptr), 0);
  EXPECT_EQ(peer->Written(), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0xB3, 0x1B}));
  EXPECT_EQ(chan.linkIndex, 1);
}

// The length 256 wraps to 0 in its byte; each data byte goes out as (d ^ 0x3C) + i + 1, so d = 0
// at i = 0 is sent as 0x3D, and the sum covers the scrambled bytes.
TEST_F(ScriptedChannel, SndDataIsScrambledAnd256BytesSendLengthZero) {
  std::vector<uint8_t> data(256);
  for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i * 7);
  peer->Queue({0x91});
  ASSERT_EQ(chan.Transact(SND_DATA | FLAG_ERPG | FLAG_WRPG, 256, data.data()), 0);
  const auto w = peer->Written();
  ASSERT_EQ(w.size(), 260u);
  EXPECT_EQ(w[0], 0x68);
  EXPECT_EQ(w[1], 0x00);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(w[2 + i], static_cast<uint8_t>((data[i] ^ 0x3C) + i + 1)) << i;
  const uint16_t crc = Crc16(w.data(), 258, 0x1083);
  EXPECT_EQ(w[258], crc & 0xFF);
  EXPECT_EQ(w[259], crc >> 8);
}

TEST_F(ScriptedChannel, OtherCommandsAreNotScrambled) {
  peer->Queue({0x91});
  const uint8_t data[] = {0x12, 0x34};
  ASSERT_EQ(chan.Transact(SET_ADR, 2, data), 0);
  const auto w = peer->Written();
  EXPECT_EQ(w[2], 0x12);
  EXPECT_EQ(w[3], 0x34);
}

TEST_F(ScriptedChannel, AnswerOf256BytesIsDescrambled) {
  std::vector<uint8_t> data(256);
  for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(255 - i);
  const auto frame = AnswerFrame(1, data);
  ASSERT_EQ(frame[2], 0x00);
  peer->Queue(frame);
  ASSERT_EQ(chan.ReadAnswer(), 0);
  EXPECT_EQ(chan.answerLength, 256);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), chan.answerData.begin()));
  EXPECT_EQ(chan.linkIndex, 1);
}

// Each cut stops at a missing field of kind, index, length, three data bytes, sum low, sum high;
// keeping 4 bytes loses D 1. No cut moves the index.
TEST_F(ScriptedChannel, AnswerFaults) {
  const std::vector<uint8_t> good = AnswerFrame(1, {0x10, 0x20, 0x30});
  struct Case {
    size_t keep;  // bytes of the good frame that arrive
    int code;
    const char* diag;
  };
  const Case cases[] = {{0, 1, "<error rdmsg WHAT>"},  {1, 2, "<error rdmsg INDEX>"},
                        {2, 3, "<error rdmsg DLEN>"},  {4, 4, "<error rdmsg D 1>"},
                        {6, 5, "<error rdmsg CRCLO>"}, {7, 6, "<error rdmsg CRCHI>"}};
  for (const Case& c : cases) {
    chan.linkIndex = 0;
    peer->PurgeHostInput();
    peer->Queue(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(c.keep)));
    EXPECT_EQ(chan.ReadAnswer(), c.code) << c.keep;
    EXPECT_STREQ(chan.diagText, c.diag);
    EXPECT_EQ(chan.linkIndex, 0);
  }
}

// Byte 4 is the sum's low byte; with it broken the answer gives 16, keeps the index and its data
// stays scrambled.
TEST_F(ScriptedChannel, WrongCheckSumLeavesDataScrambledAndIndexAlone) {
  auto frame = AnswerFrame(3, {0xAA});
  frame[4] ^= 0x01;
  chan.linkIndex = 2;
  peer->Queue(frame);
  EXPECT_EQ(chan.ReadAnswer(), 16);
  EXPECT_STREQ(chan.diagText, "<CRC_ER>");
  EXPECT_EQ(chan.linkIndex, 2);
  EXPECT_EQ(chan.answerData[0], frame[3]);  // still as received
}

// After 4 the host expects 5; the answer with 9 fails with 17 but the host adopts 9.
TEST_F(ScriptedChannel, AnswerWithUnexpectedIndexResynchronises) {
  chan.linkIndex = 4;
  peer->Queue(AnswerFrame(9, {0x01}));
  EXPECT_EQ(chan.ReadAnswer(), 17);
  EXPECT_STREQ(chan.diagText, "<DATA index error 5 <- 9>");
  EXPECT_EQ(chan.linkIndex, 9);
}

// An ack in place of an answer adds 256 to the ack's own code: ACK 1 gives 0, so 256; then NACK 1
// gives 2, so 258.
TEST_F(ScriptedChannel, AcknowledgementWhereAnAnswerWasExpected) {
  peer->Queue({0x91});
  EXPECT_EQ(chan.ReadAnswer(), 256);
  EXPECT_EQ(chan.linkIndex, 1);
  peer->Queue({AckByte(1, false)});
  EXPECT_EQ(chan.ReadAnswer(), 256 + 2);
}

TEST_F(ScriptedChannel, FailedTransactionAppendsItsSummary) {
  const uint8_t count = 5;
  EXPECT_EQ(chan.Transact(GET_DATA | FLAG_RDPG, 1, &count), 1);
  EXPECT_STREQ(chan.diagText, "<error rdmsg WHAT> [19|01|05..]");
  // SND_DATA shows its first byte as the caller gave it, before scrambling.
  const uint8_t data[] = {0x42, 0x00};
  EXPECT_EQ(chan.Transact(SND_DATA, 2, data), 1);
  EXPECT_STREQ(chan.diagText, "<NO ack/nack> [08|02|42..]");
}

TEST_F(ScriptedChannel, AcknowledgementProbe) {
  // Armed, two bytes: the second one is judged and the probe says so.
  chan.ackProbe = 1;
  peer->Queue({AckByte(5, false), 0x91});
  EXPECT_EQ(chan.ReadAck(), 0);
  EXPECT_EQ(chan.ackProbe, 2);
  // With two bytes waiting, the NACK 5 is passed over and the ACK 1 decides the result.
  EXPECT_EQ(chan.readTimeoutMs, 800);
  // Armed, one byte: judged as usual, probe off.
  chan.ackProbe = 1;
  peer->Queue({0xF2});
  EXPECT_EQ(chan.ReadAck(), 0);
  EXPECT_EQ(chan.ackProbe, 0);
  // Armed, nothing: still armed.
  chan.ackProbe = 1;
  EXPECT_EQ(chan.ReadAck(), 1);
  EXPECT_STREQ(chan.diagText, "<NO ack/nack>");
  EXPECT_EQ(chan.ackProbe, 1);
}

}  // namespace
}  // namespace pelmora::test
