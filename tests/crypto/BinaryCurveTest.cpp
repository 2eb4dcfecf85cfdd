// Curve arithmetic over the three binary fields against OpenSSL on the fixture's curves (found by
// point counting): scalar multiples on both backends, sums, compression, the order-2 point and
// the scalars at the ends of the ladder (0, r - 1, r, r + 1).
#include <gtest/gtest.h>

#include <random>

#include "crypto/BigNumber.h"
#include "crypto/BinaryField.h"
#include "support/BinaryCurveOracle.h"

namespace kx {
namespace {

using test::Bytes;
using test::OpenSslBinaryCurve;

struct CurveCase {
  // The field degree in bits; it picks the fixture curve, sets the byte width of coordinates and
  // scalars, and names the instantiated suite.
  int m;
  Gf2mFieldId id;
};

// Each case runs every test below once, on its own fixture curve and field.
const CurveCase kCases[] = {
    {167, Gf2mFieldId::k167}, {211, Gf2mFieldId::k211}, {168, Gf2mFieldId::k168}};

// The element with only its lowest bit set, passed as the last argument of every CompressionBit
// and Decompress call here.
const Gf2mElement kLowBit{1, 0, 0, 0};

// Builds two BinaryCurve objects over the same coefficients: curve_ on the default field and
// portable_ on a field created with the flag that BinaryFieldTest uses to turn off PCLMULQDQ.
// Every result is checked against the OpenSSL oracle built from the same fixture.
class BinaryCurveTest : public ::testing::TestWithParam<CurveCase> {
 protected:
  // Members are set in declaration order, so fixture_ is bound before oracle_, the curves and g_
  // read it. bytes_ is the coordinate width, ceil(m / 8): 21 bytes for m = 167 or 168, 27 for m =
  // 211.
  BinaryCurveTest()
      : fixture_(test::TestCurveFor(GetParam().m)),
        bytes_((GetParam().m + 7) / 8),
        oracle_(fixture_),
        curve_(Gf2mField(GetParam().id), Element(fixture_.a), Element(fixture_.b)),
        portable_(Gf2mField(GetParam().id, true), Element(fixture_.a), Element(fixture_.b)),
        g_{Element(fixture_.gx), Element(fixture_.gy), false},
        r_(BigNumber::FromBigEndian(fixture_.r.data(), fixture_.r.size())) {}

  static Gf2mElement Element(const Bytes& b) {
    return Gf2mField::FromBigEndian(b.data(), b.size());
  }
  // Always writes bytes_ bytes, so the byte vectors compare equal to the oracle's coordinates only
  // if the oracle uses the same width.
  Bytes ToBytes(const Gf2mElement& e) const {
    Bytes b(bytes_);
    Gf2mField::ToBigEndian(e, b.data(), b.size());
    return b;
  }
  // Drops the infinity flag, so callers pass only finite points.
  OpenSslBinaryCurve::Point ToOracle(const Gf2mPoint& p) const {
    return {ToBytes(p.x), ToBytes(p.y)};
  }
  // The oracle reports infinity as an empty optional. Coordinates are compared only when both
  // sides are finite; a failed ASSERT returns from this helper only.
  void ExpectSame(const Gf2mPoint& ours, const std::optional<OpenSslBinaryCurve::Point>& theirs) {
    ASSERT_EQ(ours.infinity, !theirs.has_value());
    if (theirs) {
      EXPECT_EQ(ToBytes(ours.x), theirs->x);
      EXPECT_EQ(ToBytes(ours.y), theirs->y);
    }
  }
  // Random big-endian scalar of n bytes. When 8n exceeds m, the top bits of the first byte are
  // cleared so that k < 2^m: for m = 167 and n = 21 the excess is 1 and the mask is 0x7F. For m =
  // 168, or for the shorter n = bytes_ - 2, nothing is masked.
  Bytes RandomScalar(std::size_t n) {
    Bytes k(n);
    for (auto& b : k) b = static_cast<std::uint8_t>(rng_());
    const int excess = static_cast<int>(8 * n) - GetParam().m;  // keep k below 2^m
    if (excess > 0) k[0] &= static_cast<std::uint8_t>(0xFF >> excess);
    return k;
  }
  // Ladder length for every multiplication. It is two bits longer than m, so the random scalars,
  // which stay below 2^m, always start with leading zero bits.
  int ScalarBits() const { return GetParam().m + 2; }

  // Held by reference, so the object that TestCurveFor returns must outlive the fixture.
  const test::TestCurve& fixture_;
  std::size_t bytes_;
  OpenSslBinaryCurve oracle_;
  BinaryCurve curve_, portable_;
  Gf2mPoint g_;
  BigNumber r_;
  // Fixed seed, so a failing scalar is reproduced on the next run.
  std::mt19937_64 rng_{20261213};
};

TEST_P(BinaryCurveTest, ScalarMultiplesAgreeWithOpenSslOnBothBackends) {
  ASSERT_TRUE(curve_.OnCurve(g_));
  for (int n = 0; n < 8; ++n) {
    const Bytes k = RandomScalar(bytes_);
    const BigNumber kb = BigNumber::FromBigEndian(k.data(), k.size());
    const Gf2mPoint p = curve_.Multiply(kb, g_, ScalarBits());
    ExpectSame(p, oracle_.Multiply(k));
    EXPECT_TRUE(curve_.OnCurve(p));
    // Both backends have to give identical coordinates, and MultiplyX has to give the x of the
    // full multiplication.
    const Gf2mPoint q = portable_.Multiply(kb, g_, ScalarBits());
    EXPECT_EQ(q.x, p.x);
    EXPECT_EQ(q.y, p.y);
    EXPECT_EQ(curve_.MultiplyX(kb, g_, ScalarBits()), p.x);
    // A multiple of a point other than the generator.
    const Bytes j = RandomScalar(bytes_ - 2);
    // A second multiplication, starting from p rather than G, to test the oracle's two-argument
    // form.
    ExpectSame(curve_.Multiply(BigNumber::FromBigEndian(j.data(), j.size()), p, ScalarBits()),
               oracle_.Multiply(j, ToOracle(p)));
  }
}

TEST_P(BinaryCurveTest, LadderEndsAndTheOrder) {
  // Starts at the order r: r G is infinity, and MultiplyX then returns no value.
  BigNumber k = r_;
  EXPECT_TRUE(curve_.Multiply(k, g_, ScalarBits()).infinity);
  EXPECT_FALSE(curve_.MultiplyX(k, g_, ScalarBits()).has_value());
  k.SubtractWord(1);  // (r - 1) G = -G: the ladder's (k + 1) P is at infinity
  const Gf2mPoint minus = curve_.Multiply(k, g_, ScalarBits());
  EXPECT_EQ(minus.x, g_.x);
  // On this curve form the negative of (x, y) is (x, x + y), and field addition is XOR.
  EXPECT_EQ(minus.y, Gf2mField::Add(g_.x, g_.y));
  // r - 1 + 2 = r + 1, so the result is G again.
  k.AddWord(2);
  const Gf2mPoint plus = curve_.Multiply(k, g_, ScalarBits());
  EXPECT_EQ(plus.x, g_.x);
  EXPECT_EQ(plus.y, g_.y);
  EXPECT_TRUE(curve_.Multiply(BigNumber(0), g_, ScalarBits()).infinity);
  // A scalar with leading zero bits in a longer ladder gives the same point.
  const Gf2mPoint p = curve_.Multiply(BigNumber(5), g_, ScalarBits());
  // A one-byte scalar for the oracle and a 5 padded to m + 2 ladder bits for ours must give the
  // same point.
  ExpectSame(p, oracle_.Multiply({5}));
}

TEST_P(BinaryCurveTest, SumsAgreeWithOpenSsl) {
  const Gf2mPoint p = curve_.Multiply(BigNumber(12345), g_, ScalarBits());
  const Gf2mPoint q = curve_.Multiply(BigNumber(678), g_, ScalarBits());
  ExpectSame(curve_.Add(p, q), oracle_.Add(ToOracle(p), ToOracle(q)));
  // Adding a point to itself exercises the doubling case of Add.
  ExpectSame(curve_.Add(p, p), oracle_.Add(ToOracle(p), ToOracle(p)));
  EXPECT_TRUE(curve_.Add(p, curve_.Negate(p)).infinity);
  const Gf2mPoint sum = curve_.MultiplyAdd(BigNumber(3), p, BigNumber(7), q, ScalarBits());
  ExpectSame(sum, oracle_.Multiply(Bytes{0xA3, 0x35}));  // 3 * 12345 + 7 * 678 = 0xA335
}

TEST_P(BinaryCurveTest, CompressionRoundTripsAndRejectsAbsentPoints) {
  int absent = 0;
  for (int n = 0; n < 12; ++n) {
    const Bytes k = RandomScalar(bytes_);
    const Gf2mPoint p =
        curve_.Multiply(BigNumber::FromBigEndian(k.data(), k.size()), g_, ScalarBits());
    // Round trip through the compression bit. Flipping the bit with 1 - bit must select the other
    // root, which is the y of -P.
    const auto back = curve_.Decompress(p.x, curve_.CompressionBit(p, kLowBit), kLowBit);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->y, p.y);
    const auto other = curve_.Decompress(p.x, 1 - curve_.CompressionBit(p, kLowBit), kLowBit);
    EXPECT_EQ(other->y, curve_.Negate(p).y);
    // A random x has a point about half of the time; those without are refused.
    const Gf2mElement x = Element(RandomScalar(bytes_));
    // Clears the bits at and above m and the words above it. For m = 167 the element keeps bits
    // 128..166 of word 2 (top = 39), and word 3 is zeroed.
    Gf2mElement xr = x;
    const int top = GetParam().m % 64;
    xr[GetParam().m / 64] &= (std::uint64_t{1} << top) - 1;
    for (int w = GetParam().m / 64 + 1; w < 4; ++w) xr[w] = 0;
    const auto d = curve_.Decompress(xr, 0, kLowBit);
    if (!d) {
      ++absent;
    } else {
      EXPECT_TRUE(curve_.OnCurve(*d));
      EXPECT_TRUE(oracle_.OnCurve(ToOracle(*d)));
    }
  }
  // With 12 random x values and about half of them lacking a point, at least one refusal is
  // expected.
  EXPECT_GT(absent, 0);
}

TEST_P(BinaryCurveTest, PointOfOrderTwo) {
  // Decompressing x = 0 gives the point T checked below: T + T and 8T are infinity, and the odd
  // multiple 7T is T itself.
  const auto t = curve_.Decompress(Gf2mField::Zero(), 0, kLowBit);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(oracle_.OnCurve(ToOracle(*t)));
  EXPECT_EQ(curve_.CompressionBit(*t, kLowBit), 1);
  const Gf2mPoint odd = curve_.Multiply(BigNumber(7), *t, ScalarBits());
  EXPECT_FALSE(odd.infinity);
  EXPECT_EQ(odd.y, t->y);
  EXPECT_TRUE(curve_.Multiply(BigNumber(8), *t, ScalarBits()).infinity);
  EXPECT_TRUE(curve_.Add(*t, *t).infinity);
  // G + T has order 2r; its multiples pass through T inside the ladder.
  const Gf2mPoint gt = curve_.Add(g_, *t);
  const Bytes k = RandomScalar(bytes_);
  ExpectSame(curve_.Multiply(BigNumber::FromBigEndian(k.data(), k.size()), gt, ScalarBits()),
             oracle_.Multiply(k, ToOracle(gt)));
  BigNumber rr = r_;
  // r (G + T) is compared with the oracle rather than with a fixed point.
  ExpectSame(curve_.Multiply(rr, gt, ScalarBits()), oracle_.Multiply(fixture_.r, ToOracle(gt)));
}

// Names the suites M167, M211 and M168 from the field degree.
INSTANTIATE_TEST_SUITE_P(Curves, BinaryCurveTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "M" + std::to_string(info.param.m); });

}  // namespace
}  // namespace kx
