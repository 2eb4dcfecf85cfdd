#include <gtest/gtest.h>

#include "CryptoTestUtil.h"
#include "support/OpenSslOracle.h"
#include "crypto/Crc.h"
#include "crypto/SgLfsr.h"

namespace kx {
namespace {

TEST(SgLfsrTest, SetStateRules) {
  SG_LFSR sg(0x80000057u, 0x80000062u);
  sg.SetState(0, 0);
  EXPECT_EQ(sg.stateA(), 1u);
  EXPECT_EQ(sg.stateB(), 1u);
  sg.SetState(0x80000000u, 5);  // top bit cleared leaves 0
  EXPECT_EQ(sg.stateA(), 1u);
  EXPECT_EQ(sg.stateB(), 5u);
  sg.SetState(0xfedcba98u, 0x12345678u);
  EXPECT_EQ(sg.stateA(), 0x7edcba98u);
  EXPECT_EQ(sg.stateB(), 0x12345678u);
}

// Worked by hand: with zero polynomials both registers just shift right. B = all ones keeps
// every bit of A (5 = ...0101, least significant first: 1 0 1 0 0 0 0 0), first bit on top.
// B = 0x55555555 keeps only every other step: A bits 1, 1, 0, ... of A = 0x33 (1 1 0 0 1 1 0 0)
// at steps 0, 2, 4, 6, ... give 1 0 1 0 ...
TEST(SgLfsrTest, HandWorkedBytes) {
  SG_LFSR sg(0, 0);
  sg.SetState(5, 0xffffffffu);
  EXPECT_EQ(sg.NextByte(), 0xa0);
  sg.SetState(0x33, 0x55555555u);
  EXPECT_EQ(sg.NextByte(), 0xa0);
}

TEST(SgLfsrTest, CryptRoundTrip) {
  const auto plain = test::RandomBytes(100);
  auto data = plain;
  SG_LFSR a(0x80000057u, 0x800000c5u), b(0x80000057u, 0x800000c5u);
  a.SetState(0x12345678u, 0x9abcdef0u);
  b.SetState(0x12345678u, 0x9abcdef0u);
  a.Crypt(data.data(), 40);
  a.Crypt(data.data() + 40, 60);
  EXPECT_NE(data, plain);
  b.Crypt(data.data(), data.size());
  EXPECT_EQ(data, plain);
}

// A register B that falls to zero (polynomial 0 here) never yields a 1 again; the generator
// restarts it at 1 instead of looping for ever.
TEST(SgLfsrTest, DeadRegisterBDoesNotHang) {
  SG_LFSR sg(0x80000057u, 0);
  sg.SetState(0x1234, 2);
  for (int i = 0; i < 64; ++i) sg.NextByte();
  SG_LFSR dying(0x80000057u, 5);  // 11 = 2*5 + 1 steps to 0 under polynomial 5
  dying.SetState(0x1234, 11);
  for (int i = 0; i < 64; ++i) dying.NextByte();
  SUCCEED();
}

// The bitwise rule, written out as the reference for the table-driven code.
template <class T>
T BitwiseCrc(const std::vector<std::uint8_t>& data, T crc, T polynomial) {
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = static_cast<T>((crc >> 1) ^ ((crc & 1) ? polynomial : 0));
  }
  return crc;
}

TEST(CrcTest, MatchesTheBitwiseRuleAndRunsIncrementally) {
  EXPECT_EQ(Crc16(nullptr, 0), 0);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  // 0x01: one step with the polynomial (0xCA00), then seven shifts.
  EXPECT_EQ(Crc16(reinterpret_cast<const std::uint8_t*>("\x01"), 1), 0x0194);
  for (std::size_t length : {1u, 2u, 9u, 100u}) {
    const auto data = test::RandomBytes(length);
    const std::uint16_t c16 = Crc16(data.data(), data.size(), 0x1234);
    const std::uint32_t c32 = Crc32(data.data(), data.size(), 0x89abcdefu);
    EXPECT_EQ(c16, BitwiseCrc<std::uint16_t>(data, 0x1234, 0xCA00));
    EXPECT_EQ(c32, BitwiseCrc<std::uint32_t>(data, 0x89abcdefu, 0xA3000000u));
    const std::size_t half = length / 2;
    EXPECT_EQ(Crc16(data.data() + half, length - half, Crc16(data.data(), half, 0x1234)), c16);
    EXPECT_EQ(Crc32(data.data() + half, length - half, Crc32(data.data(), half, 0x89abcdefu)), c32);
  }
}

}  // namespace
}  // namespace kx
