// The binary fields against a bit-by-bit reference (shift-and-add multiplication, reduction by
// the polynomial one bit at a time), the PCLMULQDQ path against the portable one, and the
// identities the curve code relies on (inverse, square root, trace, z^2 + z = b).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/BinaryField.h"

namespace kx {
namespace {

struct FieldCase {
  Gf2mFieldId id;
  int m;
  std::vector<int> terms;  // the reduction polynomial's exponents below m
};

const FieldCase kFields[] = {
    {Gf2mFieldId::k167, 167, {6, 0}},
    {Gf2mFieldId::k211, 211, {11, 10, 8, 0}},
    {Gf2mFieldId::k168, 168, {15, 3, 2, 0}},
};

bool GetBit(const Gf2mElement& a, int i) { return (a[i / 64] >> (i % 64)) & 1; }
void FlipBit(Gf2mElement& a, int i) { a[i / 64] ^= std::uint64_t{1} << (i % 64); }

// a * b mod f, one bit at a time: a is multiplied by x and reduced at every step.
Gf2mElement ReferenceMul(const FieldCase& fc, Gf2mElement a, const Gf2mElement& b) {
  Gf2mElement r{};
  for (int i = 0; i < fc.m; ++i) {
    if (GetBit(b, i)) r = Gf2mField::Add(r, a);
    const bool top = GetBit(a, fc.m - 1);
    for (int w = 3; w > 0; --w) a[w] = (a[w] << 1) | (a[w - 1] >> 63);
    a[0] <<= 1;
    if (top) {
      FlipBit(a, fc.m);
      for (int t : fc.terms) FlipBit(a, t);
    }
  }
  return r;
}

class BinaryFieldTest : public ::testing::TestWithParam<FieldCase> {
 protected:
  Gf2mElement Random() {
    Gf2mElement a{};
    for (int i = 0; i < GetParam().m; ++i) {
      if (rng_() & 1) FlipBit(a, i);
    }
    return a;
  }
  // Random elements plus the awkward ones: 0, 1, x^(m-1), all ones.
  std::vector<Gf2mElement> Samples(int randomCount) {
    const int m = GetParam().m;
    Gf2mElement top{}, ones{};
    FlipBit(top, m - 1);
    for (int i = 0; i < m; ++i) FlipBit(ones, i);
    std::vector<Gf2mElement> s{Gf2mField::Zero(), Gf2mField::One(), top, ones};
    for (int i = 0; i < randomCount; ++i) s.push_back(Random());
    return s;
  }
  std::mt19937_64 rng_{167211};
};

TEST_P(BinaryFieldTest, ProductsAndSquaresMatchTheBitwiseReferenceOnBothPaths) {
  const FieldCase& fc = GetParam();
  const Gf2mField fast(fc.id), portable(fc.id, true);
  EXPECT_FALSE(portable.UsesPclmul());
  const auto samples = Samples(40);
  for (const auto& a : samples) {
    const Gf2mElement sq = ReferenceMul(fc, a, a);
    EXPECT_EQ(fast.Sqr(a), sq);
    EXPECT_EQ(portable.Sqr(a), sq);
    for (std::size_t j = 0; j < samples.size(); j += 3) {
      const Gf2mElement expected = ReferenceMul(fc, a, samples[j]);
      ASSERT_EQ(fast.Mul(a, samples[j]), expected);
      ASSERT_EQ(portable.Mul(a, samples[j]), expected);
    }
  }
}

TEST_P(BinaryFieldTest, InverseSquareRootAndTraceIdentities) {
  const FieldCase& fc = GetParam();
  for (bool portable : {false, true}) {
    const Gf2mField f(fc.id, portable);
    EXPECT_EQ(f.Inv(Gf2mField::Zero()), Gf2mField::Zero());
    EXPECT_EQ(f.Trace(Gf2mField::One()), fc.m % 2);
    for (const auto& a : Samples(10)) {
      EXPECT_TRUE(f.InRange(f.Mul(a, a)));
      if (!Gf2mField::IsZero(a)) {
        EXPECT_EQ(f.Mul(a, f.Inv(a)), Gf2mField::One());
      }
      EXPECT_EQ(f.Sqr(f.Sqrt(a)), a);
      // The trace is linear and a^2 has the trace of a.
      const Gf2mElement b = Random();
      EXPECT_EQ(f.Trace(Gf2mField::Add(a, b)), f.Trace(a) ^ f.Trace(b));
      EXPECT_EQ(f.Trace(f.Sqr(a)), f.Trace(a));
    }
  }
}

TEST_P(BinaryFieldTest, QuadraticSolvedExactlyForTraceZero) {
  const FieldCase& fc = GetParam();
  for (bool portable : {false, true}) {
    const Gf2mField f(fc.id, portable);
    for (const auto& z : Samples(6)) {
      const Gf2mElement beta = Gf2mField::Add(f.Sqr(z), z);
      const auto s = f.SolveQuadratic(beta);
      ASSERT_TRUE(s.has_value());
      EXPECT_TRUE(*s == z || *s == Gf2mField::Add(z, Gf2mField::One()));
      // Adding an element of trace 1 leaves no solution.
      Gf2mElement odd = Random();
      while (f.Trace(odd) == 0) odd = Random();
      EXPECT_FALSE(f.SolveQuadratic(Gf2mField::Add(beta, odd)).has_value());
    }
  }
}

TEST_P(BinaryFieldTest, RangeAndByteConversion) {
  const FieldCase& fc = GetParam();
  const Gf2mField f(fc.id);
  Gf2mElement a{};
  FlipBit(a, fc.m - 1);
  EXPECT_TRUE(f.InRange(a));
  FlipBit(a, fc.m);
  EXPECT_FALSE(f.InRange(a));
  const std::size_t n = (fc.m + 7) / 8;
  std::vector<std::uint8_t> bytes(n);
  const Gf2mElement r = Random();
  Gf2mField::ToBigEndian(r, bytes.data(), n);
  EXPECT_EQ(Gf2mField::FromBigEndian(bytes.data(), n), r);
  Gf2mField::ToBigEndian(Gf2mField::One(), bytes.data(), n);
  EXPECT_EQ(bytes.back(), 1);
  EXPECT_EQ(bytes.front(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fields, BinaryFieldTest, ::testing::ValuesIn(kFields),
                         [](const auto& info) { return "M" + std::to_string(info.param.m); });

}  // namespace
}  // namespace kx
