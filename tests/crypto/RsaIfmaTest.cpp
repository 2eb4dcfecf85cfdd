// The AVX-512 IFMA path of the RSA-2048 private operation against the generic big numbers: the
// dual almost-Montgomery product and the dual power on random and edge operands, and whole CRT
// private operations with their result check. Skipped where the processor lacks IFMA.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "BigNumberSupport.h"
#include "crypto/Rsa.h"
#include "crypto/RsaIfma.h"
#include "support/RsaOracle.h"

namespace kx {
namespace {

using bntest::SeededRandom;
using Limbs = std::array<std::uint64_t, ifma::kLimbs64 + 1>;

Limbs LimbsOf(const BigNumber& v) {
  Limbs out{};
  for (std::size_t i = 0; i < v.limbs().size(); ++i) out[i] = v.limbs()[i];
  return out;
}

BigNumber NumberOf(const Limbs& l) { return bntest::NumberOfLimbs(l.data(), l.size()); }

BigNumber PowerOfTwo(std::size_t k) {
  BigNumber v(1);
  v.ShiftLeft(k);
  return v;
}

BigNumber Minus(BigNumber v, std::uint32_t w) {
  v.SubtractWord(w);
  return v;
}

BigNumber Mod(BigNumber v, const BigNumber& m) {
  v.Remainder(m);
  return v;
}

class RsaIfma : public testing::Test {
 protected:
  void SetUp() override {
    if (!ifma::Available()) GTEST_SKIP() << "the processor has no AVX-512 IFMA";
  }

  BigNumber RandomOdd(std::size_t bits) {
    BigNumber m;
    m.Random(bits, random_);
    m.SetBit(0, true);
    return m;
  }

  // Moduli of 16 limbs: every limb full, the smallest top, the largest with few bits set, and
  // random ones.
  std::vector<BigNumber> Moduli() {
    std::vector<BigNumber> m = {Minus(PowerOfTwo(1024), 1), PowerOfTwo(960), PowerOfTwo(1023)};
    m[1].AddWord(1);
    m[2].AddWord(0x3F);
    for (int i = 0; i < 3; ++i) m.push_back(RandomOdd(1024));
    m.push_back(RandomOdd(990));
    return m;
  }

  // Operands below m: 0, 1, 2, m - 1, m - 2, every 52-bit limb full (as far as m allows) and
  // random values.
  std::vector<BigNumber> Operands(const BigNumber& m) {
    std::vector<BigNumber> v = {BigNumber(0),
                                BigNumber(1),
                                BigNumber(2),
                                Minus(m, 1),
                                Minus(m, 2),
                                Mod(Minus(PowerOfTwo(ifma::kRadixBits), 1), m),
                                Minus(PowerOfTwo(m.BitLength() - 1), 1)};
    for (int i = 0; i < 3; ++i) {
      BigNumber r;
      r.Random(m.BitLength(), random_);
      v.push_back(Mod(r, m));
    }
    return v;
  }

  SeededRandom random_{2048};
};

// x y / 2^1040 mod m, below 2m, in both lanes at once with different moduli and operands.
TEST_F(RsaIfma, DualProductIsTheAlmostMontgomeryProduct) {
  const std::vector<BigNumber> moduli = Moduli();
  for (std::size_t i = 0; i < moduli.size(); ++i) {
    const BigNumber& m1 = moduli[i];
    const BigNumber& m2 = moduli[(i + 1) % moduli.size()];
    BigNumber rinv1 = Mod(PowerOfTwo(ifma::kRadixBits), m1),
              rinv2 = Mod(PowerOfTwo(ifma::kRadixBits), m2);
    ASSERT_TRUE(rinv1.ModInverse(m1) && rinv2.ModInverse(m2));
    const std::vector<BigNumber> xs = Operands(m1), ys = Operands(m2);
    for (std::size_t a = 0; a < xs.size(); ++a) {
      for (std::size_t b = 0; b < ys.size(); ++b) {
        SCOPED_TRACE(testing::Message() << "modulus " << i << " operands " << a << ", " << b);
        const BigNumber& x1 = xs[a];
        const BigNumber& y1 = xs[(a + b) % xs.size()];
        const BigNumber& x2 = ys[b];
        const BigNumber& y2 = ys[a % ys.size()];
        Limbs r1{}, r2{};
        ifma::DualProduct1024(LimbsOf(x1).data(), LimbsOf(y1).data(), LimbsOf(m1).data(), r1.data(),
                              LimbsOf(x2).data(), LimbsOf(y2).data(), LimbsOf(m2).data(),
                              r2.data());
        auto expected = [](const BigNumber& x, const BigNumber& y, const BigNumber& m,
                           const BigNumber& rinv) {
          BigNumber e = x;
          e.Multiply(y);
          e.Multiply(rinv);
          return Mod(e, m);
        };
        BigNumber twice1 = m1, twice2 = m2;
        twice1.Add(m1);
        twice2.Add(m2);
        EXPECT_LT(NumberOf(r1), twice1);
        EXPECT_LT(NumberOf(r2), twice2);
        EXPECT_EQ(expected(x1, y1, m1, rinv1), Mod(NumberOf(r1), m1));
        EXPECT_EQ(expected(x2, y2, m2, rinv2), Mod(NumberOf(r2), m2));
      }
    }
  }
}

// base^e mod m for both lanes against the generic sliding-window power, exponents 0, 1, all
// ones, a single top bit and random ones.
TEST_F(RsaIfma, DualPowerMatchesTheGenericPower) {
  const std::vector<BigNumber> moduli = Moduli();
  BigNumber random_exponent;
  random_exponent.Random(1024, random_);
  const std::vector<BigNumber> exponents = {
      BigNumber(0),     BigNumber(1),    BigNumber(2),    Minus(PowerOfTwo(1024), 1),
      PowerOfTwo(1023), random_exponent, BigNumber(65537)};
  for (std::size_t i = 0; i < moduli.size(); ++i) {
    const BigNumber& m1 = moduli[i];
    const BigNumber& m2 = moduli[(i + 3) % moduli.size()];
    const std::vector<BigNumber> xs = Operands(m1), ys = Operands(m2);
    for (std::size_t a = 0; a < xs.size(); ++a) {
      SCOPED_TRACE(testing::Message() << "modulus " << i << " operand " << a);
      const BigNumber& e1 = exponents[a % exponents.size()];
      const BigNumber& e2 = exponents[(a + 2) % exponents.size()];
      const BigNumber& x2 = ys[(a + 1) % ys.size()];
      Limbs base1 = LimbsOf(xs[a]), exp1 = LimbsOf(e1), mod1 = LimbsOf(m1);
      Limbs rr1 = LimbsOf(Mod(PowerOfTwo(2 * ifma::kRadixBits), m1)), out1{};
      Limbs base2 = LimbsOf(x2), exp2 = LimbsOf(e2), mod2 = LimbsOf(m2);
      Limbs rr2 = LimbsOf(Mod(PowerOfTwo(2 * ifma::kRadixBits), m2)), out2{};
      ifma::DualPower1024({base1.data(), exp1.data(), mod1.data(), rr1.data(), out1.data()},
                          {base2.data(), exp2.data(), mod2.data(), rr2.data(), out2.data()});
      BigNumber want1 = xs[a], want2 = x2;
      want1.ModPow(e1, m1);
      want2.ModPow(e2, m2);
      EXPECT_LE(NumberOf(out1), m1);
      EXPECT_EQ(want1, Mod(NumberOf(out1), m1));
      EXPECT_EQ(want2, Mod(NumberOf(out2), m2));
    }
  }
}

BigNumber FromBytes(const test::Bytes& b) { return BigNumber::FromBigEndian(b.data(), b.size()); }

// Whole private operations of RSA-2048 keys (the IFMA path) against x^d mod n, with inputs
// that are multiples of a prime; a damaged CRT value is still caught by the result check.
TEST_F(RsaIfma, CrtPrivateOperationMatchesThePlainPower) {
  for (int round = 0; round < 2; ++round) {
    const test::RsaComponents c = test::OpenSslRsaKey(2048);
    const RsaPrivateKey key = *RsaKeyFromParts(FromBytes(c.p), FromBytes(c.q), FromBytes(c.e),
                                               FromBytes(c.dP), FromBytes(c.dQ), FromBytes(c.qInv));
    ASSERT_EQ(16u, key.p.limbs().size());
    const BigNumber d = FromBytes(c.d);
    BigNumber random_input;
    random_input.Random(2047, random_);
    BigNumber p_multiple = key.p;
    p_multiple.MultiplyWord(7);
    for (const BigNumber& x : {BigNumber(0), BigNumber(1), Minus(key.n, 1), key.p, key.q,
                               p_multiple, random_input, key.n}) {
      const auto y = RsaPrivateOperation(key, x);
      ASSERT_TRUE(y);
      BigNumber want = x;
      want.ModPow(d, key.n);
      EXPECT_EQ(want, *y);
    }
    for (BigNumber RsaPrivateKey::*field :
         {&RsaPrivateKey::dP, &RsaPrivateKey::dQ, &RsaPrivateKey::qInv}) {
      RsaPrivateKey damaged = key;
      (damaged.*field).AddWord(2);
      EXPECT_FALSE(RsaPrivateOperation(damaged, random_input));
    }
  }
}

}  // namespace
}  // namespace kx
