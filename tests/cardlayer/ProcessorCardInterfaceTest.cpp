/*
 * Tests ProcessorCardInterface against a fake reader. They cover how command templates become
 * command bytes and which template faults are thrown before any exchange. They also cover the
 * status and response size kept after an exchange, how response templates fill bounded
 * destinations, and the byte widths the number-token parser gives. Each test queues the card's
 * reply with Answer before the command it answers. SwOf turns a thrown status into a value, giving
 * 0 when the call returns normally.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "cardlayer/ProcessorCardInterface.h"
#include "protocol/Codes.h"
#include "support/FakeReader.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

class ProcessorCardInterfaceTest : public ::testing::Test {
 protected:
  // The reader is fetched through the card first, so the factory has created the fake for port 101
  // before the fixture keeps a pointer to it and resets the card.
  void SetUp() override {
    card.Port = 101;
    card.GetReader(101);
    reader = factory.created(101);
    card.ResetCard();
  }
  // Answers the next command with data followed by SW.
  void Answer(const char* bytes) { reader->Answer(HexBytes(bytes)); }

  // The factory is declared before card because card's initializer takes a reference to it, and
  // members are built in declaration order.
  FakeReaderFactory factory;
  ProcessorCardInterface card{factory};
  FakeReader* reader = nullptr;
};

// Lc is worked out from the data bytes. Le 0 and Le 256 both go out as 00, while a default Le adds
// no byte.
TEST_F(ProcessorCardInterfaceTest, BuildsCommandsFromTemplates) {
  const std::uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    const char* name;
    std::function<void()> send;
    const char* sent;
  } cases[] = {
      {"header only", [&] { card.SendCommand("0xC0 0x12 0 0"); }, "C0 12 00 00"},
      {"Le 256", [&] { card.SendCommand("0xC0 0x12 0 0", {}, 256); }, "C0 12 00 00 00"},
      {"word", [&] { card.SendCommand("0xC0 0xA4 %h", {0x1234}); }, "C0 A4 12 34"},
      {"counted bytes and Le 0",
       [&] {
         // The two %c fill P1 and P2, and %*s takes its count 8 before the pointer. That gives Lc
         // 08, then eight bytes, then Le 00.
         card.SendCommand("0xC0 0x30 %c %c %*s", {1, 2, 8, eight}, 0);
       },
       "C0 30 01 02 08 01 02 03 04 05 06 07 08 00"},
      {"tokens", [&] { card.SendCommand("0 0,0 0 -1 300 0x0 0x0000 017"); },
       "00 00 00 00 07 FF 01 2C 00 00 00 0F"},
      {"widths",
       [&] {
         // %a is three bytes and %l is four. %f gives the IEEE single bytes of 1.5 (3F C0 00 00),
         // so Lc is 3+4+4 = 0B.
         card.SendCommand("1 2 3 4 %a %l %f", {0x112233, 0x44556677, 1.5});
       },
       "01 02 03 04 0B 11 22 33 44 55 66 77 3F C0 00 00"},
      {"string and counted integers",
       [&] {
         // Sizes are 2 for "AB", 2, 6 (0x0A0B0C0D padded with two leading zeros), 2 for %2d and 3
         // for %3s. They sum to Lc 0F.
         card.SendCommand("1 2 3 4 %s %*d %*d %2d %3s", {"AB", 2, 0x1234, 6, 0x0A0B0C0D, 7, "xyz"});
       },
       "01 02 03 04 0F 41 42 12 34 00 00 0A 0B 0C 0D 00 07 78 79 7A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a success reply so that only the bytes sent decide the outcome.
    Answer("90 00");
    EXPECT_EQ(SwOf(c.send), 0);
    EXPECT_EQ(reader->lastSent(), HexBytes(c.sent));
  }
}

TEST_F(ProcessorCardInterfaceTest, TemplateErrorsAreThrownBeforeAnythingIsSent) {
  const std::uint8_t data[300] = {};
  const struct {
    const char* name;
    std::function<void()> send;
    std::uint16_t error;
  } cases[] = {
      {"short command of 300 data bytes (no wrapped Lc)",
       [&] {
         // Lc is a single byte in a short command, so 300 data bytes cannot be stated.
         card.SendCommand("1 2 3 4 %*s", {300, data});
       },
       swCommandTooLong},
      {"255 data bytes and more than 9999 in all",
       [&] {
         // Each field fits alone, but 5000 + 5000 data bytes pass the 9999 total.
         card.SendCommand("1 2 3 4 %*s %*s", {5000, data, 5000, data});
       },
       swCommandTooLong},
      {"three bytes", [&] { card.SendCommand("1 2 3"); }, swCommandTooShort},
      {"unknown directive", [&] { card.SendCommand("1 2 3 4 %q", {1}); }, swCommandFormat},
      {"bad token", [&] { card.SendCommand("1 2 3 0x"); }, swCommandFormat},
      {"bad octal", [&] { card.SendCommand("1 2 3 08"); }, swCommandFormat},
      {"letters after a number", [&] { card.SendCommand("1 2 3 4z"); }, swCommandFormat},
      {"token wider than 4 bytes", [&] { card.SendCommand("1 2 3 0x0000000001"); },
       swCommandFormat},
      {"negative count",
       [&] {
         card.SendCommand("1 2 3 4 %*s", {-1, data});
       },
       swCommandFormat},
      {"missing argument", [&] { card.SendCommand("1 2 3 4 %c"); }, swCommandFormat},
      {"argument of the wrong kind", [&] { card.SendCommand("1 2 3 4 %s", {5}); }, swCommandFormat},
      {"Le above 256", [&] { card.SendCommand("1 2 3 4", {}, 257); }, swLcLeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exchange count taken before the call shows that a failing template reached the reader
    // zero times.
    const std::size_t before = reader->exchanges().size();
    EXPECT_EQ(SwOf(c.send), c.error);
    EXPECT_EQ(reader->exchanges().size(), before);
  }
}

TEST_F(ProcessorCardInterfaceTest, ExchangeReportsStatusAndResponseSize) {
  // Three data bytes precede the status word. ResponseSize counts only those three, not the two
  // status bytes.
  Answer("01 02 03 61 10");
  card.SendCommand("0xC0 0x20 0 0", {}, 0);
  EXPECT_EQ(card.ResponseSize, 3);
  EXPECT_EQ(card.LastStatus, 0x6103u);  // rewritten against Le 0

  // An error status is thrown. It is also kept in LastStatus, and it resets ResponseSize to 0.
  Answer("6A 82");
  EXPECT_EQ(SwOf([&] { card.SendCommand("0xC0 0x20 0 0"); }), 0x6A82);
  EXPECT_EQ(card.ResponseSize, 0);
  EXPECT_EQ(card.LastStatus, 0x6A82u);

  Answer("90");  // shorter than a status word
  EXPECT_EQ(SwOf([&] { card.SendCommand("0xC0 0x20 0 0"); }), swCardError);
  // A reader failure surfaces as its own code and is stored as the last status.
  reader->Fail(swCardTimedOut);
  EXPECT_EQ(SwOf([&] { card.SendCommand("0xC0 0x20 0 0"); }), swCardTimedOut);
  EXPECT_EQ(card.LastStatus, swCardTimedOut);

  card.Port = 5;
  EXPECT_EQ(SwOf([&] { card.ResetCard(); }), swInvalidComPort);
}

TEST_F(ProcessorCardInterfaceTest, ParsesResponsesIntoBoundedDestinations) {
  // Trace: 07→c, 12 34→h, literal 00 matched, AB CD EF→a, 3F C0 00 00→1.5f, AA BB→two, %*d of 2
  // reads 00 00→d. %s takes the remaining 01 02 68 69 and adds a NUL. The trailing 90 00 is not
  // parsed.
  Answer("07 12 34 00 AB CD EF 3F C0 00 00 AA BB 00 00 01 02 68 69 90 00");
  card.SendCommand("1 2 3 4");
  std::uint8_t c = 0;
  std::uint16_t h = 0;
  std::uint32_t a = 0, d = 0;
  float f = 0;
  std::uint8_t two[2] = {};
  char text[8] = {};
  card.ParseResponse("%c %h 0x00 %a %f %2s %*d %s", {&c, &h, &a, &f, ByteSink{two, sizeof two}, 2,
                                                     &d, TextSink{text, sizeof text}});
  EXPECT_EQ(c, 7);
  EXPECT_EQ(h, 0x1234);
  EXPECT_EQ(a, 0xABCDEFu);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(two[0], 0xAA);
  EXPECT_EQ(d, 0u);
  EXPECT_STREQ(text, "\x01\x02hi");
  // Every destination may be null; the bytes are still consumed.
  card.ParseResponse("%c %h %a %f %*s %*d %b",
                     {nullptr, nullptr, nullptr, nullptr, 2, nullptr, 2, nullptr, nullptr});
}

TEST_F(ProcessorCardInterfaceTest, ParseErrorsNameTheFault) {
  // The seven data bytes are 00 00 00 01 41 42 43. Each case below parses this same response.
  Answer("00 00 00 01 41 42 43 90 00");
  card.SendCommand("1 2 3 4");
  char small[3];
  std::uint8_t bytes[2];
  std::uint16_t h;
  const struct {
    const char* name;
    std::function<void()> parse;
    std::uint16_t error;
  } cases[] = {
      {"null template with data", [&] { card.ParseResponse(nullptr); }, swResponseTooLong},
      {"data left over", [&] { card.ParseResponse("%h", {&h}); }, swResponseTooLong},
      {"token matches with leading zeros",
       [&] {
         // The four-byte token matches the leading 00 00 00 01, and %*s of 3 consumes 41 42 43
         // exactly.
         card.ParseResponse("0x00000001 %*s", {3, nullptr});
       },
       0},
      {"token differs", [&] { card.ParseResponse("0x00000002 %b", {nullptr}); },
       swUnexpectedResponse},
      {"wide token differs", [&] { card.ParseResponse("0x0000000000 %b", {nullptr}); },
       swUnexpectedResponse},
      {"%s does not fit its destination",
       [&] {
         // %l takes four bytes, and three text bytes plus a NUL do not fit small[3].
         card.ParseResponse("%l %s", {nullptr, TextSink{small, 3}});
       },
       swResponseTooLong},
      {"%b does not fit its destination",
       [&] {
         card.ParseResponse("%l %b", {nullptr, ByteSink{bytes, 2}});
       },
       swResponseTooLong},
      {"counted field past the end",
       [&] {
         card.ParseResponse("%*s", {8, nullptr});
       },
       swResponseTooShort},
      {"counted field larger than its destination",
       [&] {
         card.ParseResponse("%l %*s", {nullptr, 3, ByteSink{bytes, 2}});
       },
       swResponseTooLong},
      {"negative count",
       [&] {
         card.ParseResponse("%*s", {-1, nullptr});
       },
       swCommandFormat},
      {"destination of the wrong kind",
       [&] {
         card.ParseResponse("%h %b", {&bytes[0], nullptr});
       },
       swCommandFormat},
      {"unknown item", [&] { card.ParseResponse("%z"); }, swCommandFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SwOf(c.parse), c.error);
    // LastStatus is only checked for cases that fail; a successful parse may leave it as it was.
    if (c.error != 0) {
      EXPECT_EQ(card.LastStatus, c.error);
    }
  }
  // A single data byte cannot supply the two bytes %h reads.
  Answer("41 90 00");
  card.SendCommand("1 2 3 4");
  EXPECT_EQ(SwOf([&] { card.ParseResponse("%h", {&h}); }), swResponseTooShort);
}

// Width is the byte count the token encodes to. It is the smallest signed or unsigned fit (-128
// and 255 take one byte, -129 two), except that hex keeps its written digits (0x0000 stays two). A
// leading 0 means octal (017 = 15).
TEST_F(ProcessorCardInterfaceTest, ParseNumberWidths) {
  const struct {
    const char* token;
    std::int32_t value;
    int width;
  } cases[] = {
      {"-1", -1, 1},     {"300", 300, 2},           {"0x0", 0, 1},        {"0x0000", 0, 2},
      {"-128", -128, 1}, {"-129", -129, 2},         {"255", 255, 1},      {"65536", 65536, 3},
      {"017", 15, 1},    {"16777216", 16777216, 4}, {"0xFFFFFFFF", -1, 4}};
  for (const auto& c : cases) {
    std::string_view cursor = c.token;
    int width = 0;
    EXPECT_EQ(ProcessorCardInterface::ParseNumber(cursor, width), c.value) << c.token;
    EXPECT_EQ(width, c.width) << c.token;
    // An empty cursor shows the parser consumed the whole token.
    EXPECT_TRUE(cursor.empty());
  }
  // 09 is not octal, and both 4294967296 and 0x100000000 need more than 32 bits.
  for (const char* bad : {"x1", "0x", "-", "4294967296", "0x100000000", "09"}) {
    std::string_view cursor = bad;
    int width = 0;
    EXPECT_EQ(SwOf([&] { ProcessorCardInterface::ParseNumber(cursor, width); }), swCommandFormat)
        << bad;
  }
}

}  // namespace
}  // namespace kx
