#include <gtest/gtest.h>

#include <functional>

#include "base/Codes.h"
#include "readers/CyberMouse.h"
#include "readers/SerialReaderBench.h"

namespace kx {
namespace {

const Bytes kT1Atr = WithTck({0x3B, 0x80, 0x01});  // TD1 01: T=1 only

class CyberMouseTest : public ::testing::Test {
 protected:
  void SetUp() override { bench.Open(); }
  SerialBench<CyberMouseDevice> bench;
};

TEST_F(CyberMouseTest, StartsUpAtTheFasterSpeedWithItsName) {
  EXPECT_NE(dynamic_cast<CyberMouse*>(bench.reader), nullptr);
  EXPECT_EQ(bench.reader->name(), "CyberMouse CM-2000 v3");
  EXPECT_EQ(bench.line.HostFrame().baud, 28800u);
  EXPECT_EQ(bench.device.baud(), 28800u);
  EXPECT_EQ(bench.reader->state(), kCardPresent);
  bench.line.clear_written();
  bench.reader->ColdReset();
  // Command 80 without data: raw 02, the pairs of 01 80 00 81, raw 03.
  EXPECT_EQ(bench.Written(), std::string("\x02"
                                         "01800081\x03"));
}

TEST_F(CyberMouseTest, T0CommandsAndLongFrames) {
  bench.reader->ColdReset();
  EXPECT_EQ(bench.Command(HexBytes("00 B0 00 00 03")), HexBytes("00 01 02 90 00"));
  const Bytes answer = bench.Command(HexBytes("00 88 00 00 02 AA BB 10"));
  ASSERT_EQ(answer.size(), 18u);
  EXPECT_EQ(answer[0], 0x80);
  // 255 data bytes: CLA INS P1 P2 Lc, the data and Le are 261 bytes, length FF 01 05.
  Bytes update = HexBytes("00 D6 00 00 FF");
  update.resize(5 + 255, 0x33);
  bench.line.clear_written();
  EXPECT_EQ(bench.Command(update), HexBytes("90 00"));
  EXPECT_EQ(bench.Written().substr(1, 10), "01A0FF0105");
}

TEST_F(CyberMouseTest, AT1CardResetsButCannotExchange) {
  bench.device.card->atr = kT1Atr;
  bench.reader->ColdReset();
  EXPECT_TRUE(bench.reader->protocol()->IsT1);
  EXPECT_EQ(SwOf([&] { bench.Command(HexBytes("00 B0 00 00 04")); }), swCardReaderError);
}

TEST_F(CyberMouseTest, RemovalAndInsertionEvents) {
  bench.reader->ColdReset();
  // Removed while a command runs: pulled.
  bench.device.Remove(bench.line);
  EXPECT_EQ(SwOf([&] { bench.Command(HexBytes("00 B0 00 00 01")); }), swCardPulled);
  EXPECT_EQ(bench.reader->state(), kCardRemoved);
  bench.line.Purge();  // the reader's late answer to the broken command

  // Consumed by the check: 2 becomes 3 without an error, 1 becomes 0 with one.
  bench.device.Insert(bench.line);
  bench.reader->ColdReset();
  bench.device.Remove(bench.line);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), 0);
  EXPECT_EQ(bench.reader->state(), kCardRemoved);
  bench.device.Insert(bench.line);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), 0);
  EXPECT_EQ(bench.reader->state(), kCardPresent);
  bench.device.Remove(bench.line);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), swNoCardInReader);
  EXPECT_EQ(bench.reader->state(), kCardAbsent);
}

TEST_F(CyberMouseTest, RemovalThenInsertionInOneCheckLeavesTheCardInserted) {
  bench.reader->ColdReset();
  bench.device.Remove(bench.line);
  bench.device.Insert(bench.line);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), 0);
  EXPECT_EQ(bench.reader->state(), kCardPresent);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), 0);
  EXPECT_EQ(bench.reader->state(), kCardPresent);
}

// Any number of card events before a reply, or in a check, is read and applied.
TEST_F(CyberMouseTest, ManyEventsAreAllApplied) {
  bench.reader->ColdReset();
  for (int i = 0; i < 40; ++i) bench.device.Insert(bench.line);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), 0);
  EXPECT_EQ(bench.reader->state(), kCardPresent);
  EXPECT_EQ(bench.line.pending(), 0u);
  bench.reader->ColdReset();
  for (int i = 0; i < 40; ++i) bench.device.Insert(bench.line);
  EXPECT_EQ(bench.Command(HexBytes("00 B0 00 00 01")), HexBytes("00 90 00"));
  EXPECT_EQ(bench.reader->state(), kCardPresent);
}

// A line that never stops sending events holds a wait only for the wait's own time: a second
// for a card check, the five seconds of the reset's reply for a reset that is never answered
// (its events begin after the reset's own card check). Each frame's start byte arrives with the
// rest of the frame before it, so that the check always finds one waiting.
TEST_F(CyberMouseTest, ALineThatNeverStopsSendingEndsTheWaitInItsTime) {
  const Bytes insertion = CyberMouseDevice::Frame(0xFF01, {});
  const kx::Frame frame{28800, Parity::kNone};
  struct Case {
    const char* name;
    std::function<void()> wait;
    std::uint32_t firstDelayMs;
    std::uint32_t limitMs;
  };
  const Case cases[] = {
      {"card check", [&] { bench.reader->CheckCard(); }, 0, 1000},
      {"reset", [&] { bench.reader->ColdReset(); }, 1, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.line.Purge();
    bench.device.silent = true;
    // 400 frames, 20 ms apart.
    bench.line.Send(Bytes{0x02}, frame, c.firstDelayMs);
    for (std::uint32_t i = 1; i <= 400; ++i) {
      Bytes rest(insertion.begin() + 1, insertion.end());
      rest.push_back(0x02);
      bench.line.Send(rest, frame, c.firstDelayMs + 20 * i);
    }
    const std::uint64_t start = bench.line.now();
    EXPECT_EQ(SwOf(c.wait), swCardReaderError);
    EXPECT_GE(bench.line.now() - start, c.limitMs);
    EXPECT_LT(bench.line.now() - start, c.limitMs + 1000);
    bench.device.silent = false;
  }
}

TEST_F(CyberMouseTest, ReplyFaults) {
  bench.reader->ColdReset();
  struct Case {
    const char* name;
    Bytes raw;
    std::uint16_t sw;
  };
  Bytes huge = HexBytes("02");
  for (std::uint8_t b : HexBytes("01 90 00 FF 02 01")) AppendHexPair(huge, b);
  Bytes badAddress = CyberMouseDevice::Frame(0x9000, {0x90, 0x00});
  badAddress[2] = '2';
  Bytes badEnd = CyberMouseDevice::Frame(0x9000, {0x90, 0x00});
  badEnd.pop_back();
  badEnd.push_back(0x02);
  const Case cases[] = {
      {"513 bytes announced", huge, swResponseTooLong},
      {"bad address", badAddress, swCardReaderError},
      {"bad end", badEnd, swCardReaderError},
      {"6020", CyberMouseDevice::Frame(0x6020, {}), swCardTimedOut},
      {"6030", CyberMouseDevice::Frame(0x6030, {}), swPTSError},
      {"6004", CyberMouseDevice::Frame(0x6004, {}), swCardPulled},
      {"unlisted", CyberMouseDevice::Frame(0x1234, {}), swCardReaderError},
      // Neither SW1 SW2 alone nor P3 + 2 bytes: a T=0 error, not a response too long.
      {"more data than P3 asks for", CyberMouseDevice::Frame(0x9000, Bytes(10, 0)), swT0Error},
      {"512 bytes", CyberMouseDevice::Frame(0x9000, Bytes(512, 0)), swT0Error},
      {"less data than P3 asks for", CyberMouseDevice::Frame(0x9000, {0x90}), swT0Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.device.nextRaw = c.raw;
    EXPECT_EQ(SwOf([&] { bench.Command(HexBytes("00 B0 00 00 01")); }), c.sw);
    bench.line.Purge();
    bench.reader->set_state(kCardPresent);
    bench.reader->ColdReset();
  }
  // T=0 command without data (P3 = 0): only SW1 SW2 may come.
  bench.device.nextRaw = CyberMouseDevice::Frame(0x9000, {0x01, 0x90, 0x00});
  EXPECT_EQ(SwOf([&] { bench.Command(HexBytes("00 A4 00 00")); }), swT0Error);
  bench.line.Purge();
  // An ATR reply of 40 bytes is a bad ATR, not an overrun of the ATR field.
  bench.reader->set_state(kCardPresent);
  bench.device.card->atr = Bytes(40, 0x3B);
  EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), swBadATR);
}

// The replies of start-up whose length does not fit their command.
TEST(CyberMouseOpenTest, StartUpRepliesOfTheWrongLength) {
  struct Case {
    const char* name;
    std::uint8_t command;
    Bytes data;
  } cases[] = {
      {"speed switch with data", 0x03, {0x00}},
      {"identity of 17 bytes", 0x01, Bytes(17, 0x41)},
      {"identity of 15 bytes", 0x01, Bytes(15, 0x41)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialBench<CyberMouseDevice> bench;
    bench.device.rawAnswerTo[c.command] = CyberMouseDevice::Frame(0x9000, c.data);
    EXPECT_EQ(SwOf([&] { bench.Open(); }), swCardReaderError);
  }
}

TEST(CyberMouseOpenTest, NoStartUpMessageMeansNoReader) {
  SerialBench<CyberMouseDevice> bench;
  bench.device.startUpMessage = false;
  EXPECT_EQ(SwOf([&] { bench.Open(); }), swNoCardReader);
}

}  // namespace
}  // namespace kx
