// Library 15 below the calling convention: numbers in, the number to store and LibError out.
#include <gtest/gtest.h>

#include <random>

#include "libraries/BigNumberLibrary.h"
#include "libraries/LibraryTestSupport.h"

namespace kx {
namespace {

using L = BigNumberLibrary;
using test::Bytes;

// Shorthand for a BigNumber built from a 32-bit value, so expected values can be written as plain
// integers.
BigNumber N(std::uint32_t v) { return BigNumber(v); }

// Checks the stored number and the LibError code together, labelled with `what` so a failing table
// row can be found.
void ExpectResult(const L::Result& r, std::uint32_t value, std::uint16_t error, const char* what) {
  EXPECT_EQ(N(value), r.value) << what;
  EXPECT_EQ(error, r.error) << what;
}

// Every library call runs while the array is built. Refusals mostly store 0, but ModInverse stores
// gcd(a, b) beside 0x4F04: gcd(4, 6) = 2, gcd(6, 3) = 3 and gcd(5, 1) = 1.
TEST(BigNumberLibraryTest, ArithmeticEdgeCases) {
  struct Case {
    const char* what;
    L::Result result;
    std::uint32_t value;
    std::uint16_t error;
  };
  // Worked entries: 3 * 5 = 15 and 15 mod 7 = 1, so 5 is the inverse of 3. Any power mod 1 is 0.
  // Gcd with 0 gives the other operand in either order. 14 mod 7 = 0, so its root is 0 with no
  // error.
  const Case cases[] = {
      {"5 + 7", L::Add(N(5), N(7)), 12, 0},
      {"6 * 7", L::Multiply(N(6), N(7)), 42, 0},
      {"17 / 5", L::Divide(N(17), N(5)), 3, 0},
      {"17 / 0", L::Divide(N(17), N(0)), 0, 0x4F01},
      {"17 mod 5", L::Remainder(N(17), N(5)), 2, 0},
      {"17 mod 0", L::Remainder(N(17), N(0)), 0, 0x4F01},
      {"3 << 0", L::ShiftLeft(N(3), 0), 3, 0},
      {"3 << 4", L::ShiftLeft(N(3), 4), 48, 0},
      {"3 << -1", L::ShiftLeft(N(3), -1), 0, 0x4F03},
      {"48 >> 4", L::ShiftRight(N(48), 4), 3, 0},
      {"48 >> -1", L::ShiftRight(N(48), -1), 0, 0x4F03},
      {"0xF0F & 0xFF", L::And(N(0xF0F), N(0xFF)), 0x0F, 0},
      {"0xF00 | 0xFF", L::Or(N(0xF00), N(0xFF)), 0xFFF, 0},
      {"0xFF0 ^ 0xFF", L::Xor(N(0xFF0), N(0xFF)), 0xF0F, 0},
      {"3^4 mod 7", L::ModPow(N(3), N(4), N(7)), 4, 0},
      {"x^0 mod 1", L::ModPow(N(5), N(0), N(1)), 0, 0},
      {"gcd(0, 6)", L::Gcd(N(0), N(6)), 6, 0},
      {"gcd(6, 0)", L::Gcd(N(6), N(0)), 6, 0},
      {"gcd(12, 18)", L::Gcd(N(12), N(18)), 6, 0},
      {"3^-1 mod 7", L::ModInverse(N(3), N(7)), 5, 0},
      {"4^-1 mod 6", L::ModInverse(N(4), N(6)), 2, 0x4F04},
      {"6^-1 mod 3", L::ModInverse(N(6), N(3)), 3, 0x4F04},
      {"5^-1 mod 1", L::ModInverse(N(5), N(1)), 1, 0x4F04},
      {"3^-1 mod 0", L::ModInverse(N(3), N(0)), 0, 0x4F01},
      {"sqrt 2 mod 7", L::SquareRoot(N(2), N(7)), 4, 0},
      {"sqrt 3 mod 7", L::SquareRoot(N(3), N(7)), 0, 0x4F07},
      {"sqrt 0 mod 7", L::SquareRoot(N(0), N(7)), 0, 0},
      {"sqrt 14 mod 7", L::SquareRoot(N(14), N(7)), 0, 0},
      // An odd square modulus: no t with Jacobi -1 exists; the search ends.
      {"sqrt 2 mod 9", L::SquareRoot(N(2), N(9)), 0, 0x4F07},
      // b = 5 mod 8 with i = 0: (i - 1) is taken modulo b.
      {"sqrt 15 mod 45", L::SquareRoot(N(15), N(45)), 0, 0x4F07},
      // b = 1 mod 8: t^2 - r below zero is taken modulo b; 5 is no square modulo 17.
      {"sqrt 5 mod 17", L::SquareRoot(N(5), N(17)), 0, 0x4F07},
      {"sqrt 3 mod 8", L::SquareRoot(N(3), N(8)), 0, 0x4F07},
  };
  for (const Case& c : cases) ExpectResult(c.result, c.value, c.error, c.what);
}

// The result is the magnitude and the sign comes back through `negative`. The flag is written on
// every call: it goes back to false after 5 - 7 set it, and 7 - 7 leaves it false.
TEST(BigNumberLibraryTest, SubtractGivesTheMagnitudeAndTheSign) {
  bool negative = false;
  ExpectResult(L::Subtract(N(5), N(7), negative), 2, 0, "5 - 7");
  EXPECT_TRUE(negative);
  ExpectResult(L::Subtract(N(7), N(5), negative), 2, 0, "7 - 5");
  EXPECT_FALSE(negative);
  ExpectResult(L::Subtract(N(7), N(7), negative), 0, 0, "7 - 7");
  EXPECT_FALSE(negative);
}

// Comparison is by value, so leading zero bytes do not count. The nine-byte number is 2^64, which
// is above 0xFFFFFFFF.
TEST(BigNumberLibraryTest, CompareCountsValuesNotBytes) {
  EXPECT_EQ(0, L::Compare(L::Number(Bytes{}), L::Number(Bytes{})));
  EXPECT_EQ(0, L::Compare(L::Number(Bytes{0x00, 0xFF}), L::Number(Bytes{0xFF})));
  EXPECT_EQ(-1, L::Compare(N(1), N(2)));
  EXPECT_EQ(1, L::Compare(L::Number(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}), N(0xFFFFFFFF)));
}

// Division by zero sets both the quotient and the remainder to 0, along with 0x4F01.
TEST(BigNumberLibraryTest, DivideWithRemainder) {
  auto qr = L::DivideWithRemainder(N(17), N(5));
  EXPECT_EQ(N(3), qr.quotient);
  EXPECT_EQ(N(2), qr.remainder);
  EXPECT_EQ(0, qr.error);
  qr = L::DivideWithRemainder(N(17), N(0));
  EXPECT_EQ(N(0), qr.quotient);
  EXPECT_EQ(N(0), qr.remainder);
  EXPECT_EQ(0x4F01, qr.error);
}

// A result over L::kMaxResultBytes is replaced by 0 with 0x4F02. 2^320000 needs 40001 bytes and
// 2^272767 needs 34096. Shifting 0 never grows, so it passes. 2^262135 needs exactly 32767 bytes,
// the most allowed.
TEST(BigNumberLibraryTest, ResultsLongerThanAStringBecomeZero) {
  BigNumber big;
  big.SetBit(8 * 20000, true);
  ExpectResult(L::Multiply(big, big), 0, 0x4F02, "2^160000 squared");
  BigNumber wide;
  wide.SetBit(8 * 30000, true);
  ExpectResult(L::ShiftLeft(wide, 32767), 0, 0x4F02, "2^240000 << 32767");
  ExpectResult(L::ShiftLeft(N(0), 32767), 0, 0, "0 << 32767");
  EXPECT_EQ(L::kMaxResultBytes, L::ShiftLeft(N(1), 8 * 32767 - 1).value.ByteLength());
}

// Operands are aligned at their low ends. AND keeps only the two low bytes: F0 & FF = F0 and 11 &
// 0F = 01. OR and XOR keep a's seven upper bytes unchanged.
TEST(BigNumberLibraryTest, BitwiseOperandsOfDifferentLengths) {
  const BigNumber a = L::Number(Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11});
  const BigNumber b = L::Number(Bytes{0xFF, 0x0F});
  EXPECT_EQ(Bytes({0xF0, 0x01}), L::Bytes(L::And(a, b).value, std::nullopt));
  EXPECT_EQ(Bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xFF, 0x1F}),
            L::Bytes(L::Or(a, b).value, std::nullopt));
  EXPECT_EQ(Bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0x0F, 0x1E}),
            L::Bytes(L::Xor(a, b).value, std::nullopt));
}

// With a width, the value is padded on the left with zeros, and only the low bytes are kept when
// it is too wide: 0x0102 in one byte gives {2}. Without a width the bytes are minimal, and 0 gives
// none.
TEST(BigNumberLibraryTest, StoredBytesAreRightAlignedOrMinimal) {
  EXPECT_EQ(Bytes({0, 0, 1, 2}), L::Bytes(N(0x0102), 4));
  EXPECT_EQ(Bytes({1, 2}), L::Bytes(N(0x0102), std::nullopt));
  EXPECT_EQ(Bytes({2}), L::Bytes(N(0x0102), 1));
  EXPECT_EQ(Bytes{}, L::Bytes(N(0), std::nullopt));
}

// An even b, including 0, is refused: value 0 with 0x4F06.
TEST(BigNumberLibraryTest, JacobiSymbol) {
  EXPECT_EQ(1, L::Jacobi(N(2), N(7)).value);
  EXPECT_EQ(-1, L::Jacobi(N(3), N(7)).value);
  EXPECT_EQ(0, L::Jacobi(N(7), N(7)).value);
  for (std::uint32_t b : {8u, 0u}) {
    const auto j = L::Jacobi(N(2), N(b));
    EXPECT_EQ(0, j.value);
    EXPECT_EQ(0x4F06, j.error);
  }
}

// Every quadratic residue modulo a prime of each class (3, 5, 7 and 1 mod 8) has its root
// found, and every non-residue is refused.
TEST(BigNumberLibraryTest, SquareRootsModuloPrimesOfEveryClass) {
  // These primes are 3 mod 8 (19), 7 mod 8 (23), 5 mod 8 (29, 37) and 1 mod 8 (41, 73, 97, 113,
  // 257).
  for (std::uint32_t p : {19u, 23u, 29u, 37u, 41u, 73u, 97u, 113u, 257u}) {
    for (std::uint32_t a = 1; a < p; ++a) {
      // For a prime modulus this Jacobi symbol decides whether a is a square, independently of
      // SquareRoot.
      const bool residue = N(a).Jacobi(N(p)) == 1;
      const auto r = L::SquareRoot(N(a), N(p));
      if (residue) {
        EXPECT_EQ(0, r.error) << a << " mod " << p;
        // Both factors are reduced below p, so their product fits in a word before the final mod
        // p.
        EXPECT_EQ(a, (r.value.RemainderWord(p) * r.value.RemainderWord(p)) % p);
      } else {
        EXPECT_EQ(0x4F07, r.error) << a << " mod " << p;
      }
    }
  }
  // A large prime = 1 mod 8: P-224's p.
  BigNumber p;
  // Built step by step: 2^224, minus 1, minus 2^96, plus 2.
  p.SetBit(224, true);
  p.SubtractWord(1);
  BigNumber low;
  low.SetBit(96, true);
  p.Subtract(low);
  p.AddWord(2);  // 2^224 - 2^96 + 1
  // 2^224 and 2^96 are both multiples of 8, so p mod 8 is 1, the case the small primes above test
  // least.
  ASSERT_EQ(1u, p.RemainderWord(8));
  // 123456789^2 is about 1.5 * 10^16, far below p, so sq is a square modulo p by construction.
  BigNumber x = N(123456789);
  BigNumber sq = x;
  sq.Multiply(x);
  sq.Remainder(p);
  const auto r = L::SquareRoot(sq, p);
  EXPECT_EQ(0, r.error);
  BigNumber back = r.value;
  back.Multiply(r.value);
  back.Remainder(p);
  // Either root of sq may be returned, so only its square is checked.
  EXPECT_EQ(sq, back);
}

// A zero modulus is not a LibError: these two calls leave by exception.
TEST(BigNumberLibraryTest, ZeroModulusOfPowerAndRootLeavesTheCall) {
  EXPECT_THROW(L::ModPow(N(2), N(3), N(0)), BigNumberException);
  EXPECT_THROW(L::SquareRoot(N(2), N(0)), BigNumberException);
}

}  // namespace
}  // namespace kx
