/*
 * Checks the T=1 block protocol by running a T1 object, built from ATR parameters with a chosen
 * IFSC, against a FakeReader that returns queued blocks. Block builds each block with its LRC, so
 * a case lists the exact block the terminal must send and the card's answer to it. The cases cover
 * chaining both ways, R-blocks after bad or lost blocks, S-block requests and the retry limit.
 * Separate tests check that send sequence numbers carry over between commands, even after a failed
 * exchange, and that a waiting-time extension changes only the wait that answers it.
 */
#include <gtest/gtest.h>

#include "protocol/Codes.h"
#include "protocol/T1.h"
#include "support/FakeReader.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

// A T=1 block: NAD 00, PCB, LEN, INF and its LRC.
Bytes Block(std::uint8_t pcb, const Bytes& inf = {}) {
  // LEN holds only the INF size, so inf must be at most 255 bytes. The LRC is the XOR of NAD, PCB,
  // LEN and every INF byte: PCB 00 with INF 90 00 gives 00^00^02^90^00 = 92.
  Bytes b = {0x00, pcb, static_cast<std::uint8_t>(inf.size())};
  b.insert(b.end(), inf.begin(), inf.end());
  std::uint8_t lrc = 0;
  for (auto x : b) lrc ^= x;
  b.push_back(lrc);
  return b;
}

// n bytes counting up from first and wrapping past FF; Seq(6, 64) is 40 41 42 43 44 45.
Bytes Seq(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Flipping the low bit of the last byte makes the LRC wrong while NAD, PCB, LEN and INF stay
// intact.
Bytes BadLrc(Bytes block) {
  block.back() ^= 0x01;
  return block;
}

const Bytes kSw = {0x90, 0x00};

// One block the terminal sends and the card's answer to it.
struct Step {
  Bytes sent;
  Bytes reply;
};

// ifsc is the card's information field size given to the T1 object when it is made, and capacity
// is the response room passed to Transmit.
struct T1Case {
  const char* name;
  Bytes command;
  std::vector<Step> steps;
  Bytes response;
  std::uint16_t error = 0;
  std::uint16_t capacity = 600;
  std::uint8_t ifsc = 254;
};

class T1Test : public ::testing::Test {
 protected:
  // A new protocol object on a new reader.
  T1& Fresh(std::uint8_t ifsc = 254) {
    ATRParameters params;
    params.IFSC = ifsc;
    t1 = std::make_unique<T1>(params);
    t1->ComputeTiming();
    fake = std::make_unique<FakeReader>();
    t1->reader = fake.get();
    return *t1;
  }
  std::unique_ptr<T1> t1;
  std::unique_ptr<FakeReader> fake;
};

TEST_F(T1Test, BlockTranscripts) {
  const Bytes cmd = HexBytes("00 A4 04 00");
  const Bytes big = Seq(300);
  const Bytes i0 = Block(0x00, cmd);
  // Worked chaining example: with IFSC 32, 70 bytes go as 32 + 32 + 6. PCBs 20 and 60 alternate
  // N(S) with the more-data bit set, and 00 ends the chain, while the card acknowledges with
  // R-blocks 90 and 80. A bad or lost block is retried up to three times; the fourth failure in a
  // row ends with swT1Error.
  const T1Case cases[] = {
      {"one block each way", cmd, {{i0, Block(0x00, kSw)}}, kSw},
      {"300 bytes with IFSC 254: 254 with M, acknowledgement, then 46",
       big,
       {{Block(0x20, Bytes(big.begin(), big.begin() + 254)), Block(0x90)},
        {Block(0x40, Bytes(big.begin() + 254, big.end())), Block(0x00, kSw)}},
       kSw},
      {"IFSC 32 read before every block",
       Seq(70),
       {{Block(0x20, Seq(32)), Block(0x90)},
        {Block(0x60, Seq(32, 32)), Block(0x80)},
        {Block(0x00, Seq(6, 64)), Block(0x00, kSw)}},
       kSw,
       0,
       600,
       32},
      {"the card chains its answer",
       cmd,
       {{i0, Block(0x20, Seq(10))}, {Block(0x90), Block(0x40, Cat(Seq(5, 10), kSw))}},
       Cat(Seq(15), kSw)},
      {"bad LRC: R-block with EDC error, then the good block",
       cmd,
       {{i0, BadLrc(Block(0x00, kSw))}, {Block(0x81), Block(0x00, kSw)}},
       kSw},
      {"bad LRC four times in a row: swT1Error",
       cmd,
       {{i0, BadLrc(Block(0x00, kSw))},
        {Block(0x81), BadLrc(Block(0x00, kSw))},
        {Block(0x81), BadLrc(Block(0x00, kSw))},
        {Block(0x81), BadLrc(Block(0x00, kSw))}},
       {},
       swT1Error},
      {"lost block: R-block with other error",
       cmd,
       {{i0, {}}, {Block(0x82), Block(0x00, kSw)}},
       kSw},
      {"LEN disagreeing with the length received",
       cmd,
       {{i0, Cat(HexBytes("00 00 05"), Cat(kSw, {0x95}))}, {Block(0x82), Block(0x00, kSw)}},
       kSw},
      {"a block longer than the receive buffer is refused, never copied",
       cmd,
       {{i0, Bytes(400, 0)}, {Block(0x82), Block(0x00, kSw)}},
       kSw},
      {"wrong NAD",
       cmd,
       {{i0, HexBytes("21 00 02 90 00 B3")}, {Block(0x82), Block(0x00, kSw)}},
       kSw},
      {"wrong N(S) from the card",
       cmd,
       {{i0, Block(0x40, kSw)}, {Block(0x82), Block(0x00, kSw)}},
       kSw},
      {"the card asks for the I-block again",
       cmd,
       {{i0, Block(0x81)}, {i0, Block(0x82)}, {i0, Block(0x00, kSw)}},
       kSw},
      {"retransmission requested a fourth time: swT1Error",
       cmd,
       {{i0, Block(0x81)}, {i0, Block(0x81)}, {i0, Block(0x81)}, {i0, Block(0x81)}},
       {},
       swT1Error},
      {"an I-block where the acknowledgement belongs",
       big,
       {{Block(0x20, Bytes(big.begin(), big.begin() + 254)), Block(0x00, kSw)},
        {Block(0x82), Block(0x90)},
        {Block(0x40, Bytes(big.begin() + 254, big.end())), Block(0x00, kSw)}},
       kSw},
      {"IFS request answered; the next block uses it",
       big,
       {{Block(0x20, Bytes(big.begin(), big.begin() + 254)), Block(0xC1, {0x20})},
        {Block(0xE1, {0x20}), Block(0x90)},
        {Block(0x60, Bytes(big.begin() + 254, big.begin() + 286)), Block(0x80)},
        {Block(0x00, Bytes(big.begin() + 286, big.end())), Block(0x00, kSw)}},
       kSw},
      {"IFS 0 is a protocol error, never a chain of empty blocks",
       cmd,
       {{i0, Block(0xC1, {0x00})}, {Block(0x82), Block(0x00, kSw)}},
       kSw},
      {"IFS 255 is a protocol error, never an overrun",
       cmd,
       {{i0, Block(0xC1, {0xFF})},
        {Block(0x82), Block(0xC1, {0xFF})},
        {Block(0x82), Block(0xC1, {0xFF})},
        {Block(0x82), Block(0xC1, {0xFF})}},
       {},
       swT1Error},
      {"ABORT and RESYNCH requests are not answered",
       cmd,
       {{i0, Block(0xC2)}, {Block(0x82), Block(0xC0)}, {Block(0x82), Block(0x00, kSw)}},
       kSw},
      {"an error after an S-response retransmits the S-response",
       cmd,
       {{i0, Block(0xC3, {0x02})},
        {Block(0xE3, {0x02}), BadLrc(Block(0x00, kSw))},
        {Block(0xE3, {0x02}), Block(0x00, kSw)}},
       kSw},
      {"response larger than the buffer: swT1Error",
       cmd,
       {{i0, Block(0x00, Seq(20))}},
       {},
       swT1Error,
       10},
      {"chained response larger than the buffer: swT1Error",
       cmd,
       {{i0, Block(0x20, Seq(8))}, {Block(0x90), Block(0x40, Seq(8))}},
       {},
       swT1Error,
       10},
  };
  // Fresh per case restarts N(S) at 0, so every case's first I-block has PCB 00 or 20.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T1& t = Fresh(c.ifsc);
    for (const auto& step : c.steps) fake->Answer(step.reply);
    Bytes buffer = c.command;
    auto length = static_cast<std::uint16_t>(buffer.size());
    buffer.resize(std::max<std::size_t>(buffer.size(), c.capacity));
    EXPECT_EQ(SwOf([&] { t.Transmit(buffer.data(), length, c.capacity); }), c.error);
    if (c.error == 0) {
      buffer.resize(length);
      EXPECT_EQ(buffer, c.response);
    }
    // Every block sent, R- and S-blocks included, is compared byte for byte, which pins both the
    // recovery steps and the chaining order.
    ASSERT_EQ(fake->exchanges().size(), c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(fake->exchanges()[i].sent, c.steps[i].sent) << "block " << i;
    }
  }
}

// The third command's exchange fails with swCardTimedOut, yet that I-block still used N(S) 0, so
// the fourth command sends N(S) 1. nr is 1 after the card's last block, which carried N(S) 0.
TEST_F(T1Test, SequenceNumbersAlternateAcrossCommandsAndSurviveFailures) {
  T1& t = Fresh();
  const Bytes cmd = HexBytes("00 A4 04 00");
  fake->Answer(Block(0x00, kSw));
  fake->Answer(Block(0x40, kSw));
  fake->Fail(swCardTimedOut);
  fake->Answer(Block(0x00, kSw));
  for (int i = 0; i < 4; ++i) {
    Bytes buffer = cmd;
    buffer.resize(16);
    std::uint16_t length = 4;
    // SwOf absorbs the third command's failure so the loop goes on to the fourth.
    SwOf([&] { t.Transmit(buffer.data(), length, 16); });
  }
  ASSERT_EQ(fake->exchanges().size(), 4u);
  EXPECT_EQ(fake->exchanges()[0].sent, Block(0x00, cmd));  // the first I-block carries N(S) 0
  EXPECT_EQ(fake->exchanges()[1].sent, Block(0x40, cmd));
  EXPECT_EQ(fake->exchanges()[2].sent, Block(0x00, cmd));  // failed
  EXPECT_EQ(fake->exchanges()[3].sent, Block(0x40, cmd));  // numbering goes on
  EXPECT_EQ(t.nr(), 1);
}

// The card answers the first command with a WTX request (C3) carrying the multiplier, and the
// terminal's response E3 echoes it. Only the wait after that response is extended, by the factor
// times bwt_etu, and the division rounds up by adding 9599 first. With bwt_etu 9600 and factor 3
// that is 3000. Multipliers 0 and 1 both give factor 1.
TEST_F(T1Test, WtxLengthensOnlyTheOneWaitItWasAskedFor) {
  const struct {
    std::uint8_t multiplier;
    std::uint32_t factor;
  } cases[] = {{3, 3}, {0, 1}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.multiplier));
    T1& t = Fresh();
    const Bytes cmd = HexBytes("00 A4 04 00");
    fake->Answer(Block(0xC3, {c.multiplier}));
    fake->Answer(Block(0x00, kSw));
    fake->Answer(Block(0x40, kSw));
    for (int i = 0; i < 2; ++i) {
      Bytes buffer = cmd;
      buffer.resize(16);
      std::uint16_t length = 4;
      t.Transmit(buffer.data(), length, 16);
    }
    ASSERT_EQ(fake->exchanges().size(), 3u);
    EXPECT_EQ(fake->exchanges()[1].sent, Block(0xE3, {c.multiplier}));
    const std::uint32_t wtx =
        static_cast<std::uint32_t>((std::uint64_t{c.factor} * t.bwt_etu() * 1000 + 9599) / 9600);
    // The second command's first wait is back to BWT and its character wait is CWT, so the
    // extension did not carry over.
    EXPECT_EQ(fake->exchanges()[0].timeout1, t.bwt());
    EXPECT_EQ(fake->exchanges()[1].timeout1, wtx);
    EXPECT_EQ(fake->exchanges()[2].timeout1, t.bwt());  // the next wait is BWT again
    EXPECT_EQ(fake->exchanges()[2].timeout2, t.cwt());
  }
}

}  // namespace
}  // namespace kx
