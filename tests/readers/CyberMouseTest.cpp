#include <gtest/gtest.h>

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

TEST_F(CyberMouseTest, EndlessEventsAreBounded) {
  bench.reader->ColdReset();
  for (int i = 0; i < 40; ++i) bench.device.Insert(bench.line);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), swCardReaderError);
  bench.line.Purge();
  bench.reader->ColdReset();
  for (int i = 0; i < 40; ++i) bench.device.Insert(bench.line);
  EXPECT_EQ(SwOf([&] { bench.Command(HexBytes("00 B0 00 00 01")); }), swCardReaderError);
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
      {"too much data", CyberMouseDevice::Frame(0x9000, Bytes(10, 0)), swResponseTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.device.nextRaw = c.raw;
    EXPECT_EQ(SwOf([&] { bench.Command(HexBytes("00 B0 00 00 01")); }), c.sw);
    bench.line.Purge();
    bench.reader->set_state(kCardPresent);
    bench.reader->ColdReset();
  }
  // An ATR reply of 40 bytes is a bad ATR, not an overrun of the ATR field.
  bench.device.card->atr = Bytes(40, 0x3B);
  EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), swBadATR);
}

TEST(CyberMouseOpenTest, NoStartUpMessageMeansNoReader) {
  SerialBench<CyberMouseDevice> bench;
  bench.device.startUpMessage = false;
  EXPECT_EQ(SwOf([&] { bench.Open(); }), swNoCardReader);
}

}  // namespace
}  // namespace kx
