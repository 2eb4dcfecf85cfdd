/*
 * Checks ExchangeCommand against a scripted FakeReader that is cold-reset before each test. The
 * table test shows a success status rewritten by comparing the returned data with the requested
 * Le, while the command reaching the card stays as sent. Other tests show the rewrite switched
 * off, refusals raised before anything is sent, and reader failures passed on as status words.
 */
#include <gtest/gtest.h>

#include "base/Codes.h"
#include "cardlayer/CommandExchange.h"
#include "support/FakeReader.h"
#include "support/NoKeyParameters.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

class CommandExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { reader.ColdReset(); }
  // Exchanges the command and returns the response.
  Bytes Run(const char* command) {
    Bytes buffer = HexBytes(command);
    std::uint16_t length = static_cast<std::uint16_t>(buffer.size());
    // ExchangeCommand gets 300 as the capacity, so the 301-byte answer in
    // ReaderFailuresPassThrough is one byte too many.
    buffer.resize(300);
    ExchangeCommand(reader, params, buffer.data(), length,
                    static_cast<std::uint16_t>(buffer.size()));
    // length now holds the response length that ExchangeCommand wrote back.
    buffer.resize(length);
    return buffer;
  }
  FakeReader reader;
  NoKeyParameters params;
};

// dataBytes bytes of 5A followed by the status, so an answer and its expected form differ only in
// their last two bytes.
Bytes WithStatus(std::size_t dataBytes, const char* sw) {
  Bytes out(dataBytes, 0x5A);
  for (auto b : HexBytes(sw)) out.push_back(b);
  return out;
}

TEST_F(CommandExchangeTest, RewritesSuccessAgainstTheRequestedLe) {
  const struct {
    const char* command;
    std::size_t data;
    const char* cardSw;
    const char* expectedSw;
  } cases[] = {
      {"00 B0 00 00 00", 256, "61 00", "90 00"},  // Le 0 asks for 256
      {"00 B0 00 00 00", 10, "90 00", "61 0A"},
      {"00 B0 00 00 08", 8, "61 08", "90 00"},
      {"00 B0 00 00 08", 4, "90 00", "61 04"},
      {"00 B0 00 00 08", 4, "6A 82", "6A 82"},  // errors are left alone
      {"00 B0 00 00", 10, "90 00", "90 00"},    // no Le: untouched
      {"00 D6 00 00 01 AA", 0, "61 05", "61 05"},
      {"00 B0 00 00 00 01 00", 256, "61 00", "90 00"},  // extended Le 256
      {"00 B0 00 00 00 01 00", 255, "90 00", "61 FF"},
  };
  // For example, 00 B0 00 00 08 answered with 4 bytes and 90 00 comes back as 61 04, because fewer
  // bytes came than Le asked for; 61 08 with all 8 bytes becomes 90 00.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    reader.Answer(WithStatus(c.data, c.cardSw));
    EXPECT_EQ(Run(c.command), WithStatus(c.data, c.expectedSw));
    EXPECT_EQ(reader.lastSent(), HexBytes(c.command));
  }
}

TEST_F(CommandExchangeTest, RewriteIsOffWithoutCheckResponseLength) {
  reader.CheckResponseLength = 0;
  reader.Answer(WithStatus(10, "90 00"));
  EXPECT_EQ(Run("00 B0 00 00 00"), WithStatus(10, "90 00"));
}

TEST_F(CommandExchangeTest, RefusesBeforeSendingWhenTheCardIsNotReadyOrTheCommandIsMalformed) {
  EXPECT_EQ(SwOf([&] { Run("00 A4 04"); }), swCommandTooShort);
  EXPECT_EQ(SwOf([&] { Run("00 A4 04 00 00 00"); }), swLcLeError);
  reader.set_state(kCardPresent);
  EXPECT_EQ(SwOf([&] { Run("00 A4 04 00"); }), swCardNotReset);
  reader.set_state(kCardReset);
  reader.PullCard();
  EXPECT_EQ(SwOf([&] { Run("00 A4 04 00"); }), swNoCardInReader);
  EXPECT_TRUE(reader.exchanges().empty());
}

TEST_F(CommandExchangeTest, ReaderFailuresPassThrough) {
  reader.Fail(swCardTimedOut);
  EXPECT_EQ(SwOf([&] { Run("00 A4 04 00"); }), swCardTimedOut);
  reader.Answer(Bytes(301, 0));  // more than the buffer holds
  EXPECT_EQ(SwOf([&] { Run("00 A4 04 00"); }), swResponseTooLong);
}

}  // namespace
}  // namespace kx
