// Library 4 reached from P-code: every function through its stack layout at least once, the
// results checked against the library's own functions, and the failures a program sees.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/Rsa.h"
#include "libraries/LibraryProgramSupport.h"
#include "libraries/LibraryTestSupport.h"
#include "libraries/RsaLibrary.h"
#include "support/ProgramBuilder.h"

namespace kx::test {
namespace {

using L = RsaLibrary;

// Three variable addresses four bytes apart, starting at kVar, so one program can leave up to
// three dynamic string outputs side by side, each read back with DynamicString.
constexpr std::uint32_t kA = kVar, kB = kVar + 4, kC = kVar + 8;

// Loads the source and copies each (address, bytes) pair into memory before the run, so fixed
// strings start with known contents. A program that does not end is recorded as a failure with its
// fatal text, but the machine is still returned so the later checks can also report.
std::unique_ptr<TestMachine> RunBuilt(
    const ProgramBuilder& p, const std::vector<std::pair<std::uint32_t, Bytes>>& memory = {}) {
  auto m = LoadProgram(p.Source());
  for (const auto& [address, bytes] : memory) {
    std::copy(bytes.begin(), bytes.end(),
              m->Span(address, static_cast<std::uint32_t>(bytes.size())));
  }
  const RunOutcome r = RunProgram(*m);
  EXPECT_TRUE(r.ended) << r.fatal;
  return m;
}

// Reads the 16-bit word n bytes below the stack pointer after the run and treats it as signed, so
// a stored 0xFFFF compares equal to -1, the true value these tests expect from predicates.
std::int16_t SlotAt(TestMachine& m, std::uint32_t n) {
  return static_cast<std::int16_t>(m.Read16(m.sp - n));
}

BigNumber Number(const Bytes& b) { return BigNumber::FromBigEndian(b.data(), b.size()); }
// The buffer is sized by ByteLength, which gives the plain big-endian string form that the tests
// push as p$, q$, e$ and n$.
std::string Text(const BigNumber& v) {
  Bytes out(v.ByteLength());
  v.ToBigEndian(out.data(), out.size());
  return AsString(out);
}

// One 512-bit key (k = 64) for the whole suite, in both forms.
class RsaCalls : public testing::Test {
 protected:
  // Runs once before the first test. The key sits in the static key_, so every fixture instance
  // sees the same key; the library object used to generate it is discarded afterwards.
  static void SetUpTestSuite() {
    SeededRandom random(512);
    RsaLibrary lib(random);
    key_ = new RsaPrivateKey(lib.GenerateKey(512, 0, 0, {}));
  }
  static void TearDownTestSuite() { delete key_; }

  static const RsaPrivateKey& Key() { return *key_; }
  // P, Q, E and N give the key parts as big-endian strings for the functions below 100. Pk and Pub
  // give the DER key strings that the functions from 102 take, built by the library's own
  // encoders.
  static std::string P() { return Text(key_->p); }
  static std::string Q() { return Text(key_->q); }
  static std::string E() { return Text(key_->e); }
  static std::string N() { return Text(key_->n); }
  static std::string Pk() { return AsString(L::EncodePrivateKey(*key_)); }
  static std::string Pub() { return AsString(L::EncodePublicKey(key_->Public())); }

  // A per-test generator and library for work done in C++ beside the programs: the primality check
  // in KeyGeneration and the OAEP ciphertexts in DecryptionFailuresAreAlike.
  SeededRandom random_{1};
  RsaLibrary lib_{random_};

 private:
  // Declared inline, so the static accessors need no out-of-class definition; it is null outside
  // the suite's lifetime.
  static inline RsaPrivateKey* key_ = nullptr;
};

TEST_F(RsaCalls, ProbablePrimes) {
  ProgramBuilder p;  // 65537 with one round, 561 (a Carmichael number), rounds 0
  // Each call pushes a placeholder 7 for the result, then the number, then the rounds, and calls
  // library 4 function 0. After both calls the word 10 below sp reads 0, the verdict for 561,
  // whereas the program with 65537 alone reads -1 at the same offset.
  p.I(7).Str(std::string("\x01\x00\x01", 3)).I(1).Call(4, 0);
  p.I(7).Str("\x02\x31").I(1).Call(4, 0);
  auto m = RunBuilt(p);
  EXPECT_EQ(0, SlotAt(*m, 10));
  EXPECT_EQ(0u, LibErrorAfter(*m));
  ProgramBuilder prime;
  prime.I(7).Str(std::string("\x01\x00\x01", 3)).I(1).Call(4, 0);
  EXPECT_EQ(-1, SlotAt(*RunBuilt(prime), 10));
  ProgramBuilder zero;
  // Zero rounds is an argument error for function 0, unlike function 100 below.
  zero.I(7).Str(std::string("\x01\x00\x01", 3)).I(0).Call(4, 0);
  m = RunBuilt(zero);
  EXPECT_EQ(0x4401, LibErrorAfter(*m));
  EXPECT_EQ(0, SlotAt(*m, 10)) << "the result slot is cleared first";

  // Function 100: rounds 0 becomes the size-table count and is written back.
  for (auto [number, rounds] : {std::pair{std::string("\x80") + std::string(19, '\x01'), 34},
                                std::pair{std::string("\x7F") + std::string(19, '\x01'), 50}}) {
    // The two 20-byte numbers differ only in their top byte. 0x80 makes a 160-bit number and gets
    // 34 rounds; 0x7F makes 159 bits and gets 50. The count is read back from the rounds
    // argument's own slot, 2 below sp.
    ProgramBuilder table;
    table.I(7).Str(number).I(0).Call(4, 100);
    m = RunBuilt(table);
    EXPECT_EQ(rounds, SlotAt(*m, 2));
    EXPECT_EQ(0, SlotAt(*m, 10));
  }
  ProgramBuilder negative;
  // Only zero is replaced by the table count; a negative count is still 0x4401.
  negative.I(7).Str(std::string("\x01\x00\x01", 3)).I(-1).Call(4, 100);
  EXPECT_EQ(0x4401, LibErrorAfter(*RunBuilt(negative)));
}

TEST_F(RsaCalls, KeyGeneration) {
  ProgramBuilder simple;  // 1: a 64-bit key with an 8-bit random exponent
  // Function 1 takes nbits 64 and ebits 8, then the three variables that receive p$, q$ and e$, in
  // that order.
  simple.I(64).I(8).Var(kA).Var(kB).Var(kC).Call(4, 1);
  auto m = RunBuilt(simple);
  const BigNumber p = Number(DynamicString(*m, kA)), q = Number(DynamicString(*m, kB)),
                  e = Number(DynamicString(*m, kC));
  // RsaKeyFromPrimes accepting the three outputs shows that they form a key; the modulus must then
  // have exactly the requested 64 bits, and e exactly 8.
  ASSERT_TRUE(RsaKeyFromPrimes(p, q, e));
  EXPECT_EQ(64u, RsaKeyFromPrimes(p, q, e)->ModulusBits());
  EXPECT_EQ(8u, e.BitLength());

  ProgramBuilder small;  // nbits 15: 0x4404 and all three outputs stored as zero
  // The outputs are 4-byte fixed strings at kFixed, kFixed + 4 and kFixed + 8. The memory is
  // filled with 0xEE first, so all twelve bytes reading 0 shows that the failing call wrote zeros.
  small.I(15).I(8).Fixed(4, kFixed).Fixed(4, kFixed + 4).Fixed(4, kFixed + 8).Call(4, 1);
  m = RunBuilt(small, {{kFixed, Bytes(12, 0xEE)}});
  EXPECT_EQ(0x4404, LibErrorAfter(*m));
  EXPECT_EQ(Bytes(12, 0), FixedBytes(*m, kFixed, 12));

  // 101: balanced 1024 and 1025 bits with the default exponent.
  for (auto [nbits, pbits, qbits] : {std::tuple{1024, 512u, 512u}, std::tuple{1025, 513u, 512u}}) {
    ProgramBuilder p101;
    // Function 101 takes nbits, two zero size arguments, an empty e$ and the variable for the
    // private key string.
    p101.I(nbits).I(0).I(0).Str("").Var(kA).Call(4, 101);
    m = RunBuilt(p101);
    const RsaPrivateKey key = L::ParsePrivateKey(DynamicString(*m, kA));
    EXPECT_EQ(static_cast<std::size_t>(nbits), key.ModulusBits());
    EXPECT_EQ(pbits, key.p.BitLength());
    EXPECT_EQ(qbits, key.q.BitLength());
    EXPECT_EQ(BigNumber(65537), key.e);
    const Bytes der = DynamicString(*m, kA);
    // A key this size has a DER body longer than 255 bytes, so the SEQUENCE header is 30 82 plus
    // two length bytes. The first INTEGER's 02 02 sits at offsets 4 and 5 and its value at 6 and
    // 7: 04 00 for 1024, 04 01 for 1025.
    EXPECT_EQ(BigNumber(static_cast<std::uint32_t>(nbits)),
              Number(Bytes(der.begin() + 6, der.begin() + 8)))
        << "the first INTEGER is the modulus bit length";
  }
  ProgramBuilder even;  // an even e$ would never meet a prime: refused up front
  // e$ 01 00 is 256.
  even.I(512).I(0).I(0).Str(std::string("\x01\x00", 2)).Var(kA).Call(4, 101);
  EXPECT_EQ(0x4401, LibErrorAfter(*RunBuilt(even)));

  ProgramBuilder prime;  // 120: three bytes beginning 01 00
  // Function 120 takes the output variable, a byte count of 3 and a top value of 0x100, which
  // fixes the first two bytes as 01 00. The prime therefore lies between 0x010000 and 0x0100FF.
  prime.Var(kA).I(3).I(0x100).Call(4, 120);
  m = RunBuilt(prime);
  const Bytes bytes = DynamicString(*m, kA);
  ASSERT_EQ(3u, bytes.size());
  EXPECT_EQ(0x01, bytes[0]);
  EXPECT_EQ(0x00, bytes[1]);
  EXPECT_TRUE(Number(bytes).IsProbablePrime(0, random_));
  ProgramBuilder negativeCount;
  // A negative byte count is refused with 0x4401.
  negativeCount.Var(kA).I(-3).I(0x100).Call(4, 120);
  EXPECT_EQ(0x4401, LibErrorAfter(*RunBuilt(negativeCount)));
}

TEST_F(RsaCalls, KeyForms) {
  ProgramBuilder p;  // 121, 102, 2
  // Function 121 builds the private key string from p$, q$ and e$ into kA. Function 102 turns it
  // into the public key string in kB. Function 2 writes n = p·q into kC, whose variable is pushed
  // before p$ and q$.
  p.Str(P()).Str(Q()).Str(E()).Var(kA).Call(4, 121);
  p.Str(Pk()).Var(kB).Call(4, 102);
  p.Var(kC).Str(P()).Str(Q()).Call(4, 2);
  auto m = RunBuilt(p);
  EXPECT_EQ(Pk(), AsString(DynamicString(*m, kA)));
  EXPECT_EQ(Pub(), AsString(DynamicString(*m, kB)));
  EXPECT_EQ(N(), AsString(DynamicString(*m, kC)));
  EXPECT_EQ(0u, LibErrorAfter(*m));

  ProgramBuilder evenQ;  // 121 with an even q
  // q$ 10 00 is 4096, which is even, so no key can be built.
  evenQ.Str(P()).Str(std::string("\x10\x00", 2)).Str(E()).Var(kA).Call(4, 121);
  EXPECT_EQ(0x4403, LibErrorAfter(*RunBuilt(evenQ)));
}

TEST_F(RsaCalls, RawOperations) {
  const std::string x = "\x05";
  // The expected value, 5^e mod n, computed in C++.
  const BigNumber y = RsaPublicOperation(Key().Public(), BigNumber(5));
  ProgramBuilder p;  // 3 into a fixed string of k bytes (right-aligned), 104 back in place
  // Function 3 applies the public operation in place to the 64-byte fixed string, using n$ and e$.
  // The preset memory makes its input 63 zero bytes followed by 05, and the result fills all k =
  // 64 bytes, right-aligned.
  p.Fixed(64, kFixed).Str(N()).Str(E()).Call(4, 3);
  // Function 103 raises the byte 05 to e with the public key string, and 104 applies the private
  // key string to kA. kA comes back as the single byte 05.
  p.Str(x).Var(kA).Op("SASSIGN").Var(kA).Str(Pub()).Call(4, 103);
  p.Var(kA).Str(Pk()).Call(4, 104);
  // Function 4 applies the private operation to 05 in kB with p$, q$ and e$; the result must equal
  // RsaPrivateOperation on the suite key.
  p.Str(x).Var(kB).Op("SASSIGN").Var(kB).Str(P()).Str(Q()).Str(E()).Call(4, 4);
  auto m = RunBuilt(p, {{kFixed, Concat(Bytes(63, 0), Bytes{5})}});
  Bytes expected(64);
  y.ToBigEndian(expected.data(), 64);
  EXPECT_EQ(expected, FixedBytes(*m, kFixed, 64));
  EXPECT_EQ(Bytes{5}, DynamicString(*m, kA));
  BigNumber d = BigNumber(5);
  EXPECT_EQ(*RsaPrivateOperation(Key(), d), Number(DynamicString(*m, kB)));
  EXPECT_EQ(0u, LibErrorAfter(*m));

  // Keys that cannot work end as 0x4403, never as a stopped program, the string untouched.
  struct Case {
    std::function<void(ProgramBuilder&)> call;
    const char* what;
  } const cases[] = {
      {[](ProgramBuilder& b) { b.Var(kA).Str("").Str("\x03").Call(4, 3); }, "n zero"},
      {[](ProgramBuilder& b) { b.Var(kA).Str("\x02").Str("\x03").Call(4, 3); }, "n two"},
      {[](ProgramBuilder& b) { b.Var(kA).Str("\x01").Str("\x05").Str("\x03").Call(4, 4); },
       "p one"},
      {[](ProgramBuilder& b) { b.Var(kA).Str("\x07").Str("\x07").Str("\x05").Call(4, 4); },
       "p equals q"},
      {[](ProgramBuilder& b) { b.Var(kA).Str(std::string("\x30\x00", 2)).Call(4, 104); },
       "empty SEQUENCE"},
      {[](ProgramBuilder& b) { b.Var(kA).Str(Pub() + '\0').Call(4, 103); },
       "a byte after the public key"},
      {[](ProgramBuilder& b) { b.Var(kA).Str(Pub()).Call(4, 104); }, "public key as private"},
  };
  for (const Case& c : cases) {
    ProgramBuilder b;
    // kA holds 09 before each failing call, so an unchanged 09 afterwards shows that nothing was
    // written.
    b.Str("\x09").Var(kA).Op("SASSIGN");
    c.call(b);
    m = RunBuilt(b);
    EXPECT_EQ(0x4403, LibErrorAfter(*m)) << c.what;
    EXPECT_EQ(Bytes{9}, DynamicString(*m, kA)) << c.what;
  }
}

TEST_F(RsaCalls, Signatures) {
  const std::string sha1(20, '\x11'), sha256(32, '\x22');
  ProgramBuilder p;  // 5 then 6; 105 then 106; 111 then 112
  // Function 5 signs the 20-byte hash with p$, q$ and e$ into kA. Function 6 verifies it with n$
  // and e$, taking the signature straight from kA, and its verdict replaces the placeholder 7, 26
  // below sp.
  p.Str(sha1).Str(P()).Str(Q()).Str(E()).Var(kA).Call(4, 5);
  p.I(7).Str(sha1).Str(N()).Str(E()).Var(kA).Call(4, 6);
  auto m = RunBuilt(p);
  const Bytes sig5 = DynamicString(*m, kA);
  // v1.5 signing uses no randomness, so the program's signature must equal the library's byte for
  // byte.
  EXPECT_EQ(L::SignPkcs1(Key(), Bytes(20, 0x11), L::kBadArgument), sig5);
  EXPECT_EQ(-1, SlotAt(*m, 26));

  ProgramBuilder tls;
  // The same pair with DER key strings: 105 signs a 32-byte hash with the private key string, and
  // 106 verifies with the public one.
  tls.Str(sha256).Str(Pk()).Var(kA).Call(4, 105);
  tls.I(7).Str(sha256).Str(Pub()).Var(kA).Call(4, 106);
  m = RunBuilt(tls);
  EXPECT_EQ(L::SignPkcs1(Key(), Bytes(32, 0x22), L::kBadArgument), DynamicString(*m, kA));
  EXPECT_EQ(-1, SlotAt(*m, 20));

  ProgramBuilder pss;
  // PSS takes a salt length, 20 here, between the hash and the key. Its signatures are randomized,
  // so this one is checked with VerifyPss rather than compared.
  pss.Str(sha1).I(20).Str(Pk()).Var(kA).Call(4, 111);
  pss.I(7).Str(sha1).I(20).Str(Pub()).Var(kA).Call(4, 112);
  m = RunBuilt(pss);
  EXPECT_TRUE(L::VerifyPss(Key().Public(), Bytes(20, 0x11), 20, DynamicString(*m, kA)));
  EXPECT_EQ(-1, SlotAt(*m, 22));

  std::string bad = AsString(sig5);
  // Flips the lowest bit of byte 10. Verification then yields 0 with no LibError: a wrong
  // signature is an answer, not an error.
  bad[10] ^= 1;
  ProgramBuilder wrong;
  wrong.I(7).Str(sha1).Str(N()).Str(E()).Str(bad).Call(4, 6);
  m = RunBuilt(wrong);
  EXPECT_EQ(0, SlotAt(*m, 26));
  EXPECT_EQ(0u, LibErrorAfter(*m));

  // Failures with their codes: hash length, signature length, modulus too short for SHA-1.
  SeededRandom random(256);
  RsaLibrary lib(random);
  const RsaPrivateKey tiny = lib.GenerateKey(256, 0, 0, {});  // k = 32 < 15 + 20 + 12
  struct Case {
    std::function<void(ProgramBuilder&)> call;
    std::uint16_t error;
    const char* what;
  } const cases[] = {
      {[&](ProgramBuilder& b) { b.Str(sha256).Str(P()).Str(Q()).Str(E()).Var(kA).Call(4, 5); },
       0x4401, "5: hash not 20 bytes"},
      {[&](ProgramBuilder& b) {
         // The same 20-byte hash fails on the short key with 0x4404 through function 5, but with
         // 0x4401 through 105 below.
         b.Str(sha1).Str(Text(tiny.p)).Str(Text(tiny.q)).Str(Text(tiny.e)).Var(kA).Call(4, 5);
       },
       0x4404, "5: modulus too short"},
      {[&](ProgramBuilder& b) {
         b.Str(sha1).Str(AsString(L::EncodePrivateKey(tiny))).Var(kA).Call(4, 105);
       },
       0x4401, "105: modulus too short"},
      {[&](ProgramBuilder& b) { b.Str(std::string(21, 'h')).Str(Pk()).Var(kA).Call(4, 105); },
       0x4401, "105: hash length"},
      {[&](ProgramBuilder& b) { b.I(7).Str(sha1).Str(N()).Str(E()).Str("s").Call(4, 6); }, 0x4401,
       "6: signature length"},
      {[&](ProgramBuilder& b) { b.I(7).Str(sha1).Str(Pub()).Str("s").Call(4, 106); }, 0x4401,
       "106: signature length"},
      {[&](ProgramBuilder& b) { b.Str(sha1).I(-1).Str(Pk()).Var(kA).Call(4, 111); }, 0x4401,
       "111: negative salt"},
      {[&](ProgramBuilder& b) { b.Str(sha1).I(43).Str(Pk()).Var(kA).Call(4, 111); }, 0x4401,
       "111: salt too long"},
      {[&](ProgramBuilder& b) { b.I(7).Str(sha1).I(-1).Str(Pub()).Str(bad).Call(4, 112); }, 0,
       "112: negative salt verifies nothing"},
  };
  // With k = 64 and a 20-byte hash, PSS fits a salt of at most 64 − 20 − 2 = 42 bytes, so 43 is
  // refused. The verifying cases never pass kA, so its 09 is left alone there too.
  for (const Case& c : cases) {
    ProgramBuilder b;
    b.Str("\x09").Var(kA).Op("SASSIGN");
    c.call(b);
    m = RunBuilt(b);
    EXPECT_EQ(c.error, LibErrorAfter(*m)) << c.what;
    EXPECT_EQ(Bytes{9}, DynamicString(*m, kA)) << c.what;
  }
}

TEST_F(RsaCalls, EncryptionRoundTrips) {
  const std::string message = "attack at dawn";
  ProgramBuilder p;
  // Restores the message in kA before each round trip, because encryption replaces it in place.
  auto set = [&] { p.Str(message).Var(kA).Op("SASSIGN"); };
  set();  // 7, 8
  // Function 7 encrypts kA in place with n$ and e$, and 8 decrypts it in place with p$, q$ and e$
  // after a placeholder.
  p.Var(kA).Str(N()).Str(E()).Call(4, 7);
  p.I(7).Var(kA).Str(P()).Str(Q()).Str(E()).Call(4, 8);
  // SASSIGN stores the first pushed value into the second pushed variable: here kA's plaintext
  // goes into kB before kA is reset.
  p.Var(kA).Var(kB).Op("SASSIGN");
  set();  // 107, 108
  p.Var(kA).Str(Pub()).Call(4, 107);
  p.I(7).Var(kA).Str(Pk()).Call(4, 108);
  p.Var(kA).Var(kC).Op("SASSIGN");
  auto m = RunBuilt(p);
  EXPECT_EQ(message, AsString(DynamicString(*m, kB)));
  EXPECT_EQ(message, AsString(DynamicString(*m, kC)));
  // The verdict of the last decryption, 108.
  EXPECT_EQ(-1, SlotAt(*m, 14));

  ProgramBuilder oaep;
  oaep.Str(message).Var(kA).Op("SASSIGN");  // 9, 10 with a label
  // Function 9 takes the message variable, the label, n$ and e$; function 10 must be given the
  // same label to decrypt.
  oaep.Var(kA).Str("label").Str(N()).Str(E()).Call(4, 9);
  oaep.I(7).Var(kA).Str("label").Str(P()).Str(Q()).Str(E()).Call(4, 10);
  oaep.Var(kA).Var(kB).Op("SASSIGN");
  oaep.Str("dawn").Var(kA).Op("SASSIGN");  // 109, 110 with SHA-224: k >= 4 + 2 * 28 + 2
  // Functions 109 and 110 take the hash length 28 ahead of the variable, an empty label and the
  // key string.
  oaep.I(28).Var(kA).Str("").Str(Pub()).Call(4, 109);
  oaep.I(7).I(28).Var(kA).Str("").Str(Pk()).Call(4, 110);
  m = RunBuilt(oaep);
  EXPECT_EQ(message, AsString(DynamicString(*m, kB)));
  EXPECT_EQ("dawn", AsString(DynamicString(*m, kA)));
  EXPECT_EQ(-1, SlotAt(*m, 22));
}

// Every decoding failure looks the same to the program: result 0, no LibError, c$ unchanged,
// for v1.5 and OAEP alike (no oracle of which check failed).
TEST_F(RsaCalls, DecryptionFailuresAreAlike) {
  // A v1.5 block needs at least eight nonzero padding bytes between 00 02 and the 00 separator.
  // Here bytes 2 to 8 are 0x77, only seven of them, so decoding must fail.
  Bytes shortPadding(64, 0x77);  // 00 02, seven padding bytes, 00 at index 9
  shortPadding[0] = 0;
  shortPadding[1] = 2;
  shortPadding[9] = 0;
  Bytes c(64);
  // Encrypting with the raw public operation makes decryption yield exactly this block, so only
  // the padding check can reject it.
  RsaPublicOperation(Key().Public(), Number(shortPadding)).ToBigEndian(c.data(), 64);
  const std::string cs = AsString(c);
  // oaepOther carries the label 01 02, so decrypting it with label "y" fails. oaepShort is built
  // for a 20-byte hash and is decrypted as if for 32.
  const Bytes oaepOther = lib_.EncryptOaep(Key().Public(), 20, Bytes{1, 2}, Bytes{'x'});
  const Bytes oaepShort = lib_.EncryptOaep(Key().Public(), 20, Bytes{1, 2}, {});

  struct Case {
    std::function<void(ProgramBuilder&)> call;
    // The offset below sp of the called function's result, which differs with each function's
    // argument layout.
    std::uint32_t result;
    std::string ciphertext;
    const char* what;
  } const cases[] = {
      {[](ProgramBuilder& b) { b.I(7).Var(kA).Str(P()).Str(Q()).Str(E()).Call(4, 8); }, 26, cs,
       "8: seven padding bytes"},
      {[](ProgramBuilder& b) { b.I(7).Var(kA).Str(Pk()).Call(4, 108); }, 14, cs,
       "108: seven padding bytes"},
      {[](ProgramBuilder& b) { b.I(7).Var(kA).Str("y").Str(P()).Str(Q()).Str(E()).Call(4, 10); },
       32, AsString(oaepOther), "10: other label"},
      {[](ProgramBuilder& b) { b.I(7).I(20).Var(kA).Str("").Str(Pk()).Call(4, 110); }, 22, cs,
       "110: not an OAEP block"},
      {[](ProgramBuilder& b) { b.I(7).I(32).Var(kA).Str("").Str(Pk()).Call(4, 110); }, 22,
       AsString(oaepShort), "110: other hash"},
      {[](ProgramBuilder& b) { b.I(7).I(20).Var(kA).Str("").Str(Pk()).Call(4, 110); }, 22,
       std::string(64, '\xFF'), "110: c above n"},
  };
  for (const Case& k : cases) {
    ProgramBuilder b;
    // The ciphertext goes into kA first, because every decryption works on it in place.
    b.Str(k.ciphertext).Var(kA).Op("SASSIGN");
    k.call(b);
    auto m = RunBuilt(b);
    EXPECT_EQ(0, SlotAt(*m, k.result)) << k.what;
    EXPECT_EQ(0u, LibErrorAfter(*m)) << k.what;
    EXPECT_EQ(k.ciphertext, AsString(DynamicString(*m, kA))) << k.what;
  }
}

TEST_F(RsaCalls, EncryptionLengthChecks) {
  // k = 64: v1.5 takes 53 bytes, OAEP with SHA-1 22; one more is 0x4401 and m$ stays.
  struct Case {
    int function;
    std::size_t length;
    std::uint16_t error;
  } const cases[] = {{7, 53, 0}, {7, 54, 0x4401}, {9, 22, 0}, {9, 23, 0x4401}};
  for (const Case& c : cases) {
    ProgramBuilder b;
    b.Str(std::string(c.length, 'm')).Var(kA).Op("SASSIGN");
    if (c.function == 7) b.Var(kA).Str(N()).Str(E()).Call(4, 7);
    if (c.function == 9) b.Var(kA).Str("").Str(N()).Str(E()).Call(4, 9);
    auto m = RunBuilt(b);
    EXPECT_EQ(c.error, LibErrorAfter(*m)) << c.function << " " << c.length;
    // On success the message is replaced by a 64-byte ciphertext; on failure kA keeps the
    // message's length.
    EXPECT_EQ(c.error ? c.length : 64u, DynamicString(*m, kA).size());
  }
  ProgramBuilder hlen;
  // Hash length 16 is refused by 109, so even a one-byte message fails.
  hlen.Str("m").Var(kA).Op("SASSIGN").I(16).Var(kA).Str("").Str(Pub()).Call(4, 109);
  EXPECT_EQ(0x4401, LibErrorAfter(*RunBuilt(hlen)));
}

TEST_F(RsaCalls, UnknownFunctions) {
  // Numbers beside or between the used ranges 0 to 10, 100 to 112 and 120 to 121. Each one ends in
  // P-code error 21 rather than setting LibError.
  for (int function : {11, 99, 113, 119, 122}) {
    ProgramBuilder p;
    p.Call(4, function);
    EXPECT_EQ("21", PCodeErrorOf(RunProgram(*LoadProgram(p.Source())))) << function;
  }
}

}  // namespace
}  // namespace kx::test
