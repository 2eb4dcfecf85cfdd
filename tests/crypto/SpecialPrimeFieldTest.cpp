// Arithmetic modulo special primes (2^521 - 1, P-256) against the generic Montgomery reduction on
// the same prime: edge values (0, 1, p - 1, limb boundaries, carries through every limb), random
// values and long chains that feed partly reduced results back in.
#include <gtest/gtest.h>

#include <vector>

#include "BigNumberSupport.h"
#include "crypto/BigNumber.h"
#include "crypto/MersenneField521.h"
#include "crypto/P256MulxField.h"
#include "crypto/PrimeField.h"

namespace kx {
namespace {

using bntest::SeededRandom;

BigNumber PowerOfTwo(std::size_t k) {
  BigNumber r;
  r.SetBit(k, true);
  return r;
}
BigNumber Minus(BigNumber a, std::uint32_t w) {
  a.SubtractWord(w);
  return a;
}

// Checks one special field against PrimeField<N> on the same prime with its generic reduction.
template <class Special, std::size_t N>
class AgainstGeneric {
 public:
  explicit AgainstGeneric(const BigNumber& p) : p_(p), special_(p), generic_(p, false) {}

  // Values below p that stress carries and reductions, then random ones.
  std::vector<BigNumber> Values(int randomCount) const {
    std::vector<BigNumber> v = {BigNumber(0), BigNumber(1), BigNumber(2), Minus(p_, 1),
                                Minus(p_, 2)};
    for (std::size_t bit = 32; bit < p_.BitLength(); bit += 29) {
      v.push_back(PowerOfTwo(bit));
      v.push_back(Minus(PowerOfTwo(bit), 1));  // a run of ones through the lower limbs
    }
    SeededRandom random(7);
    for (int i = 0; i < randomCount; ++i) {
      BigNumber r;
      r.Random(p_.BitLength() + 16, random);
      r.Remainder(p_);
      v.push_back(r);
    }
    return v;
  }

  void CheckBinaryOperations(int randomCount) const {
    const auto values = Values(randomCount);
    for (const BigNumber& a : values) {
      const auto sa = special_.FromBig(a);
      const auto ga = generic_.FromBig(a);
      ASSERT_EQ(special_.ToBig(sa), a);
      typename Special::Fe s;
      typename PrimeField<N>::Fe g;
      special_.Sqr(s, sa);
      generic_.Sqr(g, ga);
      ASSERT_EQ(special_.ToBig(s), generic_.ToBig(g)) << "square";
      special_.Neg(s, sa);
      generic_.Neg(g, ga);
      ASSERT_EQ(special_.ToBig(s), generic_.ToBig(g)) << "negation";
      ASSERT_EQ(Special::IsZero(sa), PrimeField<N>::IsZero(ga));
      for (const BigNumber& b : values) {
        const auto sb = special_.FromBig(b);
        const auto gb = generic_.FromBig(b);
        special_.Mul(s, sa, sb);
        generic_.Mul(g, ga, gb);
        ASSERT_EQ(special_.ToBig(s), generic_.ToBig(g)) << "product";
        special_.Add(s, sa, sb);
        generic_.Add(g, ga, gb);
        ASSERT_EQ(special_.ToBig(s), generic_.ToBig(g)) << "sum";
        special_.Sub(s, sa, sb);
        generic_.Sub(g, ga, gb);
        ASSERT_EQ(special_.ToBig(s), generic_.ToBig(g)) << "difference";
        ASSERT_EQ(Special::Equal(sa, sb), a == b);
      }
    }
  }

  // Results fed back in without a round trip, so partly reduced forms meet every operation.
  void CheckChains(int steps) const {
    SeededRandom random(11);
    BigNumber x0, y0;
    x0.Random(p_.BitLength() - 1, random);
    y0.Random(p_.BitLength() - 1, random);
    auto sx = special_.FromBig(x0), sy = special_.FromBig(y0);
    auto gx = generic_.FromBig(x0), gy = generic_.FromBig(y0);
    for (int i = 0; i < steps; ++i) {
      special_.Mul(sx, sx, sy);
      generic_.Mul(gx, gx, gy);
      special_.Sub(sy, sy, sx);
      generic_.Sub(gy, gy, gx);
      special_.Add(sx, sx, sx);
      generic_.Add(gx, gx, gx);
      special_.Sub(sx, special_.Zero(), sx);
      generic_.Sub(gx, generic_.Zero(), gx);
      special_.Sqr(sy, sy);
      generic_.Sqr(gy, gy);
      special_.Add(sy, sy, sx);
      generic_.Add(gy, gy, gx);
      ASSERT_EQ(special_.ToBig(sx), generic_.ToBig(gx)) << "step " << i;
      ASSERT_EQ(special_.ToBig(sy), generic_.ToBig(gy)) << "step " << i;
    }
  }

  void CheckInverseAndRoot(int randomCount) const {
    for (const BigNumber& a : Values(randomCount)) {
      const auto sa = special_.FromBig(a);
      const auto ga = generic_.FromBig(a);
      typename Special::Fe s;
      typename PrimeField<N>::Fe g;
      special_.Inv(s, sa);
      generic_.Inv(g, ga);
      ASSERT_EQ(special_.ToBig(s), generic_.ToBig(g)) << "inverse";
      typename Special::Fe sq, root;
      special_.Sqr(sq, sa);
      ASSERT_TRUE(special_.Sqrt(root, sq));
      typename PrimeField<N>::Fe gsq, groot;
      generic_.Sqr(gsq, ga);
      ASSERT_TRUE(generic_.Sqrt(groot, gsq));
      ASSERT_EQ(special_.ToBig(root), generic_.ToBig(groot)) << "root";
      // -a^2 is a non-residue (p = 3 mod 4) unless a is 0.
      special_.Neg(sq, sq);
      ASSERT_EQ(special_.Sqrt(root, sq), a.IsZero());
    }
  }

  const Special& special() const { return special_; }

 private:
  BigNumber p_;
  Special special_;
  PrimeField<N> generic_;
};

BigNumber P521() { return Minus(PowerOfTwo(521), 1); }

TEST(MersenneField521Test, MatchesOnlyTwoToThe521MinusOne) {
  EXPECT_TRUE(MersenneField521::Matches(P521()));
  EXPECT_FALSE(MersenneField521::Matches(Minus(PowerOfTwo(521), 3)));
  EXPECT_FALSE(MersenneField521::Matches(Minus(PowerOfTwo(522), 1)));
  EXPECT_FALSE(MersenneField521::Matches(Minus(PowerOfTwo(127), 1)));
}

TEST(MersenneField521Test, OperationsMatchTheGenericField) {
  AgainstGeneric<MersenneField521, 9>(P521()).CheckBinaryOperations(12);
}

TEST(MersenneField521Test, ChainsOfPartlyReducedValuesMatchTheGenericField) {
  AgainstGeneric<MersenneField521, 9>(P521()).CheckChains(2000);
}

TEST(MersenneField521Test, InverseAndSquareRootMatchTheGenericField) {
  AgainstGeneric<MersenneField521, 9>(P521()).CheckInverseAndRoot(4);
}

// Inputs at or above p (up to nine full words) fold to their residue.
TEST(MersenneField521Test, ValuesAtAndAbovePFoldToTheirResidue) {
  const MersenneField521 f(P521());
  const BigNumber p = P521();
  for (const BigNumber& extra : {BigNumber(0), BigNumber(1), BigNumber(12345), Minus(p, 1)}) {
    BigNumber x = p;
    x.Add(extra);
    EXPECT_EQ(f.ToBig(f.FromBig(x)), extra);
    EXPECT_EQ(MersenneField521::IsZero(f.FromBig(x)), extra.IsZero() ? 1u : 0u);
  }
  const BigNumber top = Minus(PowerOfTwo(576), 1);  // every bit of nine words
  BigNumber expected = top;
  expected.Remainder(p);
  EXPECT_EQ(f.ToBig(f.FromBig(top)), expected);
}

// The point formulas' shortcuts: sums and differences left without carries for a product or
// square, a - b - c and small multiples with one carry pass. Inputs take the largest limbs a
// partly reduced element may have, as well as 0, p - 1, runs of ones and random values; every
// result must have the right residue and limbs small enough to enter the next operation.
class MersenneLooseTest : public ::testing::Test {
 protected:
  using Fe = MersenneField521::Fe;
  static constexpr unsigned kRadix = MersenneField521::kRadix;

  // The value the limbs stand for, modulo p.
  static BigNumber Residue(const Fe& x) {
    BigNumber v;
    for (std::size_t i = MersenneField521::kLimbs; i-- > 0;) {
      std::uint8_t bytes[8];
      for (unsigned k = 0; k < 8; ++k) bytes[k] = static_cast<std::uint8_t>(x[i] >> (8 * k));
      v.ShiftLeft(kRadix);
      v.Add(BigNumber::FromLittleEndian(bytes, sizeof bytes));
    }
    v.Remainder(P521());
    return v;
  }
  static BigNumber Mod(BigNumber v) {
    v.Remainder(P521());
    return v;
  }
  // x - y modulo p for residues below p.
  static BigNumber Minus(BigNumber x, const BigNumber& y) {
    x.Add(P521());
    x.Subtract(y);
    return x;
  }
  // Limbs of a partly reduced element: below 2^59, the top one below 2^58.
  static bool PartlyReduced(const Fe& x) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i] >> (i + 1 < x.size() ? 59 : 58) != 0) return false;
    }
    return true;
  }

  std::vector<Fe> Inputs() const {
    Fe widest;
    widest.fill((limbs::Limb{1} << 59) - 1);
    widest.back() = (limbs::Limb{1} << 58) - 1;
    std::vector<Fe> v = {widest, f_.Zero(), f_.One(), f_.FromBig(kx::Minus(P521(), 1)),
                         f_.FromBig(kx::Minus(PowerOfTwo(300), 1))};
    SeededRandom random(3);
    for (int i = 0; i < 4; ++i) {
      BigNumber r;
      r.Random(521, random);
      v.push_back(f_.FromBig(r));
    }
    return v;
  }

  const MersenneField521 f_{P521()};
};

TEST_F(MersenneLooseTest, LooseSumsAndDifferencesFeedProductsAndSquares) {
  for (const Fe& a : Inputs()) {
    for (const Fe& b : Inputs()) {
      const BigNumber va = Residue(a), vb = Residue(b);
      BigNumber sum = va;
      sum.Add(vb);
      const BigNumber difference = Minus(va, vb);
      Fe s, d, r;
      f_.AddLoose(s, a, b);
      f_.SubLoose(d, a, b);
      struct Case {
        const char* what;
        const Fe& x;
        const Fe& y;
        const BigNumber& vx;
        const BigNumber& vy;
      };
      for (const Case& c :
           {Case{"sum * difference", s, d, sum, difference},
            Case{"difference * difference", d, d, difference, difference},
            Case{"sum * sum", s, s, sum, sum}, Case{"a * difference", a, d, va, difference}}) {
        BigNumber expected = c.vx;
        expected.Multiply(c.vy);
        f_.Mul(r, c.x, c.y);
        ASSERT_EQ(f_.ToBig(r), Mod(expected)) << c.what;
        ASSERT_TRUE(PartlyReduced(r)) << c.what;
        if (&c.x == &c.y) {
          f_.Sqr(r, c.x);
          ASSERT_EQ(f_.ToBig(r), Mod(expected)) << c.what << " as a square";
          ASSERT_TRUE(PartlyReduced(r)) << c.what;
        }
      }
    }
  }
}

TEST_F(MersenneLooseTest, OneCarryPassOperations) {
  const auto inputs = Inputs();
  for (const Fe& a : inputs) {
    const BigNumber va = Residue(a);
    Fe r;
    const auto small = [&](unsigned k, const Fe& got) {
      BigNumber expected = va;
      expected.Multiply(BigNumber(k));
      EXPECT_EQ(f_.ToBig(got), Mod(expected)) << k << " a";
      EXPECT_TRUE(PartlyReduced(got)) << k << " a";
    };
    f_.MulSmall<3>(r, a);
    small(3, r);
    f_.MulSmall<4>(r, a);
    small(4, r);
    f_.MulSmall<8>(r, a);
    small(8, r);
    for (const Fe& b : inputs) {
      for (const Fe& c : {a, b, inputs.front()}) {
        const BigNumber expected = Minus(Mod(Minus(va, Residue(b))), Residue(c));
        f_.SubTwice(r, a, b, c);
        ASSERT_EQ(f_.ToBig(r), Mod(expected));
        ASSERT_TRUE(PartlyReduced(r));
      }
    }
  }
}

BigNumber P256() {
  BigNumber p = PowerOfTwo(256);
  p.Subtract(PowerOfTwo(224));
  p.Add(PowerOfTwo(192));
  p.Add(PowerOfTwo(96));
  p.SubtractWord(1);
  return p;
}

TEST(P256FieldTest, OperationsMatchTheGenericReduction) {
  AgainstGeneric<PrimeField<4>, 4>(P256()).CheckBinaryOperations(16);
}

TEST(P256FieldTest, ChainsMatchTheGenericReduction) {
  AgainstGeneric<PrimeField<4>, 4>(P256()).CheckChains(5000);
}

TEST(P256FieldTest, InverseMatchesTheGenericReduction) {
  AgainstGeneric<PrimeField<4>, 4>(P256()).CheckInverseAndRoot(4);
}

// 2^256 minus the P-256 group order, and brainpoolP256r1's prime.
constexpr std::uint8_t kP256OrderGap[] = {
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x43, 0x19, 0x05, 0x52, 0x58, 0xE8, 0x61, 0x7B, 0x0C, 0x46, 0x35, 0x3D, 0x03, 0x9C, 0xDA, 0xAF};
constexpr std::uint8_t kBrainpoolP256Prime[] = {
    0xA9, 0xFB, 0x57, 0xDB, 0xA1, 0xEE, 0xA9, 0xBC, 0x3E, 0x66, 0x0A, 0x90, 0x9D, 0x83, 0x8D, 0x72,
    0x6E, 0x3B, 0xF6, 0x23, 0xD5, 0x26, 0x20, 0x28, 0x20, 0x13, 0x48, 0x1D, 0x1F, 0x6E, 0x53, 0x77};

// The MULX/ADX kernels against the generic reduction, on processors that have the instructions.
class P256MulxFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!P256MulxField::Available()) GTEST_SKIP() << "no BMI2 and ADX";
  }
};

TEST_F(P256MulxFieldTest, OperationsMatchTheGenericReduction) {
  AgainstGeneric<P256MulxField, 4>(P256()).CheckBinaryOperations(24);
}

TEST_F(P256MulxFieldTest, ChainsMatchTheGenericReduction) {
  AgainstGeneric<P256MulxField, 4>(P256()).CheckChains(5000);
}

TEST_F(P256MulxFieldTest, InverseChainMatchesTheGenericPower) {
  AgainstGeneric<P256MulxField, 4>(P256()).CheckInverseAndRoot(8);
}

// The kernels for any odd four-limb modulus: brainpoolP256r1's prime, the P-256 group order
// (whose -1/n mod 2^64 is not 1) and a modulus whose top limb holds a single bit.
TEST_F(P256MulxFieldTest, AnyModulusMatchesTheGenericField) {
  BigNumber order = PowerOfTwo(256);
  order.Subtract(BigNumber::FromBigEndian(kP256OrderGap, sizeof kP256OrderGap));
  const BigNumber brainpool = BigNumber::FromBigEndian(kBrainpoolP256Prime, 32);
  for (const BigNumber& p : {brainpool, order, Minus(PowerOfTwo(193), 1)}) {
    AgainstGeneric<MulxPrimeField4, 4>(p).CheckBinaryOperations(8);
    AgainstGeneric<MulxPrimeField4, 4>(p).CheckChains(2000);
  }
  AgainstGeneric<MulxPrimeField4, 4>(brainpool).CheckInverseAndRoot(4);
}

TEST(P256MulxFieldMatchTest, MatchesOnlyTheP256Prime) {
  EXPECT_TRUE(P256MulxField::Matches(P256()));
  EXPECT_FALSE(P256MulxField::Matches(Minus(P256(), 2)));
  EXPECT_FALSE(P256MulxField::Matches(Minus(PowerOfTwo(256), 189)));
}

// Products whose reduction carries through every word: all-ones halves, p - 1 by itself and
// R - 1 style values, against BigNumber arithmetic.
TEST(P256FieldTest, ProductsWithLongCarriesMatchPlainArithmetic) {
  const BigNumber p = P256();
  const PrimeField<4> f(p);
  std::vector<BigNumber> values = {
      Minus(p, 1),     Minus(p, 2), Minus(PowerOfTwo(255), 1), Minus(PowerOfTwo(224), 1),
      PowerOfTwo(192), BigNumber(1)};
  for (const BigNumber& a : values) {
    for (const BigNumber& b : values) {
      PrimeField<4>::Fe r;
      f.Mul(r, f.FromBig(a), f.FromBig(b));
      BigNumber expected = a;
      expected.Multiply(b);
      expected.Remainder(p);
      EXPECT_EQ(f.ToBig(r), expected);
    }
  }
}

}  // namespace
}  // namespace kx
