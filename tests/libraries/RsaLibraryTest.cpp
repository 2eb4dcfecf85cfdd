// The RSA library's functions called directly: Project Wycheproof vectors in the decrypt and
// verify direction, keys and messages exchanged with OpenSSL both ways, the DER key forms and
// the argument checks with their LibError values.
#include <gtest/gtest.h>

#include "crypto/Sha1.h"
#include "crypto/Sha256.h"
#include "libraries/LibErrorException.h"
#include "libraries/LibraryTestSupport.h"
#include "libraries/RsaLibrary.h"
#include "support/OpenSslOracle.h"
#include "support/RsaOracle.h"
#include "support/WycheproofJson.h"

namespace kx::test {
namespace {

using L = RsaLibrary;

// The LibError value the call fails with, 0 when it does not fail.
template <typename F>
std::uint16_t ErrorOf(F f) {
  // Only LibErrorException is caught. Any other exception leaves the test, and a call that returns
  // normally yields 0.
  try {
    f();
  } catch (const LibErrorException& e) {
    return e.code();
  }
  return 0;
}

BigNumber Number(const Bytes& b) { return BigNumber::FromBigEndian(b.data(), b.size()); }
// The big-endian bytes of v, sized by ByteLength.
Bytes BytesOf(const BigNumber& v) {
  Bytes out(v.ByteLength());
  v.ToBigEndian(out.data(), out.size());
  return out;
}

// Takes p, q, e and the three CRT values exactly as given, instead of deriving the CRT values as
// L::PrivateKey does.
RsaPrivateKey FromComponents(const RsaComponents& c) {
  return *RsaKeyFromParts(Number(c.p), Number(c.q), Number(c.e), Number(c.dP), Number(c.dQ),
                          Number(c.qInv));
}

RsaComponents ToComponents(const RsaPrivateKey& k) {
  // Fills n, e, p, q and the three CRT values; the third member is left empty.
  return {BytesOf(k.n),  BytesOf(k.e),   {}, BytesOf(k.p), BytesOf(k.q), BytesOf(k.dP),
          BytesOf(k.dQ), BytesOf(k.qInv)};
}

Bytes Sha256Of(const Bytes& m) {
  Bytes d(32);
  Sha256(m.data(), m.size(), d.data());
  return d;
}

// --- Wycheproof ------------------------------------------------------------------------------

JsonValue Vectors(const std::string& name) { return JsonValue::ParseFile(DataPath(name)); }

// The group's private key, passed through its DER form as a program would hold it.
RsaPrivateKey WycheproofKey(const JsonValue& group) {
  // Builds the key from the group's hex fields, then round-trips it through EncodePrivateKey and
  // ParsePrivateKey, so every vector also passes through the DER key string.
  const JsonValue& k = group["privateKey"];
  const RsaPrivateKey key = *RsaKeyFromParts(
      Number(Hex(k["prime1"].string())), Number(Hex(k["prime2"].string())),
      Number(Hex(k["publicExponent"].string())), Number(Hex(k["exponent1"].string())),
      Number(Hex(k["exponent2"].string())), Number(Hex(k["coefficient"].string())));
  return L::ParsePrivateKey(L::EncodePrivateKey(key));
}

RsaPublicKey WycheproofPublicKey(const JsonValue& group) {
  // The public key takes the same DER round trip.
  const JsonValue& k = group["publicKey"];
  return L::ParsePublicKey(L::EncodePublicKey(
      {Number(Hex(k["modulus"].string())), Number(Hex(k["publicExponent"].string()))}));
}

// Runs `decide` on every test of the file: true for an accepted vector. "acceptable" vectors
// may go either way.
template <typename Decide>
void RunVectors(const std::string& file, Decide decide) {
  const JsonValue v = Vectors(file);
  int count = 0;
  for (const JsonValue& group : v["testGroups"].array()) {
    for (const JsonValue& t : group["tests"].array()) {
      const std::string result = t["result"].string();
      bool accepted = false;
      // A LibErrorException counts as a rejection, so a vector refused by an argument check still
      // matches an "invalid" result.
      try {
        accepted = decide(group, t);
      } catch (const LibErrorException&) {
        accepted = false;
      }
      // Vectors marked "acceptable" are counted, but their outcome is not checked.
      if (result != "acceptable") {
        EXPECT_EQ(result == "valid", accepted) << file << " tcId " << t["tcId"].number();
      }
      ++count;
    }
  }
  // Guards against a file that parses but yields few or no tests, which would otherwise pass
  // having checked almost nothing.
  EXPECT_GT(count, 30) << file;
}

TEST(RsaLibrary, WycheproofOaepDecryption) {
  for (const char* file :
       {"rsa_oaep_2048_sha1_mgf1sha1_test.json", "rsa_oaep_2048_sha256_mgf1sha256_test.json"}) {
    // The hash length comes from the file name: "sha1_" selects 20, anything else 32.
    const int hashLength = std::string(file).find("sha1_") != std::string::npos ? 20 : 32;
    RunVectors(file, [&](const JsonValue& group, const JsonValue& t) {
      const auto m = L::DecryptOaep(WycheproofKey(group), hashLength, Hex(t["ct"].string()),
                                    Hex(t["label"].string()));
      // A failed decryption returns no value. A vector counts as accepted only when a message
      // comes back and equals "msg".
      return m && *m == Hex(t["msg"].string());
    });
  }
}

TEST(RsaLibrary, WycheproofPkcs1Decryption) {
  RunVectors("rsa_pkcs1_2048_test.json", [](const JsonValue& group, const JsonValue& t) {
    const auto m = L::DecryptPkcs1(WycheproofKey(group), Hex(t["ct"].string()));
    return m && *m == Hex(t["msg"].string());
  });
}

TEST(RsaLibrary, WycheproofPkcs1Signatures) {
  RunVectors("rsa_signature_2048_sha256_test.json", [](const JsonValue& group, const JsonValue& t) {
    // The message is hashed here, because VerifyPkcs1 takes the digest rather than the message.
    return L::VerifyPkcs1(WycheproofPublicKey(group), Sha256Of(Hex(t["msg"].string())),
                          Hex(t["sig"].string()));
  });
}

TEST(RsaLibrary, WycheproofPssSignatures) {
  RunVectors(
      "rsa_pss_2048_sha256_mgf1_32_test.json", [](const JsonValue& group, const JsonValue& t) {
        // The salt length comes from the group's sLen.
        return L::VerifyPss(WycheproofPublicKey(group), Sha256Of(Hex(t["msg"].string())),
                            static_cast<int>(group["sLen"].number()), Hex(t["sig"].string()));
      });
}

// --- OpenSSL both ways -----------------------------------------------------------------------

class RsaInterop : public testing::Test {
 protected:
  SeededRandom random_{11};
  RsaLibrary lib_{random_};
};

// A key made here, used by OpenSSL; random messages and every hash.
TEST_F(RsaInterop, KeysGeneratedHereWorkInOpenSsl) {
  const RsaPrivateKey key =
      L::ParsePrivateKey(L::EncodePrivateKey(lib_.GenerateKey(1024, 0, 0, {})));
  ASSERT_EQ(1024u, key.ModulusBits());
  const RsaComponents c = ToComponents(key);
  // Digest lengths 20, 28, 32, 48 and 64. Each is used for a v1.5 signature, a PSS signature and,
  // where it fits, an OAEP encryption, all checked by OpenSSL.
  for (std::size_t h : {20u, 28u, 32u, 48u, 64u}) {
    SCOPED_TRACE(h);
    const Bytes digest = RandomBytes(h);
    EXPECT_TRUE(
        OpenSslRsaVerify(c, RsaScheme::kPkcs1, digest, L::SignPkcs1(key, digest, L::kBadArgument)));
    // With k = 128, a 64-byte hash with a 64-byte salt would need 64 + 64 + 2 = 130 bytes, so that
    // hash uses a salt of 20. Every other hash uses a salt of its own length.
    const int salt = h == 64 ? 20 : static_cast<int>(h);
    EXPECT_TRUE(
        OpenSslRsaVerify(c, RsaScheme::kPss, digest, lib_.SignPss(key, digest, salt), salt));
    // h = 64 needs 130 bytes for OAEP, over 128; h = 48 still fits, leaving a 30-byte message.
    if (2 * h + 2 > 128) continue;  // no room for OAEP with SHA-512 in 128 bytes
    const Bytes message = RandomBytes(128 - 2 * h - 2);
    // The label is h mod 7 bytes long: 6 for 20, 0 for 28 (so the empty label is covered), 4 for
    // 32 and 6 for 48.
    const Bytes label = RandomBytes(h % 7);
    EXPECT_EQ(message,
              OpenSslRsaDecrypt(c, RsaScheme::kOaep,
                                lib_.EncryptOaep(key.Public(), static_cast<int>(h), message, label),
                                h, label));
  }
  // 117 = 128 − 11, the longest v1.5 message for this key.
  const Bytes message = RandomBytes(117);
  EXPECT_EQ(message,
            OpenSslRsaDecrypt(c, RsaScheme::kPkcs1, lib_.EncryptPkcs1(key.Public(), message)));
}

// A key made by OpenSSL, used here in both key forms.
TEST_F(RsaInterop, OpenSslKeysAndResultsWorkHere) {
  const RsaComponents c = OpenSslRsaKey(2048);
  // The OpenSSL key passes through the DER private key string, as a program would hold it.
  const RsaPrivateKey key = L::ParsePrivateKey(L::EncodePrivateKey(FromComponents(c)));
  // Rebuilt from p, q and e alone; its derived dP and qInv must equal OpenSSL's.
  const RsaPrivateKey rebuilt = L::PrivateKey(c.p, c.q, c.e);
  EXPECT_EQ(key.dP, rebuilt.dP);
  EXPECT_EQ(key.qInv, rebuilt.qInv);
  const RsaPublicKey pub = L::ParsePublicKey(L::EncodePublicKey(key.Public()));
  for (std::size_t h : {20u, 32u, 64u}) {
    SCOPED_TRACE(h);
    const Bytes digest = RandomBytes(h);
    const Bytes sig = OpenSslRsaSign(c, RsaScheme::kPkcs1, digest);
    EXPECT_EQ(sig, L::SignPkcs1(key, digest, L::kBadArgument)) << "v1.5 is deterministic";
    EXPECT_TRUE(L::VerifyPkcs1(pub, digest, sig));
    // A PSS signature with a 17-byte salt, made by OpenSSL and verified here.
    EXPECT_TRUE(L::VerifyPss(pub, digest, 17, OpenSslRsaSign(c, RsaScheme::kPss, digest, 17)));
    // The longest OAEP message for k = 256, 254 − 2h bytes: 214 for h = 20, 126 for h = 64.
    const Bytes message = RandomBytes(256 - 2 * h - 2);
    EXPECT_EQ(message, L::DecryptOaep(key, static_cast<int>(h),
                                      OpenSslRsaEncrypt(c, RsaScheme::kOaep, message, h), {}));
  }
  const Bytes message = RandomBytes(245);
  // 245 = 256 − 11, decrypted with the key rebuilt from p, q and e.
  EXPECT_EQ(message, L::DecryptPkcs1(rebuilt, OpenSslRsaEncrypt(c, RsaScheme::kPkcs1, message)));
  // The raw operations against the v1.5 signature: s^e gives the signature block back.
  const Bytes digest = RandomBytes(20);
  const Bytes sig = OpenSslRsaSign(c, RsaScheme::kPkcs1, digest);
  // L::Public yields s^e mod n as bytes. L::Private on the rebuilt key must turn it back into the
  // signature's number.
  EXPECT_EQ(L::Private(rebuilt, BytesOf(L::Public(pub, sig))), Number(sig));
}

// --- Key forms -------------------------------------------------------------------------------

TEST(RsaLibrary, KeyStrings) {
  // n = 241 · 251 = 60491, with e = 17.
  const RsaPrivateKey key = L::PrivateKey(Bytes{0xF1}, Bytes{0xFB}, Bytes{0x11});  // 241, 251
  const Bytes der = L::EncodePrivateKey(key);
  // Bit length 16, p 241 and q 251 with a leading zero (top bit set), e 17, dP 113, dQ 103,
  // qInv 217.
  EXPECT_EQ(Hex("3018"
                "020110"
                "020200f1"
                "020200fb"
                "020111"
                "020171"
                "020167"
                "020200d9"),
            der);
  // One byte appended to the private key string still parses to the same key, whereas the first
  // bad case below refuses a trailing byte after a public key.
  Bytes trailing = der;
  trailing.push_back(0x77);
  EXPECT_EQ(key.qInv, L::ParsePrivateKey(trailing).qInv)
      << "a private key may carry trailing bytes";

  // 60491 is EC 4B. Its top bit is set, so a 00 goes in front, making a 3-byte INTEGER.
  const Bytes pub = L::EncodePublicKey(key.Public());
  EXPECT_EQ(Hex("3008"
                "020300ec4b"
                "020111"),
            pub);  // n = 60491
  struct Case {
    Bytes der;
    const char* what;
  } const bad[] = {
      {Concat(pub, {0x00}), "a byte after the SEQUENCE"},
      {Hex("3108"
           "020300ec4b"
           "020111"),
       "not a SEQUENCE"},
      {Hex("3005"
           "020300ec4b"),
       "one INTEGER"},
      {Hex("3008"
           "040300ec4b"
           "020111"),
       "not an INTEGER"},
      {Hex("3009"
           "020300ec4b"
           "020111"),
       "SEQUENCE longer than the string"},
      {Hex("300b"
           "020300ec4b"
           "020111"
           "020101"),
       "three INTEGERs"},
      {Hex("3006"
           "020102"
           "020103"),
       "n below 3"},
      {Hex("30"), "no length"},
      {{}, "empty"},
  };
  for (const Case& c : bad)
    EXPECT_EQ(L::kBadKey, ErrorOf([&] { L::ParsePublicKey(c.der); })) << c.what;
  // A public key string carries only two INTEGERs, too few for the private form.
  EXPECT_EQ(L::kBadKey, ErrorOf([&] { L::ParsePrivateKey(pub); })) << "two INTEGERs";
  // p below 3 in a private key string.
  EXPECT_EQ(L::kBadKey, ErrorOf([&] {
              // The eight-INTEGER layout with p = 01 and dP, dQ and qInv all 01; the body is 0x16
              // = 22 bytes.
              L::ParsePrivateKey(
                  Hex("3016"
                      "020110"
                      "020101"
                      "020200fb"
                      "020111"
                      "020101"
                      "020101"
                      "020101"));
            }));
}

// A private key string whose CRT values were tampered with must not sign: the result would
// reveal a prime factor.
TEST(RsaLibrary, DamagedCrtValuesAreRefused) {
  const RsaComponents c = OpenSslRsaKey(1024);
  RsaPrivateKey key = FromComponents(c);
  // Adding 1 to qInv breaks the CRT relation while p, q and e stay as they were.
  key.qInv.AddWord(1);
  const Bytes digest(20, 1);
  // ErrorOf wraps both parsing and signing, so the refusal may come from either step.
  EXPECT_EQ(L::kBadKey, ErrorOf([&] {
              L::SignPkcs1(L::ParsePrivateKey(L::EncodePrivateKey(key)), digest, L::kBadArgument);
            }));
}

// --- Argument checks -------------------------------------------------------------------------

TEST(RsaLibrary, KeyGenerationChecks) {
  SeededRandom random(5);
  RsaLibrary lib(random);
  struct Case {
    int nbits, pbits, ebits;
    Bytes e;
    std::uint16_t error;
  } const cases[] = {
      {-1, 0, 0, {}, L::kBadArgument},
      {160, 0, -1, {}, L::kBadArgument},
      {159, 0, 0, {}, L::kModulusTooSmall},
      {4097, 0, 0, {}, L::kTooLong},
      {400, 79, 0, {}, L::kBadArgument},
      {400, 321, 0, {}, L::kBadArgument},
      {4096, 2047, 0, {}, L::kBadArgument},
      {400, -80, 0, {}, L::kBadArgument},
      {160, 0, 0, Hex("010000000000000000000001"), L::kBadArgument},        // 81 bits > 160 / 2
      {400, 100, 0, Hex("0100000000000000000000000001"), L::kBadArgument},  // 105 > pbits
      {160, 0, 0, Bytes{0x01, 0x00, 0x00}, L::kBadArgument},                // even e$
      {160, 0, 0, {0x01}, L::kBadArgument},                                 // e = 1
      {160, 0, 16, {0x03}, L::kBadArgument},  // ebits with e$ not zero
      {160, 0, 81, {}, L::kBadArgument},      // 2 * ebits > nbits
      {400, 100, 101, {}, L::kBadArgument},   // ebits > pbits
      {160, 0, 1, {}, L::kBadArgument},       // e would be 1
  };
  for (const Case& c : cases) {
    // Each case must be refused with exactly its listed code.
    EXPECT_EQ(c.error, ErrorOf([&] { lib.GenerateKey(c.nbits, c.pbits, c.ebits, c.e); }))
        << c.nbits << " " << c.pbits << " " << c.ebits;
  }
  // The smallest accepted sizes, an unbalanced key and a random exponent.
  EXPECT_EQ(160u, lib.GenerateKey(160, 0, 0, {}).ModulusBits());
  // With a zero byte as e$ and ebits 40, the exponent has 40 bits. pbits 80 leaves q with 80 bits
  // and p with the remaining 160.
  const RsaPrivateKey unbalanced = lib.GenerateKey(240, 80, 40, Bytes{0});
  EXPECT_EQ(160u, unbalanced.p.BitLength());
  EXPECT_EQ(80u, unbalanced.q.BitLength());
  EXPECT_EQ(40u, unbalanced.e.BitLength());
  // e$ 03 gives e = 3.
  EXPECT_EQ(BigNumber(3), lib.GenerateKey(161, 0, 0, Bytes{0x03}).e);

  // The two-argument form: 15 bits is too small, 16 with 7 is an argument error, and 16 with 8
  // succeeds.
  EXPECT_EQ(L::kModulusTooSmall, ErrorOf([&] { lib.GenerateKey(15, 8); }));
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { lib.GenerateKey(16, 7); }));
  EXPECT_EQ(16u, lib.GenerateKey(16, 8).ModulusBits());

  // For GeneratePrime: 2 bytes, a negative count and top 0xFF are refused, 513 bytes is too long,
  // and top -1 is accepted.
  for (auto [nbytes, top, error] :
       {std::tuple{2, 0x100, L::kBadArgument}, std::tuple{-3, 0x100, L::kBadArgument},
        std::tuple{3, 0xFF, L::kBadArgument}, std::tuple{513, 0x100, L::kTooLong},
        std::tuple{3, -1, std::uint16_t{0}}}) {
    // Structured bindings cannot be captured by a lambda before C++20, so they are copied in
    // through init-captures.
    EXPECT_EQ(error, ErrorOf([&, nbytes = nbytes, top = top] { lib.GeneratePrime(nbytes, top); }))
        << nbytes << " " << top;
  }
}

TEST(RsaLibrary, PaddingLengthChecks) {
  SeededRandom random(6);
  RsaLibrary lib(random);
  const RsaPrivateKey key = lib.GenerateKey(1024, 0, 0, {});  // k = 128
  const RsaPublicKey pub = key.Public();
  const Bytes sha1(20, 1), sha512(64, 2);
  // v1.5 encryption: k >= m + 11; OAEP: k >= m + 2 hLen + 2.
  EXPECT_EQ(0, ErrorOf([&] { lib.EncryptPkcs1(pub, Bytes(117)); }));
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { lib.EncryptPkcs1(pub, Bytes(118)); }));
  EXPECT_EQ(0, ErrorOf([&] { lib.EncryptOaep(pub, 20, Bytes(86), {}); }));
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { lib.EncryptOaep(pub, 20, Bytes(87), {}); }));
  // A 16-byte hash length is refused for OAEP however short the message.
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { lib.EncryptOaep(pub, 16, Bytes(1), {}); }));
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { lib.EncryptOaep(pub, 64, Bytes(0), {}); })) << "130 > k";
  // Decryption: c exactly k bytes; a hash whose OAEP block cannot fit k decodes nothing.
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { L::DecryptPkcs1(key, Bytes(127)); }));
  EXPECT_FALSE(L::DecryptOaep(key, 64, Bytes(128, 1), {}));
  EXPECT_FALSE(L::DecryptPkcs1(key, Bytes(128, 0xFF))) << "c above n";
  // Signatures: an unknown hash length, a modulus too short for the block.
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { L::SignPkcs1(key, Bytes(21), L::kBadArgument); }));
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { L::VerifyPkcs1(pub, Bytes(21), Bytes(128)); }));
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { L::VerifyPkcs1(pub, sha1, Bytes(127)); }));
  const RsaPrivateKey small = lib.GenerateKey(752, 0, 0, {});  // k = 94 < 19 + 64 + 12
  EXPECT_EQ(L::kModulusTooSmall,
            ErrorOf([&] { L::SignPkcs1(small, sha512, L::kModulusTooSmall); }));
  // Verifying under the same short key returns false instead of raising.
  EXPECT_FALSE(L::VerifyPkcs1(small.Public(), sha512, Bytes(94)));
  // PSS: salt negative or too long for the modulus.
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { lib.SignPss(key, sha1, -1); }));
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { lib.SignPss(key, sha512, 63); }));  // 64 + 63 + 2 > 128
  // 62 is the largest salt a 64-byte hash allows here: 64 + 62 + 2 = 128.
  const Bytes sig = lib.SignPss(key, sha512, 62);
  EXPECT_TRUE(L::VerifyPss(pub, sha512, 62, sig));
  // A different or a negative salt length makes verification fail without an error.
  EXPECT_FALSE(L::VerifyPss(pub, sha512, 63, sig));
  EXPECT_FALSE(L::VerifyPss(pub, sha512, -1, sig));
  // A 10-byte hash has no known length and is an argument error even when verifying.
  EXPECT_EQ(L::kBadArgument, ErrorOf([&] { L::VerifyPss(pub, Bytes(10), 0, sig); }));
}

}  // namespace
}  // namespace kx::test
