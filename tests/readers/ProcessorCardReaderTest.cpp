/*
 * Tests the base reader class through MinimalReader, which overrides only the required operations
 * and counts cold resets, and tests FakeReader, the scripted reader used by card-layer tests. The
 * base-class tests check which inherited operations throw, that a warm reset falls back to a cold
 * one, and the 33-byte ATR limit. The FakeReader tests follow a card through present, reset,
 * pulled and absent, and check that scripted replies are used in order while every exchange is
 * recorded.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/ProcessorCardReader.h"
#include "support/FakeReader.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

// A reader kind that implements only what every reader must.
class MinimalReader : public ProcessorCardReader {
 public:
  bool IsPhysicalReader() override { return true; }
  void OpenReader() override {}
  void PowerDown() override {}
  void CheckCard() override {}
  // The counter shows whether the inherited WarmReset reaches this override.
  void ColdReset() override { ++resets; }
  void Transmit(std::uint8_t*, std::uint16_t&, std::uint16_t) override {}
  int resets = 0;
};

TEST(ProcessorCardReaderTest, OptionalOperationsThrowCardReaderError) {
  MinimalReader r;
  std::uint8_t buf[8] = {};
  std::uint16_t len = sizeof buf;
  // Each entry calls one operation MinimalReader leaves to the base class; the index in the
  // failure message tells which one did not throw.
  const std::function<void()> optional[] = {
      [&] { r.MarkActivationFrame(); },
      [&] { r.T0SendHeader(buf, buf, 0); },
      [&] { r.T0SendData(buf, buf, 0); },
      [&] { r.T0ReceiveData(buf, buf, sizeof buf, 0); },
      [&] { r.ExchangeBlock(buf, 4, buf, len, sizeof buf, 0, 0); },
      [&] { r.ExchangeRaw(buf, 4, buf, len, 0, 0); },
      [&] { r.ExchangePps(buf, 4, buf, len, 0, 0); },
      [&] { r.ArmNextRaw(); },
      [&] { r.ExchangeRfFrame(buf, 4, buf, len, false); },
  };
  for (std::size_t i = 0; i < std::size(optional); ++i) {
    EXPECT_EQ(SwOf(optional[i]), swCardReaderError) << i;
  }
  // DrainInput is the one inherited operation here that returns without throwing.
  EXPECT_EQ(SwOf([&] { r.DrainInput(10); }), 0);
  r.WarmReset();  // a warm reset is a cold one unless the kind says otherwise
  EXPECT_EQ(r.resets, 1);
  EXPECT_EQ(r.CheckResponseLength, 1);
  EXPECT_EQ(r.state(), kCardAbsent);
}

TEST(ProcessorCardReaderTest, AtrLongerThan33BytesIsRejected) {
  MinimalReader r;
  r.SetAtr(HexBytes("3B 02 14 50"));
  EXPECT_EQ(r.atr().size(), 4u);
  // 34 bytes is one over the limit; the rejected ATR also clears the 4-byte one set before, as the
  // next check shows.
  EXPECT_EQ(SwOf([&] { r.SetAtr(Bytes(34, 0x3B)); }), swBadATR);
  EXPECT_TRUE(r.atr().empty());
  r.SetAtr(Bytes(33, 0x3B));
  EXPECT_EQ(r.atr().size(), 33u);
}

// The scripted reader that the card-layer tests build on.
TEST(FakeReaderTest, CardLifecycle) {
  FakeReader r;
  r.CheckCard();
  EXPECT_EQ(r.state(), kCardPresent);
  r.ColdReset();
  EXPECT_EQ(r.state(), kCardReset);
  ASSERT_NE(r.protocol(), nullptr);
  EXPECT_EQ(r.protocol()->reader, &r);
  r.CheckCard();
  EXPECT_EQ(r.state(), kCardReset);

  r.PullCard();
  std::uint8_t apdu[8] = {0x00, 0xB0, 0x00, 0x00};
  std::uint16_t len = 4;
  // A pulled card fails the transmit and leaves kCardRemoved; only the next CheckCard moves the
  // state on to kCardAbsent.
  EXPECT_EQ(SwOf([&] { r.Transmit(apdu, len, sizeof apdu); }), swCardPulled);
  EXPECT_EQ(r.state(), kCardRemoved);
  EXPECT_EQ(SwOf([&] { r.CheckCard(); }), swNoCardInReader);
  EXPECT_EQ(r.state(), kCardAbsent);
  r.InsertCard();
  r.CheckCard();
  EXPECT_EQ(r.state(), kCardPresent);
}

TEST(FakeReaderTest, ScriptAndRecord) {
  FakeReader r;
  // Each exchange takes the next reply: Transmit gets 61 10, T0SendHeader gets the failure,
  // ExchangeBlock gets the six bytes.
  r.Answer(HexBytes("61 10")).Fail(swT0Error).Answer(HexBytes("01 02 03 04 05 06"));
  std::uint8_t buf[4] = {0x00, 0xC0, 0x00, 0x00};
  std::uint16_t len = 4;
  r.Transmit(buf, len, sizeof buf);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(buf[0], 0x61);
  EXPECT_EQ(SwOf([&] { r.T0SendHeader(buf, buf, 100); }), swT0Error);
  EXPECT_EQ(r.lastTimeout1, 100u);
  // A block longer than the buffer: the count received, only the capacity written.
  std::uint16_t received = 0;
  r.ExchangeBlock(buf, 4, buf, received, sizeof buf, 5, 6);
  // Six bytes were answered into a four-byte buffer, so buf[3] holds the fourth one, 0x04.
  EXPECT_EQ(received, 6);
  EXPECT_EQ(buf[3], 0x04);
  // The failed call is still recorded, so the tally of exchanges is four.
  EXPECT_EQ(SwOf([&] { r.Transmit(buf, len, sizeof buf); }), swCardTimedOut);  // script empty
  ASSERT_EQ(r.exchanges().size(), 4u);
  EXPECT_EQ(r.exchanges()[0].operation, "Transmit");
  EXPECT_EQ(r.exchanges()[0].sent, HexBytes("00 C0 00 00"));
  EXPECT_EQ(r.exchanges()[2].operation, "ExchangeBlock");
  EXPECT_EQ(r.pendingReplies(), 0u);
}

}  // namespace
}  // namespace kx
