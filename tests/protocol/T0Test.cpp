/*
 * Checks the T=0 procedure handling that a FakeReader runs when its Transmit goes through the
 * protocol object chosen from the ATR. Each table case queues the card's replies and sends one
 * command in a buffer of a given capacity. It then compares the status word thrown, the response
 * left in the buffer, and the operation and bytes of every exchange the fake recorded, and checks
 * that no queued reply is left. Two further tests bound the GET RESPONSE rounds and check the
 * first timeout passed to the reader against the manager's card timeout.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "protocol/Codes.h"
#include "protocol/T0.h"
#include "readers/CardReaderManager.h"
#include "support/FakeReader.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

// Hex bytes where a token "XX*N" stands for N bytes XX.
Bytes Expand(const std::string& text) {
  // Each whitespace-separated token is parsed by HexBytes up to the star and appended count times,
  // so "11*3 90" gives 11 11 11 90. Without a star, find returns npos, substr(0, npos) takes the
  // whole token and the count is 1.
  Bytes out;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    const auto star = token.find('*');
    const Bytes byte = HexBytes(token.substr(0, star));
    const std::size_t count = star == std::string::npos ? 1 : std::stoul(token.substr(star + 1));
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), byte.begin(), byte.end());
  }
  return out;
}

// One exchange the protocol must make: the FakeReader operation used, the bytes it passes and the
// fake card's reply, all in Expand notation.
struct Step {
  const char* operation;
  const char* sent;
  const char* reply;
};

// response is compared only when error is 0. capacity is passed to Transmit as the response room
// and also sets the smallest size of the buffer.
struct T0Case {
  const char* name;
  const char* command;
  std::vector<Step> steps;
  const char* response;  // when error is 0
  std::uint16_t error = 0;
  std::uint16_t capacity = 600;
};

class T0Test : public ::testing::Test {
 protected:
  // Confirms that the default cold reset leaves a T=0 protocol object. The transcript test builds
  // its own reader per case and starts from the same state.
  void SetUp() override {
    reader.TransmitThroughProtocol();
    reader.ColdReset();  // ATR 3B 00: a T=0 card
    ASSERT_NE(reader.protocol(), nullptr);
    ASSERT_EQ(reader.protocol()->IsT1, 0);
  }
  FakeReader reader;
};

TEST_F(T0Test, ProcedureTranscripts) {
  // Worked example for the Lc 300 case: the 7-byte extended header plus 300 data bytes make 307
  // bytes. ENVELOPE carries them as 255 bytes (7 header + 248 data), then 0x34 = 52 bytes (300 -
  // 248), then an ENVELOPE with no data. Extended Le 0 goes out as a short Le 00, and only exactly
  // 256 bytes or a 6Cxx is accepted.
  const T0Case cases[] = {
      {"case 1", "00 A4 04 00", {{"T0SendHeader", "00 A4 04 00", "90 00"}}, "90 00"},
      {"case 2 answered with data",
       "00 B0 00 00 04",
       {{"T0ReceiveData", "00 B0 00 00 04", "01 02 03 04 90 00"}},
       "01 02 03 04 90 00"},
      {"case 2: 6C 08 re-sends with P3 08",
       "00 B0 00 00 0A",
       {{"T0ReceiveData", "00 B0 00 00 0A", "6C 08"},
        {"T0ReceiveData", "00 B0 00 00 08", "11*8 90 00"}},
       "11*8 90 00"},
      {"case 2: 6C 00 becomes 90 00 without data",
       "00 B0 00 00 0A",
       {{"T0ReceiveData", "00 B0 00 00 0A", "6C 00"}},
       "90 00"},
      {"case 2: a re-send answer is not examined again",
       "00 B0 00 00 0A",
       {{"T0ReceiveData", "00 B0 00 00 0A", "6C 08"}, {"T0ReceiveData", "00 B0 00 00 08", "6C 04"}},
       "6C 04"},
      {"case 2: 61xx fetches with GET RESPONSE",
       "00 B0 00 00 00",
       {{"T0ReceiveData", "00 B0 00 00 00", "61 10"},
        {"T0ReceiveData", "00 C0 00 00 10", "22*16 90 00"}},
       "22*16 90 00"},
      {"case 2 Le 0: 256 bytes",
       "00 B0 00 00 00",
       {{"T0ReceiveData", "00 B0 00 00 00", "33*256 90 00"}},
       "33*256 90 00"},
      {"case 3",
       "00 D6 00 00 02 AA BB",
       {{"T0SendData", "00 D6 00 00 02 AA BB", "6A 82"}},
       "6A 82"},
      {"case 4 Lc 5 Le 0: GET RESPONSE while the card answers 61xx",
       "00 D6 00 00 05 01 02 03 04 05 00",
       {{"T0SendData", "00 D6 00 00 05 01 02 03 04 05", "61 20"},
        {"T0ReceiveData", "00 C0 00 00 20", "44*32 61 10"},
        {"T0ReceiveData", "00 C0 00 00 10", "55*16 90 00"}},
       "44*32 55*16 90 00"},
      {"case 4 with 9000 asks for Le bytes",
       "00 D6 00 00 01 AA 08",
       {{"T0SendData", "00 D6 00 00 01 AA", "90 00"},
        {"T0ReceiveData", "00 C0 00 00 08", "66*8 90 00"}},
       "66*8 90 00"},
      {"case 4: GET RESPONSE stops at Le",
       "00 D6 00 00 01 AA 10",
       {{"T0SendData", "00 D6 00 00 01 AA", "61 30"},
        {"T0ReceiveData", "00 C0 00 00 10", "66*16 61 20"}},
       "66*16 61 20"},
      {"case 4: an error status ends at once",
       "00 D6 00 00 01 AA 10",
       {{"T0SendData", "00 D6 00 00 01 AA", "6A 82"}},
       "6A 82"},
      {"Lc 300: ENVELOPE pieces of 255 and the rest, then an empty ENVELOPE",
       "00 D6 00 00 00 01 2C 77*300",
       {{"T0SendData", "00 C2 00 00 FF 00 D6 00 00 00 01 2C 77*248", "90 00"},
        {"T0SendData", "00 C2 00 00 34 77*52", "90 00"},
        {"T0SendHeader", "00 C2 00 00", "90 00"}},
       "90 00"},
      {"ENVELOPE refused",
       "00 D6 00 00 00 01 2C 77*300",
       {{"T0SendData", "00 C2 00 00 FF 00 D6 00 00 00 01 2C 77*248", "6D 00"}},
       "6D 00"},
      {"extended Le 0: 258 bytes",
       "00 B0 00 00 00 00 00",
       {{"T0ReceiveData", "00 B0 00 00 00", "12*256 90 00"}},
       "12*256 90 00"},
      {"extended Le 0: 6Cxx re-sends",
       "00 B0 00 00 00 00 00",
       {{"T0ReceiveData", "00 B0 00 00 00", "6C 05"},
        {"T0ReceiveData", "00 B0 00 00 05", "12*5 90 00"}},
       "12*5 90 00"},
      {"extended Le 0: any other length",
       "00 B0 00 00 00 00 00",
       {{"T0ReceiveData", "00 B0 00 00 00", "12*10 90 00"}},
       nullptr,
       swT0Error},
      {"CLA FF", "FF A4 04 00", {}, nullptr, swReservedCLA},
      {"INS 6x", "00 60 04 00", {}, nullptr, swReservedINS},
      {"INS 9x", "00 92 04 00", {}, nullptr, swReservedINS},
      {"no room for a status word", "00 A4 04 00", {}, nullptr, swResponseTooLong, 1},
      {"malformed command", "00 A4 04 00 00 00", {}, nullptr, swLcLeError},
      {"a one-byte answer",
       "00 B0 00 00 04",
       {{"T0ReceiveData", "00 B0 00 00 04", "90"}},
       nullptr,
       swT0Error},
      {"GET RESPONSE with more data than asked",
       "00 B0 00 00 00",
       {{"T0ReceiveData", "00 B0 00 00 00", "61 04"},
        {"T0ReceiveData", "00 C0 00 00 04", "22*5 90 00"}},
       nullptr,
       swT0Error},
      {"GET RESPONSE beyond the buffer",
       "00 B0 00 00 00",
       {{"T0ReceiveData", "00 B0 00 00 00", "61 00"},
        {"T0ReceiveData", "00 C0 00 00 00", "22*256 61 00"}},
       nullptr,
       swResponseTooLong,
       200},
  };
  // A fresh reader per case keeps recorded exchanges, queued replies and protocol state from
  // leaking between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader;
    reader.TransmitThroughProtocol();
    reader.ColdReset();
    // Replies are queued in step order before the command is sent. pendingReplies at the end shows
    // that each of them was consumed.
    for (const auto& step : c.steps) reader.Answer(Expand(step.reply));
    const std::size_t before = 0;
    Bytes buffer = Expand(c.command);
    // length goes in as the command length and comes back as the response length, which then trims
    // the buffer.
    std::uint16_t length = static_cast<std::uint16_t>(buffer.size());
    // The buffer is grown to capacity so the protocol has room to write the response. A capacity
    // below the command length leaves the buffer at the command's size.
    buffer.resize(std::max<std::size_t>(buffer.size(), c.capacity));
    // SwOf yields the status word the call threw, or 0 when it returned normally.
    const std::uint16_t error = SwOf([&] { reader.Transmit(buffer.data(), length, c.capacity); });
    EXPECT_EQ(error, c.error);
    if (error == 0) {
      buffer.resize(length);
      EXPECT_EQ(buffer, Expand(c.response));
    }
    // Failing cases too must have made exactly the listed exchanges, in order, before stopping.
    ASSERT_EQ(reader.exchanges().size() - before, c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& seen = reader.exchanges()[before + i];
      EXPECT_EQ(seen.operation, c.steps[i].operation) << i;
      EXPECT_EQ(seen.sent, Expand(c.steps[i].sent)) << i;
    }
    EXPECT_EQ(reader.pendingReplies(), 0u);
  }
}

// The card answers 61 00 to the command and to every GET RESPONSE. The reader must give up with
// swT0Error after the command plus kMaxGetResponseRounds GET RESPONSE exchanges, with replies
// still queued. The 10000-byte buffer keeps the buffer size from being what stops it.
TEST_F(T0Test, ACardAnswering61xxForeverEndsWithAnError) {
  reader.Answer(HexBytes("61 00"));
  for (int i = 0; i < 200; ++i) reader.Answer(HexBytes("61 00"));
  Bytes buffer = HexBytes("00 B0 00 00 00");
  buffer.resize(10000);
  std::uint16_t length = 5;
  EXPECT_EQ(SwOf([&] { reader.Transmit(buffer.data(), length, 10000); }), swT0Error);
  EXPECT_EQ(reader.exchanges().size(), 1u + T0::kMaxGetResponseRounds);
}

// The first timeout of an exchange must be at least the manager's card timeout. It is 1000 ms from
// the card while the manager's value is 0, and 5000 once the manager's value is raised to 5000.
TEST_F(T0Test, WaitsAtLeastTheManagersCardTimeout) {
  CardReaderManager manager;
  reader.set_manager(&manager);
  Bytes buffer = HexBytes("00 A4 04 00");
  std::uint16_t length = 4;
  reader.Answer(HexBytes("90 00"));
  reader.Transmit(buffer.data(), length, 4);
  EXPECT_EQ(reader.exchanges().back().timeout1, 1000u);  // WI 10 x 100 ms
  manager.set_card_timeout(5000);
  // length is reset because the previous Transmit overwrote it with the response length.
  length = 4;
  reader.Answer(HexBytes("90 00"));
  reader.Transmit(buffer.data(), length, 4);
  EXPECT_EQ(reader.exchanges().back().timeout1, 5000u);
  // Detaches the manager before it goes out of scope, so the fixture's reader keeps no pointer to
  // it.
  reader.set_manager(nullptr);
}

}  // namespace
}  // namespace kx
