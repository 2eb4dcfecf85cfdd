#include <gtest/gtest.h>

#include "base/Codes.h"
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

// Every command built parses back as a valid APDU of one form with the same Lc and Le.
TEST(CommandApduTest, BuildsOneLengthFormForBothFields) {
  const struct {
    std::size_t data;
    std::int32_t le;
    int isoCase;
    int extended;
    std::size_t length;
    std::uint16_t error;
  } cases[] = {
      {0, -1, 1, 0, 4, 0},
      {0, 1, 2, 0, 5, 0},
      {0, 256, 2, 0, 5, 0},
      {0, 257, 2, 1, 7, 0},
      {255, -1, 3, 0, 260, 0},
      {256, -1, 3, 1, 263, 0},
      {255, 256, 4, 0, 261, 0},
      {255, 257, 4, 1, 264, 0},
      {256, 1, 4, 1, 265, 0},
      {0, 65536, 2, 1, 7, 0},
      {1, -2, 0, 0, 0, swLcLeError},
      {1, 65537, 0, 0, 0, swLcLeError},
      {65536, -1, 0, 0, 0, swCommandTooLong},
  };
  const std::uint8_t header[4] = {0x00, 0xA4, 0x04, 0x00};
  for (const auto& c : cases) {
    const Bytes data(c.data, 0x5A);
    Bytes out(70000);
    std::size_t length = 0;
    const std::uint16_t sw = SwOf([&] {
      length = BuildCommandApdu(header, data.data(), data.size(), c.le, out.data(), out.size());
    });
    EXPECT_EQ(sw, c.error) << c.data << " " << c.le;
    if (sw != 0) continue;
    ASSERT_EQ(length, c.length) << c.data << " " << c.le;
    const CommandApdu apdu = ParseCommandApdu(out.data(), length);
    EXPECT_EQ(apdu.Case, c.isoCase) << c.data << " " << c.le;
    EXPECT_EQ(apdu.Extended, c.extended) << c.data << " " << c.le;
    EXPECT_EQ(apdu.Lc, c.data);
    const std::int32_t written = c.le == -1 ? -1 : c.le % (c.extended ? 65536 : 256);
    EXPECT_EQ(apdu.Le, written) << c.data << " " << c.le;
  }
  std::uint8_t small[8];
  EXPECT_EQ(SwOf([&] { BuildCommandApdu(header, small, 4, 1, small, sizeof small); }),
            swCommandTooLong)
      << "beyond the capacity";
}

}  // namespace
}  // namespace kx
