// BigNumber against OpenSSL's BN on seeded random operands from 1 to 4096 bits, including the
// shapes that reach the rare paths (powers of two, all-ones words, top words 0x80000000 and
// 0xFFFFFFFF, dividends just below a multiple of the divisor).
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "BigNumberSupport.h"
#include "crypto/BigNumber.h"

namespace kx {
namespace {

using bntest::Bn;
using bntest::FromBn;
using bntest::Hex;
using bntest::NewBn;
using bntest::OperandMaker;
using bntest::ToBn;

// Each test gets its own BN_CTX, owned by BnCtx and passed to every OpenSSL call.
class BigNumberDifferential : public ::testing::Test {
 protected:
  bntest::BnCtx ctx_{BN_CTX_new()};
};

TEST_F(BigNumberDifferential, DivisionWithRemainder) {
  // A fixed seed per test makes the operands, and any failure, reproducible.
  OperandMaker make(101);
  const int cases = bntest::CaseCount(6000);
  for (int i = 0; i < cases; ++i) {
    const BigNumber d = make.Shaped(make.Bits(4096));
    BigNumber u;
    // Case 0 takes one quarter of the draws and cases 2 and 3 share the default branch, so half
    // the dividends are unrelated numbers of up to 8192 bits.
    switch (make.Below(4)) {
      case 0: {  // just below, at or just above a multiple of d
        u = make.Shaped(make.Bits(4096));
        u.Multiply(d);
        // k = 0 gives a dividend one below a multiple of d, k = 1 an exact multiple and k = 2 one
        // extra d. Zero is skipped because SubtractWord would raise code 1 on it.
        const std::size_t k = make.Below(3);
        if (k == 0 && !u.IsZero()) u.SubtractWord(1);
        if (k == 2) u.Add(d);
        break;
      }
      case 1:
        // A dividend at most 129 bits longer than d keeps the quotient short.
        u = make.Shaped(d.BitLength() + make.Below(130));
        break;
      default:
        u = make.Shaped(make.Bits(8192));
        break;
    }
    BigNumber r = u, q;
    r.DivideWithRemainder(d, &q);
    Bn eq = NewBn(), er = NewBn();
    ASSERT_TRUE(BN_div(eq.get(), er.get(), ToBn(u).get(), ToBn(d).get(), ctx_.get()));
    ASSERT_EQ(q, FromBn(eq.get())) << Hex(u) << " / " << Hex(d);
    ASSERT_EQ(r, FromBn(er.get())) << Hex(u) << " mod " << Hex(d);
    // A divisor that fits one 32-bit word is also checked through RemainderWord.
    if (d.BitLength() <= 32) {
      ASSERT_EQ(u.RemainderWord(d.Word(0)), r.Word(0));
    }
  }
}

TEST_F(BigNumberDifferential, MultiplyAndSquare) {
  OperandMaker make(102);
  const int cases = bntest::CaseCount(3000);
  for (int i = 0; i < cases; ++i) {
    const BigNumber a = make.Shaped(make.Bits(4096)), b = make.Shaped(make.Bits(4096));
    BigNumber p = a;
    p.Multiply(b);
    // The same BN is reused for the product and then the square.
    Bn ep = NewBn();
    ASSERT_TRUE(BN_mul(ep.get(), ToBn(a).get(), ToBn(b).get(), ctx_.get()));
    ASSERT_EQ(p, FromBn(ep.get())) << Hex(a) << " * " << Hex(b);
    BigNumber s = a;
    s.Square();
    ASSERT_TRUE(BN_sqr(ep.get(), ToBn(a).get(), ctx_.get()));
    ASSERT_EQ(s, FromBn(ep.get())) << Hex(a) << "^2";
  }
}

TEST_F(BigNumberDifferential, ModularPower) {
  OperandMaker make(103);
  const int cases = bntest::CaseCount(2500);
  for (int i = 0; i < cases; ++i) {
    BigNumber m = make.Shaped(make.Bits(4096));
    if (make.Below(4) != 0) m.SetBit(0, true);  // mostly odd: the Montgomery path
    // A modulus of 1 is kept half the time and moved to the even modulus 2 otherwise.
    if (m.EqualsWord(1) && make.Below(2)) m.AddWord(1);
    // Exponents of every size for small moduli; shorter ones for large moduli keep it fast.
    const std::size_t maxExponent = m.BitLength() > 1024 ? 300 : 2048;
    // One case in 20 uses exponent zero.
    const BigNumber e = make.Below(20) == 0 ? BigNumber() : make.Shaped(make.Bits(maxExponent));
    // The base may be up to 64 bits longer than m, so it must be reduced first.
    const BigNumber base = make.Shaped(make.Bits(m.BitLength() + 64));
    BigNumber r = base;
    r.ModPow(e, m);
    Bn er = NewBn();
    ASSERT_TRUE(BN_mod_exp(er.get(), ToBn(base).get(), ToBn(e).get(), ToBn(m).get(), ctx_.get()));
    ASSERT_EQ(r, FromBn(er.get())) << Hex(base) << " ^ " << Hex(e) << " mod " << Hex(m);
  }
}

TEST_F(BigNumberDifferential, ModularPowerFullSize) {
  OperandMaker make(104);
  const int cases = bntest::CaseCount(60);
  for (int i = 0; i < cases; ++i) {
    // 8, 16, 32 and 64 limbs of 64 bits, with the top limb anywhere from one bit to full.
    const std::size_t bits = (std::size_t{512} << make.Below(4)) - make.Below(64);
    BigNumber m = make.Shaped(bits);
    // Every fourth case has an even modulus. Zero and one are skipped afterwards.
    m.SetBit(0, i % 4 != 0);
    if (m.IsZero() || m.EqualsWord(1)) continue;
    const BigNumber e = make.Uniform(bits > 2048 ? 1024 : bits);
    const BigNumber base = make.Uniform(bits);
    BigNumber r = base;
    r.ModPow(e, m);
    Bn er = NewBn();
    ASSERT_TRUE(BN_mod_exp(er.get(), ToBn(base).get(), ToBn(e).get(), ToBn(m).get(), ctx_.get()));
    ASSERT_EQ(r, FromBn(er.get())) << bits << " bits, case " << i;
  }
}

TEST_F(BigNumberDifferential, Gcd) {
  OperandMaker make(105);
  const int cases = bntest::CaseCount(3000);
  for (int i = 0; i < cases; ++i) {
    BigNumber a = make.Shaped(make.Bits(4096)), b = make.Shaped(make.Bits(4096));
    if (make.Below(2)) {  // a common factor
      const BigNumber c = make.Shaped(make.Bits(1024));
      a.Multiply(c);
      b.Multiply(c);
    }
    // One case in 30 replaces a or b with zero.
    if (make.Below(30) == 0) (make.Below(2) ? a : b) = BigNumber();
    BigNumber g = a;
    g.Gcd(b);
    Bn eg = NewBn();
    ASSERT_TRUE(BN_gcd(eg.get(), ToBn(a).get(), ToBn(b).get(), ctx_.get()));
    ASSERT_EQ(g, FromBn(eg.get())) << "gcd(" << Hex(a) << ", " << Hex(b) << ")";
  }
}

TEST_F(BigNumberDifferential, ModularInverse) {
  OperandMaker make(106);
  const int cases = bntest::CaseCount(3000);
  int found = 0;
  for (int i = 0; i < cases; ++i) {
    BigNumber m = make.Shaped(make.Bits(4096));
    // Forces m to at least 2: 0 becomes 2 and 1 becomes 3.
    if (m.BitLength() < 2) m.AddWord(2);
    const BigNumber a = make.Shaped(make.Bits(m.BitLength() + 40));
    BigNumber r = a;
    const bool ok = r.ModInverse(m);
    Bn er(BN_mod_inverse(nullptr, ToBn(a).get(), ToBn(m).get(), ctx_.get()));
    // BN_mod_inverse leaves an entry on OpenSSL's error queue when no inverse exists, and it is
    // cleared here.
    ERR_clear_error();
    ASSERT_EQ(ok, er != nullptr) << Hex(a) << " mod " << Hex(m);
    if (ok) {
      ++found;
      ASSERT_EQ(r, FromBn(er.get())) << Hex(a) << "^-1 mod " << Hex(m);
    } else {
      Bn g = NewBn();
      // gcd(a, m) equals gcd(a mod m, m), so the unreduced a can be given to OpenSSL.
      ASSERT_TRUE(BN_gcd(g.get(), ToBn(a).get(), ToBn(m).get(), ctx_.get()));
      ASSERT_EQ(r, FromBn(g.get())) << "no inverse of " << Hex(a) << " mod " << Hex(m);
    }
  }
  // Requires more than a quarter of the cases to have an inverse, so that the success path is
  // actually exercised.
  EXPECT_GT(found, cases / 4);
}

TEST_F(BigNumberDifferential, JacobiAgainstKronecker) {
  OperandMaker make(107);
  const int cases = bntest::CaseCount(4000);
  for (int i = 0; i < cases; ++i) {
    BigNumber n = make.Shaped(make.Bits(4096));
    // n is forced odd because Jacobi raises code 2 for even n. For odd positive n, the Kronecker
    // symbol equals the Jacobi symbol.
    n.SetBit(0, true);
    BigNumber a = make.Shaped(make.Bits(4096));
    if (make.Below(4) == 0) {  // a shares a factor with n
      // a becomes n times an odd word times 2^0 to 2^4. It then shares n's factors, which
      // exercises the zero result.
      a.Assign(n);
      a.MultiplyWord(static_cast<std::uint32_t>(make.Next()) | 1);
      a.ShiftLeft(make.Below(5));
    }
    const int ours = a.Jacobi(n);
    const int theirs = BN_kronecker(ToBn(a).get(), ToBn(n).get(), ctx_.get());
    ASSERT_EQ(ours, theirs) << "(" << Hex(a) << " / " << Hex(n) << ")";
  }
}

}  // namespace
}  // namespace kx
