// Library 13 reached from P-code: every function once through its stack layout, with the
// results checked against the library functions called directly.
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/NamedCurves.h"
#include "libraries/LibErrorException.h"
#include "libraries/LibraryProgramSupport.h"
#include "libraries/LibraryTestSupport.h"
#include "libraries/PrimeCurveLibrary.h"
#include "support/ProgramBuilder.h"

namespace kx::test {
namespace {

// Dynamic string variables of the programs below.
constexpr std::uint32_t kD = kVar, kQ = kVar + 4, kP = kVar + 8, kSig = kVar + 12, kOut = kVar + 16;

// Returns the machine even after a failed run, so callers can still inspect its memory and stack.
std::unique_ptr<TestMachine> RunBuilt(const ProgramBuilder& p) {
  auto m = LoadProgram(p.Source());
  const RunOutcome r = RunProgram(*m);
  EXPECT_TRUE(r.ended) << r.fatal;
  return m;
}

std::int16_t SlotAt(TestMachine& m, std::uint32_t n) {
  // Results are read as signed 16-bit words at sp - n. Callers pick n from how many argument bytes
  // still sit above the result slot.
  return static_cast<std::int16_t>(m.Read16(m.sp - n));
}

TEST(EcpLibraryCalls, SelectAndFieldBits) {
  ProgramBuilder p;
  // Curve 19 is selected, then function 3 leaves its field size, 521 bits, in the pushed slot.
  p.I(19).Call(13, 1).I(0).Call(13, 3);
  EXPECT_EQ(521, SlotAt(*RunBuilt(p), 2));
  ProgramBuilder bad;
  // Selecting 20 fails after 1 succeeded, so the slot reports curve 1's 160 bits.
  bad.I(1).Call(13, 1).I(20).Call(13, 1).I(0).Call(13, 3);
  auto m = RunBuilt(bad);
  EXPECT_EQ(0x4D02, LibErrorAfter(*m));
  EXPECT_EQ(160, SlotAt(*m, 2)) << "the current curve is kept";
}

TEST(EcpLibraryCalls, NoCurve) {
  ProgramBuilder p;
  // The I(0) slot sits below three 6-byte string arguments, which is why the result is read at 20.
  p.I(0).Str(std::string(32, 'h')).Str(std::string(64, 'q')).Str(std::string(64, 's')).Call(13, 12);
  auto m = RunBuilt(p);
  EXPECT_EQ(0x4D01, LibErrorAfter(*m));
  EXPECT_EQ(0, SlotAt(*m, 20));
}

// Key pair, public key, compression both ways, key agreement, both signatures, addition and
// multiplication, one program each, on brainpoolP256r1.
TEST(EcpLibraryCalls, EveryFunctionThroughTheStack) {
  const std::string hash(32, '\x5A');
  ProgramBuilder keys;
  // Function 4 writes the key pair into the dynamic strings kD and kQ: d is 32 bytes, and Q is 64
  // bytes of x then y.
  keys.I(7).Call(13, 1).Var(kD).Var(kQ).Call(13, 4);
  auto m = RunBuilt(keys);
  const Bytes d = DynamicString(*m, kD), q = DynamicString(*m, kQ);
  ASSERT_EQ(32u, d.size());
  ASSERT_EQ(64u, q.size());

  // A directly called library on curve 7 gives the expected values.
  SeededRandom random(3);
  PrimeCurveLibrary lib(random);
  lib.SelectCurve(7);
  EXPECT_EQ(q, lib.PublicKey(d));
  const std::string ds = AsString(d), qs = AsString(q);

  ProgramBuilder pub;  // 5, then 6 and 7 in place
  pub.I(7).Call(13, 1).Str(ds).Var(kP).Call(13, 5).Var(kP).Call(13, 6).Var(kOut).Call(13, 5);
  m = RunBuilt(pub);
  EXPECT_EQ(lib.Compress(q), DynamicString(*m, kP));
  ProgramBuilder unpack;
  // Decompressing the compressed key in place restores the 64-byte Q.
  unpack.I(7).Call(13, 1).Str(ds).Var(kP).Call(13, 5).Var(kP).Call(13, 6).Var(kP).Call(13, 7);
  EXPECT_EQ(q, DynamicString(*RunBuilt(unpack), kP));

  ProgramBuilder dh;  // 8 with our own public key: d * Q
  dh.I(7).Call(13, 1).Str(ds).Str(qs).Var(kOut).Call(13, 8);
  EXPECT_EQ(lib.DiffieHellman(d, q), DynamicString(*RunBuilt(dh), kOut));

  for (int sign : {9, 11}) {
    ProgramBuilder s;
    s.I(7).Call(13, 1).Str(hash).Str(ds).Var(kSig).Call(13, sign);
    const Bytes sig = DynamicString(*RunBuilt(s), kSig);
    ASSERT_EQ(64u, sig.size());
    const Bytes h(hash.begin(), hash.end());
    // Signatures come from the P-code program, and the direct library verifies them. Function 9
    // pairs with Nyberg-Rueppel and 11 with ECDSA.
    EXPECT_TRUE(sign == 9 ? lib.VerifyNybergRueppel(h, q, sig) : lib.VerifyEcdsa(h, q, sig));
    for (bool good : {true, false}) {
      ProgramBuilder v;
      std::string sigs = AsString(sig);
      if (!good) sigs[5] ^= 1;
      // The verify function is the sign function plus one. It returns -1 for a good signature and
      // 0 after one bit of byte 5 is flipped.
      v.I(7).Call(13, 1).I(77).Str(hash).Str(qs).Str(sigs).Call(13, sign + 1);
      EXPECT_EQ(good ? -1 : 0, SlotAt(*RunBuilt(v), 20)) << sign;
    }
  }

  ProgramBuilder add;  // 13: Q + Q in place, then 14: (Q+Q) * 3 in place
  add.I(7).Call(13, 1).Str(ds).Var(kP).Call(13, 5).Var(kP).Str(qs).Call(13, 13);
  EXPECT_EQ(lib.MultiplyPoint(q, Bytes{2}), DynamicString(*RunBuilt(add), kP));
  ProgramBuilder mul;
  // A separate program multiplies Q by the one-byte scalar 3, so the result must equal 3Q.
  mul.I(7).Call(13, 1).Str(ds).Var(kP).Call(13, 5).Var(kP).Str("\x03").Call(13, 14);
  EXPECT_EQ(lib.MultiplyPoint(q, Bytes{3}), DynamicString(*RunBuilt(mul), kP));
}

TEST(EcpLibraryCalls, FailuresLeaveTheOutputsAlone) {
  ProgramBuilder p;  // public key of d = 0 into a fixed buffer: refused, buffer untouched
  p.I(17).Call(13, 1).Str("").Fixed(4).Call(13, 5);
  auto m = LoadProgram(p.Source());
  // The byte is preset before the run; a refused call must leave it at 0xEE.
  m->Span(kFixed, 4)[0] = 0xEE;
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(0x4D03, LibErrorAfter(*m));
  EXPECT_EQ(0xEE, m->Read8(kFixed));
}

TEST(EcpLibraryCalls, CurveFiles) {
  const std::string dir = ::testing::TempDir();
  // An untagged file of P-192: L, p, a, b, n, Gx, Gy, Z, Montgomery block, comb block.
  SeededRandom random(3);
  PrimeCurveLibrary lib(random);
  lib.SelectCurve(15);
  const Bytes q = lib.PublicKey(Bytes{9});
  const CurveParameters c = ComputingParameters(*FindNamedCurve(15));
  // The file starts with the two-byte length 24; each value after it is 24 big-endian bytes.
  Bytes file = {0, 24};
  for (const BigNumber* v : {&c.p, &c.a, &c.b, &c.n, &c.gx, &c.gy, &c.z}) {
    Bytes e(24);
    v->ToBigEndian(e.data(), 24);
    file.insert(file.end(), e.begin(), e.end());
  }
  // The trailing blocks are written as zeros.
  file.resize(file.size() + 2 * 24 + 28 + 8, 0);
  std::ofstream(dir + "/p192.crv", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  ProgramBuilder p;
  // The "C:" prefix loads the file. Scalar 9 must then give the same key as the named curve.
  p.Str("C:" + dir + "/p192.crv").Call(13, 2).Str("\x09").Var(kQ).Call(13, 5);
  auto m = RunBuilt(p);
  EXPECT_EQ(0u, LibErrorAfter(*m));
  EXPECT_EQ(q, DynamicString(*m, kQ));

  ProgramBuilder missing;
  // A missing file gives 0x4D04 and keeps curve 1, which still reports 160 bits.
  missing.I(1).Call(13, 1).Str(dir + "/none.crv").Call(13, 2).I(0).Call(13, 3);
  m = RunBuilt(missing);
  EXPECT_EQ(0x4D04, LibErrorAfter(*m));
  EXPECT_EQ(160, SlotAt(*m, 2));
  ProgramBuilder drive;
  // The same file behind a "D:" prefix is refused.
  drive.Str("D:" + dir + "/p192.crv").Call(13, 2);
  EXPECT_EQ(0x4D04, LibErrorAfter(*RunBuilt(drive)));
}

TEST(EcpLibraryCalls, UnknownFunction) {
  ProgramBuilder p;
  // Function 15 ends in a P-code error rather than a LibError.
  p.Call(13, 15);
  auto m = LoadProgram(p.Source());
  RunProgram(*m);
  EXPECT_EQ(m->SysByte(sys::kPCodeError), pcBadLibraryCall);
}

}  // namespace
}  // namespace kx::test
