// The prime-curve arithmetic against OpenSSL's EC_POINT code on all 19 named curves, the
// RFC 5639 twist relations, square roots and the corners of the scalar range.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <random>
#include <string>

#include "BigNumberSupport.h"
#include "crypto/NamedCurves.h"
#include "crypto/PrimeCurve.h"
#include "support/OpenSslOracle.h"

namespace kx {
namespace {

using bntest::Bn;
using bntest::FromBn;
using bntest::ToBn;

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

class Oracle {
 public:
  explicit Oracle(int number) : group_(EC_GROUP_new_by_curve_name(test::CurveNid(number))) {}

  Point ToPoint(const CurvePoint& p) const {
    Point q(EC_POINT_new(group_.get()));
    EXPECT_EQ(1, EC_POINT_set_affine_coordinates(group_.get(), q.get(), ToBn(p.x).get(),
                                                 ToBn(p.y).get(), nullptr));
    return q;
  }
  CurvePoint FromPoint(const EC_POINT* p) const {
    CurvePoint out;
    if (EC_POINT_is_at_infinity(group_.get(), p)) {
      out.infinity = true;
      return out;
    }
    Bn x = bntest::NewBn(), y = bntest::NewBn();
    EC_POINT_get_affine_coordinates(group_.get(), p, x.get(), y.get(), nullptr);
    out.x = FromBn(x.get());
    out.y = FromBn(y.get());
    return out;
  }
  // g*G + q*Q (Q may be null).
  CurvePoint Mul(const BigNumber& g, const CurvePoint* q, const BigNumber& k) const {
    Point r(EC_POINT_new(group_.get()));
    Point qp = q ? ToPoint(*q) : nullptr;
    EC_POINT_mul(group_.get(), r.get(), ToBn(g).get(), qp.get(), q ? ToBn(k).get() : nullptr,
                 nullptr);
    return FromPoint(r.get());
  }
  CurvePoint Add(const CurvePoint& a, const CurvePoint& b) const {
    Point r(EC_POINT_new(group_.get()));
    EC_POINT_add(group_.get(), r.get(), ToPoint(a).get(), ToPoint(b).get(), nullptr);
    return FromPoint(r.get());
  }

 private:
  Group group_;
};

void ExpectSamePoint(const CurvePoint& want, const CurvePoint& got, const std::string& what) {
  ASSERT_EQ(want.infinity, got.infinity) << what;
  if (want.infinity) return;
  EXPECT_EQ(bntest::Hex(want.x), bntest::Hex(got.x)) << what;
  EXPECT_EQ(bntest::Hex(want.y), bntest::Hex(got.y)) << what;
}

class PrimeCurveTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    named_ = FindNamedCurve(GetParam());
    curve_ = PrimeCurve::Create(ComputingParameters(*named_));
    ASSERT_NE(curve_, nullptr);
  }
  BigNumber RandomScalar() {
    BigNumber k = maker_.Uniform(curve_->Order().BitLength() + 16);
    k.Remainder(curve_->Order());
    return k;
  }
  BigNumber N(std::int64_t delta) const {
    BigNumber r = curve_->Order();
    if (delta < 0) r.SubtractWord(static_cast<std::uint32_t>(-delta));
    return r;
  }

  const NamedCurve* named_ = nullptr;
  std::unique_ptr<PrimeCurve> curve_;
  bntest::OperandMaker maker_{static_cast<std::uint64_t>(GetParam()) * 7919};
};

TEST_P(PrimeCurveTest, GeneratorIsThePublishedOne) {
  const CurvePoint g = curve_->Generator();
  EXPECT_EQ(bntest::Hex(BigNumberFromHex(named_->gx)), bntest::Hex(g.x));
  EXPECT_EQ(bntest::Hex(BigNumberFromHex(named_->gy)), bntest::Hex(g.y));
  EXPECT_TRUE(curve_->IsOnCurve(g));
  EXPECT_EQ(BigNumberFromHex(named_->p).BitLength(), curve_->FieldBits());
}

TEST_P(PrimeCurveTest, MultiplesOfTheGeneratorMatchOpenSsl) {
  Oracle oracle(GetParam());
  std::vector<BigNumber> scalars = {BigNumber(0), BigNumber(1), BigNumber(2), BigNumber(3),
                                    N(-1),        N(-2),        N(-3)};
  for (int i = 0; i < bntest::CaseCount(12); ++i) scalars.push_back(RandomScalar());
  for (const BigNumber& k : scalars) {
    ExpectSamePoint(oracle.Mul(k, nullptr, k), curve_->MultiplyBase(k), "k=" + bntest::Hex(k));
  }
}

TEST_P(PrimeCurveTest, MultiplesOfOtherPointsMatchOpenSsl) {
  Oracle oracle(GetParam());
  const CurvePoint p = curve_->MultiplyBase(RandomScalar());
  std::vector<BigNumber> scalars = {BigNumber(0),  BigNumber(1), BigNumber(2),
                                    BigNumber(17), N(-1),        N(-16)};
  for (int i = 0; i < bntest::CaseCount(8); ++i) scalars.push_back(RandomScalar());
  for (const BigNumber& k : scalars) {
    ExpectSamePoint(oracle.Mul(BigNumber(0), &p, k), curve_->Multiply(p, k), "k=" + bntest::Hex(k));
  }
  const BigNumber u1 = RandomScalar(), u2 = RandomScalar();
  ExpectSamePoint(oracle.Mul(u1, &p, u2), curve_->MultiplyAdd(u1, u2, p), "u1 G + u2 P");
  ExpectSamePoint(oracle.Mul(BigNumber(0), &p, u2), curve_->MultiplyAdd(BigNumber(0), u2, p),
                  "0 G + u2 P");
}

TEST_P(PrimeCurveTest, AdditionCoversDoublingAndOpposites) {
  Oracle oracle(GetParam());
  const CurvePoint p = curve_->MultiplyBase(RandomScalar());
  const CurvePoint q = curve_->MultiplyBase(RandomScalar());
  ExpectSamePoint(oracle.Add(p, q), curve_->Add(p, q), "p + q");
  ExpectSamePoint(oracle.Add(p, p), curve_->Add(p, p), "p + p");
  CurvePoint minus = p;
  minus.y = curve_->Prime();
  minus.y.Subtract(p.y);
  EXPECT_TRUE(curve_->Add(p, minus).infinity);
  // u1 G + u2 Q where the two halves cancel: Q = G, u2 = n - u1.
  const BigNumber u1 = RandomScalar();
  BigNumber u2 = curve_->Order();
  u2.Subtract(u1);
  EXPECT_TRUE(curve_->MultiplyAdd(u1, u2, curve_->Generator()).infinity);
  // ... and where they coincide: the doubling inside the addition.
  ExpectSamePoint(curve_->MultiplyBase(BigNumber(6)),
                  curve_->MultiplyAdd(BigNumber(3), BigNumber(3), curve_->Generator()), "3G+3G");
}

// The variable-time inverse for public values (Euclid's, the order being prime) agrees with the
// constant-time one (Fermat's) and really inverts.
TEST_P(PrimeCurveTest, PublicInverseModOrderMatchesTheConstantTimeOne) {
  for (int i = 0; i < 4; ++i) {
    const BigNumber a = RandomScalar();
    const BigNumber w = curve_->InvertModOrderPublic(a);
    EXPECT_EQ(w, curve_->InvertModOrder(a));
    EXPECT_EQ(curve_->MulModOrder(w, a), BigNumber(1));
  }
}

TEST_P(PrimeCurveTest, RecoverYFindsBothRootsAndRefusesNonResidues) {
  const CurvePoint p = curve_->MultiplyBase(RandomScalar());
  for (bool odd : {false, true}) {
    auto y = curve_->RecoverY(p.x, odd);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(odd, y->IsOdd());
    EXPECT_TRUE(curve_->IsOnCurve({p.x, *y}));
  }
  // About half of all x have no point; walk until one is found, and check the refusal is right.
  BigNumber x = p.x;
  for (int i = 0; i < 64; ++i) {
    x.AddWord(1);
    if (!curve_->RecoverY(x, false).has_value()) {
      CurvePoint off{x, p.y};
      EXPECT_FALSE(curve_->IsOnCurve(off));
      return;
    }
  }
  ADD_FAILURE() << "no x without a point found";
}

TEST_P(PrimeCurveTest, OffCurveAndOutOfRangePointsAreNotOnTheCurve) {
  CurvePoint g = curve_->Generator();
  CurvePoint moved = g;
  moved.y.AddWord(1);
  EXPECT_FALSE(curve_->IsOnCurve(moved));
  CurvePoint wide = g;
  wide.x.Add(curve_->Prime());
  EXPECT_FALSE(curve_->IsOnCurve(wide));
  CurvePoint inf;
  inf.infinity = true;
  EXPECT_FALSE(curve_->IsOnCurve(inf));
}

INSTANTIATE_TEST_SUITE_P(NamedCurves, PrimeCurveTest, ::testing::Range(1, 20),
                         [](const auto& info) {
                           return std::string(FindNamedCurve(info.param)->name);
                         });

// RFC 5639: each r1 curve maps onto its t1 twin by (x, y) -> (x Z^2, y Z^3), with a Z^4 and
// b Z^6 the twin's coefficients and the twin's generator the image of the r1 generator.
TEST(PrimeCurveTwistTest, BrainpoolR1CurvesMapOntoTheirT1Twins) {
  for (const NamedCurve& c : NamedCurves()) {
    if (c.twin == 0) continue;
    const NamedCurve& t = *FindNamedCurve(c.twin);
    const BigNumber p = BigNumberFromHex(c.p);
    const BigNumber z = BigNumberFromHex(c.z);
    auto mulmod = [&](BigNumber x, const BigNumber& y) {
      x.Multiply(y);
      x.Remainder(p);
      return x;
    };
    const BigNumber z2 = mulmod(z, z), z3 = mulmod(z2, z), z4 = mulmod(z2, z2), z6 = mulmod(z3, z3);
    EXPECT_EQ(BigNumberFromHex(t.a), mulmod(BigNumberFromHex(c.a), z4)) << c.name;
    EXPECT_EQ(BigNumberFromHex(t.b), mulmod(BigNumberFromHex(c.b), z6)) << c.name;
    EXPECT_EQ(BigNumberFromHex(t.gx), mulmod(BigNumberFromHex(c.gx), z2)) << c.name;
    EXPECT_EQ(BigNumberFromHex(t.gy), mulmod(BigNumberFromHex(c.gy), z3)) << c.name;
    EXPECT_EQ(std::string(c.p), std::string(t.p));
    EXPECT_EQ(std::string(c.n), std::string(t.n));
  }
}

// P-224 has p = 1 mod 4 (Tonelli-Shanks); x = 0 there has no root, b being a non-residue.
TEST(PrimeCurveSquareRootTest, P224ZeroHasNoPoint) {
  auto curve = PrimeCurve::Create(ComputingParameters(*FindNamedCurve(16)));
  EXPECT_FALSE(curve->RecoverY(BigNumber(0), false).has_value());
  EXPECT_FALSE(curve->RecoverY(curve->Prime(), false).has_value());
}

// y^2 = x^3 + a x + b over GF(1009) with generator (gx, gy) and order n: small enough to check
// against repeated addition.
std::unique_ptr<PrimeCurve> SmallCurve(std::uint32_t a, std::uint32_t b, std::uint32_t gx,
                                       std::uint32_t gy, std::uint32_t n) {
  CurveParameters c;
  c.p = BigNumber(1009);
  c.a = BigNumber(a);
  c.b = BigNumber(b);
  c.gx = BigNumber(gx);
  c.gy = BigNumber(gy);
  c.n = BigNumber(n);
  return PrimeCurve::Create(c);
}

// A file's curve whose generator has order 89: the odd multiples of G that MultiplyAdd keeps
// would meet the point at infinity, so it takes the general method; every u1 G + u2 Q agrees with
// (u1 + 5 u2) G computed by Multiply.
TEST(PrimeCurveMultiplyAddTest, SmallOrderGeneratorTakesTheGeneralMethod) {
  auto curve = SmallCurve(2, 3, 2, 32, 89);
  ASSERT_NE(curve, nullptr);
  // Primes not known to be prime: the public inverse is Fermat's too.
  EXPECT_EQ(curve->InvertModOrderPublic(BigNumber(10)), curve->InvertModOrder(BigNumber(10)));
  const CurvePoint g = curve->Generator();
  const CurvePoint q = curve->Multiply(g, BigNumber(5));
  for (std::uint32_t u1 = 0; u1 < 89; u1 += 4) {
    for (std::uint32_t u2 = 0; u2 < 89; u2 += 3) {
      const CurvePoint expected = curve->Multiply(g, BigNumber((u1 + 5 * u2) % 89));
      const CurvePoint got = curve->MultiplyAdd(BigNumber(u1), BigNumber(u2), q);
      ASSERT_EQ(expected.infinity, got.infinity) << u1 << " " << u2;
      if (!expected.infinity) {
        EXPECT_EQ(expected.x, got.x) << u1 << " " << u2;
        EXPECT_EQ(expected.y, got.y) << u1 << " " << u2;
      }
    }
  }
}

// y^2 = x^3 + 2x + 1 over GF(1009) has 1060 = 4 * 5 * 53 points. A point whose small multiples
// reach the point at infinity cannot take the affine window table; one of order 20 can.
TEST(PrimeCurveMultiplyTest, SmallOrderPointsMatchRepeatedAddition) {
  auto curve = SmallCurve(2, 1, 14, 42, 1060);
  ASSERT_NE(curve, nullptr);
  struct Case {
    std::uint32_t x, y, order;
  };
  for (const Case& point : {Case{121, 0, 2}, Case{911, 162, 4}, Case{709, 124, 5},
                            Case{903, 686, 10}, Case{55, 1, 20}}) {
    CurvePoint p;
    p.x = BigNumber(point.x);
    p.y = BigNumber(point.y);
    ASSERT_TRUE(curve->IsOnCurve(p)) << point.x;
    CurvePoint expected;
    expected.infinity = true;
    for (std::uint32_t k = 0; k < 3 * point.order; ++k) {
      ExpectSamePoint(expected, curve->Multiply(p, BigNumber(k)),
                      std::to_string(point.x) + " k=" + std::to_string(k));
      expected = curve->Add(expected, p);
    }
    // Scalars near the order of the curve: n - k is -k.
    for (std::uint32_t k = 1; k <= 40; ++k) {
      const CurvePoint got = curve->Multiply(p, BigNumber(1060 - k));
      const CurvePoint back = curve->Add(got, curve->Multiply(p, BigNumber(k)));
      EXPECT_TRUE(back.infinity) << point.x << " k=" << k;
    }
  }
}

TEST(PrimeCurveCreateTest, RefusesUnusableParameters) {
  const CurveParameters good = ComputingParameters(*FindNamedCurve(17));
  ASSERT_NE(PrimeCurve::Create(good), nullptr);
  struct Case {
    const char* what;
    void (*spoil)(CurveParameters&);
  };
  const Case cases[] = {
      {"even p", [](CurveParameters& c) { c.p.AddWord(1); }},
      {"p of 3", [](CurveParameters& c) { c.p = BigNumber(3); }},
      {"n of 1", [](CurveParameters& c) { c.n = BigNumber(1); }},
      {"n far above p", [](CurveParameters& c) { c.n.ShiftLeft(2); }},
      {"z zero", [](CurveParameters& c) { c.z = BigNumber(0); }},
      {"a not below p", [](CurveParameters& c) { c.a = c.p; }},
      {"G off the curve", [](CurveParameters& c) { c.gy.AddWord(1); }},
      {"p of 600 bits", [](CurveParameters& c) { c.p.SetBit(599, true); }},
  };
  for (const Case& c : cases) {
    CurveParameters bad = good;
    c.spoil(bad);
    EXPECT_EQ(PrimeCurve::Create(bad), nullptr) << c.what;
  }
}

}  // namespace
}  // namespace kx
