// The EC-161 library on the fixture's GF(2^168) curve carried into the tower form: keys and
// Diffie-Hellman x-coordinates against OpenSSL on the same curve in the polynomial basis (an
// isomorphic copy: the x-coordinates are the same elements), Nyberg-Rueppel with the program's
// nonce, validation and every LibError value.
#include <gtest/gtest.h>

#include <random>

#include "libraries/Ec161Library.h"
#include "support/BinaryCurveOracle.h"
#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"

namespace kx {
namespace {

using test::Bytes;

class FixedRandom : public RandomSource {
 public:
  void Fill(std::uint8_t* out, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(rng());
  }
  std::mt19937 rng{161};
};

class Ec161LibraryTest : public ::testing::Test {
 protected:
  // The constructor body runs in a fixed order: the coefficient byte first, then s from it, then b
  // and the generator carried into the tower form, and only then SetCurve. Every test therefore
  // starts with lib_ already holding the curve.
  Ec161LibraryTest() : fixture_(test::TestCurveFor(168)), oracle_(fixture_), lib_(random_) {
    // The coefficient byte: the first whose element c11 = a has trace 1, like the fixture's a.
    const Gf2mElement aFixture = Poly(fixture_.a);
    // Only bytes below 0x80 are tried. CurveValidation expects SetCurve to refuse a coefficient
    // byte with the top bit set.
    for (a_ = 1; a_ < 0x80; ++a_) {
      TowerField168::Coefficients c{};
      c[11] = a_;
      aTower_ = tower_.ToPolynomial(c);
      // Stopping at trace 1 gives a and a' the same trace, so a + a' has trace 0. The equation s^2
      // + s = a + a' then has a root, and the dereference below relies on that.
      if (field_.Trace(aTower_) == 1) break;
    }
    // (x, y) -> (x, y + s x) with s^2 + s = a + a' carries the fixture's curve onto ours.
    s_ = *field_.SolveQuadratic(Gf2mField::Add(aFixture, aTower_));
    // The map leaves b and every x-coordinate as they are, so b only changes basis.
    b_ = Tower(Poly(fixture_.b));
    const Gf2mPoint g = Ours(Poly(fixture_.gx), Poly(fixture_.gy));
    // The compressed generator is 22 bytes: the 21-byte tower x, then one byte holding the
    // compression bit.
    lib_.SetCurve(a_, b_, fixture_.r, static_cast<std::uint8_t>(fixture_.h), CompressedOnCurve(g));
  }

  static Gf2mElement Poly(const Bytes& b) { return Gf2mField::FromBigEndian(b.data(), b.size()); }
  // 21 bytes hold the 168 bits of one packed tower element.
  Bytes Tower(const Gf2mElement& e) const {
    Bytes out(21);
    TowerField168::Pack(tower_.FromPolynomial(e), out.data());
    return out;
  }
  // Adding s·x to y moves a point of the fixture's curve onto the library's curve; x passes
  // through unchanged.
  Gf2mPoint Ours(const Gf2mElement& x, const Gf2mElement& y) const {
    return {x, Gf2mField::Add(y, field_.Mul(s_, x)), false};
  }
  // The compression bit computed here: bit 0 of c23 of y/x.
  Bytes CompressedOnCurve(const Gf2mPoint& p) const {
    Bytes out = Tower(p.x);
    // The division by x needs x nonzero, as it is for the fixture's generator.
    out.push_back(tower_.FromPolynomial(field_.Mul(p.y, field_.Inv(p.x)))[23] & 1);
    return out;
  }
  // Library points come out here as big-endian polynomial-basis coordinates on the fixture's
  // curve, which is the form OpenSSL is compared in.
  test::OpenSslBinaryCurve::Point OracleFromCompressed(const Bytes& q) const {
    const auto p = lib_.Decompress(q);
    EXPECT_TRUE(p.has_value());
    // Back to the fixture's curve: y - s x.
    const Gf2mElement y = Gf2mField::Add(p->y, field_.Mul(s_, p->x));
    test::OpenSslBinaryCurve::Point out{Bytes(21), Bytes(21)};
    Gf2mField::ToBigEndian(p->x, out.x.data(), 21);
    Gf2mField::ToBigEndian(y, out.y.data(), 21);
    return out;
  }
  // Test inputs come from rng_, a generator separate from random_. The library's own draws
  // therefore never shift the inputs a test makes.
  Bytes RandomBytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  template <class F>
  void ExpectCode(std::uint16_t code, F&& f) {
    try {
      f();
      ADD_FAILURE() << "no LibError";
    } catch (const LibErrorException& e) {
      EXPECT_EQ(e.code(), code);
    }
  }

  const test::TestCurve& fixture_;
  test::OpenSslBinaryCurve oracle_;
  const TowerField168& tower_ = TowerField168::Instance();
  Gf2mField field_{Gf2mFieldId::k168};
  FixedRandom random_;
  Ec161Library lib_;
  std::uint8_t a_ = 0;
  Gf2mElement aTower_{}, s_{};
  Bytes b_;
  std::mt19937_64 rng_{1610};
};

TEST_F(Ec161LibraryTest, PublicKeysAndDiffieHellmanAgreeWithOpenSsl) {
  ASSERT_TRUE(lib_.group().has_value());
  const BigNumber r = BigNumber::FromBigEndian(fixture_.r.data(), 21);
  for (int n = 0; n < 3; ++n) {
    // Seeds of 30 and 21 bytes both reduce to 21-byte keys.
    const Bytes d1 = lib_.ReducePrivateKey(RandomBytes(30));
    const Bytes d2 = lib_.ReducePrivateKey(RandomBytes(21));
    const Bytes q1 = lib_.PublicKey(d1, true), q2 = lib_.PublicKey(d2, true);
    ASSERT_EQ(q1.size(), 22u);
    // The uncompressed form is x then y, 21 bytes each, so its first half must equal the
    // compressed x.
    const Bytes full = lib_.PublicKey(d1, false);
    ASSERT_EQ(full.size(), 42u);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 21), Bytes(q1.begin(), q1.begin() + 21));
    // The oracle computes d1·G on the fixture's curve. The library's point is mapped back before
    // the comparison.
    const auto expected = oracle_.Multiply(d1);
    EXPECT_EQ(OracleFromCompressed(q1).x, expected->x);
    EXPECT_EQ(OracleFromCompressed(q1).y, expected->y);

    const Bytes secret = lib_.DiffieHellman(q2, d1);
    EXPECT_EQ(secret, lib_.DiffieHellman(q1, d2));
    // d' = d mod r and 0 mod h: x(d' Q2) = x(h (d h^-1 mod r) Q2).
    BigNumber hinv(static_cast<std::uint32_t>(fixture_.h));
    // The inverse exists only because h and r are coprime.
    ASSERT_TRUE(hinv.ModInverse(r));
    BigNumber k = BigNumber::FromBigEndian(d1.data(), 21);
    k.Multiply(hinv);
    k.Remainder(r);
    // For example, h = 2, r = 7 and d = 3 give h^-1 = 4 and 3·4 mod 7 = 5. Multiplying by 2 gives
    // k = 10, which is 3 mod 7 and 0 mod 2.
    k.MultiplyWord(static_cast<std::uint32_t>(fixture_.h));
    // h times a residue below r can need more than 21 bytes, so 22 are written.
    Bytes kBytes(22);
    k.ToBigEndian(kBytes.data(), kBytes.size());
    const auto shared = oracle_.Multiply(kBytes, OracleFromCompressed(q2));
    // OpenSSL's x is a polynomial-basis element; converting it to the tower bytes gives the
    // library's secret.
    EXPECT_EQ(secret, Tower(Poly(shared->x)));
  }
}

TEST_F(Ec161LibraryTest, NybergRueppelWithTheProgramsNonce) {
  const Bytes d = lib_.ReducePrivateKey(RandomBytes(21));
  const Bytes q = lib_.PublicKey(d, true);
  const Bytes hash = RandomBytes(20), nonce = RandomBytes(20);
  const Bytes sig = lib_.SignNybergRueppel(hash, d, nonce);
  EXPECT_EQ(sig, lib_.SignNybergRueppel(hash, d, nonce));  // the nonce decides everything
  EXPECT_TRUE(lib_.VerifyNybergRueppel(sig, hash, q));
  // r = x(kG) + e with x in its external form read as a number.
  const auto kg = oracle_.Multiply(nonce);
  BigNumber r = BigNumber::FromBigEndian(Tower(Poly(kg->x)).data(), 21);
  r.Add(BigNumber::FromBigEndian(hash.data(), 20));
  r.Remainder(BigNumber::FromBigEndian(fixture_.r.data(), 21));
  EXPECT_EQ(BigNumber::FromBigEndian(sig.data(), 21), r);

  Bytes tampered = hash;
  // Changing the lowest hash bit changes e, so x(kG) recovered from r no longer matches.
  tampered[19] ^= 1;
  EXPECT_FALSE(lib_.VerifyNybergRueppel(sig, tampered, q));
  // r + order acts as its residue; r = order is r = 0 and fails.
  BigNumber shifted = BigNumber::FromBigEndian(sig.data(), 21);
  shifted.Add(BigNumber::FromBigEndian(fixture_.r.data(), 21));
  Bytes sig2 = sig;
  shifted.ToBigEndian(sig2.data(), 21);
  EXPECT_TRUE(lib_.VerifyNybergRueppel(sig2, hash, q));
  // The first 21 bytes, the r half, are overwritten with the order itself.
  std::copy(fixture_.r.begin(), fixture_.r.end(), sig2.begin());
  EXPECT_FALSE(lib_.VerifyNybergRueppel(sig2, hash, q));
}

TEST_F(Ec161LibraryTest, CurveValidation) {
  const Bytes g = lib_.Compress(lib_.group()->generator);
  // The order is odd, so flipping bit 0 makes it even. Flipping bit 1 keeps it odd but changes its
  // value.
  Bytes even = fixture_.r;
  even.back() ^= 1;
  Bytes composite = fixture_.r;
  composite.back() ^= 2;
  const auto h = static_cast<std::uint8_t>(fixture_.h);
  // A second library shares random_ and starts with no curve.
  Ec161Library fresh(random_);
  ExpectCode(0x4501, [&] { fresh.SetCurve(a_, b_, fixture_.r, 4, g); });  // h not 2 mod 4
  ExpectCode(0x4501,
             [&] { fresh.SetCurve(a_, b_, fixture_.r, static_cast<std::uint8_t>(h + 4), g); });
  ExpectCode(0x4501, [&] { fresh.SetCurve(a_, b_, even, h, g); });
  ExpectCode(0x4501, [&] { fresh.SetCurve(a_, b_, composite, h, g); });
  ExpectCode(0x4501, [&] { fresh.SetCurve(a_, Bytes(21, 0), fixture_.r, h, g); });
  ExpectCode(0x4501,
             [&] { fresh.SetCurve(static_cast<std::uint8_t>(a_ | 0x80), b_, fixture_.r, h, g); });
  // The point (0, sqrt b) is no generator.
  ExpectCode(0x4501, [&] { fresh.SetCurve(a_, b_, fixture_.r, h, Bytes(22, 0)); });
  // None of the seven refusals installed a curve.
  EXPECT_FALSE(fresh.group().has_value());
  ExpectCode(0x4502, [&] { fresh.ReducePrivateKey(Bytes(21, 1)); });
  ExpectCode(0x4502, [&] { fresh.PublicKey(Bytes(21, 1), true); });
  ExpectCode(0x4502, [&] { fresh.DiffieHellman(g, Bytes(21, 1)); });
  ExpectCode(0x4502, [&] { fresh.SignNybergRueppel(Bytes(20), Bytes(21, 1), Bytes(20, 1)); });
  ExpectCode(0x4502, [&] { fresh.VerifyNybergRueppel(Bytes(42), Bytes(20), g); });
  // The same arguments are accepted afterwards, so the refusals left fresh usable.
  fresh.SetCurve(a_, b_, fixture_.r, h, g);
  EXPECT_TRUE(fresh.group().has_value());
}

TEST_F(Ec161LibraryTest, LibErrorValues) {
  const Bytes d = lib_.ReducePrivateKey(RandomBytes(21));
  const Bytes q = lib_.PublicKey(d, true);
  // A seed equal to r reduces to 0 and is refused with 0x4504, not 0x4503.
  ExpectCode(0x4504, [&] { lib_.ReducePrivateKey(fixture_.r); });
  // Accepted lengths are 20-byte hashes and nonces and 21-byte keys; any other length is 0x4504.
  ExpectCode(0x4504, [&] { lib_.SignNybergRueppel(Bytes(21), d, Bytes(20)); });
  ExpectCode(0x4504, [&] { lib_.SignNybergRueppel(Bytes(20), d, Bytes(19)); });
  ExpectCode(0x4504, [&] { lib_.SignNybergRueppel(Bytes(20), Bytes(20, 1), Bytes(20)); });
  // Keys that are 0 modulo r, whether zero or r itself, give 0x4503.
  ExpectCode(0x4503, [&] { lib_.SignNybergRueppel(Bytes(20), Bytes(21, 0), Bytes(20)); });
  ExpectCode(0x4503, [&] { lib_.SignNybergRueppel(Bytes(20), fixture_.r, Bytes(20)); });
  ExpectCode(0x4503, [&] { lib_.DiffieHellman(q, Bytes(21, 0)); });
  ExpectCode(0x4503, [&] { lib_.PublicKey(Bytes(21, 0), true); });
  ExpectCode(0x4504, [&] { lib_.DiffieHellman(Bytes(q.begin(), q.end() - 1), d); });
  ExpectCode(0x4504, [&] { lib_.VerifyNybergRueppel(Bytes(41), Bytes(20), q); });
  ExpectCode(0x4504, [&] { lib_.VerifyNybergRueppel(Bytes(42), Bytes(21), q); });
  // The point of order 2: d' is a multiple of h, the shared point is at infinity.
  ExpectCode(0x4504, [&] { lib_.DiffieHellman(Bytes(22, 0), d); });
  // x-coordinates without a point.
  int refused = 0;
  // Only refusals with code 0x4504 are allowed. Sixteen random strings make it all but certain
  // that at least one is refused.
  for (int n = 0; n < 16; ++n) {
    try {
      lib_.DiffieHellman(RandomBytes(22), d);
    } catch (const LibErrorException& e) {
      EXPECT_EQ(e.code(), 0x4504);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

// Every function once through P-code, the results read back from machine memory and compared
// with the same calls made here.
TEST_F(Ec161LibraryTest, EveryFunctionThroughPCode) {
  constexpr std::uint32_t kD = 0x2300, kQ = 0x2340, kQFull = 0x2380, kSecret = 0x2400,
                          kSig = 0x2440, kResult = 0x2500;
  const Bytes g = lib_.Compress(lib_.group()->generator);
  const Bytes seed = RandomBytes(25), hash = RandomBytes(20), nonce = RandomBytes(20);
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  test::ProgramBuilder p;
  // The bytes pushed here total 1 + 21 + 21 + 1 + 22 = 66, which ADJSP -66 pops after SetCurve.
  p.B(a_);
  for (const Bytes* part : {static_cast<const Bytes*>(&b_), &fixture_.r}) {
    for (std::uint8_t byte : *part) p.B(byte);
  }
  p.B(fixture_.h);
  for (std::uint8_t byte : g) p.B(byte);
  p.Call(3, 1).Op("ADJSP -66");
  // Each argument takes 6 stack bytes: two arguments pop 12, three pop 18, four pop 24.
  p.Fixed(21, kD).Str(text(seed)).Call(3, 2).Op("ADJSP -12");
  p.Fixed(22, kQ).Fixed(21, kD).Call(3, 3).Op("ADJSP -12");
  p.Fixed(42, kQFull).Fixed(21, kD).Call(3, 7).Op("ADJSP -12");
  p.Fixed(21, kSecret).Fixed(22, kQ).Fixed(21, kD).Call(3, 4).Op("ADJSP -18");
  p.Fixed(42, kSig).Str(text(hash)).Fixed(21, kD).Str(text(nonce)).Call(3, 5).Op("ADJSP -24");
  // I(7) reserves the result slot. ADJSP -18 pops only the three arguments, leaving the verify
  // result for STI.G to store.
  p.I(7).Fixed(42, kSig).Str(text(hash)).Fixed(22, kQ).Call(3, 6).Op("ADJSP -18");
  p.Op("STI.G " + test::Hex(kResult));
  p.Fixed(21, kD).Str(text(fixture_.r)).Call(3, 2).Op("ADJSP -12");  // seed = r: 0x4504
  auto m = test::LoadProgram(p.Source());
  ASSERT_TRUE(test::RunProgram(*m).ended);
  auto memory = [&](std::uint32_t a, std::size_t n) {
    return Bytes(m->Memory() + a, m->Memory() + a + n);
  };
  const Bytes d = lib_.ReducePrivateKey(seed);
  EXPECT_EQ(memory(kD, 21), d);
  EXPECT_EQ(memory(kQ, 22), lib_.PublicKey(d, true));
  EXPECT_EQ(memory(kQFull, 42), lib_.PublicKey(d, false));
  EXPECT_EQ(memory(kSecret, 21), lib_.DiffieHellman(lib_.PublicKey(d, true), d));
  EXPECT_EQ(memory(kSig, 42), lib_.SignNybergRueppel(hash, d, nonce));
  // -1 is the true value from the verify call.
  EXPECT_EQ(static_cast<std::int16_t>(m->Read16(kResult)), -1);
  // LibError holds the code from the last call, the seed equal to r.
  EXPECT_EQ(m->SysWord(sys::kLibError), 0x4504);

  for (int missing : {0, 8, 11}) {
    // SYSCALL 0xC3 is library 3 (0xC0 + 3); functions 0, 8 and 11 end with P-code error 21.
    auto bad = test::LoadProgram(" SYSCALL 0xC3, " + std::to_string(missing) + "\n END");
    EXPECT_EQ(test::PCodeErrorOf(test::RunProgram(*bad)), "21") << missing;
  }
}

}  // namespace
}  // namespace kx
