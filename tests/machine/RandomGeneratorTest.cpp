// The SHA-1 random generator against OpenSSL's SHA-1 as oracle.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <vector>

#include "machine/RandomGenerator.h"

namespace kx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// S of a seed: SHA-1 of 20 zero bytes followed by the seed.
Bytes StateOf(const Bytes& seed) {
  Bytes input(20, 0);
  input.insert(input.end(), seed.begin(), seed.end());
  Bytes s(20);
  SHA1(input.data(), input.size(), s.data());
  return s;
}

// Block c of a state: SHA-1(S, c as 4 bytes least significant first).
Bytes Block(const Bytes& state, std::uint32_t c) {
  Bytes input = state;
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<std::uint8_t>(c >> 8 * i));
  Bytes out(20);
  SHA1(input.data(), input.size(), out.data());
  return out;
}

Bytes Prefix(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

Bytes Draw(RandomGenerator& generator, std::size_t n) {
  Bytes out(n);
  generator.Draw(n, out.data());
  return out;
}

const Bytes kSeed = {'k', 'o', 'r', 'v', 'e', 'x', 0, 1, 2};

TEST(RandomGenerator, SameSeedSameStream) {
  RandomGenerator a, b;
  a.Seed(kSeed.data(), kSeed.size());
  b.Draw(7, Bytes(7).data());  // history before a seed does not matter
  b.Seed(kSeed.data(), kSeed.size());
  for (std::size_t n : {4u, 20u, 45u, 1u}) EXPECT_EQ(Draw(a, n), Draw(b, n));
}

TEST(RandomGenerator, EachDrawStartsANewBlock) {
  RandomGenerator generator;
  generator.Seed(kSeed.data(), kSeed.size());
  const Bytes s = StateOf(kSeed);
  EXPECT_EQ(Prefix(Block(s, 1), 4), Draw(generator, 4));
  EXPECT_EQ(Prefix(Block(s, 2), 4), Draw(generator, 4));

  generator.Seed(kSeed.data(), kSeed.size());
  EXPECT_EQ(Prefix(Block(s, 1), 8), Draw(generator, 8));
}

// Seeds whose hashed input (20 zero bytes and the seed) ends on every side of the padding
// boundaries of one, two and more blocks.
TEST(RandomGenerator, SeedsOfEveryLengthMatchTheOracle) {
  for (std::size_t length : {0u, 1u, 35u, 36u, 43u, 44u, 45u, 100u, 108u, 200u}) {
    Bytes seed(length);
    for (std::size_t i = 0; i < length; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    RandomGenerator generator;
    generator.Seed(seed.data(), seed.size());
    EXPECT_EQ(Block(StateOf(seed), 1), Draw(generator, 20)) << length << "-byte seed";
  }
}

TEST(RandomGenerator, FortyFiveBytesTakeThreeBlocks) {
  RandomGenerator generator;
  generator.Seed(kSeed.data(), kSeed.size());
  const Bytes s = StateOf(kSeed);
  Bytes expected = Block(s, 1);
  const Bytes b2 = Block(s, 2), b3 = Block(s, 3);
  expected.insert(expected.end(), b2.begin(), b2.end());
  expected.insert(expected.end(), b3.begin(), b3.begin() + 5);
  EXPECT_EQ(expected, Draw(generator, 45));
  // The counter stands at 3: the next draw uses block 4.
  EXPECT_EQ(Prefix(Block(s, 4), 3), Draw(generator, 3));
}

TEST(RandomGenerator, StartsSeededWithNoBytesAndAcceptsAnEmptySeed) {
  RandomGenerator fresh, reseeded;
  reseeded.Seed(kSeed.data(), kSeed.size());
  reseeded.Seed(nullptr, 0);
  const Bytes expected = Prefix(Block(StateOf({}), 1), 10);
  EXPECT_EQ(expected, Draw(fresh, 10));
  EXPECT_EQ(expected, Draw(reseeded, 10));
  EXPECT_TRUE(Draw(fresh, 0).empty());
}

TEST(RandomGenerator, RndPushesFirstByteLeastSignificant) {
  RandomGenerator generator;
  generator.Seed(kSeed.data(), kSeed.size());
  const Bytes b = Block(StateOf(kSeed), 1);
  const std::uint32_t expected = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
  EXPECT_EQ(static_cast<std::int32_t>(expected), generator.Rnd());
}

TEST(RandomGenerator, FillIsOneDraw) {
  RandomGenerator a, b;
  a.Seed(kSeed.data(), kSeed.size());
  b.Seed(kSeed.data(), kSeed.size());
  Bytes filled(30);
  static_cast<RandomSource&>(a).Fill(filled.data(), filled.size());
  EXPECT_EQ(Draw(b, 30), filled);
}

TEST(RandomGenerator, ClockSeedLayout) {
  const auto bytes = RandomGenerator::ClockSeed(0x12345678, 999, -60, true);
  const Bytes expected = {0x78, 0x56, 0x34, 0x12, 0xE7, 0x03, 0xC4, 0xFF, 0x01, 0x00, 0, 0};
  EXPECT_EQ(expected, Bytes(bytes.begin(), bytes.end()));
  // The seconds lie between two readings of the clock taken around it, however slow the run.
  const auto clockSeconds = [] {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint32_t before = clockSeconds();
  const auto now = RandomGenerator::CurrentClockSeed();
  const std::uint32_t after = clockSeconds();
  const std::uint32_t seconds =
      now[0] | (now[1] << 8) | (now[2] << 16) | (std::uint32_t{now[3]} << 24);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_LT(now[4] | (now[5] << 8), 1000);
}

// The start-up seed mixes kernel randomness into the clock bytes: two generators seeded in the
// same millisecond still differ, and neither equals a clock-only seed.
TEST(RandomGenerator, TimeSeedIsNotGuessableFromTheClock) {
  RandomGenerator a, b;
  a.SeedFromTime();
  b.SeedFromTime();
  EXPECT_NE(Draw(a, 20), Draw(b, 20));
  const auto clock = RandomGenerator::CurrentClockSeed();
  RandomGenerator clockOnly;
  clockOnly.Seed(clock.data(), clock.size());
  a.SeedFromTime();
  EXPECT_NE(Draw(clockOnly, 20), Draw(a, 20));
}

TEST(RandomGenerator, OneInstancePerProcess) {
  EXPECT_EQ(&RandomGenerator::Instance(), &RandomGenerator::Instance());
}

}  // namespace
}  // namespace kx
