#include <gtest/gtest.h>

#include "protocol/Codes.h"
#include "protocol/CommandApdu.h"
#include "support/FakeReader.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

struct ParseCase {
  const char* command;
  std::uint16_t error;  // 0: parses
  int isoCase;
  int extended;
  std::uint32_t lc;
  std::int32_t le;
};

TEST(CommandApduTest, ClassifiesEveryCaseAndForm) {
  const ParseCase cases[] = {
      {"00 A4 04", swCommandTooShort, 0, 0, 0, 0},
      {"00 A4 04 00", 0, 1, 0, 0, -1},
      {"00 A4 04 00 00", 0, 2, 0, 0, 0},
      {"00 A4 04 00 FF", 0, 2, 0, 0, 255},
      {"00 A4 04 00 00 00", swLcLeError, 0, 0, 0, 0},
      {"00 A4 04 00 00 01 00", 0, 2, 1, 0, 256},
      {"00 A4 04 00 00 00 00", 0, 2, 1, 0, 0},
      {"00 A4 04 00 02 AA BB", 0, 3, 0, 2, -1},
      {"00 A4 04 00 02 AA BB 00", 0, 4, 0, 2, 0},
      {"00 A4 04 00 02 AA", swLcLeError, 0, 0, 0, 0},
      {"00 A4 04 00 02 AA BB 10 11", swLcLeError, 0, 0, 0, 0},
      {"00 A4 04 00 00 00 02 AA BB", 0, 3, 1, 2, -1},
      {"00 A4 04 00 00 00 02 AA BB 01 02", 0, 4, 1, 2, 0x102},
      {"00 A4 04 00 00 00 00 AA", swLcLeError, 0, 0, 0, 0},
      {"00 A4 04 00 00 00 02 AA BB 01", swLcLeError, 0, 0, 0, 0},
      {"00 A4 04 00 00 00 03 AA BB", swLcLeError, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Bytes bytes = HexBytes(c.command);
    CommandApdu apdu;
    EXPECT_EQ(SwOf([&] { apdu = ParseCommandApdu(bytes.data(), bytes.size()); }), c.error);
    if (c.error != 0) continue;
    EXPECT_EQ(apdu.Case, c.isoCase);
    EXPECT_EQ(apdu.Extended, c.extended);
    EXPECT_EQ(apdu.Lc, c.lc);
    EXPECT_EQ(apdu.Le, c.le);
    EXPECT_EQ(apdu.Data, c.lc ? bytes.data() + (c.extended ? 7 : 5) : nullptr);
  }
}

TEST(CommandApduTest, ConvertsShortCommandsToTheExtendedForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C0 14 00 00", "C0 14 00 00"},
      {"C0 14 00 00 10", "C0 14 00 00 00 00 10"},
      {"C0 14 00 00 02 AA BB", "C0 14 00 00 00 00 02 AA BB"},
      {"C0 14 00 00 02 AA BB 20", "C0 14 00 00 00 00 02 AA BB 00 20"},
      {"C0 14 00 00 00 00 02 AA BB", "C0 14 00 00 00 00 02 AA BB"},
  };
  for (const auto& c : cases) {
    Bytes buffer = HexBytes(c.in);
    const std::size_t length = buffer.size();
    buffer.resize(32);
    buffer.resize(ConvertToExtended(buffer.data(), length, buffer.size()));
    EXPECT_EQ(buffer, HexBytes(c.out)) << c.in;
  }
  Bytes full = HexBytes("C0 14 00 00 02 AA BB 20");
  EXPECT_EQ(SwOf([&] { ConvertToExtended(full.data(), full.size(), full.size() + 2); }),
            swCommandTooLong);
}

}  // namespace
}  // namespace kx
