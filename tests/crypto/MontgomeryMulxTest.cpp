// The BMI2/ADX Montgomery products against the generic big numbers on edge and random operands,
// for the sizes of the RSA moduli and their primes and for sizes that are no multiple of 8, and
// whole RSA operations (whose powers take these products or their reduction on such a processor)
// against OpenSSL's modular power. Skipped where the processor lacks BMI2 or ADX.
#include <gtest/gtest.h>

#include <vector>

#include "BigNumberSupport.h"
#include "crypto/Montgomery.h"
#include "crypto/MontgomeryMulx.h"
#include "crypto/Rsa.h"
#include "support/RsaOracle.h"

namespace kx {
namespace {

using bntest::SeededRandom;
using Limbs = std::vector<limbs::Limb>;

BigNumber PowerOfTwo(std::size_t k) {
  BigNumber v(1);
  v.ShiftLeft(k);
  return v;
}

BigNumber Mod(BigNumber v, const BigNumber& m) {
  v.Remainder(m);
  return v;
}

Limbs LimbsOf(const BigNumber& v, std::size_t n) {
  Limbs out(n, 0);
  for (std::size_t i = 0; i < v.limbs().size(); ++i) out[i] = v.limbs()[i];
  return out;
}

BigNumber NumberOf(const Limbs& l) { return bntest::NumberOfLimbs(l.data(), l.size()); }

class MontgomeryMulx : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (!mulx::Available()) GTEST_SKIP() << "the processor has no BMI2 and ADX";
  }

  BigNumber RandomBelow(const BigNumber& m) {
    BigNumber r;
    r.Random(m.BitLength() + 64, random_);
    return Mod(r, m);
  }

  // Moduli of n limbs: every bit set, the smallest top limb, a top bit with few others, and
  // random ones.
  std::vector<BigNumber> Moduli(std::size_t n) {
    const std::size_t bits = 64 * n;
    BigNumber ones = PowerOfTwo(bits), small_top = PowerOfTwo(bits - 64),
              top_bit = PowerOfTwo(bits - 1);
    ones.SubtractWord(1);
    small_top.AddWord(1);
    top_bit.AddWord(0x3F);
    std::vector<BigNumber> m = {ones, small_top, top_bit};
    for (int i = 0; i < 2; ++i) {
      BigNumber r;
      r.Random(bits, random_);
      r.SetBit(0, true);
      r.SetBit(bits - 1, true);
      m.push_back(r);
    }
    return m;
  }

  // Operands below m: 0, 1, m - 1, every limb below the top one full, every limb full (reduced)
  // and random values.
  std::vector<BigNumber> Operands(const BigNumber& m, std::size_t n) {
    BigNumber m1 = m, low_ones = PowerOfTwo(64 * (n - 1)), ones = PowerOfTwo(64 * n);
    m1.SubtractWord(1);
    low_ones.SubtractWord(1);
    ones.SubtractWord(1);
    return {BigNumber(0),   BigNumber(1),  m1, Mod(low_ones, m), Mod(ones, m),
            RandomBelow(m), RandomBelow(m)};
  }

  SeededRandom random_{4096};
};

// Mul, Sqr and Redc give x y / R mod m fully reduced, as the generic products do, also when the
// result overwrites an operand.
TEST_P(MontgomeryMulx, ProductsAreTheReducedMontgomeryProducts) {
  const std::size_t n = GetParam();
  for (const BigNumber& m : Moduli(n)) {
    BigNumber rinv = Mod(PowerOfTwo(64 * n), m);
    ASSERT_TRUE(rinv.ModInverse(m));
    auto expected = [&](const BigNumber& x, const BigNumber& y) {
      BigNumber e = x;
      e.Multiply(y);
      e.Multiply(rinv);
      return Mod(e, m);
    };
    const Limbs ml = LimbsOf(m, n);
    const limbs::Limb minv = limbs::NegInverse(ml[0]);
    const std::vector<BigNumber> xs = Operands(m, n);
    Limbs t(2 * n);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      for (std::size_t j = i; j < xs.size(); ++j) {
        SCOPED_TRACE(testing::Message() << bntest::Hex(m) << " operands " << i << ", " << j);
        Limbs a = LimbsOf(xs[i], n), b = LimbsOf(xs[j], n), r(n);
        mulx::Mul(r.data(), a.data(), b.data(), ml.data(), n, minv, t.data());
        EXPECT_EQ(expected(xs[i], xs[j]), NumberOf(r));
        mulx::Mul(a.data(), a.data(), b.data(), ml.data(), n, minv, t.data());
        EXPECT_EQ(NumberOf(r), NumberOf(a));

        BigNumber product = xs[i];
        product.Multiply(xs[j]);
        t = LimbsOf(product, 2 * n);
        mulx::Redc(r.data(), t.data(), ml.data(), n, minv);
        EXPECT_EQ(expected(product, BigNumber(1)), NumberOf(r));
      }
      Limbs a = LimbsOf(xs[i], n);
      mulx::Sqr(a.data(), a.data(), ml.data(), n, minv, t.data());
      EXPECT_EQ(expected(xs[i], xs[i]), NumberOf(a)) << bntest::Hex(m) << " operand " << i;
    }
    // The largest value Redc takes: m R - 1.
    BigNumber top = m;
    top.ShiftLeft(64 * n);
    top.SubtractWord(1);
    t = LimbsOf(top, 2 * n);
    Limbs r(n);
    mulx::Redc(r.data(), t.data(), ml.data(), n, minv);
    EXPECT_EQ(expected(top, BigNumber(1)), NumberOf(r));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MontgomeryMulx, testing::Values(3, 8, 13, 16, 32, 48, 64));

BigNumber FromBytes(const test::Bytes& b) { return BigNumber::FromBigEndian(b.data(), b.size()); }

BigNumber OpenSslPower(const BigNumber& x, const BigNumber& e, const BigNumber& m) {
  bntest::Bn r = bntest::NewBn();
  bntest::BnCtx ctx(BN_CTX_new());
  BN_mod_exp(r.get(), bntest::ToBn(x).get(), bntest::ToBn(e).get(), bntest::ToBn(m).get(),
             ctx.get());
  return bntest::FromBn(r.get());
}

// Public and CRT private operations of OpenSSL keys: 3072- and 4096-bit moduli take the products,
// every size takes the reduction.
TEST(MontgomeryMulxRsa, OperationsMatchOpenSsl) {
  if (!mulx::Available()) GTEST_SKIP() << "the processor has no BMI2 and ADX";
  SeededRandom random(3072);
  for (unsigned bits : {2048u, 3072u, 4096u}) {
    SCOPED_TRACE(bits);
    const test::RsaComponents c = test::OpenSslRsaKey(bits);
    const RsaPrivateKey key = *RsaKeyFromParts(FromBytes(c.p), FromBytes(c.q), FromBytes(c.e),
                                               FromBytes(c.dP), FromBytes(c.dQ), FromBytes(c.qInv));
    const BigNumber d = FromBytes(c.d);
    BigNumber x;
    x.Random(bits - 1, random);
    BigNumber n1 = key.n;
    n1.SubtractWord(1);
    for (const BigNumber& v : {BigNumber(0), BigNumber(1), n1, key.p, x}) {
      EXPECT_EQ(OpenSslPower(v, key.e, key.n), RsaPublicOperation(key.Public(), v));
      const auto y = RsaPrivateOperation(key, v);
      ASSERT_TRUE(y);
      EXPECT_EQ(OpenSslPower(v, d, key.n), *y);
    }
  }
}

}  // namespace
}  // namespace kx
