#include <gtest/gtest.h>

#include "base/Codes.h"
#include "readers/GemCore.h"
#include "readers/SerialReaderBench.h"

namespace kx {
namespace {

// T=0 card with TA1..TD1 present, so the reader's F0 in the format byte changes nothing.
const Bytes kT0Atr = {0x3B, 0xF0, 0x11, 0x00, 0xFF, 0x00};
// T=1 card: TD1 81, TD2 31, TA3 FE (IFSC), TB3 45.
const Bytes kT1Atr = WithTck({0x3B, 0xF0, 0x11, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45});

class GemCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench.device.card->atr = kT0Atr;
    bench.Open();
  }
  void ResetT1() {
    bench.device.card->atr = kT1Atr;
    bench.device.cardT1 = true;
    bench.reader->ColdReset();
  }
  SerialBench<GemCoreDevice> bench;
};

TEST_F(GemCoreTest, DetectedOpenedAndFramedOnTheWire) {
  EXPECT_NE(dynamic_cast<GemCore*>(bench.reader), nullptr);
  EXPECT_EQ(bench.reader->name(), "GemCore-410 v1.2");
  EXPECT_TRUE(bench.line.Dtr());
  bench.line.clear_written();
  bench.reader->ColdReset();
  // Power up 12 21: 60 02 12 21 and the check 51, then a raw 03.
  EXPECT_EQ(bench.Written().substr(0, 11), std::string("6002122151\x03", 11));
  EXPECT_EQ(bench.reader->state(), kCardReset);
  EXPECT_FALSE(bench.reader->protocol()->IsT1);
}

TEST_F(GemCoreTest, T0CommandsWithGetResponseChaining) {
  bench.reader->ColdReset();
  Bytes expected;
  for (int i = 0; i < 16; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  expected.insert(expected.end(), {0x90, 0x00});
  EXPECT_EQ(bench.Command(HexBytes("00 B0 00 00 10")), expected);
  // Case 4: the data go with command 14, the 61 10 is collected with GET RESPONSE.
  const Bytes answer = bench.Command(HexBytes("00 88 00 00 02 AA BB 10"));
  ASSERT_EQ(answer.size(), 18u);
  EXPECT_EQ(answer[0], 0x80);
  EXPECT_EQ(bench.device.commands.back(), HexBytes("13 00 C0 00 00 10"));
  EXPECT_EQ(bench.Command(HexBytes("00 A4 00 00")), HexBytes("90 00"));
}

TEST_F(GemCoreTest, T1ExchangeCarriesTheWholeApdu) {
  ResetT1();
  ASSERT_TRUE(bench.reader->protocol()->IsT1);
  EXPECT_EQ(bench.Command(HexBytes("00 B0 00 00 04")), HexBytes("00 01 02 03 90 00"));
  EXPECT_EQ(bench.device.commands.back(), HexBytes("15 00 B0 00 00 04"));
  // A body above 255 bytes cannot be framed.
  Bytes big(255, 0x11);
  EXPECT_EQ(SwOf([&] { bench.Command(big); }), swCommandTooLong);
  // A reply longer than the caller's buffer is refused, not written past it.
  EXPECT_EQ(SwOf([&] { bench.Command(HexBytes("00 B0 00 00 40"), 20); }), swResponseTooLong);
}

TEST_F(GemCoreTest, ReplyFraming) {
  struct Case {
    const char* name;
    Bytes raw;
    std::uint16_t sw;
  };
  const auto ok = GemCoreDevice::Frame(0x00, {});
  Bytes badEnd = ok;
  badEnd.pop_back();
  badEnd.push_back(0x04);
  Bytes badCheck = ok;
  badCheck[7] = '0';
  Bytes notHex = ok;
  notHex[0] = 'G';
  Bytes zeroLength = {'6', '0', '0', '0', '6', '0', 0x03};
  const Case cases[] = {
      {"60 01 00 61 03", ok, 0},
      {"ends in 04", badEnd, swCardReaderError},
      {"bad check", badCheck, swCardReaderError},
      {"not hex", notHex, swCardReaderError},
      {"LEN 0", zeroLength, swCardReaderError},
      {"cut short", Bytes(ok.begin(), ok.begin() + 4), swCardTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.line.Purge();  // what a failed frame left behind
    bench.reader->ColdReset();
    bench.device.nextRaw = c.raw;
    EXPECT_EQ(SwOf([&] {
                std::uint8_t sw[2];
                bench.reader->T0SendHeader(HexBytes("00 A4 00 00").data(), sw, 100);
              }),
              c.sw ? c.sw : swT0Error);  // a success without SW1 SW2 is no T=0 answer
  }
}

TEST_F(GemCoreTest, StatusBytesAndTheProtocolThatRuns) {
  const auto statusOfCheck = [&](std::uint8_t status) {
    bench.device.nextStatus = status;
    return SwOf([&] { bench.reader->CheckCard(); });
  };
  // A1: the card's protocol error, by the protocol of the last reset.
  EXPECT_EQ(statusOfCheck(0xA1), swCardError);
  bench.reader->ColdReset();
  EXPECT_EQ(statusOfCheck(0xA1), swT0Error);
  ResetT1();
  EXPECT_EQ(statusOfCheck(0xA1), swT1Error);
  EXPECT_EQ(statusOfCheck(0xE7), 0);
  EXPECT_EQ(statusOfCheck(0x1B), swResponseTooLong);
  EXPECT_EQ(statusOfCheck(0x15), swCardNotReset);
  EXPECT_EQ(statusOfCheck(0xA2), swCardTimedOut);
  EXPECT_EQ(statusOfCheck(0x99), swCardReaderError);
  EXPECT_EQ(statusOfCheck(0xF7), swCardPulled);
  EXPECT_EQ(bench.reader->state(), kCardRemoved);
}

TEST_F(GemCoreTest, RepliesLongerThanTheirPlace) {
  // An ATR reply of 40 bytes cannot go into the 33 bytes of an ATR.
  bench.device.card->atr = Bytes(40, 0x3B);
  EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), swBadATR);
  // A card status of other than 6 bytes is the reader's error.
  for (const std::size_t length : {5u, 7u, 100u}) {
    bench.device.nextRaw = GemCoreDevice::Frame(0x00, Bytes(length, 0x04));
    EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), swCardReaderError) << length;
    EXPECT_EQ(bench.line.pending(), 0u) << "the whole reply was read";
  }
  // A name of 30 characters is cut to the 25 of the identification; the whole reply is read.
  SerialBench<GemCoreDevice> longName;
  longName.device.name = std::string(30, 'N');
  longName.Open();
  EXPECT_EQ(longName.reader->name(), std::string(25, 'N'));
  EXPECT_EQ(longName.line.pending(), 0u);
}

TEST_F(GemCoreTest, CardPresenceAndLineFailures) {
  bench.device.card.reset();
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), swNoCardInReader);
  EXPECT_EQ(bench.reader->state(), kCardAbsent);
  bench.device.card = EmulatedCard{kT0Atr};
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), 0);
  EXPECT_EQ(bench.reader->state(), kCardPresent);

  bench.device.silent = true;
  const auto before = bench.line.now();
  EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), swCardTimedOut);
  EXPECT_GE(bench.line.now() - before, 5000u);  // the power-up reply is given 5 s
  EXPECT_LT(bench.line.now() - before, 7000u);
  bench.device.silent = false;

  bench.line.failWrites = true;
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), swNoCardReader);
  bench.line.failWrites = false;
  bench.line.failConfigure = true;
  EXPECT_EQ(SwOf([&] { bench.reader->OpenReader(); }), swComPortBusy);
}

}  // namespace
}  // namespace kx
