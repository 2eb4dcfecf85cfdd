// The tower GF(2^168) over GF(2^7) against an independent reference written from its
// definition (GF(2^7) by logarithm tables, each level by its defining relation): the reference
// is a field (associativity, distributivity, inverses, Frobenius), and the isomorphism onto the
// polynomial basis carries its sums and products to the fast field's.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/TowerField168.h"

namespace kx {
namespace {

using Coefficients = TowerField168::Coefficients;
using Level = std::vector<std::uint8_t>;

class ReferenceTower {
 public:
  ReferenceTower() {
    std::uint8_t e = 1;
    for (int i = 0; i < 127; ++i) {
      exp_[i] = exp_[i + 127] = e;
      log_[e] = static_cast<std::uint8_t>(i);
      e = static_cast<std::uint8_t>(e << 1);
      if (e & 0x80) e ^= 0x83;  // x^7 = x + 1
    }
  }

  std::uint8_t Mul7(std::uint8_t a, std::uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp_[log_[a] + log_[b]];
  }

  // Elements of level 2 and up: 3 * 2^k coefficients, the highest part first.
  Level Mul(const Level& a, const Level& b) const {
    if (a.size() == 3) {
      std::uint8_t p[5] = {};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) p[(2 - i) + (2 - j)] ^= Mul7(a[i], b[j]);
      }
      // t^3 = t + 1, t^4 = t^2 + t.
      return {static_cast<std::uint8_t>(p[2] ^ p[4]), static_cast<std::uint8_t>(p[1] ^ p[3] ^ p[4]),
              static_cast<std::uint8_t>(p[0] ^ p[3])};
    }
    const std::size_t half = a.size() / 2;
    const Level ah(a.begin(), a.begin() + half), al(a.begin() + half, a.end());
    const Level bh(b.begin(), b.begin() + half), bl(b.begin() + half, b.end());
    // (ah g + al)(bh g + bl) with g^2 = lambda g + 1.
    const Level hh = Mul(ah, bh);
    const Level high = Add(Add(Mul(hh, Lambda(half)), Mul(ah, bl)), Mul(al, bh));
    const Level low = Add(hh, Mul(al, bl));
    Level r = high;
    r.insert(r.end(), low.begin(), low.end());
    return r;
  }

  static Level Add(const Level& a, const Level& b) {
    Level r(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) r[i] = a[i] ^ b[i];
    return r;
  }

  static Level One(std::size_t n) {
    Level r(n, 0);
    r.back() = 1;
    return r;
  }

  Level Power(Level a, const std::vector<bool>& exponentBitsLowFirst) const {
    Level r = One(a.size());
    for (bool bit : exponentBitsLowFirst) {
      if (bit) r = Mul(r, a);
      a = Mul(a, a);
    }
    return r;
  }

 private:
  // The generator of the level below a quadratic level of 2 * half coefficients.
  static Level Lambda(std::size_t half) {
    if (half == 3) return One(3);  // u^2 = u + 1
    Level g(half, 0);              // the level-below generator: its high part is 1
    g[half / 2 - 1] = 1;
    return g;
  }

  std::uint8_t exp_[254];
  std::uint8_t log_[128] = {};
};

class TowerField168Test : public ::testing::Test {
 protected:
  Level RandomElement() {
    Level c(24);
    for (auto& b : c) b = static_cast<std::uint8_t>(rng_() & 0x7F);
    return c;
  }
  static Coefficients ToArray(const Level& l) {
    Coefficients c;
    std::copy(l.begin(), l.end(), c.begin());
    return c;
  }
  static Level ToLevel(const Coefficients& c) { return Level(c.begin(), c.end()); }

  ReferenceTower ref_;
  const TowerField168& tower_ = TowerField168::Instance();
  Gf2mField field_{Gf2mFieldId::k168};
  std::mt19937_64 rng_{168};
};

TEST_F(TowerField168Test, ReferenceIsAField) {
  const Level one = ReferenceTower::One(24);
  // a^(2^168 - 2) = a^-1: exponent bits 1..167 set, bit 0 clear.
  std::vector<bool> inverse(168, true);
  inverse[0] = false;
  for (int n = 0; n < 4; ++n) {
    const Level a = RandomElement(), b = RandomElement(), c = RandomElement();
    EXPECT_EQ(ref_.Mul(ref_.Mul(a, b), c), ref_.Mul(a, ref_.Mul(b, c)));
    EXPECT_EQ(ref_.Mul(a, b), ref_.Mul(b, a));
    EXPECT_EQ(ref_.Mul(a, ReferenceTower::Add(b, c)),
              ReferenceTower::Add(ref_.Mul(a, b), ref_.Mul(a, c)));
    EXPECT_EQ(ref_.Mul(a, one), a);
    EXPECT_EQ(ref_.Mul(a, ref_.Power(a, inverse)), one);
    // Frobenius: squaring is additive and a^(2^168) = a.
    const Level s = ReferenceTower::Add(a, b);
    EXPECT_EQ(ref_.Mul(s, s), ReferenceTower::Add(ref_.Mul(a, a), ref_.Mul(b, b)));
    Level f = a;
    for (int i = 0; i < 168; ++i) f = ref_.Mul(f, f);
    EXPECT_EQ(f, a);
  }
}

TEST_F(TowerField168Test, IsomorphismCarriesSumsAndProducts) {
  EXPECT_EQ(tower_.ToPolynomial(ToArray(ReferenceTower::One(24))), Gf2mField::One());
  for (int n = 0; n < 50; ++n) {
    const Level a = RandomElement(), b = RandomElement();
    const Gf2mElement pa = tower_.ToPolynomial(ToArray(a)), pb = tower_.ToPolynomial(ToArray(b));
    EXPECT_EQ(tower_.FromPolynomial(pa), ToArray(a));
    EXPECT_EQ(tower_.ToPolynomial(ToArray(ReferenceTower::Add(a, b))), Gf2mField::Add(pa, pb));
    ASSERT_EQ(tower_.ToPolynomial(ToArray(ref_.Mul(a, b))), field_.Mul(pa, pb));
    EXPECT_EQ(ref_.Mul(a, ToLevel(tower_.FromPolynomial(field_.Inv(pa)))), ReferenceTower::One(24));
  }
}

TEST_F(TowerField168Test, ExternalFormCarriesTheLastThreeCoefficientsInTopBits) {
  std::uint8_t bytes[21];
  TowerField168::Pack(ToArray(ReferenceTower::One(24)), bytes);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[20], 0x80);

  Coefficients c{};
  c[21] = 0x40;  // bit 6 of c21: bit 7 of byte 0
  c[22] = 0x01;  // bit 0 of c22: bit 7 of byte 13
  c[5] = 0x7F;
  TowerField168::Pack(c, bytes);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[13], 0x80);
  EXPECT_EQ(bytes[5], 0x7F);
  EXPECT_EQ(TowerField168::Unpack(bytes), c);

  for (int n = 0; n < 20; ++n) {
    std::uint8_t raw[21];
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng_());
    std::uint8_t back[21];
    TowerField168::Pack(TowerField168::Unpack(raw), back);
    EXPECT_EQ(std::vector<std::uint8_t>(raw, raw + 21), std::vector<std::uint8_t>(back, back + 21));
  }
}

}  // namespace
}  // namespace kx
