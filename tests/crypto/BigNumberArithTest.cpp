// BigNumber: representation, conversions, arithmetic edge cases and error codes.
#include <gtest/gtest.h>

#include <vector>

#include "BigNumberSupport.h"
#include "crypto/BigNumber.h"

namespace kx {
namespace {

using bntest::FromHex;
using bntest::Hex;

// Runs the operation and returns the code of the BigNumberException it throws. If nothing is
// thrown it records a failure and returns 0xFFFFFFFF, which matches none of the codes the tests
// expect (0, 1 or 2), so the caller's EXPECT_EQ fails as well.
std::uint32_t CodeOf(auto&& operation) {
  try {
    operation();
  } catch (const BigNumberException& e) {
    return e.code();
  }
  ADD_FAILURE() << "no BigNumberException";
  return 0xFFFFFFFF;
}

// bytes[0] is 0x00. Read big-endian it is a dropped leading zero. Read little-endian it is the
// lowest byte, giving 0x09080706050403020100.
TEST(BigNumberConversion, BytesInBothOrders) {
  const std::uint8_t bytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  EXPECT_EQ(Hex(BigNumber::FromBigEndian(bytes, 10)), "010203040506070809");
  EXPECT_EQ(Hex(BigNumber::FromLittleEndian(bytes, 10)), "09080706050403020100");
  const std::uint16_t units[] = {0x0102, 0x0304, 0x0506, 0x0708, 0x090A};
  // Each 16-bit unit is taken as a whole value, least significant unit first. The same holds for
  // the 32-bit words of FromWords.
  EXPECT_EQ(Hex(BigNumber::FromLittleEndian16(units, 5)), "090A0708050603040102");
  const std::uint32_t words[] = {0x11111111, 0x22222222, 0x33333333};
  EXPECT_EQ(Hex(BigNumber::FromWords(words, 3)), "333333332222222211111111");
  EXPECT_TRUE(BigNumber::FromBigEndian(bytes, 0).IsZero());
  EXPECT_TRUE(BigNumber::FromBigEndian(bytes, 1).IsZero());  // leading zeros normalise away
}

// ToBigEndian fills exactly the requested length. It pads on the left with zeros, or keeps only
// the low bytes, so the 11-byte value loses 01 02 when written into 9 bytes.
TEST(BigNumberConversion, ToBigEndianPadsOrKeepsLowBytes) {
  const BigNumber x(0x1234);
  std::uint8_t four[4] = {9, 9, 9, 9};
  x.ToBigEndian(four, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(four, four + 4),
            (std::vector<std::uint8_t>{0, 0, 0x12, 0x34}));
  std::uint8_t one[1];
  x.ToBigEndian(one, 1);
  EXPECT_EQ(one[0], 0x34);
  const BigNumber wide = FromHex("0102030405060708090A0B");
  std::uint8_t nine[9];
  wide.ToBigEndian(nine, 9);
  EXPECT_EQ(nine[0], 0x03);
  EXPECT_EQ(nine[8], 0x0B);
}

// The byte count is ceil(bits/8) and the word count ceil(bits/32), with 32-bit words. 0x100000000
// needs 33 bits, 5 bytes and 2 words. Zero has all three equal to 0.
TEST(BigNumberConversion, LengthsAndWordView) {
  struct Case {
    const char* hex;
    std::size_t bits, bytes, words;
  };
  for (const Case& c : std::vector<Case>{{"0", 0, 0, 0},
                                         {"1", 1, 1, 1},
                                         {"FFFFFFFF", 32, 4, 1},
                                         {"100000000", 33, 5, 2},
                                         {"FFFFFFFFFFFFFFFF", 64, 8, 2},
                                         {"10000000000000000", 65, 9, 3}}) {
    const BigNumber x = FromHex(c.hex);
    EXPECT_EQ(x.BitLength(), c.bits) << c.hex;
    EXPECT_EQ(x.ByteLength(), c.bytes) << c.hex;
    EXPECT_EQ(x.WordLength(), c.words) << c.hex;
  }
  const BigNumber x = FromHex("AAAAAAAABBBBBBBBCCCCCCCC");
  EXPECT_EQ(x.Word(0), 0xCCCCCCCCu);
  EXPECT_EQ(x.Word(2), 0xAAAAAAAAu);
  // Word(i) counts from the least significant word and gives 0 beyond the length.
  EXPECT_EQ(x.Word(3), 0u);
}

// Setting a bit beyond the length grows the number. Clearing the top bit shrinks the length to one
// past the highest set bit that remains, so bit 3 alone leaves a length of 4.
TEST(BigNumberConversion, BitsGrowAndNormalise) {
  BigNumber x;
  x.SetBit(200, true);
  EXPECT_EQ(x.BitLength(), 201u);
  EXPECT_TRUE(x.GetBit(200));
  EXPECT_FALSE(x.GetBit(199));
  EXPECT_FALSE(x.GetBit(100000));
  x.SetBit(5000, false);  // beyond the length: nothing happens
  EXPECT_EQ(x.BitLength(), 201u);
  x.SetBit(3, true);
  x.SetBit(200, false);
  EXPECT_EQ(x.BitLength(), 4u);
  EXPECT_EQ(x.WordLength(), 1u);
  x.SetBit(3, false);
  EXPECT_TRUE(x.IsZero());
  EXPECT_EQ(x.WordLength(), 0u);
}

TEST(BigNumberArithmetic, EqualsWordAndCompare) {
  EXPECT_TRUE(BigNumber().EqualsWord(0));
  EXPECT_TRUE(BigNumber(7).EqualsWord(7));
  // EqualsWord compares the whole value, so a number whose low word is 7 but which has a second
  // word is not equal to 7.
  EXPECT_FALSE(FromHex("100000007").EqualsWord(7));
  EXPECT_LT(FromHex("FFFFFFFFFFFFFFFF"), FromHex("10000000000000000"));
  EXPECT_LT(FromHex("1FFFFFFFF00000000"), FromHex("20000000000000000"));
  EXPECT_LE(BigNumber(5), BigNumber(5));
  EXPECT_EQ(BigNumber(5), BigNumber(5));
  EXPECT_NE(BigNumber(5), BigNumber());
}

// 2^96 − 1 plus 1 carries through all three words. Add(x) with itself doubles the value to 2^97 −
// 2, so the operand may alias the receiver.
TEST(BigNumberArithmetic, AddAndSubtractCarryAcrossWords) {
  BigNumber x = FromHex("FFFFFFFFFFFFFFFFFFFFFFFF");
  x.AddWord(1);
  EXPECT_EQ(Hex(x), "01000000000000000000000000");
  x.SubtractWord(1);
  EXPECT_EQ(Hex(x), "FFFFFFFFFFFFFFFFFFFFFFFF");
  x.Add(x);
  EXPECT_EQ(Hex(x), "01FFFFFFFFFFFFFFFFFFFFFFFE");
  x.Subtract(FromHex("1FFFFFFFFFFFFFFFFFFFFFFFE"));
  EXPECT_TRUE(x.IsZero());
  BigNumber five(5);
  five.Subtract(BigNumber(5));
  EXPECT_TRUE(five.IsZero());
  EXPECT_EQ(five.WordLength(), 0u);
  BigNumber self = FromHex("123456789ABCDEF0123");
  // Subtracting a number from itself must give zero with no words left.
  self.Subtract(self);
  EXPECT_TRUE(self.IsZero());
}

// Code 1 marks a result that would be negative, whether from a word or a number, and including a
// longer subtrahend.
TEST(BigNumberArithmetic, NegativeResultsRaiseCode1) {
  EXPECT_EQ(CodeOf([] { BigNumber().Subtract(BigNumber(1)); }), 1u);
  EXPECT_EQ(CodeOf([] { BigNumber().SubtractWord(1); }), 1u);
  EXPECT_EQ(CodeOf([] { BigNumber(4).SubtractWord(5); }), 1u);
  EXPECT_EQ(CodeOf([] { FromHex("FFFFFFFF").Subtract(FromHex("100000000")); }), 1u);
  BigNumber big = FromHex("100000000");
  big.SubtractWord(0xFFFFFFFF);  // a two-word number is never below a word
  EXPECT_TRUE(big.EqualsWord(1));
}

// Mended: the word subtraction raised for any word when the number was zero, also 0 - 0.
TEST(BigNumberArithmetic, ZeroMinusZeroWordIsZero) {
  // Subtracting word 0 from zero leaves zero and raises nothing.
  BigNumber zero;
  zero.SubtractWord(0);
  EXPECT_TRUE(zero.IsZero());
}

// 1 shifted left by 127, then right by 64, gives 2^63, which must cross the limb boundary in both
// directions.
TEST(BigNumberArithmetic, ShiftsAcrossLimbs) {
  BigNumber x(1);
  x.ShiftLeft(127);
  EXPECT_EQ(Hex(x), "80000000000000000000000000000000");
  x.ShiftRight(64);
  EXPECT_EQ(Hex(x), "8000000000000000");
  x.ShiftRight(63);
  EXPECT_TRUE(x.EqualsWord(1));
  x.ShiftRight(1);  // at least the bit length: zero
  EXPECT_TRUE(x.IsZero());
  x.ShiftLeft(100);  // shifting zero does nothing
  EXPECT_TRUE(x.IsZero());
  BigNumber y = FromHex("123456789ABCDEF");
  y.ShiftLeft(0);
  y.ShiftRight(0);
  // Hex pads to an even digit count, so the 15-digit value prints with a leading 0.
  EXPECT_EQ(Hex(y), "0123456789ABCDEF");
  // A shift of 68 is one 64-bit limb plus a nibble, which appends 17 zero hex digits.
  y.ShiftLeft(68);
  EXPECT_EQ(Hex(y), "123456789ABCDEF00000000000000000");
  y.ShiftRight(1000);
  EXPECT_TRUE(y.IsZero());
}

// a = 2^144 − 1, so a² = 2^288 − 2^145 + 1. That is 35 F digits and an E, followed by zeros ending
// in 1. Multiplying by itself, aliased or not, must agree with Square.
TEST(BigNumberArithmetic, MultiplyAndSquareAgree) {
  BigNumber a = FromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  BigNumber viaMultiply = a;
  viaMultiply.Multiply(a);
  BigNumber viaSelf = a;
  viaSelf.Multiply(viaSelf);  // the same object: squaring
  BigNumber viaSquare = a;
  viaSquare.Square();
  EXPECT_EQ(Hex(viaMultiply),
            "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE000000000000000000000000000000000001");
  EXPECT_EQ(viaSelf, viaMultiply);
  EXPECT_EQ(viaSquare, viaMultiply);
  BigNumber w = FromHex("123456789");
  w.MultiplyWord(1);
  EXPECT_EQ(Hex(w), "0123456789");
  // Multiplying by 0x10 moves the value one hex digit left.
  w.MultiplyWord(0x10);
  EXPECT_EQ(Hex(w), "1234567890");
  w.MultiplyWord(0);
  EXPECT_TRUE(w.IsZero());
  BigNumber z;
  z.Multiply(a);
  EXPECT_TRUE(z.IsZero());
}

TEST(BigNumberDivision, EdgeCases) {
  // Code 0 marks a zero divisor or modulus, here across all three division entry points.
  EXPECT_EQ(CodeOf([] { BigNumber(7).Remainder(BigNumber()); }), 0u);
  EXPECT_EQ(CodeOf([] { BigNumber(7).RemainderWord(0); }), 0u);
  EXPECT_EQ(CodeOf([] {
              BigNumber q;
              BigNumber(7).DivideWithRemainder(BigNumber(), &q);
            }),
            0u);

  BigNumber seven(7), q(99);
  // The receiver becomes the remainder and q is overwritten. For 7 / 9, q goes from 99 to 0 and 7
  // stays.
  seven.DivideWithRemainder(BigNumber(9), &q);
  EXPECT_TRUE(seven.EqualsWord(7));
  EXPECT_TRUE(q.IsZero());

  // 2^64 / (2^32 + 1): the quotient estimate needs its correction step.
  BigNumber x = FromHex("10000000000000000");
  x.DivideWithRemainder(FromHex("100000001"), &q);
  // The quotient is 2^32 − 1 and the remainder is 2^64 − (2^64 − 1) = 1.
  EXPECT_EQ(Hex(q), "FFFFFFFF");
  EXPECT_TRUE(x.EqualsWord(1));

  BigNumber d = FromHex("123456789ABCDEF0123456789");
  // The divisor may alias the receiver, giving 1.
  d.Divide(d);
  EXPECT_TRUE(d.EqualsWord(1));
  EXPECT_EQ(FromHex("123456789ABCDEF0123456789").RemainderWord(0x10001), 0xCBBDu);
}

TEST(BigNumberModular, PowerEdgeCases) {
  struct Case {
    const char *base, *exponent, *modulus, *expected;
  };
  // The base is the receiver and is replaced by the result. 0^0 counts as 1, but modulo 1 every
  // result is 0, even with exponent zero. 0x20 = 32 is reduced to 4 mod 7 before use, and 10^3 =
  // 1000 is 0 mod 8.
  for (const Case& c : std::vector<Case>{{"4", "D", "1F1", "1BD"},  // 4^13 mod 497 = 445
                                         {"0", "0", "7", "1"},      // exponent zero
                                         {"0", "5", "7", "0"},
                                         {"A", "3", "8", "0"},      // even modulus
                                         {"3", "2", "1", "0"},      // modulus one
                                         {"3", "0", "1", "0"},      // also with exponent zero
                                         {"20", "1", "7", "4"}}) {  // base reduced first
    BigNumber x = FromHex(c.base);
    x.ModPow(FromHex(c.exponent), FromHex(c.modulus));
    EXPECT_EQ(x, FromHex(c.expected)) << c.base << "^" << c.exponent << " mod " << c.modulus;
  }
  EXPECT_EQ(CodeOf([] { BigNumber(3).ModPow(BigNumber(2), BigNumber()); }), 0u);
  // The receiving number may also be the exponent or the modulus.
  BigNumber x(7);
  // The receiver serves as the exponent here, so it must be read before the result overwrites it.
  // 7^7 = 823543 = 13·63349 + 6.
  x.ModPow(x, BigNumber(13));  // 7^7 mod 13 = 6
  EXPECT_TRUE(x.EqualsWord(6));
  BigNumber y(10);
  // The receiver is the modulus: 10^3 mod 10 = 0.
  y.ModPow(BigNumber(3), y);
  EXPECT_TRUE(y.IsZero());
  BigNumber z(7);
  // An odd exponent with an even modulus: 823543 mod 10 = 3.
  z.ModPow(z, BigNumber(10));  // even modulus: 7^7 mod 10 = 3
  EXPECT_TRUE(z.EqualsWord(3));
}

// Mended: the gcd with zero gave zero; it is the other number.
TEST(BigNumberModular, GcdWithZeroIsTheOtherNumber) {
  // gcd(a, 0) = a, gcd(0, b) = b, and gcd(0, 0) = 0. The ordinary case gcd(12, 18) = 6 is checked
  // alongside.
  BigNumber a(12);
  a.Gcd(BigNumber());
  EXPECT_TRUE(a.EqualsWord(12));
  BigNumber z;
  z.Gcd(BigNumber(18));
  EXPECT_TRUE(z.EqualsWord(18));
  z.Assign(0);
  z.Gcd(BigNumber());
  EXPECT_TRUE(z.IsZero());
  BigNumber b(12);
  b.Gcd(BigNumber(18));
  EXPECT_TRUE(b.EqualsWord(6));
}

// ModInverse returns whether an inverse exists. On success the receiver holds it, as with 3·5 = 15
// ≡ 1 mod 7. Otherwise the receiver holds gcd(value mod m, m): for 6 mod 15 that is 3, and for 14
// mod 7 it is gcd(0, 7) = 7.
TEST(BigNumberModular, InverseEdgeCases) {
  struct Case {
    const char *value, *modulus;
    bool found;
    const char* expected;  // the inverse, or gcd(value mod modulus, modulus) when none exists
  };
  for (const Case& c : std::vector<Case>{{"3", "7", true, "5"},
                                         {"A", "7", true, "5"},  // reduced first: 10 = 3 mod 7
                                         {"1", "7", true, "1"},
                                         {"2", "4", false, "2"},
                                         {"6", "F", false, "3"},
                                         {"0", "7", false, "7"},  // a mod m = 0: m itself
                                         {"E", "7", false, "7"},
                                         {"5", "1", false, "1"}}) {  // no inverse modulo 1
    BigNumber x = FromHex(c.value);
    EXPECT_EQ(x.ModInverse(FromHex(c.modulus)), c.found) << c.value << " mod " << c.modulus;
    EXPECT_EQ(x, FromHex(c.expected)) << c.value << " mod " << c.modulus;
  }
  EXPECT_EQ(CodeOf([] { BigNumber(3).ModInverse(BigNumber()); }), 0u);
}

TEST(BigNumberModular, JacobiEdgeCases) {
  // (2/15) = (2/3)(2/5) = (−1)(−1) = 1, while (7/15) = (1/3)(2/5) = −1. A shared factor, as in 5
  // and 15, gives 0.
  EXPECT_EQ(BigNumber(2).Jacobi(BigNumber(15)), 1);
  EXPECT_EQ(BigNumber(7).Jacobi(BigNumber(15)), -1);
  EXPECT_EQ(BigNumber(5).Jacobi(BigNumber(15)), 0);
  EXPECT_EQ(BigNumber().Jacobi(BigNumber(1)), 1);
  // Code 2 marks an even or zero lower argument.
  EXPECT_EQ(CodeOf([] { BigNumber(5).Jacobi(BigNumber(8)); }), 2u);
  EXPECT_EQ(CodeOf([] { BigNumber(5).Jacobi(BigNumber()); }), 2u);
}

// Random draws whole 32-bit words, read least significant byte first, and then sets the top
// requested bit. The first 8 bytes give 0x0807060504030201, and setting bit 63 turns the top byte
// into 0x88.
TEST(BigNumberRandom, DrawsWholeWordsLeastSignificantFirst) {
  bntest::ScriptedRandom script({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00});
  BigNumber x;
  x.Random(64, script);
  EXPECT_EQ(Hex(x), "8807060504030201");
  x.Random(33, script);  // two words: 8 bytes, bit 32 kept and set, bits above cleared
  EXPECT_EQ(Hex(x), "01FFFFFFFF");
  // One bit still draws a whole 4-byte word. All zero bytes plus the forced top bit give 1.
  x.Random(1, script);
  EXPECT_TRUE(x.EqualsWord(1));
  // sizes records each request made to the source, one request per Random call.
  EXPECT_EQ(script.sizes, (std::vector<std::size_t>{8, 8, 4}));
}

// Mended: random(0) set bit -1; it gives zero and draws nothing.
TEST(BigNumberRandom, ZeroBitsGiveZero) {
  bntest::ScriptedRandom script({});
  BigNumber x(77);
  // The previous value 77 is replaced by zero, and nothing is drawn.
  x.Random(0, script);
  EXPECT_TRUE(x.IsZero());
  EXPECT_TRUE(script.sizes.empty());
}

TEST(BigNumberRandom, ExactBitLengthForEverySize) {
  bntest::SeededRandom random(1);
  for (std::size_t bits = 1; bits <= 300; ++bits) {
    const std::size_t before = random.bytes;
    BigNumber x;
    x.Random(bits, random);
    ASSERT_EQ(x.BitLength(), bits);
    // Every size draws exactly ceil(bits/32) words in a single request, and the result has exactly
    // the requested bit length.
    ASSERT_EQ(random.bytes - before, 4 * ((bits + 31) / 32));
  }
  EXPECT_EQ(random.draws, 300u);
}

}  // namespace
}  // namespace kx
