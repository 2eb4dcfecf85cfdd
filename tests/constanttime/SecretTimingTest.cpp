// The secret operations with their keys, nonces, private exponents and secret data marked
// undefined for Valgrind's memcheck: scripts/ct-check.sh runs this executable, built with
// KX_CTGRIND, under memcheck, which reports every branch and every memory address that depends
// on a secret (a table lookup indexed by key or data leaks through the cache as a branch leaks
// through time). Built without KX_CTGRIND the marks do nothing and the cases check results only.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/SecretMarks.h"
#include "crypto/AesCore.h"
#include "crypto/BigNumber.h"
#include "crypto/ConstantTime.h"
#include "crypto/Des.h"
#include "crypto/Eax.h"
#include "crypto/Idea.h"
#include "crypto/Omac.h"
#include "crypto/RandomSource.h"
#include "crypto/Rijndael.h"
#include "crypto/Rsa.h"
#include "crypto/RsaPadding.h"
#include "crypto/TowerField168.h"
#include "libraries/Ec161Library.h"
#include "libraries/Ec2mLibrary.h"
#include "libraries/PrimeCurveLibrary.h"
#include "support/BinaryCurveOracle.h"
#include "support/RsaOracle.h"

namespace kx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds n deterministic bytes with b[i] = seed + 37·i + (i >> 3), taken mod 256. For seed 0x13
// this gives b[0] = 0x13, b[1] = 0x38 and b[8] = 0x3C. Calling it again with the same arguments
// rebuilds the original input, which is how the cases get their expected values.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 37 * i + (i >> 3));
  return b;
}

void Secret(const Bytes& b) { MarkSecret(b.data(), b.size()); }
// Marks the limb storage, counting each limb as 8 bytes. This covers the whole stored value and
// not just its significant bytes.
void Secret(const BigNumber& n) { MarkSecret(n.limbs().data(), n.limbs().size() * 8); }
// Clears the secret mark on a byte container such as a vector or std::array. Results go through
// this before any EXPECT, so the test's own comparisons do not count as branches on a secret.
template <class T>
void Public(const T& b) {
  MarkPublic(b.data(), b.size());
}

// Random bytes (nonces, blinding) are secrets too.
class SecretRandom : public RandomSource {
 public:
  // Each byte is the top 8 bits of a 64-bit linear congruential state, stepped once per byte. The
  // whole output is marked secret, so nonces, blinding and keys derived from it stay tracked
  // through the library.
  void Fill(std::uint8_t* out, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) {
      state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
      out[i] = static_cast<std::uint8_t>(state_ >> 56);
    }
    MarkSecret(out, length);
  }

 private:
  // Every instance starts from the same state, so every case sees the same byte stream on every
  // run.
  std::uint64_t state_ = 7;
};

// Runs one block through encryption and back with key and data both secret. A keyLength of 8, 16
// or 24 is the single, two-key or three-key variant named in Cases().
void DesCase(int keyLength) {
  const Bytes key = Pattern(keyLength, 0x13);
  Bytes block = Pattern(8, 0x51);
  Secret(key);
  Secret(block);
  DES des;
  des.SetKey(key.data(), keyLength);
  des.EncryptBlock(block.data());
  des.DecryptBlock(block.data());
  // Declassified only after the round trip, so both directions run on secret data.
  Public(block);
  EXPECT_EQ(block, Pattern(8, 0x51));
}

// Uses the portable key expansion and block functions directly. nk is the key length in 32-bit
// words, and nk + 6 gives 10, 12 or 14 rounds.
void AesPortableCase(int nk) {
  const Bytes key = Pattern(4 * nk, 0x2B);
  Bytes block = Pattern(16, 0x32);
  Secret(key);
  Secret(block);
  // 15 round keys of 16 bytes hold the largest schedule: 14 rounds plus the initial key, for nk =
  // 8. ek is the encryption schedule and dk the decryption schedule.
  std::array<std::uint8_t, 15 * 16> ek{}, dk{};
  aes::ExpandKey(key.data(), nk, ek.data(), dk.data());
  aes::portable::EncryptBlock(ek.data(), nk + 6, block.data());
  aes::portable::DecryptBlock(dk.data(), nk + 6, block.data());
  Public(block);
  EXPECT_EQ(block, Pattern(16, 0x32));
}

// Runs the same round trip through the Rijndael class rather than the portable functions.
void AesCase(int nk) {
  const Bytes key = Pattern(4 * nk, 0x2B);
  Bytes block = Pattern(16, 0x32);
  Secret(key);
  Secret(block);
  Rijndael aes;
  aes.SetKey(key.data(), nk);
  aes.EncryptBlock(block.data());
  aes.DecryptBlock(block.data());
  Public(block);
  EXPECT_EQ(block, Pattern(16, 0x32));
}

void IdeaCase() {
  Bytes key = Pattern(16, 0x70);
  key[2] = key[3] = 0;  // a zero subkey: IDEA's multiplication treats 0 as 2^16
  Bytes block = Pattern(8, 0x00);
  // The first 16-bit data word is also zero, so data as well as key reach IDEA's zero case.
  block[0] = block[1] = 0;
  Secret(key);
  Secret(block);
  Idea idea;
  idea.SetKey(key.data());
  idea.EncryptBlock(block.data());
  idea.DecryptBlock(block.data());
  Public(block);
  Bytes expected = Pattern(8, 0x00);
  // The expected block needs the same zeroed word, because Pattern alone does not have it.
  expected[0] = expected[1] = 0;
  EXPECT_EQ(block, expected);
}

// Checks OMAC tagging and verification, then an EAX round trip, all under a secret key. Only the
// EAX plaintext is marked secret; the OMAC data stays public.
void MacCase() {
  const Bytes key = Pattern(16, 0x01), data = Pattern(40, 0x02);
  Secret(key);
  OMAC omac;
  omac.Init(key.data(), 4);
  std::array<std::uint8_t, 16> tag;
  omac.MacAll(tag.data(), data.data(), data.size());
  Bytes wrong(tag.begin(), tag.end());
  // Flipping one bit of the last byte gives a tag that must fail both Verify and
  // ConstantTimeEqual.
  wrong[15] ^= 1;
  // The data is fed again before each Verify so that each check recomputes the tag over the same
  // message.
  omac.Reset(data.data(), data.size());
  // Declassify turns the secret-dependent verdict into a public value before EXPECT branches on
  // it.
  EXPECT_TRUE(Declassify(omac.Verify(tag.data(), 16)));
  omac.Reset(data.data(), data.size());
  EXPECT_FALSE(Declassify(omac.Verify(wrong.data(), 16)));
  EXPECT_FALSE(Declassify(ConstantTimeEqual(tag.data(), wrong.data(), 16)));

  EAX eax;
  eax.Init(key.data(), 4);
  const Bytes nonce = Pattern(12, 0x44);
  Bytes text = Pattern(33, 0x55);
  Secret(text);
  eax.Start(nonce.data(), nonce.size());
  eax.Encrypt(text.data(), text.size());
  // Finish overwrites the OMAC tag in the same array with the EAX tag.
  eax.Finish(tag.data());
  // Decrypting needs a fresh Start with the same nonce as the encryption.
  eax.Start(nonce.data(), nonce.size());
  eax.Decrypt(text.data(), text.size());
  EXPECT_TRUE(Declassify(eax.Verify(tag.data(), 16)));
}

// Both blocks are 128 bytes long, the size for a 1024-bit modulus.
void PaddingCase() {
  // A PKCS #1 encryption block and an OAEP block, decoded as a private operation left them.
  SecretRandom random;
  const Bytes message = Pattern(20, 0x66);
  Bytes pkcs = Pkcs1EncryptionBlock(message, 128, random);
  Bytes oaep = OaepEncode(RsaSha1(), message, {}, 128, random);
  // The whole block is marked secret only after encoding, so the checks apply to the decoders, as
  // a private RSA operation would feed them.
  Secret(pkcs);
  Secret(oaep);
  auto a = Pkcs1DecodeEncryptionBlock(pkcs);
  auto b = OaepDecode(RsaSha1(), oaep, {});
  ASSERT_TRUE(a && b);
  Public(*a);
  Public(*b);
  EXPECT_EQ(*a, message);
  EXPECT_EQ(*b, message);
  // Changes byte 1 of the PKCS #1 block, the block-type byte. Decoding must then fail.
  pkcs[1] ^= 1;
  EXPECT_FALSE(Pkcs1DecodeEncryptionBlock(pkcs).has_value());
}

BigNumber Number(const Bytes& b) { return BigNumber::FromBigEndian(b.data(), b.size()); }

// Builds the private key from components supplied by the test oracle. Only p, q, dP, dQ and qInv
// are marked secret; e and the input stay public.
void RsaCase(unsigned bits) {
  const test::RsaComponents c = test::OpenSslRsaKey(bits);
  auto key = RsaKeyFromParts(Number(c.p), Number(c.q), Number(c.e), Number(c.dP), Number(c.dQ),
                             Number(c.qInv));
  ASSERT_TRUE(key.has_value());
  // bits/8 − 1 bytes keeps x below 2^(bits−8), which is under any bits-bit modulus. For 1024 bits,
  // x has 127 bytes.
  const BigNumber x = Number(Pattern(bits / 8 - 1, 0x3C));
  for (const BigNumber* part : {&key->p, &key->q, &key->dP, &key->dQ, &key->qInv}) Secret(*part);
  auto y = RsaPrivateOperation(*key, x);
  ASSERT_TRUE(y.has_value());
  // The result is declassified through its raw limbs, as Secret does for BigNumber. Applying the
  // public operation must then give x back.
  MarkPublic(y->limbs().data(), y->limbs().size() * 8);
  EXPECT_TRUE(RsaPublicOperation(key->Public(), *y) == x);
}

void PrimeCurveCase(int number) {
  SecretRandom random;
  PrimeCurveLibrary lib(random);
  lib.SelectCurve(number);
  // The private key is never declassified. Signing and Diffie-Hellman with the key pair's own
  // public key therefore run on it as a secret.
  const auto pair = lib.GenerateKeyPair();  // a secret key from the secret random bytes
  const Bytes hash = Pattern(32, 0x21);
  Public(pair.publicKey);
  Bytes signature = lib.SignEcdsa(hash, pair.privateKey);
  Public(signature);
  EXPECT_TRUE(lib.VerifyEcdsa(hash, pair.publicKey, signature));
  Bytes shared = lib.DiffieHellman(pair.privateKey, pair.publicKey);
  Public(shared);
  EXPECT_EQ(shared.size(), lib.ElementLength());
}

// Builds the oracle's binary test curve of degree m and hands it to Ec2mLibrary. The two e-byte
// key buffers travel to the library through keys.
void BinaryCurveCase(const Ec2mProfile& profile, int m) {
  const test::TestCurve& c = test::TestCurveFor(m);
  SecretRandom random;
  Ec2mLibrary lib(profile, random);
  const std::size_t e = profile.elementBytes;
  Bytes privateKey(e, 0), publicKey(e, 0);
  const Ec2mLibrary::KeyVariables keys{privateKey, publicKey};
  const BinaryCurve curve(Gf2mField(profile.field), Gf2mField::FromBigEndian(c.a.data(), e),
                          Gf2mField::FromBigEndian(c.b.data(), e));
  const Gf2mPoint g{Gf2mField::FromBigEndian(c.gx.data(), e),
                    Gf2mField::FromBigEndian(c.gy.data(), e), false};
  Bytes generator = c.gx;
  // The generator is given in compressed form: its x bytes with the compression bit from
  // BinaryCurve placed in bit 7 of the first byte.
  if (curve.CompressionBit(g, Gf2mElement{1, 0, 0, 0})) generator[0] |= 0x80;
  // The coefficient a is passed as its last byte only.
  lib.SetCurve(c.a.back(), c.b, c.r, generator, keys);
  // The seed is e + 4 bytes long, longer than one field element. It is secret before SetPrivateKey
  // derives the key from it.
  const Bytes seed = Pattern(e + 4, 0x0D);
  Secret(seed);
  lib.SetPrivateKey(seed, keys);
  Secret(privateKey);
  Public(publicKey);
  const Bytes hash = Pattern(20, 0x77);
  Bytes ecdsa = lib.SignEcdsa(hash, keys);
  Bytes nr = lib.SignNybergRueppel(hash, keys);
  Public(ecdsa);
  Public(nr);
  EXPECT_TRUE(lib.VerifyEcdsa(ecdsa, hash, publicKey));
  EXPECT_TRUE(lib.VerifyNybergRueppel(nr, hash, publicKey));
  // Diffie-Hellman is taken with the generator as the peer point.
  Bytes shared = lib.DiffieHellman(generator, keys);
  Public(shared);
  EXPECT_EQ(shared.size(), e);
}

void Ec161Case() {
  // The GF(2^168) test curve carried into the tower form the library takes.
  const test::TestCurve& c = test::TestCurveFor(168);
  const TowerField168& tower = TowerField168::Instance();
  const Gf2mField field(Gf2mFieldId::k168);
  auto poly = [](const Bytes& b) { return Gf2mField::FromBigEndian(b.data(), b.size()); };
  auto pack = [&](const Gf2mElement& v) {
    Bytes out(21);
    TowerField168::Pack(tower.FromPolynomial(v), out.data());
    return out;
  };
  // Searches for the smallest a below 0x80 that, placed as tower coefficient 11, gives an element
  // of trace 1. aTower keeps that element in polynomial form.
  std::uint8_t a = 1;
  Gf2mElement aTower{};
  for (; a < 0x80; ++a) {
    TowerField168::Coefficients co{};
    co[11] = a;
    aTower = tower.ToPolynomial(co);
    if (field.Trace(aTower) == 1) break;
  }
  const Gf2mElement s = *field.SolveQuadratic(Gf2mField::Add(poly(c.a), aTower));
  const Gf2mElement gx = poly(c.gx);
  const Gf2mElement gy = Gf2mField::Add(poly(c.gy), field.Mul(s, gx));
  Bytes generator = pack(gx);
  // Appends one byte to the 21 packed x bytes: the low bit of entry 23 of y/x in tower form.
  generator.push_back(tower.FromPolynomial(field.Mul(gy, field.Inv(gx)))[23] & 1);
  SecretRandom random;
  Ec161Library lib(random);
  lib.SetCurve(a, pack(poly(c.b)), c.r, static_cast<std::uint8_t>(c.h), generator);

  // Ec161Library takes the nonce as an argument instead of drawing it, so the test marks the nonce
  // secret itself.
  const Bytes seed = Pattern(21, 0x19), nonce = Pattern(20, 0x5E), hash = Pattern(20, 0x60);
  Bytes d = lib.ReducePrivateKey(seed);
  Secret(d);
  Secret(nonce);
  Bytes q = lib.PublicKey(d, true);
  Public(q);
  Bytes signature = lib.SignNybergRueppel(hash, d, nonce);
  Public(signature);
  EXPECT_TRUE(lib.VerifyNybergRueppel(signature, hash, q));
  // Diffie-Hellman is taken with the generator as the peer point, so the result is 21 bytes, the
  // same width as a packed element.
  Bytes shared = lib.DiffieHellman(generator, d);
  Public(shared);
  EXPECT_EQ(shared.size(), 21u);
}

// Pairs a printable name with the operation it runs. The name becomes the suffix of the gtest
// name.
struct Case {
  std::string name;
  std::function<void()> run;
};
// Test names print the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"Des", [] { DesCase(8); }},
      {"TripleDes2", [] { DesCase(16); }},
      {"TripleDes3", [] { DesCase(24); }},
      {"AesPortable128", [] { AesPortableCase(4); }},
      {"AesPortable192", [] { AesPortableCase(6); }},
      {"AesPortable256", [] { AesPortableCase(8); }},
      {"Aes128", [] { AesCase(4); }},
      {"Aes256", [] { AesCase(8); }},
      {"Idea", IdeaCase},
      {"MacAndTag", MacCase},
      {"Padding", PaddingCase},
      {"Ec167", [] { BinaryCurveCase(kEc167Profile, 167); }},
      {"Ec211", [] { BinaryCurveCase(kEc211Profile, 211); }},
      {"Ec161", Ec161Case},
  };
  // RSA of every size class the private operation distinguishes.
  for (unsigned bits : {512u, 1024u, 2048u, 4096u}) {
    // bits is captured by value so each lambda keeps its own key size after the loop ends.
    cases.push_back({"Rsa" + std::to_string(bits), [bits] { RsaCase(bits); }});
  }
  // Every built-in prime curve: each field size takes its own arithmetic.
  for (int number = 1; number <= 19; ++number) {
    // Curve numbers run from 1 to 19, and each one becomes its own test.
    cases.push_back({"PrimeCurve" + std::to_string(number), [number] { PrimeCurveCase(number); }});
  }
  return cases;
}

class SecretTimingTest : public ::testing::TestWithParam<Case> {};

TEST_P(SecretTimingTest, RunsOnMarkedSecrets) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Operations, SecretTimingTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // The case name becomes the test name, so names must stay letters and
                           // digits only.
                           return info.param.name;
                         });

}  // namespace
}  // namespace kx
