// The constant-time inverse by division steps against BigNumber::ModInverse: curve primes and
// orders of three to nine limbs and random odd moduli that fill their top limb, on inputs at the
// edges (1, 2, m - 1, m - 2, powers of two, runs of ones) and random ones; 0 gives 0. The
// fields built on it must hand back the inverse in their own representation.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "BigNumberSupport.h"
#include "crypto/BigNumber.h"
#include "crypto/DivstepInverse.h"
#include "crypto/MersenneField521.h"
#include "crypto/NamedCurves.h"
#include "crypto/PrimeField.h"

namespace kx {
namespace {

using bntest::SeededRandom;

template <std::size_t N>
std::array<limbs::Limb, N> Words(const BigNumber& x) {
  std::array<limbs::Limb, N> w{};
  for (std::size_t i = 0; i < x.limbs().size() && i < N; ++i) w[i] = x.limbs()[i];
  return w;
}
template <std::size_t N>
BigNumber FromWords(const std::array<limbs::Limb, N>& w) {
  std::array<std::uint8_t, 8 * N> bytes;
  for (std::size_t i = 0; i < 8 * N; ++i)
    bytes[i] = static_cast<std::uint8_t>(w[i / 8] >> 8 * (i % 8));
  return BigNumber::FromLittleEndian(bytes.data(), bytes.size());
}

// Inputs below m that exercise the steps' edges, then random ones.
std::vector<BigNumber> Inputs(const BigNumber& m, int randomCount, std::uint64_t seed) {
  auto minus = [&](std::uint32_t k) {
    BigNumber r = m;
    r.SubtractWord(k);
    return r;
  };
  std::vector<BigNumber> v = {BigNumber(1), BigNumber(2), BigNumber(3), minus(1), minus(2)};
  for (std::size_t bit = 1; bit < m.BitLength(); bit += 37) {
    BigNumber power;
    power.SetBit(bit, true);
    v.push_back(power);
    power.SubtractWord(1);  // a run of ones
    v.push_back(power);
  }
  BigNumber half = m;  // a run of ones as long as m, minus its top bit
  half.ShiftRight(1);
  v.push_back(half);
  SeededRandom random(seed);
  for (int i = 0; i < randomCount; ++i) {
    BigNumber r;
    r.Random(m.BitLength() + 16, random);
    r.Remainder(m);
    v.push_back(r);
  }
  return v;
}

template <std::size_t N>
void CheckAgainstModInverse(const BigNumber& m, std::uint64_t seed) {
  const DivstepInverse<N> inverse(Words<N>(m));
  std::array<limbs::Limb, N> r;
  inverse.Invert(r, Words<N>(BigNumber(0)));
  EXPECT_TRUE(FromWords<N>(r).IsZero()) << "inverse of 0";
  int checked = 0;
  for (const BigNumber& a : Inputs(m, 200, seed)) {
    BigNumber expected = a;
    if (!expected.ModInverse(m)) continue;  // shares a factor with a composite m
    ++checked;
    r = Words<N>(a);
    inverse.Invert(r, r);
    ASSERT_EQ(FromWords<N>(r), expected) << "a = " << bntest::Hex(a) << " m = " << bntest::Hex(m);
  }
  EXPECT_GT(checked, 60);
}

BigNumber CurveValue(int number, const char* NamedCurve::*field) {
  return BigNumberFromHex(FindNamedCurve(number)->*field);
}

// A random odd modulus of exactly `bits` bits.
BigNumber RandomOddModulus(std::size_t bits, std::uint64_t seed) {
  SeededRandom random(seed);
  BigNumber m;
  m.Random(bits, random);
  m.SetBit(bits - 1, true);
  m.SetBit(0, true);
  return m;
}

TEST(DivstepInverseTest, MatchesModInverseOnCurveModuliAndRandomOddModuli) {
  CheckAgainstModInverse<9>(CurveValue(19, &NamedCurve::p), 1);
  CheckAgainstModInverse<9>(CurveValue(19, &NamedCurve::n), 2);
  CheckAgainstModInverse<6>(CurveValue(18, &NamedCurve::n), 3);
  CheckAgainstModInverse<4>(CurveValue(7, &NamedCurve::n), 4);
  CheckAgainstModInverse<4>(CurveValue(17, &NamedCurve::p), 11);
  CheckAgainstModInverse<3>(RandomOddModulus(192, 5), 6);
  CheckAgainstModInverse<9>(RandomOddModulus(576, 7), 8);
  CheckAgainstModInverse<1>(BigNumber(1000003), 9);
}

// The fields hand back the inverse in their own form: Montgomery for PrimeField (as the order
// arithmetic of signing uses it), the Mersenne limbs for 2^521 - 1.
TEST(DivstepInverseTest, FieldsReturnTheInverseInTheirOwnForm) {
  auto check = [](const auto& field, const BigNumber& m) {
    for (const BigNumber& a : Inputs(m, 20, 10)) {
      BigNumber expected = a;
      ASSERT_TRUE(expected.ModInverse(m));
      auto x = field.FromBig(a);
      field.Inv(x, x);
      ASSERT_EQ(field.ToBig(x), expected) << bntest::Hex(a);
    }
    auto zero = field.FromBig(BigNumber(0));
    field.Inv(zero, zero);
    EXPECT_TRUE(field.ToBig(zero).IsZero());
  };
  const BigNumber p521 = CurveValue(19, &NamedCurve::p), n521 = CurveValue(19, &NamedCurve::n);
  check(MersenneField521(p521), p521);
  check(PrimeField<9>(n521), n521);
  check(PrimeField<6>(CurveValue(18, &NamedCurve::n)), CurveValue(18, &NamedCurve::n));
}

}  // namespace
}  // namespace kx
