// RSA keys, the CRT private operation with its result check, the encodings and key generation.
// Known answers against published vectors and OpenSSL live with the library tests.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "BigNumberSupport.h"
#include "crypto/Rsa.h"
#include "crypto/RsaKeyGeneration.h"
#include "crypto/RsaPadding.h"

namespace kx {
namespace {

using bntest::SeededRandom;

BigNumber N(std::uint32_t v) { return BigNumber(v); }

// The textbook key: p 61, q 53, e 17, d 2753.
TEST(Rsa, KeyFromPrimesComputesTheCrtValuesOrRefusesTheKey) {
  const auto key = RsaKeyFromPrimes(N(61), N(53), N(17));
  ASSERT_TRUE(key);
  EXPECT_EQ(N(3233), key->n);
  EXPECT_EQ(N(53), key->dP);  // 17^-1 mod 60
  EXPECT_EQ(N(49), key->dQ);  // 17^-1 mod 52
  EXPECT_EQ(N(38), key->qInv);

  struct Case {
    std::uint32_t p, q, e;
    const char* why;
  } const refused[] = {
      {1, 53, 17, "p below 3"},   {61, 2, 17, "q below 3"},         {61, 0, 17, "q zero"},
      {62, 53, 17, "p even"},     {61, 53, 18, "e even"},           {61, 53, 3, "3 divides p - 1"},
      {61, 61, 17, "p equals q"}, {61, 53 * 61, 17, "p divides q"},
  };
  for (const Case& c : refused) EXPECT_FALSE(RsaKeyFromPrimes(N(c.p), N(c.q), N(c.e))) << c.why;
}

TEST(Rsa, PrivateOperationInvertsThePublicOneAndRefusesADamagedKey) {
  const RsaPrivateKey key = *RsaKeyFromPrimes(N(61), N(53), N(17));
  for (std::uint32_t x : {0u, 1u, 65u, 122u, 3232u, 3233u + 65u}) {
    const auto m = RsaPrivateOperation(key, N(x));
    ASSERT_TRUE(m) << x;
    BigNumber expected = N(x);
    expected.ModPow(N(2753), N(3233));
    EXPECT_EQ(expected, *m) << x;
    EXPECT_EQ(N(x % 3233), RsaPublicOperation(key.Public(), *m));
  }
  // One wrong CRT value would give a result that is right modulo one prime only, and from it
  // the other prime: the check must catch it.
  for (BigNumber RsaPrivateKey::*field :
       {&RsaPrivateKey::dP, &RsaPrivateKey::dQ, &RsaPrivateKey::qInv}) {
    RsaPrivateKey damaged = key;
    (damaged.*field).AddWord(1);
    EXPECT_FALSE(RsaPrivateOperation(damaged, N(100)));
  }
}

// The public operation keeps the Montgomery set-up of recent moduli: cycling through more
// moduli than it keeps, of several sizes, and moduli that take the general way (even, one, a
// zero exponent), every result matches the plain modular power.
TEST(Rsa, PublicOperationMatchesModPowAcrossManyModuli) {
  std::mt19937_64 random(11);
  auto number = [&](std::size_t limbs, bool odd) {
    std::vector<std::uint8_t> bytes(8 * limbs);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    bytes[0] |= 0x80;  // full length
    if (odd) bytes.back() |= 1;
    return BigNumber::FromBigEndian(bytes.data(), bytes.size());
  };
  std::vector<RsaPublicKey> keys;
  for (std::size_t limbs : {1u, 2u, 5u, 16u, 32u, 33u, 64u})
    keys.push_back({number(limbs, true), N(65537)});
  keys.push_back({number(4, false), N(3)});  // even
  keys.push_back({N(1), N(5)});
  keys.push_back({number(8, true), N(0)});
  keys.push_back({number(8, true), number(8, false)});  // a long exponent
  for (int round = 0; round < 3; ++round) {
    for (const RsaPublicKey& key : keys) {
      BigNumber x = number(key.n.limbs().size() + 1, false);  // above n: reduced first
      BigNumber expected = x;
      expected.ModPow(key.e, key.n);
      ASSERT_EQ(expected, RsaPublicOperation(key, x))
          << key.n.BitLength() << " bits, round " << round;
      x.Remainder(key.n);
      expected = x;
      expected.ModPow(key.e, key.n);
      ASSERT_EQ(expected, RsaPublicOperation(key, x)) << key.n.BitLength() << " bits, reduced";
    }
  }
}

TEST(Rsa, LeadingBytePairsAreExactlyThoseGivingTheFullModulusLength) {
  const auto pairs = RsaLeadingBytePairs();
  std::set<std::pair<int, int>> seen;
  for (const RsaLeadingBytes& pair : pairs) {
    EXPECT_GE(pair.p * pair.q, 32768) << int(pair.p) << " " << int(pair.q);
    seen.insert({pair.p, pair.q});
  }
  EXPECT_EQ(pairs.size(), seen.size());
  EXPECT_EQ(9918u, pairs.size());  // every pair of bytes 128..255 with the product >= 2^15
  EXPECT_TRUE(seen.count({129, 255}));
  EXPECT_FALSE(seen.count({129, 254}));
  EXPECT_TRUE(seen.count({255, 129}));
}

TEST(Rsa, PrimeSizes) {
  EXPECT_EQ((std::pair<std::size_t, std::size_t>(512, 512)), RsaPrimeSizes(1024, 0));
  EXPECT_EQ((std::pair<std::size_t, std::size_t>(513, 512)), RsaPrimeSizes(1025, 0));
  EXPECT_EQ((std::pair<std::size_t, std::size_t>(600, 424)), RsaPrimeSizes(1024, 424));
  EXPECT_EQ((std::pair<std::size_t, std::size_t>(600, 424)), RsaPrimeSizes(1024, 600));
}

// Small sizes included: under 16 bits the leading bytes fix most of a prime, and at 8 bits all
// of it, so the search has to move on to new leading bytes to end.
TEST(Rsa, GeneratedKeysHaveTheExactSizeAndWork) {
  struct Case {
    std::size_t a, b;
    std::uint32_t e;
    int seeds;
  } const cases[] = {{8, 8, 3, 60},   {9, 8, 17, 40},     {12, 11, 65537, 20},
                     {40, 24, 3, 10}, {96, 64, 65537, 5}, {257, 256, 65537, 2}};
  for (const Case& c : cases) {
    for (int seed = 0; seed < c.seeds; ++seed) {
      SeededRandom random(static_cast<std::uint64_t>(seed));
      const RsaPrivateKey key = *GenerateRsaKey({{c.a, c.b}, N(c.e)}, random);
      SCOPED_TRACE(testing::Message() << c.a << "+" << c.b << " seed " << seed);
      EXPECT_EQ(c.a + c.b, key.ModulusBits());
      EXPECT_EQ(c.a, key.p.BitLength());
      EXPECT_EQ(c.b, key.q.BitLength());
      EXPECT_NE(key.p, key.q);
      EXPECT_TRUE(key.p.IsProbablePrime(0, random));
      EXPECT_TRUE(key.q.IsProbablePrime(0, random));
      const BigNumber x = N(0x1234567 % 251);
      EXPECT_EQ(x, RsaPublicOperation(key.Public(), *RsaPrivateOperation(key, x)));
    }
  }
}

// Every p - 1 of an 8-bit prime above 128 has an odd prime factor below 128: with their
// product as e no key exists, and a bounded search says so instead of running forever.
TEST(Rsa, BoundedGenerationEndsWithoutAKey) {
  SeededRandom random(4);
  BigNumber e = N(1);
  for (std::uint32_t q = 3; q < 128; q += 2) {
    if (N(q).IsProbablePrime(0, random)) e.MultiplyWord(q);
  }
  EXPECT_FALSE(GenerateRsaKey({{8, 8}, e}, random, 10));
  EXPECT_TRUE(GenerateRsaKey({{8, 8}, N(3)}, random, 1000));
}

TEST(Rsa, PrimeWithTopKeepsItsTopBytes) {
  SeededRandom random(7);
  for (std::uint16_t top : {0x0100, 0x8001, 0xFFFF}) {
    for (std::size_t bytes : {3u, 4u, 20u}) {
      const BigNumber p = GeneratePrimeWithTop(bytes, top, random);
      std::vector<std::uint8_t> be(bytes);
      p.ToBigEndian(be.data(), bytes);
      EXPECT_EQ(top, be[0] << 8 | be[1]) << bytes;
      EXPECT_TRUE(p.IsProbablePrime(0, random));
    }
  }
}

// --- Encodings -------------------------------------------------------------------------------

RsaBytes Block(std::size_t k, std::size_t separator, std::uint8_t first = 0,
               std::uint8_t second = 2) {
  RsaBytes b(k, 0x5A);
  b[0] = first;
  b[1] = second;
  if (separator < k) b[separator] = 0;
  return b;
}

TEST(Rsa, Pkcs1EncryptionBlockDecoding) {
  struct Case {
    RsaBytes block;
    std::optional<std::size_t> messageLength;
    const char* what;
  } const cases[] = {
      {Block(32, 10), 21, "eight padding bytes"},
      {Block(32, 31), 0, "empty message"},
      {Block(32, 9), std::nullopt, "seven padding bytes"},
      {Block(32, 2), std::nullopt, "no padding"},
      {Block(32, 32), std::nullopt, "no separator"},
      {Block(32, 10, 1), std::nullopt, "first byte not zero"},
      {Block(32, 10, 0, 1), std::nullopt, "block type 1"},
      {RsaBytes{0}, std::nullopt, "one byte"},
  };
  for (const Case& c : cases) {
    const auto m = Pkcs1DecodeEncryptionBlock(c.block);
    ASSERT_EQ(c.messageLength.has_value(), m.has_value()) << c.what;
    if (m) {
      EXPECT_EQ(*c.messageLength, m->size()) << c.what;
    }
  }
  SeededRandom random(1);
  const RsaBytes message = {1, 2, 3, 0, 5};
  const RsaBytes block = Pkcs1EncryptionBlock(message, 16, random);
  for (std::size_t i = 2; i < 10; ++i) EXPECT_NE(0, block[i]) << "padding bytes are never zero";
  EXPECT_EQ(message, *Pkcs1DecodeEncryptionBlock(block));
}

TEST(Rsa, OaepRoundTripAndFailures) {
  SeededRandom random(2);
  const RsaBytes label = {'L'};
  for (std::size_t length : {20u, 28u, 32u, 48u, 64u}) {
    const RsaHash& hash = *RsaHashForLength(length);
    const std::size_t k = 2 * length + 2 + 3;
    const RsaBytes message = {9, 8, 7};
    RsaBytes em = OaepEncode(hash, message, label, k, random);
    ASSERT_EQ(k, em.size());
    EXPECT_EQ(message, *OaepDecode(hash, em, label));
    EXPECT_FALSE(OaepDecode(hash, em, {})) << "other label";
    EXPECT_FALSE(OaepDecode(hash, RsaByteSpan(em).first(2 * length + 1), label)) << "too short";
    em[0] = 1;
    EXPECT_FALSE(OaepDecode(hash, em, label)) << "first byte";
  }
  EXPECT_EQ(nullptr, RsaHashForLength(16));
}

TEST(Rsa, PssRoundTripAndFailures) {
  SeededRandom random(3);
  const RsaHash& hash = *RsaHashForLength(32);
  const RsaBytes digest(32, 0x33);
  for (std::size_t emBits : {8u * 66 - 1, 8u * 66, 8u * 66 - 7}) {
    for (std::size_t salt : {0u, 20u, 32u}) {
      ASSERT_TRUE(PssFits(hash, salt, emBits));
      RsaBytes em = PssEncode(hash, digest, salt, emBits, random);
      ASSERT_EQ((emBits + 7) / 8, em.size());
      EXPECT_TRUE(PssVerify(hash, digest, em, salt, emBits));
      EXPECT_FALSE(PssVerify(hash, digest, em, salt + 1, emBits));
      em[em.size() / 2] ^= 4;
      EXPECT_FALSE(PssVerify(hash, digest, em, salt, emBits));
    }
  }
  EXPECT_FALSE(PssFits(hash, 31, 8 * 64));
  EXPECT_TRUE(PssFits(hash, 30, 8 * 64));
}

}  // namespace
}  // namespace kx
