// BigNumber's probable-prime test: trial division, the rounds table, the witness rule and the
// random data each round draws; OpenSSL as the oracle on known primes, Carmichael numbers and
// random odd numbers.
#include <gtest/gtest.h>

#include <vector>

#include "BigNumberSupport.h"
#include "crypto/BigNumber.h"

namespace kx {
namespace {

using bntest::FromHex;
using bntest::ScriptedRandom;
using bntest::SeededRandom;

// Scripted bytes for one 32-bit draw per round, each giving the raw witness `raw`.
std::vector<std::uint8_t> Witnesses(std::uint32_t raw, int rounds) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < rounds; ++i) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(raw >> (8 * b)));
  }
  return bytes;
}

TEST(BigNumberPrime, SmallValuesNeedNoRandomData) {
  struct Case {
    std::uint32_t value;
    bool prime;
  };
  for (const Case& c : std::vector<Case>{{0, false},
                                         {1, false},
                                         {2, true},
                                         {3, true},
                                         {4, false},
                                         {251, true},
                                         {253, false},  // 11 * 23
                                         {257, true},
                                         {561, false},    // Carmichael, 3 * 11 * 17
                                         {63001, false},  // 251^2
                                         {65521, true}}) {
    ScriptedRandom none({});
    EXPECT_EQ(BigNumber(c.value).IsProbablePrime(0, none), c.prime) << c.value;
    EXPECT_TRUE(none.sizes.empty()) << c.value;
  }
}

TEST(BigNumberPrime, RoundsTable) {
  struct Case {
    std::size_t bits;
    int rounds;
  };
  for (const Case& c : std::vector<Case>{{1, 50},
                                         {159, 50},
                                         {160, 34},
                                         {161, 33},
                                         {163, 33},
                                         {200, 24},
                                         {512, 8},
                                         {1024, 4},
                                         {1233, 3},
                                         {1853, 3},
                                         {1854, 2},
                                         {4096, 2}}) {
    BigNumber x;
    x.SetBit(c.bits - 1, true);
    EXPECT_EQ(x.RoundsForSize(), c.rounds) << c.bits;
  }
}

TEST(BigNumberPrime, OneDrawOfFourBytesPerRound) {
  // 65537 is past trial division: Miller-Rabin with 50 rounds for its size.
  SeededRandom random(7);
  EXPECT_TRUE(BigNumber(65537).IsProbablePrime(0, random));
  EXPECT_EQ(random.draws, 50u);
  EXPECT_EQ(random.bytes, 200u);
  // 2^127 - 1 with 3 explicit rounds.
  SeededRandom random3(8);
  EXPECT_TRUE(FromHex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF").IsProbablePrime(3, random3));
  EXPECT_EQ(random3.draws, 3u);
  // A composite with large factors stops at the first round that proves it.
  SeededRandom random4(9);
  BigNumber composite = FromHex("FFFFFFFFFFFFFFC5");  // 2^64 - 59
  composite.Multiply(FromHex("FFFFFFFB"));            // 2^32 - 5
  EXPECT_FALSE(composite.IsProbablePrime(0, random4));
  EXPECT_EQ(random4.draws, 1u);
}

TEST(BigNumberPrime, OneWordWitnessIsMappedIntoTwoToNMinus2) {
  // 1373653 = 829 * 1657 is a strong pseudoprime to base 2: a raw witness that maps to 2
  // ((raw mod (n - 3)) + 2 == 2) lets it pass, one that maps to 5 proves it composite.
  const BigNumber n(1373653);
  const std::uint32_t toTwo = 1564u * 1373650u;
  ASSERT_GE(toTwo, 0x80000000u);
  ScriptedRandom liar(Witnesses(toTwo, 2));
  EXPECT_TRUE(n.IsProbablePrime(2, liar));
  ScriptedRandom witness(Witnesses(toTwo + 3, 1));
  EXPECT_FALSE(n.IsProbablePrime(1, witness));
}

TEST(BigNumberPrime, AgreesWithOpenSslOnPrimesAndCarmichaelNumbers) {
  // Carmichael numbers whose factors all exceed 251, so only Miller-Rabin can reject them.
  const char* carmichael[] = {
      "7164BD1",  // 118901521 = 271 * 541 * 811
      "51054959703164F2E1",
      "1440024411D5A2C60BDCED8989",
      "51000003A254C00DE9CB3051C17833091",
      "5100000000001304A3C00000017D09E4A2C00009F0C601A5921",
      "5100000000000000000001FD064C00000000000000042A47AE3840000000000002E887D01C2351",
      ("51000000000000000000000000000000000000000000052550D6C000000000000000000000000000000000000"
       "01BE53CF3777D4000000000000000000000000000000000326857A6D88D91D99"),
  };
  const char* primes[] = {
      "1FFFFFFFFFFFFFFF",                                                  // 2^61 - 1
      "1FFFFFFFFFFFFFFFFFFFFFF",                                           // 2^89 - 1
      "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",                                  // 2^127 - 1
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",                  // P-192
      "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",  // P-256
  };
  bntest::BnCtx ctx(BN_CTX_new());
  SeededRandom random(11);
  for (const char* hex : carmichael) {
    const BigNumber n = FromHex(hex);
    EXPECT_FALSE(n.IsProbablePrime(0, random)) << hex;
    EXPECT_EQ(BN_check_prime(bntest::ToBn(n).get(), ctx.get(), nullptr), 0) << hex;
  }
  for (const char* hex : primes) {
    const BigNumber n = FromHex(hex);
    EXPECT_TRUE(n.IsProbablePrime(0, random)) << hex;
    EXPECT_EQ(BN_check_prime(bntest::ToBn(n).get(), ctx.get(), nullptr), 1) << hex;
  }
  // 2^521 - 1 and 2^1279 - 1.
  for (std::size_t p : {521, 1279}) {
    BigNumber m;
    m.SetBit(p, true);
    m.SubtractWord(1);
    EXPECT_TRUE(m.IsProbablePrime(0, random)) << p;
  }
}

TEST(BigNumberPrime, AgreesWithOpenSslOnRandomOddNumbers) {
  bntest::BnCtx ctx(BN_CTX_new());
  bntest::OperandMaker make(12);
  SeededRandom random(13);
  const int cases = bntest::CaseCount(600);
  int primes = 0;
  for (int i = 0; i < cases; ++i) {
    BigNumber n = make.Uniform(make.Bits(1024));
    n.SetBit(0, true);
    if (i % 3 == 0) {
      // Walk to the next prime OpenSSL finds, so primes are well represented.
      bntest::Bn b = bntest::ToBn(n);
      while (BN_check_prime(b.get(), ctx.get(), nullptr) != 1) BN_add_word(b.get(), 2);
      n = bntest::FromBn(b.get());
    }
    const bool theirs = BN_check_prime(bntest::ToBn(n).get(), ctx.get(), nullptr) == 1;
    ASSERT_EQ(n.IsProbablePrime(0, random), theirs) << bntest::Hex(n);
    primes += theirs;
  }
  EXPECT_GE(primes, cases / 3);
}

}  // namespace
}  // namespace kx
