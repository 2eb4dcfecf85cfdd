#include <gtest/gtest.h>

#include <algorithm>

#include "base/Codes.h"
#include "readers/Chipi.h"
#include "readers/SerialReaderBench.h"

namespace kx {
namespace {

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

class ChipiTest : public ::testing::Test {
 protected:
  void SetUp() override { bench.Open(); }
  SerialBench<ChipiDevice> bench;
};

TEST(ChipiSpeedByteTest, FromTheCardSpeed) {
  EXPECT_EQ(ChipiSpeedByte(9600), 0xA0);
  EXPECT_EQ(ChipiSpeedByte(19200), 0xD0);
  EXPECT_EQ(ChipiSpeedByte(115200), 0xF8);
}

TEST(ChipiOpenTest, NamesAndTheExternalReader) {
  struct Case {
    std::string reported;
    std::string name;
    bool external;
  };
  const Case cases[] = {
      {"Chipi v2.1", "Chipx v2.1", false},
      {"Chipi extern 3", "Chipx extern 3", true},
      {"Chip", "Chip", false},
      // The name's XOR is 0F, the removal byte: the awaited check byte is compared first.
      {"ChipiT", "ChipxT", false},
  };
  for (const Case& c : cases) {
    SerialBench<ChipiDevice> bench;
    bench.device.name = c.reported;
    bench.Open();
    EXPECT_EQ(bench.reader->name(), c.name);
    EXPECT_EQ(dynamic_cast<Chipi&>(*bench.reader).external(), c.external);
    EXPECT_EQ(bench.device.stateCodes.back(), 0x12);
  }
}

TEST_F(ChipiTest, ResetSetsTheCardSpeedAndProtocolInTheReader) {
  bench.line.clear_written();
  bench.device.cardIn = true;
  bench.reader->set_state(kCardPresent);
  bench.reader->ColdReset();
  EXPECT_TRUE(Contains(bench.line.written(), HexBytes("00 48 01 A0 A0 00 4B 01 00 00")));
  EXPECT_EQ(bench.device.speedByte, 0xA0);
  EXPECT_EQ(bench.device.config[7], 1);
  EXPECT_EQ(bench.device.config[8], 1);  // T=0
  EXPECT_EQ(bench.reader->state(), kCardReset);
}

TEST_F(ChipiTest, HostRunsT0WithNullBytesAndSingleByteProcedures) {
  bench.device.card.nullBytes = 3;
  bench.device.card.oneByteAtATime = true;
  bench.reader->set_state(kCardPresent);
  bench.reader->ColdReset();
  Bytes expected;
  for (int i = 0; i < 16; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  expected.insert(expected.end(), {0x90, 0x00});
  EXPECT_EQ(bench.Command(HexBytes("00 B0 00 00 10")), expected);
  const Bytes answer = bench.Command(HexBytes("00 88 00 00 03 00 11 00 10"));
  ASSERT_EQ(answer.size(), 18u);
  EXPECT_EQ(answer[0], 0x80);
  // The data bytes 00 reached the card as data, not as the end of the exchange.
  EXPECT_EQ(bench.device.card.apdus[1], HexBytes("00 88 00 00 03 00 11 00"));
  EXPECT_EQ(bench.device.stateCodes.back(), 0x12);
  const Bytes sent = bench.line.written();
  EXPECT_TRUE(Contains(sent, HexBytes("41 00 FF B0 00 FF 00 FF 10")));
}

TEST_F(ChipiTest, HostRunsT1BlocksWithChainingBothWays) {
  bench.device.atr = WithTck({0x3B, 0x80, 0x01});
  bench.device.card.t1 = true;
  bench.device.card.card.respond = [](const Bytes& apdu) {
    Bytes out(100, static_cast<std::uint8_t>(apdu.size()));
    out.insert(out.end(), {0x90, 0x00});
    return out;
  };
  bench.reader->set_state(kCardPresent);
  bench.reader->ColdReset();
  ASSERT_TRUE(bench.reader->protocol()->IsT1);
  EXPECT_EQ(bench.device.config[8], 0);
  Bytes command = HexBytes("00 D6 00 00 50");
  command.resize(5 + 0x50, 0x00);
  const Bytes answer = bench.Command(command);
  ASSERT_EQ(answer.size(), 102u);
  EXPECT_EQ(answer[0], 0x55);
  EXPECT_EQ(bench.device.card.apdus.back(), command);
}

TEST_F(ChipiTest, ResetFaults) {
  bench.reader->set_state(kCardPresent);
  bench.device.otherFramesBeforeAtr = 2;
  EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), 0);
  bench.device.otherFramesBeforeAtr = 5;
  EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), swCardError);
  bench.device.atr = Bytes(34, 0x3B);
  EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), swBadATR);
}

TEST_F(ChipiTest, CardEvents) {
  // Nothing waiting and no card known: no card.
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), swNoCardInReader);
  bench.device.Insert(bench.line);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), 0);
  EXPECT_EQ(bench.reader->state(), kCardPresent);
  bench.reader->ColdReset();

  // A removal byte seen by the check is reported, not dropped.
  bench.device.Remove(bench.line);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), swCardPulled);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), swNoCardInReader);

  // Removed and inserted again before the check: pulled, and the new card is in.
  bench.device.Insert(bench.line);
  bench.reader->CheckCard();
  bench.reader->ColdReset();
  bench.device.Remove(bench.line);
  bench.device.Insert(bench.line);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), swCardPulled);
  EXPECT_EQ(bench.reader->state(), kCardPresent);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), 0);

  // Removed while a command waits for an acknowledgement.
  bench.reader->ColdReset();
  bench.device.Remove(bench.line);
  EXPECT_EQ(SwOf([&] { bench.Command(HexBytes("00 B0 00 00 01")); }), swCardPulled);
  EXPECT_EQ(bench.reader->state(), kCardRemoved);
}

TEST_F(ChipiTest, WaitsOnAChatteringLineAreBounded) {
  const Bytes noise(2 * kMaxSkippedBytes, 0x23);
  bench.line.Send(noise, Frame{19200, Parity::kNone});
  EXPECT_EQ(SwOf([&] { bench.reader->DrainInput(50); }), swCardReaderError);
  bench.line.Purge();
  // Card events, however many, are applied; a line that never stops sending them ends the
  // check after a second, the time of a status byte. Each status byte arrives 10 ms after its
  // 23, with the next 23, so that one is always waiting.
  Bytes events;
  for (std::size_t i = 0; i < 2 * kMaxSkippedBytes; ++i) events.insert(events.end(), {0x23, 0x31});
  bench.line.Send(events, Frame{19200, Parity::kNone});
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), 0);
  EXPECT_EQ(bench.line.pending(), 0u);
  bench.line.Send(Bytes{0x23}, Frame{19200, Parity::kNone});
  for (std::uint32_t i = 1; i <= 300; ++i) {
    bench.line.Send(Bytes{0x31, 0x23}, Frame{19200, Parity::kNone}, 10 * i);
  }
  const std::uint64_t start = bench.line.now();
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), swCardReaderError);
  EXPECT_GE(bench.line.now() - start, 1000u);
  EXPECT_LT(bench.line.now() - start, 1100u);
}

// Card events before an acknowledgement are applied whatever their number; events that keep
// coming end the wait after the acknowledgement's own time, a second.
TEST_F(ChipiTest, EventsBeforeAnAcknowledgement) {
  struct Case {
    const char* name;
    std::uint32_t spacingMs;
    std::uint32_t count;
    std::uint16_t sw;
  } cases[] = {
      {"1100 events at once", 0, 1100, 0},
      {"events for three seconds", 10, 300, swCardReaderError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.line.Purge();
    bench.reader->set_state(kCardPresent);
    const std::uint64_t start = bench.line.now();
    for (std::uint32_t i = 0; i < c.count; ++i) {
      bench.line.Send(Bytes{0x23, 0x31}, Frame{19200, Parity::kNone}, c.spacingMs * i);
    }
    EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), c.sw);
    if (c.sw != 0) {
      EXPECT_GE(bench.line.now() - start, 1000u);
      EXPECT_LT(bench.line.now() - start, 1100u);
    }
  }
}

}  // namespace
}  // namespace kx
