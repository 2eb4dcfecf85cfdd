// Library 13 as the program sees it, below the calling convention: byte strings in and out,
// LibError values as exceptions. OpenSSL is the oracle for signatures and key agreement;
// Wycheproof and RFC 7027 vectors pin the results.
// The EC_KEY calls are the shortest way to a raw-digest ECDSA in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "crypto/NamedCurves.h"
#include "crypto/Sha256.h"
#include "crypto/Sha512.h"
#include "libraries/LibErrorException.h"
#include "libraries/LibraryTestSupport.h"
#include "libraries/PrimeCurveLibrary.h"
#include "support/OpenSslOracle.h"

namespace kx {
namespace {

using test::Bytes;
using test::Hex;
using test::ToHex;

// The LibError value the call throws, or 0 when it returns.
std::uint16_t LibErrorOf(const std::function<void()>& call) {
  // Runs the call and turns a thrown LibErrorException into its code; any other exception type
  // passes through and fails the test, so a zero result means the call returned normally.
  try {
    call();
  } catch (const LibErrorException& e) {
    return e.code();
  }
  return 0;
}

// Each test gets a fresh library over a generator seeded with 12345, so generated keys and nonces
// repeat from run to run, and no curve is selected until a test selects one.
class PrimeCurveLibraryTest : public ::testing::Test {
 protected:
  test::SeededRandom random_{12345};
  PrimeCurveLibrary lib_{random_};
};

// Every call gets the same 8-byte argument. The test expects 0x4D01 from each one, so the no-curve
// check must come before any length or value check.
TEST_F(PrimeCurveLibraryTest, WithoutACurveEveryFunctionButSelectionSaysNoCurve) {
  const Bytes any(8, 1);
  const std::vector<std::function<void()>> calls = {
      [&] { lib_.FieldBits(); },
      [&] { lib_.GenerateKeyPair(); },
      [&] { lib_.PublicKey(any); },
      [&] { lib_.Compress(any); },
      [&] { lib_.Decompress(any); },
      [&] { lib_.DiffieHellman(any, any); },
      [&] { lib_.SignNybergRueppel(any, any); },
      [&] { lib_.VerifyNybergRueppel(any, any, any); },
      [&] { lib_.SignEcdsa(any, any); },
      [&] { lib_.VerifyEcdsa(any, any, any); },
      [&] { lib_.AddPoints(any, any); },
      [&] { lib_.MultiplyPoint(any, any); },
  };
  // The failure message labels each call by its index plus three.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(0x4D01, LibErrorOf(calls[i])) << "function " << i + 3;
  }
}

// After the rejected numbers 0 and 20, the test expects FieldBits and CurveNumber to still report
// curve 19. So a failed selection must not clear or change the current curve.
TEST_F(PrimeCurveLibraryTest, SelectionKeepsTheCurveOnABadNumber) {
  lib_.SelectCurve(19);
  EXPECT_EQ(521, lib_.FieldBits());
  EXPECT_EQ(0x4D02, LibErrorOf([&] { lib_.SelectCurve(0); }));
  EXPECT_EQ(0x4D02, LibErrorOf([&] { lib_.SelectCurve(20); }));
  EXPECT_EQ(19, lib_.CurveNumber());
  lib_.SelectCurve(1);
  EXPECT_EQ(160, lib_.FieldBits());
  // FieldBits must equal the bit length of the named curve's p, for example 160 for curve 1 and
  // 521 for curve 19.
  for (const NamedCurve& c : NamedCurves()) {
    lib_.SelectCurve(c.number);
    EXPECT_EQ(static_cast<int>(BigNumberFromHex(c.p).BitLength()), lib_.FieldBits()) << c.name;
  }
}

// A public key is x || y with each half L bytes. The compressed form is x followed by one parity
// byte holding y's low bit, so L + 1 bytes.
TEST_F(PrimeCurveLibraryTest, CompressionRoundTripsOnEveryCurve) {
  for (const NamedCurve& c : NamedCurves()) {
    lib_.SelectCurve(c.number);
    const std::size_t l = lib_.ElementLength();
    for (int i = 0; i < 4; ++i) {
      const Bytes q = lib_.GenerateKeyPair().publicKey;
      ASSERT_EQ(2 * l, q.size());
      const Bytes packed = lib_.Compress(q);
      ASSERT_EQ(l + 1, packed.size());
      EXPECT_EQ(q.back() & 1, packed.back());
      // Compress must return a compressed point unchanged, and Decompress must return an
      // uncompressed point unchanged. Either form can then be passed to both functions.
      EXPECT_EQ(packed, lib_.Compress(packed));
      EXPECT_EQ(ToHex(q), ToHex(lib_.Decompress(packed))) << c.name;
      EXPECT_EQ(ToHex(q), ToHex(lib_.Decompress(q)));
    }
    // Inputs of length L or 2L + 1 are neither form and must be refused with 0x4D03.
    EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.Compress(Bytes(l)); })) << c.name;
    EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.Decompress(Bytes(2 * l + 1)); }));
  }
}

TEST_F(PrimeCurveLibraryTest, DecompressionRefusesXWithoutAPoint) {
  lib_.SelectCurve(16);  // P-224: p = 1 mod 4, and x = 0 has no point
  // P-224 has L = 28, so 29 bytes is the compressed length. These are x = 0 with parity byte 0.
  Bytes zero(29, 0);
  EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.Decompress(zero); }));
  zero.back() = 2;  // a parity byte other than 0 or 1
  EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.Decompress(zero); }));
  // 28 bytes of 0xFF make an x of 2^224 − 1, which is above p. With parity 0 the only problem is
  // the size of x.
  Bytes wide(29, 0xFF);  // x above p
  wide.back() = 0;
  EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.Decompress(wide); }));
}

// d = 0 (also the empty string) and d = n are refused by every function that takes d.
TEST_F(PrimeCurveLibraryTest, PrivateKeysOutsideOneToNMinusOneAreRefused) {
  // The curves cover 160, 256 and 521-bit fields, and brainpoolP256r1.
  for (int number : {1, 7, 17, 19}) {
    lib_.SelectCurve(number);
    const std::size_t l = lib_.ElementLength();
    Bytes n(l);
    BigNumberFromHex(FindNamedCurve(number)->n).ToBigEndian(n.data(), l);
    const Bytes point = lib_.GenerateKeyPair().publicKey;
    const Bytes hash(32, 7);
    // Four values of d: empty, L zero bytes, exactly n, and L + 1 bytes of 0xFF. The last is both
    // longer than L and above n. Every function that takes d must refuse all four with 0x4D03 and
    // not reduce them modulo n.
    for (const Bytes& d : {Bytes{}, Bytes(l, 0), n, Bytes(l + 1, 0xFF)}) {
      EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.PublicKey(d); })) << number;
      EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.DiffieHellman(d, point); }));
      EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.SignNybergRueppel(hash, d); }));
      EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.SignEcdsa(hash, d); }));
    }
  }
}

// The invalid-curve attack: a point off the current curve never yields a secret.
TEST_F(PrimeCurveLibraryTest, KeyAgreementAndVerificationRefuseOffCurvePoints) {
  lib_.SelectCurve(7);
  const auto pair = lib_.GenerateKeyPair();
  Bytes off = pair.publicKey;
  // Flipping the low bit of y gives a point the test expects to be off the curve. It is used both
  // as a peer key and as a verification key.
  off.back() ^= 1;
  const Bytes sig = lib_.SignEcdsa(Bytes(32, 1), pair.privateKey);
  EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.DiffieHellman(pair.privateKey, off); }));
  EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.VerifyEcdsa(Bytes(32, 1), off, sig); }));
  EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.VerifyNybergRueppel(Bytes(32, 1), off, sig); }));
  // The all-zero 2L-byte string must be refused as a point. A 63-byte string, which is neither
  // point length, must also get 0x4D03 here, not the 0x4D02 that signature lengths get.
  EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.DiffieHellman(pair.privateKey, Bytes(64, 0)); }));
  EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.DiffieHellman(pair.privateKey, Bytes(63, 0)); }));
  // A point of another curve (brainpoolP256t1 shares p) is off this one.
  lib_.SelectCurve(8);
  // The key pair is drawn while curve 8 is selected. The test switches back to curve 7 before
  // using its public key.
  const Bytes foreign = lib_.GenerateKeyPair().publicKey;
  lib_.SelectCurve(7);
  EXPECT_EQ(0x4D03, LibErrorOf([&] { lib_.DiffieHellman(pair.privateKey, foreign); }));
  // Wrong signature length after a valid key: 0x4D02.
  EXPECT_EQ(0x4D02, LibErrorOf([&] { lib_.VerifyEcdsa(Bytes(32, 1), pair.publicKey, Bytes(63)); }));
  // A signature of the wrong length is checked only after the key passes, and it gets 0x4D02, so
  // callers can tell a bad key from a bad signature.
  EXPECT_EQ(0x4D02,
            LibErrorOf([&] { lib_.VerifyNybergRueppel(Bytes(32, 1), pair.publicKey, Bytes{}); }));
}

// The shared secret is x of the common point, L bytes long. Passing the peer key compressed must
// give the same bytes.
TEST_F(PrimeCurveLibraryTest, DiffieHellmanAgreesBothWaysAndWithCompressedPoints) {
  for (const NamedCurve& c : NamedCurves()) {
    lib_.SelectCurve(c.number);
    const auto a = lib_.GenerateKeyPair(), b = lib_.GenerateKeyPair();
    const Bytes ab = lib_.DiffieHellman(a.privateKey, b.publicKey);
    EXPECT_EQ(lib_.ElementLength(), ab.size());
    EXPECT_EQ(ToHex(ab), ToHex(lib_.DiffieHellman(b.privateKey, a.publicKey))) << c.name;
    EXPECT_EQ(ToHex(ab), ToHex(lib_.DiffieHellman(b.privateKey, lib_.Compress(a.publicKey))));
  }
}

// RFC 7027's key agreement examples on brainpoolP256r1, P384r1 and P512r1.
TEST_F(PrimeCurveLibraryTest, Rfc7027Examples) {
  // Each record is a key-value map for one curve. Exactly three records are expected.
  const auto records = test::ReadKeyValueRecords("rfc7027_brainpool_ecdh.txt");
  ASSERT_EQ(3u, records.size());
  for (const auto& r : records) {
    const std::string& name = r.at("curve");
    // The curve is found by name. If no name matches, number stays 0, and SelectCurve(0) throws
    // 0x4D02, which stops this test.
    int number = 0;
    for (const NamedCurve& c : NamedCurves()) {
      if (name == c.name) number = c.number;
    }
    lib_.SelectCurve(number);
    const Bytes qa = test::Concat(Hex(r.at("x_qA")), Hex(r.at("y_qA")));
    const Bytes qb = test::Concat(Hex(r.at("x_qB")), Hex(r.at("y_qB")));
    EXPECT_EQ(ToHex(qa), ToHex(lib_.PublicKey(Hex(r.at("dA"))))) << name;
    EXPECT_EQ(ToHex(qb), ToHex(lib_.PublicKey(Hex(r.at("dB")))));
    // The vectors write x_Z in upper-case hex, so the library's output is passed through
    // test::Upper before comparing. DiffieHellman returns only x.
    EXPECT_EQ(r.at("x_Z"), test::Upper(ToHex(lib_.DiffieHellman(Hex(r.at("dA")), qb))));
    EXPECT_EQ(r.at("x_Z"), test::Upper(ToHex(lib_.DiffieHellman(Hex(r.at("dB")), qa))));
    const Bytes z = test::Concat(Hex(r.at("x_Z")), Hex(r.at("y_Z")));
    // MultiplyPoint returns the whole point x || y, so it is compared with x_Z followed by y_Z.
    EXPECT_EQ(ToHex(z), ToHex(lib_.MultiplyPoint(qb, Hex(r.at("dA")))));
  }
}

// --- OpenSSL as the other side of signatures --------------------------------------------------

// An OpenSSL key from our encodings: d (may be empty) and Q = x || y.
EC_KEY* OpenSslKey(int number, const Bytes& d, const Bytes& q) {
  // The caller owns the returned EC_KEY and must release it with EC_KEY_free. Q must be
  // uncompressed, because the halves are split at q.size() / 2.
  EC_KEY* key = EC_KEY_new_by_curve_name(test::CurveNid(number));
  const std::size_t l = q.size() / 2;
  BIGNUM* x = BN_bin2bn(q.data(), static_cast<int>(l), nullptr);
  BIGNUM* y = BN_bin2bn(q.data() + l, static_cast<int>(l), nullptr);
  EXPECT_EQ(1, EC_KEY_set_public_key_affine_coordinates(key, x, y));
  if (!d.empty()) {
    // OpenSSL stores its own copy of the private key, so dd, like x and y below, is freed here.
    BIGNUM* dd = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    EC_KEY_set_private_key(key, dd);
    BN_free(dd);
  }
  BN_free(x);
  BN_free(y);
  return key;
}

TEST_F(PrimeCurveLibraryTest, EcdsaSignaturesVerifyInOpenSslAndTheReverse) {
  std::mt19937 gen(99);
  for (const NamedCurve& c : NamedCurves()) {
    lib_.SelectCurve(c.number);
    const std::size_t l = lib_.ElementLength();
    // The hash lengths run from shorter than every L to 66 bytes, longer than any L on most
    // curves. Both sides use only the leftmost bits up to the length of n, or these cross-checks
    // would fail.
    for (std::size_t hashLength : {20u, 32u, 48u, 64u, 66u}) {
      Bytes hash(hashLength);
      for (auto& b : hash) b = static_cast<std::uint8_t>(gen());
      const auto pair = lib_.GenerateKeyPair();
      EC_KEY* key = OpenSslKey(c.number, pair.privateKey, pair.publicKey);

      const Bytes ours = lib_.SignEcdsa(hash, pair.privateKey);
      ASSERT_EQ(2 * l, ours.size());
      ECDSA_SIG* sig = ECDSA_SIG_new();
      // The library's signature is r || s with each half L bytes. ECDSA_SIG_set0 takes ownership
      // of both BIGNUMs, so freeing sig releases them.
      ECDSA_SIG_set0(sig, BN_bin2bn(ours.data(), static_cast<int>(l), nullptr),
                     BN_bin2bn(ours.data() + l, static_cast<int>(l), nullptr));
      EXPECT_EQ(1, ECDSA_do_verify(hash.data(), static_cast<int>(hash.size()), sig, key))
          << c.name << " hash " << hashLength;
      ECDSA_SIG_free(sig);
      EXPECT_TRUE(lib_.VerifyEcdsa(hash, pair.publicKey, ours));

      ECDSA_SIG* theirs = ECDSA_do_sign(hash.data(), static_cast<int>(hash.size()), key);
      Bytes rs(2 * l);
      // BN_bn2binpad left-pads r and s to L bytes, so OpenSSL's signature takes the same r || s
      // layout.
      BN_bn2binpad(ECDSA_SIG_get0_r(theirs), rs.data(), static_cast<int>(l));
      BN_bn2binpad(ECDSA_SIG_get0_s(theirs), rs.data() + l, static_cast<int>(l));
      ECDSA_SIG_free(theirs);
      EXPECT_TRUE(lib_.VerifyEcdsa(hash, pair.publicKey, rs)) << c.name << " hash " << hashLength;
      EXPECT_TRUE(lib_.VerifyEcdsa(hash, lib_.Compress(pair.publicKey), rs));
      // This flips the last byte of r.
      rs[l - 1] ^= 1;
      EXPECT_FALSE(lib_.VerifyEcdsa(hash, pair.publicKey, rs));
      Bytes other = hash;
      // The top bit of the first byte counts for every hash length tried here, so the change
      // always alters e.
      other[0] ^= 0x80;
      EXPECT_FALSE(lib_.VerifyEcdsa(other, pair.publicKey, ours));
      EC_KEY_free(key);
    }
  }
}

// A SHA-512 digest (64 bytes) on P-256 counts with its first 32 bytes; on P-521 (L = 66) it is
// shorter than L and counts whole; a 66-byte hash value on P-521 is shifted right by 7 bits.
TEST_F(PrimeCurveLibraryTest, EcdsaHashValueRule) {
  std::uint8_t digest[64];
  Sha512("abc", 3, digest);
  const Bytes sha512(digest, digest + 64);

  // Curve 17 has a 256-bit n, so only the first 32 bytes of the 64-byte digest count, and the
  // truncated digest must verify.
  lib_.SelectCurve(17);
  auto pair = lib_.GenerateKeyPair();
  Bytes sig = lib_.SignEcdsa(sha512, pair.privateKey);
  EXPECT_TRUE(lib_.VerifyEcdsa(Bytes(sha512.begin(), sha512.begin() + 32), pair.publicKey, sig));

  // Curve 19 has a 521-bit n, and 64 bytes is only 512 bits, so the digest counts whole. A 66-byte
  // input (528 bits) is shifted right by 7 bits.
  lib_.SelectCurve(19);
  pair = lib_.GenerateKeyPair();
  sig = lib_.SignEcdsa(sha512, pair.privateKey);
  Bytes padded(2, 0);  // the same number as 66 bytes would be shifted: not the same value
  padded.insert(padded.end(), sha512.begin(), sha512.end());
  EXPECT_TRUE(lib_.VerifyEcdsa(sha512, pair.publicKey, sig));
  EXPECT_FALSE(lib_.VerifyEcdsa(padded, pair.publicKey, sig));
  // 66 bytes: e = value >> 7. The 66-byte string whose value is the digest << 7 gives e = digest.
  Bytes shifted(66, 0);
  // Each digest byte goes one byte and one bit below its place at bytes 2..65. Byte 0x81 sets 0x40
  // in shifted[i+1] and 0x80 in shifted[i+2], which multiplies the value by 128. The shift right
  // by 7 then restores the digest.
  for (std::size_t i = 0; i < 64; ++i) {
    shifted[i + 1] |= static_cast<std::uint8_t>(sha512[i] >> 1);
    shifted[i + 2] |= static_cast<std::uint8_t>(sha512[i] << 7);
  }
  EXPECT_TRUE(lib_.VerifyEcdsa(shifted, pair.publicKey, sig));
}

TEST_F(PrimeCurveLibraryTest, NybergRueppelSignaturesVerifyOnlyOnTheirCurve) {
  for (const NamedCurve& c : NamedCurves()) {
    lib_.SelectCurve(c.number);
    const auto pair = lib_.GenerateKeyPair();
    // The fill byte is the low 8 bits of 0xA5 plus the length. For example, 20 gives 0xB9 and 66
    // gives 0xE7.
    for (std::size_t hashLength : {1u, 20u, 32u, 64u, 66u}) {
      const Bytes hash(hashLength, static_cast<std::uint8_t>(0xA5 + hashLength));
      const Bytes sig = lib_.SignNybergRueppel(hash, pair.privateKey);
      ASSERT_EQ(2 * lib_.ElementLength(), sig.size());
      EXPECT_TRUE(lib_.VerifyNybergRueppel(hash, pair.publicKey, sig))
          << c.name << " hash " << hashLength;
      Bytes other = hash;
      other[0] ^= 2;
      EXPECT_FALSE(lib_.VerifyNybergRueppel(other, pair.publicKey, sig));
      Bytes bad = sig;
      // This flips the last byte of s.
      bad[bad.size() - 1] ^= 1;
      EXPECT_FALSE(lib_.VerifyNybergRueppel(hash, pair.publicKey, bad));
    }
  }
  // Made on curve 1, the signature fails on curve 2 (same p and n, key not on that curve).
  lib_.SelectCurve(1);
  const auto pair = lib_.GenerateKeyPair();
  const Bytes hash(20, 0x42);
  const Bytes sig = lib_.SignNybergRueppel(hash, pair.privateKey);
  EXPECT_TRUE(lib_.VerifyNybergRueppel(hash, pair.publicKey, sig));
  // The throw happens before the assignment, so accepted stays false. This shows that Verify
  // throws instead of returning false.
  lib_.SelectCurve(2);
  bool accepted = false;
  // The key is not a point of curve 2: refused as an invalid public key, no result.
  EXPECT_EQ(0x4D03,
            LibErrorOf([&] { accepted = lib_.VerifyNybergRueppel(hash, pair.publicKey, sig); }));
  EXPECT_FALSE(accepted);
}

// G of P-256 is built from the named parameters as 32-byte x || 32-byte y.
TEST_F(PrimeCurveLibraryTest, PointAdditionAndMultiplication) {
  lib_.SelectCurve(17);
  Bytes g(64);
  BigNumberFromHex(FindNamedCurve(17)->gx).ToBigEndian(g.data(), 32);
  BigNumberFromHex(FindNamedCurve(17)->gy).ToBigEndian(g.data() + 32, 32);
  const Bytes two = lib_.AddPoints(g, g);
  // PublicKey accepts a one-byte d, and d = 2 must give the same point as G + G.
  EXPECT_EQ(ToHex(two), ToHex(lib_.PublicKey(Bytes{2})));
  // AddPoints must accept a compressed second argument: 2G + G = 3G.
  EXPECT_EQ(ToHex(lib_.PublicKey(Bytes{3})), ToHex(lib_.AddPoints(two, lib_.Compress(g))));
  EXPECT_EQ(ToHex(lib_.PublicKey(Bytes{6})), ToHex(lib_.MultiplyPoint(two, Bytes{3})));
  // k is taken modulo n: n + 3 gives 3P.
  BigNumber n3 = BigNumberFromHex(FindNamedCurve(17)->n);
  // n + 3 still fits in 32 bytes, but it is written into 33 bytes with a leading zero. This checks
  // that k may be longer than L and is reduced modulo n, giving 3 · 2G = 6G.
  n3.AddWord(3);
  Bytes k(33);
  n3.ToBigEndian(k.data(), k.size());
  EXPECT_EQ(ToHex(lib_.PublicKey(Bytes{6})), ToHex(lib_.MultiplyPoint(two, k)));
  // Unusable points: wrong length, off the curve, a result at infinity.
  Bytes off = g;
  off[63] ^= 1;
  // Unlike PublicKey and DiffieHellman, the point functions report bad points and scalars with
  // 0x4D02.
  EXPECT_EQ(0x4D02, LibErrorOf([&] { lib_.AddPoints(off, g); }));
  EXPECT_EQ(0x4D02, LibErrorOf([&] { lib_.AddPoints(g, Bytes(10)); }));
  EXPECT_EQ(0x4D02, LibErrorOf([&] { lib_.MultiplyPoint(Bytes(3), Bytes{1}); }));
  EXPECT_EQ(0x4D02, LibErrorOf([&] { lib_.MultiplyPoint(g, Bytes{}); }));
  // The test expects adding this product to G to be refused with 0x4D02.
  Bytes minusG = lib_.MultiplyPoint(
      g, Hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550"));
  EXPECT_EQ(0x4D02, LibErrorOf([&] { lib_.AddPoints(g, minusG); }));
}

// Same seed, same draws: key pairs and signatures are reproducible from the generator.
TEST(PrimeCurveLibraryRandomTest, KeysAndNoncesComeFromTheGenerator) {
  // Two libraries over generators with the same seed must produce identical keys and signatures,
  // so no randomness may come from anywhere else.
  test::SeededRandom r1(7), r2(7);
  PrimeCurveLibrary a(r1), b(r2);
  // Curve 11 has a 384-bit p, so L = 48 and each draw is 48 + 4 = 52 bytes.
  a.SelectCurve(11);
  b.SelectCurve(11);
  const auto ka = a.GenerateKeyPair(), kb = b.GenerateKeyPair();
  EXPECT_EQ(ka.privateKey, kb.privateKey);
  EXPECT_EQ(ka.publicKey, kb.publicKey);
  EXPECT_EQ(a.SignEcdsa(Bytes(48, 3), ka.privateKey), b.SignEcdsa(Bytes(48, 3), kb.privateKey));
  // One draw of bits(p) + 32 bits for the key (48 + 4 bytes), one of L + 4 bytes per nonce.
  EXPECT_EQ((std::vector<std::size_t>{52, 52}), r1.sizes);
}

// --- Wycheproof -------------------------------------------------------------------------------

struct EcdsaFile {
  // The file name is looked up through test::DataPath.
  const char* file;
  int curve;
  // Only 256 selects SHA-256. Any other value hashes with SHA-384.
  int hashBits;
};

class WycheproofEcdsaTest : public ::testing::TestWithParam<EcdsaFile> {};

TEST_P(WycheproofEcdsaTest, AllCasesHold) {
  // ECDSA verification is expected to use no randomness, so any seed serves here.
  test::SeededRandom random(1);
  PrimeCurveLibrary lib(random);
  lib.SelectCurve(GetParam().curve);
  std::ifstream in(test::DataPath(GetParam().file));
  ASSERT_TRUE(in) << GetParam().file;
  std::string line;
  Bytes key;
  int cases = 0;
  // A line is either "key <hex>", which sets the key for the following cases, or "<id> <result>
  // <msg> <sig>". A "-" stands for an empty message or signature.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string id, result, msg, sig;
    words >> id;
    if (id == "key") {
      words >> msg;
      key = Hex(msg);
      continue;
    }
    words >> result >> msg >> sig;
    const Bytes message = msg == "-" ? Bytes{} : Hex(msg);
    // The hash length is hashBits / 8, for example 32 or 48 bytes.
    Bytes hash(GetParam().hashBits / 8);
    if (GetParam().hashBits == 256) {
      Sha256(message.data(), message.size(), hash.data());
    } else {
      Sha384(message.data(), message.size(), hash.data());
    }
    bool accepted = false;
    const std::uint16_t error =
        LibErrorOf([&] { accepted = lib.VerifyEcdsa(hash, key, sig == "-" ? Bytes{} : Hex(sig)); });
    // 0x4D02 means only a wrong signature length. A key error is never allowed, since every key in
    // these files is a valid point.
    EXPECT_TRUE(error == 0 || error == 0x4D02) << "case " << id;
    // Results other than "valid" and "invalid" are only held to the error rule above.
    if (result == "valid") {
      EXPECT_TRUE(accepted) << "case " << id;
    } else if (result == "invalid") {
      EXPECT_FALSE(accepted) << "case " << id;
    }
    ++cases;
  }
  // The count guards against a missing or mostly commented data file passing vacuously.
  EXPECT_GT(cases, 250);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WycheproofEcdsaTest,
    ::testing::Values(EcdsaFile{"wycheproof_ecdsa_brainpoolP256r1_sha256_p1363.txt", 7, 256},
                      EcdsaFile{"wycheproof_ecdsa_brainpoolP384r1_sha384_p1363.txt", 11, 384},
                      EcdsaFile{"wycheproof_ecdsa_secp256r1_sha256_p1363.txt", 17, 256}));

struct EcdhFile {
  const char* file;
  int curve;
};

class WycheproofEcdhTest : public ::testing::TestWithParam<EcdhFile> {};

TEST_P(WycheproofEcdhTest, AllCasesHold) {
  test::SeededRandom random(1);
  PrimeCurveLibrary lib(random);
  lib.SelectCurve(GetParam().curve);
  std::ifstream in(test::DataPath(GetParam().file));
  ASSERT_TRUE(in) << GetParam().file;
  std::string line;
  int cases = 0, refused = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string id, result, d, point, shared;
    // Each case line holds id, result, private key, peer point (or "-" for empty) and expected
    // shared x, all on one line.
    words >> id >> result >> d >> point >> shared;
    Bytes secret;
    const std::uint16_t error = LibErrorOf(
        [&] { secret = lib.DiffieHellman(Hex(d), point == "-" ? Bytes{} : Hex(point)); });
    if (result == "valid") {
      EXPECT_EQ(0, error) << "case " << id;
      EXPECT_EQ(shared, ToHex(secret)) << "case " << id;
    } else if (result == "invalid") {
      // Every invalid case must be a point refusal with code 0x4D03. The refused count checks that
      // such cases really occurred.
      EXPECT_EQ(0x4D03, error) << "case " << id;
      ++refused;
    } else if (error == 0) {
      EXPECT_EQ(shared, ToHex(secret)) << "case " << id;
    }
    ++cases;
  }
  EXPECT_GT(cases, 300);
  EXPECT_GT(refused, 10);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofEcdhTest,
                         ::testing::Values(EcdhFile{"wycheproof_ecdh_brainpoolP256r1.txt", 7},
                                           EcdhFile{"wycheproof_ecdh_secp256r1.txt", 17}));

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// --- Curve files ------------------------------------------------------------------------------

void PutBe16(Bytes& f, std::size_t at, std::size_t v) {
  // Only the low 16 bits of v are written, high byte first.
  f[at] = static_cast<std::uint8_t>(v >> 8);
  f[at + 1] = static_cast<std::uint8_t>(v);
}

// This appends v as exactly l big-endian bytes at the end of f.
void Append(Bytes& f, const BigNumber& v, std::size_t l) {
  const std::size_t at = f.size();
  f.resize(at + l);
  v.ToBigEndian(f.data() + at, l);
}

struct FileShape {
  // A tagged file starts with a 13-byte header holding offsets A, B and C. An untagged file starts
  // directly with L.
  bool tagged = true;
  bool withZ = true;
  bool withDoubling = false;
  // The comb section holds combCount entries of 2L bytes each.
  std::size_t combCount = 64;
};

// A curve file of a named curve: the computing curve (for an r1 curve its t1 twin) and Z. The
// Montgomery constants and comb points are left zero: the library derives its own.
Bytes CurveFileOf(int number, const FileShape& shape = {}) {
  // l is the byte length of p. k rounds L + 4 down to a multiple of 4: for L = 32, k = 36, and for
  // L = 66, k = 68.
  const CurveParameters c = ComputingParameters(*FindNamedCurve(number));
  const std::size_t l = (c.p.BitLength() + 7) / 8;
  const std::size_t k = 4 * ((l + 4) / 4);
  // An untagged file has no flag byte, so it always carries Z.
  const bool withZ = shape.tagged ? shape.withZ : true;
  Bytes f;
  std::size_t a = 0;
  if (shape.tagged) {
    // The header is "KXEC", then version 1 in bytes 4–5, then offsets A, B and C (filled in at the
    // end), then a flag byte: bit 0 for Z and bit 1 for doubling constants.
    f = {'K',
         'X',
         'E',
         'C',
         0,
         1,
         0,
         0,
         0,
         0,
         0,
         0,
         static_cast<std::uint8_t>((withZ ? 1 : 0) | (shape.withDoubling ? 2 : 0))};
    a = f.size();
  }
  f.resize(a + 2);
  PutBe16(f, a, l);
  // At offset A come L and then p, a, b, n, gx, gy in that order, each L bytes, with Z after them
  // when flagged.
  for (const BigNumber* v : {&c.p, &c.a, &c.b, &c.n, &c.gx, &c.gy}) Append(f, *v, l);
  if (withZ) Append(f, c.z, l);
  const std::size_t b = f.size();
  // At offset B are 2 or 3 zeroed elements plus k zero bytes. The library is expected to compute
  // these values itself.
  f.resize(b + (shape.withDoubling ? 3 : 2) * l + k);
  const std::size_t cc = f.size();
  // d is the bit length of n plus one, divided by 7 and rounded up. For a 256-bit n, d = 37, so
  // the comb header holds 259, 223 and 37 after the count.
  const std::size_t d = (c.n.BitLength() + 1 + 6) / 7;
  f.resize(cc + 8 + shape.combCount * 2 * l);
  PutBe16(f, cc, shape.combCount);
  PutBe16(f, cc + 2, 7 * d);
  PutBe16(f, cc + 4, 6 * d + 1);
  PutBe16(f, cc + 6, d);
  // The offsets are written last because B and C are known only after the earlier sections are
  // laid out.
  if (shape.tagged) {
    PutBe16(f, 6, a);
    PutBe16(f, 8, b);
    PutBe16(f, 10, cc);
  }
  return f;
}

class CurveFileTest : public ::testing::Test {
 protected:
  std::string Write(const Bytes& bytes) {
    // The counter gives each write its own file name in the test temp directory.
    const std::string path = ::testing::TempDir() + "/curve" + std::to_string(files_++) + ".bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::uint16_t Load(const Bytes& bytes) {
    // This returns 0 on success or the LibError code of the load.
    return LibErrorOf([&] { lib_.LoadCurveFile(Write(bytes)); });
  }
  // The public key of d = 0x1234... on the current curve.
  Bytes Sample() { return lib_.PublicKey(Hex("123456789ABCDEF0")); }

  test::SeededRandom random_{5};
  PrimeCurveLibrary lib_{random_};
  int files_ = 0;
};

// Each case computes a reference key on the named curve, then loads that curve's file. The same d
// must give the same public key, and CurveNumber must report -1 for a loaded curve.
TEST_F(CurveFileTest, BothLayoutsGiveTheNamedCurvesResults) {
  struct Case {
    int number;
    FileShape shape;
  };
  const Case cases[] = {
      {7, {}},                 // r1 on its twin, tagged, Z
      {7, {.tagged = false}},  // untagged
      {17, {.withZ = false}},  // no Z
      {17, {.withZ = false, .withDoubling = true}},
      {19, {.tagged = false}},
      {1, {.combCount = 0}},
  };
  for (const Case& c : cases) {
    lib_.SelectCurve(c.number);
    const Bytes want = Sample();
    // This includes a file with zero comb entries, which must still load.
    ASSERT_EQ(0, Load(CurveFileOf(c.number, c.shape))) << c.number;
    EXPECT_EQ(-1, lib_.CurveNumber());
    EXPECT_EQ(ToHex(want), ToHex(Sample())) << c.number;
    const auto pair = lib_.GenerateKeyPair();
    EXPECT_TRUE(lib_.VerifyEcdsa(Bytes(20, 9), pair.publicKey,
                                 lib_.SignEcdsa(Bytes(20, 9), pair.privateKey)));
  }
}

TEST_F(CurveFileTest, OpenFailureKeepsTheCurveLaterFailuresClearIt) {
  lib_.SelectCurve(3);
  // A file that cannot be opened gives 0x4D04 and leaves curve 3 selected.
  EXPECT_EQ(0x4D04,
            LibErrorOf([&] { lib_.LoadCurveFile(::testing::TempDir() + "/no/such/file"); }));
  EXPECT_EQ(3, lib_.CurveNumber());
  // A file that opens but is malformed gives 0x4D06 and clears the curve to 0, after which
  // functions report 0x4D01. Opening a directory counts as malformed.
  EXPECT_EQ(0x4D06, Load(Bytes{1, 2, 3}));
  EXPECT_EQ(0, lib_.CurveNumber());
  EXPECT_EQ(0x4D01, LibErrorOf([&] { lib_.FieldBits(); }));
  lib_.SelectCurve(3);
  EXPECT_EQ(0x4D06, LibErrorOf([&] { lib_.LoadCurveFile(::testing::TempDir()); }));  // a folder
  EXPECT_EQ(0, lib_.CurveNumber());
}

TEST_F(CurveFileTest, EveryLayoutCheckRefusesTheFile) {
  const Bytes good = CurveFileOf(17, {.withZ = false});
  ASSERT_EQ(0, Load(good));
  // For P-256 without Z: the header ends at A = 13, the constants start at B = 13 + 2 + 6·32 =
  // 207, k = 36, and the comb section starts at C = 207 + 64 + 36 = 307.
  const std::size_t l = 32, a = 13, b = a + 2 + 6 * l, k = 36, c = b + 2 * l + k;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"version 2", [](Bytes& f) { f[5] = 2; }, 0x4D07},
      {"version 0", [](Bytes& f) { f[5] = 0; }, 0x4D07},
      {"12 bytes, tagged", [](Bytes& f) { f.resize(12); }, 0x4D06},
      {"A of 12", [](Bytes& f) { PutBe16(f, 6, 12); }, 0x4D06},
      {"A past the end", [&](Bytes& f) { PutBe16(f, 6, f.size() - 1); }, 0x4D06},
      {"B inside the parameters", [&](Bytes& f) { PutBe16(f, 8, b - 1); }, 0x4D06},
      {"C inside the constants", [&](Bytes& f) { PutBe16(f, 10, c - 1); }, 0x4D06},
      {"Z flag without room", [](Bytes& f) { f[12] |= 1; }, 0x4D06},
      {"C past the end", [&](Bytes& f) { PutBe16(f, 10, f.size() - 7); }, 0x4D06},
      {"comb count past the end", [&](Bytes& f) { PutBe16(f, c, 65); }, 0x4D06},
      {"even p", [&](Bytes& f) { f[a + 2 + l - 1] ^= 1; }, 0x4D06},
      {"p shorter than L", [&](Bytes& f) { f[a + 2] = 0; }, 0x4D06},
      {"n zero", [&](Bytes& f) { std::fill_n(f.begin() + a + 2 + 3 * l, l, 0); }, 0x4D06},
      {"n one (no private key exists)",
       [&](Bytes& f) {
         std::fill_n(f.begin() + a + 2 + 3 * l, l, 0);
         // This makes n equal to one: all bytes zero except the last.
         f[a + 2 + 4 * l - 1] = 1;
       },
       0x4D06},
      {"G off the curve", [&](Bytes& f) { f[a + 2 + 6 * l - 1] ^= 1; }, 0x4D06},
      {"L of 0", [&](Bytes& f) { PutBe16(f, a, 0); }, 0x4D06},
      {"L of 65535", [&](Bytes& f) { PutBe16(f, a, 65535); }, 0x4D06},
      {"65537 bytes", [](Bytes& f) { f.resize(65537); }, 0x4D06},
      {"untagged, L past the end",
       [](Bytes& f) {
         // An untagged file declaring L = 65535, with only three bytes after it.
         f = {0xFF, 0xFF, 0, 0, 0};
       },
       0x4D06},
  };
  for (const Case& t : cases) {
    Bytes f = good;
    t.spoil(f);
    // Each case starts from curve 17 and must end with no curve selected, whatever code it gives.
    lib_.SelectCurve(17);
    EXPECT_EQ(t.code, Load(f)) << t.what;
    EXPECT_EQ(0, lib_.CurveNumber()) << t.what;
  }
}

// Every prefix of a good file is refused cleanly: nothing is read past the end.
TEST_F(CurveFileTest, TruncatedFilesAreRefused) {
  for (const bool tagged : {true, false}) {
    // LoadCurve takes a byte span. Every prefix from 0 bytes up to one byte short of the full file
    // must give 0x4D06, and the full file must load.
    const Bytes good = CurveFileOf(5, {.tagged = tagged});
    for (std::size_t size = 0; size < good.size(); ++size) {
      const std::uint16_t code = LibErrorOf([&] { lib_.LoadCurve({good.data(), size}); });
      EXPECT_EQ(0x4D06, code) << size;
    }
    EXPECT_EQ(0, LibErrorOf([&] { lib_.LoadCurve(good); }));
  }
}

}  // namespace
}  // namespace kx
