// The EC-167 and EC-211 libraries on curves found by point counting, against OpenSSL: public
// keys, Diffie-Hellman secrets and ECDSA signatures both ways; Nyberg-Rueppel round trips and
// the residue rule that differs between the two; every LibError value; the nonce size.
#include <gtest/gtest.h>

#include <random>

#include "libraries/Ec2mLibrary.h"
#include "support/BinaryCurveOracle.h"
#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"

namespace kx {
namespace {

using test::Bytes;

class ScriptedRandom : public RandomSource {
 public:
  void Fill(std::uint8_t* out, std::size_t length) override {
    lastDraw.clear();
    for (std::size_t i = 0; i < length; ++i)
      lastDraw.push_back(out[i] = static_cast<std::uint8_t>(rng()));
  }
  std::mt19937_64 rng{7};
  Bytes lastDraw;
};

struct ProfileCase {
  const Ec2mProfile* profile;
  int m;
};

class Ec2mLibraryTest : public ::testing::TestWithParam<ProfileCase> {
 protected:
  Ec2mLibraryTest()
      : fixture_(test::TestCurveFor(GetParam().m)),
        e_(GetParam().profile->elementBytes),
        oracle_(fixture_),
        lib_(*GetParam().profile, random_),
        privateKey_(e_, 0xEE),
        publicKey_(e_, 0xEE) {}

  std::uint16_t Code(std::uint8_t low) const {
    return static_cast<std::uint16_t>(GetParam().profile->errorByte << 8 | low);
  }
  Ec2mLibrary::KeyVariables Keys() { return {privateKey_, publicKey_}; }
  // The fixture's generator in the compressed form.
  Bytes CompressedGenerator() const {
    const Gf2mField f(GetParam().profile->field);
    const BinaryCurve c(f, Gf2mField::FromBigEndian(fixture_.a.data(), e_),
                        Gf2mField::FromBigEndian(fixture_.b.data(), e_));
    const Gf2mPoint g{Gf2mField::FromBigEndian(fixture_.gx.data(), e_),
                      Gf2mField::FromBigEndian(fixture_.gy.data(), e_), false};
    Bytes out = fixture_.gx;
    if (c.CompressionBit(g, Gf2mElement{1, 0, 0, 0})) out[0] |= 0x80;
    return out;
  }
  void SetCurve(const Bytes& r, const Bytes& g) {
    lib_.SetCurve(fixture_.a.back(), fixture_.b, r, g, Keys());
  }
  void SetFixtureCurve() { SetCurve(fixture_.r, CompressedGenerator()); }
  Bytes RandomBytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  template <class F>
  void ExpectCode(std::uint8_t low, F&& f) {
    try {
      f();
      ADD_FAILURE() << "no LibError";
    } catch (const LibErrorException& e) {
      EXPECT_EQ(e.code(), Code(low));
    }
  }
  // The public key (uncompressed) for the oracle from the library's compressed form.
  test::OpenSslBinaryCurve::Point Uncompressed(const Bytes& compressed) {
    const auto p = lib_.Decompress(compressed);
    EXPECT_TRUE(p && !p->infinity);
    test::OpenSslBinaryCurve::Point out{Bytes(e_), Bytes(e_)};
    Gf2mField::ToBigEndian(p->x, out.x.data(), e_);
    Gf2mField::ToBigEndian(p->y, out.y.data(), e_);
    return out;
  }
  BigNumber Order() const { return BigNumber::FromBigEndian(fixture_.r.data(), e_); }

  const test::TestCurve& fixture_;
  std::size_t e_;
  test::OpenSslBinaryCurve oracle_;
  ScriptedRandom random_;
  Ec2mLibrary lib_;
  Bytes privateKey_, publicKey_;
  std::mt19937_64 rng_{11};
};

TEST_P(Ec2mLibraryTest, KeysAndDiffieHellmanAgreeWithOpenSsl) {
  SetFixtureCurve();
  EXPECT_EQ(privateKey_, Bytes(e_, 0));  // a new curve clears the private key
  for (int n = 0; n < 3; ++n) {
    const Bytes seed1 = RandomBytes(40), seed2 = RandomBytes(e_);
    lib_.SetPrivateKey(seed2, Keys());
    const Bytes d2 = privateKey_, q2 = publicKey_;
    lib_.SetPrivateKey(seed1, Keys());
    const Bytes d1 = privateKey_, q1 = publicKey_;
    BigNumber expected = BigNumber::FromBigEndian(seed1.data(), seed1.size());
    expected.Remainder(Order());
    EXPECT_EQ(BigNumber::FromBigEndian(d1.data(), e_), expected);
    const auto oq1 = oracle_.Multiply(d1);
    EXPECT_EQ(Uncompressed(q1).x, oq1->x);
    EXPECT_EQ(Uncompressed(q1).y, oq1->y);

    // d' = d or d + r, whichever is even, times the other public key.
    const Bytes secret = lib_.DiffieHellman(q2, Keys());
    BigNumber d1Even = BigNumber::FromBigEndian(d1.data(), e_);
    if (d1Even.IsOdd()) d1Even.Add(Order());
    Bytes d1EvenBytes(e_ + 1);
    d1Even.ToBigEndian(d1EvenBytes.data(), d1EvenBytes.size());
    EXPECT_EQ(secret, oracle_.Multiply(d1EvenBytes, Uncompressed(q2))->x);
    // The other side agrees: d2' d1' G and d1' d2' G have one x.
    privateKey_ = d2;
    const Bytes other = lib_.DiffieHellman(q1, Keys());
    EXPECT_EQ(other, secret);
  }
}

TEST_P(Ec2mLibraryTest, EcdsaSignaturesVerifyBothWaysWithOpenSsl) {
  SetFixtureCurve();
  lib_.SetPrivateKey(RandomBytes(e_), Keys());
  const auto q = Uncompressed(publicKey_);
  const std::size_t whole = GetParam().profile->hashWholeBytes;
  for (std::size_t hashLength : {std::size_t{20}, whole, std::size_t{32}, std::size_t{64}}) {
    const Bytes hash = RandomBytes(hashLength);
    const Bytes sig = lib_.SignEcdsa(hash, Keys());
    ASSERT_EQ(sig.size(), 2 * e_);
    const test::OracleSignature ours{Bytes(sig.begin(), sig.begin() + e_),
                                     Bytes(sig.begin() + e_, sig.end())};
    EXPECT_TRUE(oracle_.Verify(q, hash, ours)) << hashLength;
    EXPECT_TRUE(lib_.VerifyEcdsa(sig, hash, publicKey_));
    const test::OracleSignature theirs = oracle_.Sign(privateKey_, hash);
    Bytes theirBytes = theirs.r;
    theirBytes.insert(theirBytes.end(), theirs.s.begin(), theirs.s.end());
    EXPECT_TRUE(lib_.VerifyEcdsa(theirBytes, hash, publicKey_)) << hashLength;
    Bytes tampered = hash;
    tampered[0] ^= 1;
    EXPECT_FALSE(lib_.VerifyEcdsa(sig, tampered, publicKey_));
  }
  // Option 1 keeps one bit less of a long hash: OpenSSL (which keeps the order's bits)
  // then verifies it only for a hash whose leftmost bits repeat.
  EXPECT_FALSE(lib_.SetHashOption(true));
  EXPECT_TRUE(lib_.SetHashOption(true));
  const Bytes hash(32, 0xFF);
  const Bytes sig = lib_.SignEcdsa(hash, Keys());
  const test::OracleSignature ours{Bytes(sig.begin(), sig.begin() + e_),
                                   Bytes(sig.begin() + e_, sig.end())};
  EXPECT_FALSE(oracle_.Verify(q, hash, ours));
  EXPECT_TRUE(lib_.VerifyEcdsa(sig, hash, publicKey_));
  EXPECT_TRUE(lib_.SetHashOption(false));
  EXPECT_FALSE(lib_.VerifyEcdsa(sig, hash, publicKey_));
}

TEST_P(Ec2mLibraryTest, NybergRueppelRoundTripAndResidues) {
  SetFixtureCurve();
  lib_.SetPrivateKey(RandomBytes(e_), Keys());
  const Bytes hash = RandomBytes(32);
  Bytes sig = lib_.SignNybergRueppel(hash, Keys());
  EXPECT_TRUE(lib_.VerifyNybergRueppel(sig, hash, publicKey_));
  Bytes tampered = hash;
  tampered[31] ^= 0x80;  // beyond the leftmost bits in use for EC-167 (166 of 256): no change
  Bytes tamperedHigh = hash;
  tamperedHigh[0] ^= 1;
  EXPECT_FALSE(lib_.VerifyNybergRueppel(sig, tamperedHigh, publicKey_));
  EXPECT_TRUE(lib_.VerifyNybergRueppel(sig, tampered, publicKey_));
  // r + order: a residue for EC-167, refused by EC-211.
  BigNumber r = BigNumber::FromBigEndian(sig.data(), e_);
  r.Add(Order());
  Bytes shifted = sig;
  r.ToBigEndian(shifted.data(), e_);
  EXPECT_EQ(lib_.VerifyNybergRueppel(shifted, hash, publicKey_),
            !GetParam().profile->nybergRueppelRangeCheck);
  // r = 0 and r = order never verify.
  Bytes zero = sig;
  std::fill(zero.begin(), zero.begin() + static_cast<long>(e_), 0);
  EXPECT_FALSE(lib_.VerifyNybergRueppel(zero, hash, publicKey_));
  Bytes order = sig;
  std::copy(fixture_.r.begin(), fixture_.r.end(), order.begin());
  EXPECT_FALSE(lib_.VerifyNybergRueppel(order, hash, publicKey_));
}

TEST_P(Ec2mLibraryTest, NonceHasSixtyFourBitsMoreThanTheOrder) {
  SetFixtureCurve();
  lib_.SetPrivateKey(RandomBytes(e_), Keys());
  const Bytes hash = RandomBytes(16);
  const Bytes sig = lib_.SignEcdsa(hash, Keys());
  const BigNumber n = Order();
  EXPECT_EQ(random_.lastDraw.size(), (n.BitLength() + 64 + 7) / 8);
  // k = s^-1 (e + d r) mod n equals the drawn bytes reduced modulo n.
  BigNumber k = BigNumber::FromBigEndian(sig.data(), e_);
  k.Multiply(BigNumber::FromBigEndian(privateKey_.data(), e_));
  k.Add(BigNumber::FromBigEndian(hash.data(), hash.size()));
  BigNumber sInv = BigNumber::FromBigEndian(sig.data() + e_, e_);
  ASSERT_TRUE(sInv.ModInverse(n));
  k.Multiply(sInv);
  k.Remainder(n);
  BigNumber drawn = BigNumber::FromBigEndian(random_.lastDraw.data(), random_.lastDraw.size());
  drawn.Remainder(n);
  EXPECT_EQ(k, drawn);
}

TEST_P(Ec2mLibraryTest, InvalidCurvesAreRefusedAndChangeNothing) {
  const Bytes g = CompressedGenerator();
  Bytes even = fixture_.r;
  even.back() ^= 1;
  Bytes shortR = fixture_.r;
  shortR[0] = 0;
  shortR[1] |= 0x80;  // one bit less, still odd
  Bytes composite = fixture_.r;
  composite.back() ^= 2;  // odd, right size, almost surely not prime
  Bytes farFromHasse = fixture_.r;
  farFromHasse[2] ^= 0x40;
  Bytes gOther = g;
  gOther[0] ^= 0x80;  // -G: still of order r, valid
  Bytes gAbsent(e_, 0);
  const std::vector<std::pair<Bytes, Bytes>> bad = {
      {even, g}, {shortR, g}, {composite, g}, {farFromHasse, g}, {fixture_.r, gAbsent}};
  for (const auto& [r, gen] : bad) ExpectCode(0x01, [&, r = r, gen = gen] { SetCurve(r, gen); });
  ExpectCode(0x01, [&] { lib_.SetCurve(fixture_.a.back(), Bytes(e_, 0), fixture_.r, g, Keys()); });
  EXPECT_FALSE(lib_.group().has_value());
  EXPECT_EQ(privateKey_, Bytes(e_, 0xEE));  // a refused curve leaves the key variable alone

  SetCurve(fixture_.r, gOther);
  lib_.SetPrivateKey(RandomBytes(e_), Keys());
  const Bytes key = privateKey_;
  ExpectCode(0x01, [&] { SetCurve(even, g); });
  EXPECT_EQ(privateKey_, key);
  EXPECT_TRUE(lib_.group().has_value());
  // The point (0, sqrt b) has order 2: not a generator.
  Bytes t(e_, 0);
  t[0] = 0x80;
  ExpectCode(0x01, [&] { SetCurve(fixture_.r, t); });
}

TEST_P(Ec2mLibraryTest, LibErrorValues) {
  const Bytes hash(20, 1);
  ExpectCode(0x02, [&] { lib_.SetPrivateKey(hash, Keys()); });
  ExpectCode(0x02, [&] { lib_.DiffieHellman(publicKey_, Keys()); });
  ExpectCode(0x02, [&] { lib_.SignNybergRueppel(hash, Keys()); });
  ExpectCode(0x02, [&] { lib_.VerifyNybergRueppel(Bytes(2 * e_), hash, publicKey_); });
  ExpectCode(0x02, [&] { lib_.SignEcdsa(hash, Keys()); });
  ExpectCode(0x02, [&] { lib_.VerifyEcdsa(Bytes(2 * e_), hash, publicKey_); });
  SetFixtureCurve();
  // Signing after a new curve: the private key variable was cleared.
  ExpectCode(0x03, [&] { lib_.SignEcdsa(hash, Keys()); });
  ExpectCode(0x03, [&] { lib_.SignNybergRueppel(hash, Keys()); });
  ExpectCode(0x03, [&] { lib_.DiffieHellman(publicKey_, Keys()); });
  // A key equal to the order is 0 modulo the order.
  privateKey_ = fixture_.r;
  ExpectCode(0x03, [&] { lib_.SignEcdsa(hash, Keys()); });
  ExpectCode(0x04, [&] { lib_.SetPrivateKey(fixture_.r, Keys()); });
  ExpectCode(0x06, [&] { lib_.SetPrivateKey(hash, {{}, publicKey_}); });
  ExpectCode(0x06, [&] { lib_.SignEcdsa(hash, {{}, publicKey_}); });
  ExpectCode(0x06, [&] { lib_.DiffieHellman(publicKey_, {{}, publicKey_}); });

  // Without a public key variable only the private key is stored.
  const Bytes before = publicKey_;
  lib_.SetPrivateKey(hash, {privateKey_, {}});
  EXPECT_EQ(publicKey_, before);
  lib_.SetPrivateKey(hash, Keys());
  const Bytes q = publicKey_;
  ExpectCode(0x04, [&] { lib_.DiffieHellman(Bytes(q.begin(), q.end() - 1), Keys()); });
  ExpectCode(0x04, [&] { lib_.VerifyEcdsa(Bytes(2 * e_ - 1), hash, q); });
  ExpectCode(0x04, [&] { lib_.VerifyNybergRueppel(Bytes(2 * e_), hash, Bytes(e_ + 1)); });
  // A point of order 2: d' is even, the shared point is at infinity.
  Bytes t(e_, 0);
  t[0] = 0x80;
  ExpectCode(0x04, [&] { lib_.DiffieHellman(t, Keys()); });
  // An x-coordinate without a point.
  int refused = 0;
  for (int n = 0; n < 16; ++n) {
    Bytes x = RandomBytes(e_);
    x[0] &= static_cast<std::uint8_t>(0xFF >> (8 * e_ - GetParam().m));
    try {
      lib_.DiffieHellman(x, Keys());
    } catch (const LibErrorException& e) {
      EXPECT_EQ(e.code(), Code(0x04));
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  // The public key at infinity verifies nothing.
  EXPECT_FALSE(lib_.VerifyEcdsa(lib_.SignEcdsa(hash, Keys()), hash, Bytes(e_, 0)));
}

TEST_P(Ec2mLibraryTest, PointWithZeroXCompressesToTheTopBitAlone) {
  SetFixtureCurve();
  Bytes t(e_, 0);
  t[0] = 0x80;
  const auto p = lib_.Decompress(t);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->infinity);
  EXPECT_EQ(lib_.Compress(*p), t);
  EXPECT_EQ(lib_.Compress(Gf2mPoint{}), Bytes(e_, 0));
}

// Through P-code: key variables declared in the system area, the curve pushed as raw bytes,
// every function once, results read back from machine memory and checked against OpenSSL.
class Ec2mProgram : public Ec2mLibraryTest {
 protected:
  static constexpr std::uint32_t kPrivate = 0x2300, kPublic = 0x2340, kSecret = 0x2400,
                                 kEcdsa = 0x2440, kNr = 0x24A0, kResults = 0x2500;
  int Library() const { return GetParam().m == 167 ? 8 : 12; }
  std::string KeyVariable(bool isPrivate) const {
    return std::string("$EC") + std::to_string(GetParam().m) +
           (isPrivate ? "PrivateKey" : "PublicKey");
  }
  // Declares the key variables and sets the fixture's curve.
  void Prologue(test::ProgramBuilder& p, std::uint32_t privateAddress = kPrivate) const {
    p.L(privateAddress)
        .Op("STL.G " + KeyVariable(true))
        .L(kPublic)
        .Op("STL.G " + KeyVariable(false));
    p.B(fixture_.a.back());
    for (const Bytes* part : {&fixture_.b, &fixture_.r}) {
      for (std::uint8_t byte : *part) p.B(byte);
    }
    for (std::uint8_t byte : CompressedGenerator()) p.B(byte);
    p.Call(Library(), 1).Op("ADJSP " + std::to_string(-static_cast<int>(3 * e_ + 1)));
  }
  Bytes Memory(test::TestMachine& m, std::uint32_t address, std::size_t n) const {
    return Bytes(m.Memory() + address, m.Memory() + address + n);
  }
  static std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
};

TEST_P(Ec2mProgram, EveryFunctionThroughPCode) {
  const Bytes seed = RandomBytes(30), hash = RandomBytes(32);
  const int lib = Library();
  const int e = static_cast<int>(e_);
  test::ProgramBuilder p;
  Prologue(p);
  p.Str(Text(seed)).Call(lib, 2).Op("ADJSP -6");
  p.Fixed(e_, kSecret).Fixed(e_, kPublic).Call(lib, 3).Op("ADJSP -12");
  p.Fixed(2 * e_, kEcdsa).Str(Text(hash)).Call(lib, 7).Op("ADJSP -12");
  p.I(7).Fixed(2 * e_, kEcdsa).Str(Text(hash)).Fixed(e_, kPublic).Call(lib, 8).Op("ADJSP -18");
  p.Op("STI.G " + test::Hex(kResults));
  p.Fixed(2 * e_, kNr).Str(Text(hash)).Call(lib, 4).Op("ADJSP -12");
  p.I(7).Fixed(2 * e_, kNr).Str(Text(hash)).Fixed(e_, kPublic).Call(lib, 5).Op("ADJSP -18");
  p.Op("STI.G " + test::Hex(kResults + 2));
  p.I(5).I(1).Call(lib, 11).Op("ADJSP -2").Op("STI.G " + test::Hex(kResults + 4));
  p.I(5).I(1).Call(lib, 11).Op("ADJSP -2").Op("STI.G " + test::Hex(kResults + 6));
  auto m = test::LoadProgram(p.Source());
  ASSERT_TRUE(test::RunProgram(*m).ended);
  EXPECT_EQ(m->SysWord(sys::kLibError), 0);

  const Bytes d = Memory(*m, kPrivate, e_);
  BigNumber expected = BigNumber::FromBigEndian(seed.data(), seed.size());
  expected.Remainder(Order());
  EXPECT_EQ(BigNumber::FromBigEndian(d.data(), e_), expected);
  lib_.SetCurve(fixture_.a.back(), fixture_.b, fixture_.r, CompressedGenerator(), Keys());
  const auto q = oracle_.Multiply(d);
  EXPECT_EQ(Uncompressed(Memory(*m, kPublic, e_)).y, q->y);
  // The secret of the key with its own public key: x(d' d G).
  BigNumber dd = BigNumber::FromBigEndian(d.data(), e_);
  if (dd.IsOdd()) dd.Add(Order());
  Bytes ddBytes(e_ + 1);
  dd.ToBigEndian(ddBytes.data(), ddBytes.size());
  EXPECT_EQ(Memory(*m, kSecret, e_), oracle_.Multiply(ddBytes, *q)->x);
  const Bytes sig = Memory(*m, kEcdsa, 2 * e_);
  EXPECT_TRUE(oracle_.Verify(
      *q, hash, {Bytes(sig.begin(), sig.begin() + e), Bytes(sig.begin() + e, sig.end())}));
  EXPECT_EQ(static_cast<std::int16_t>(m->Read16(kResults)), -1);      // ECDSA verified
  EXPECT_EQ(static_cast<std::int16_t>(m->Read16(kResults + 2)), -1);  // Nyberg-Rueppel verified
  EXPECT_EQ(static_cast<std::int16_t>(m->Read16(kResults + 4)), 0);   // option was 0
  EXPECT_EQ(static_cast<std::int16_t>(m->Read16(kResults + 6)), -1);  // then 1
}

TEST_P(Ec2mProgram, FailuresThroughPCode) {
  const int lib = Library();
  for (int missing : {6, 9, 10, 0, 12}) {
    auto m = test::LoadProgram(" SYSCALL " + std::to_string(0xC0 + lib) + ", " +
                               std::to_string(missing) + "\n END");
    EXPECT_EQ(test::PCodeErrorOf(test::RunProgram(*m)), "21") << missing;
  }
  {  // No curve: LibError, the key variable untouched.
    test::ProgramBuilder p;
    p.L(kPrivate).Op("STL.G " + KeyVariable(true)).Str("seed").Call(lib, 2);
    auto m = test::LoadProgram(p.Source());
    ASSERT_TRUE(test::RunProgram(*m).ended);
    EXPECT_EQ(m->SysWord(sys::kLibError), Code(0x02));
  }
  {  // A key variable outside machine memory.
    test::ProgramBuilder p;
    Prologue(p, 0x3FF0);
    auto m = test::LoadProgram(p.Source());
    EXPECT_EQ(test::PCodeErrorOf(test::RunProgram(*m)), "23");
  }
  {  // An invalid curve leaves the private key variable as it was; verification of a bad
     // signature returns 0 with no LibError.
    test::ProgramBuilder p;
    Prologue(p);
    p.Str("seed").Call(lib, 2).Op("ADJSP -6");
    p.B(fixture_.a.back());
    for (std::size_t i = 0; i < 3 * e_; ++i) p.B(0);
    p.Call(lib, 1).Op("ADJSP " + std::to_string(-static_cast<int>(3 * e_ + 1)));
    p.Op("LDI.G $LibError").Op("STI.G " + test::Hex(kResults)).I(0).Op("STI.G $LibError");
    p.I(7).Str(std::string(2 * e_, '\x01')).Str("hash").Fixed(e_, kPublic).Call(lib, 8);
    auto m = test::LoadProgram(p.Source());
    ASSERT_TRUE(test::RunProgram(*m).ended);
    EXPECT_EQ(m->Read16(kResults), Code(0x01));
    BigNumber d = BigNumber::FromBigEndian(reinterpret_cast<const std::uint8_t*>("seed"), 4);
    Bytes expected(e_);
    d.ToBigEndian(expected.data(), e_);
    EXPECT_EQ(Memory(*m, kPrivate, e_), expected);
    EXPECT_EQ(m->SysWord(sys::kLibError), 0);
    EXPECT_EQ(static_cast<std::int16_t>(m->Read16(m->sp - 20)), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Libraries, Ec2mProgram,
                         ::testing::Values(ProfileCase{&kEc167Profile, 167},
                                           ProfileCase{&kEc211Profile, 211}),
                         [](const auto& info) { return "Ec" + std::to_string(info.param.m); });

INSTANTIATE_TEST_SUITE_P(Libraries, Ec2mLibraryTest,
                         ::testing::Values(ProfileCase{&kEc167Profile, 167},
                                           ProfileCase{&kEc211Profile, 211}),
                         [](const auto& info) { return "Ec" + std::to_string(info.param.m); });

}  // namespace
}  // namespace kx
