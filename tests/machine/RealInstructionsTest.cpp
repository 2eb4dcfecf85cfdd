// The real instructions run over a byte stack that behaves like the machine's: big-endian
// values, a P-code error stops the instruction where it stands. Each case gives the stack
// before, the stack left behind (also when an error stopped the instruction) and the error.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/Codes.h"
#include "machine/RealInstructions.h"

namespace kx::real {
namespace {

// Thrown instead of returned, so an error stops the instruction at once and RunCase sees the stack
// exactly as it stood at that moment.
struct Raised {
  std::uint16_t code;
};

// Gives the instruction templates the members they use: sized pushes and pops, RaisePCodeError,
// ReportOverflow and overflowChecking. Values lie big-endian in bytes, with the top of the stack
// at the end of the vector.
class ByteStack {
 public:
  // When false, ReportOverflow returns and the instruction goes on to push its wrapped or infinite
  // result.
  bool overflowChecking = true;
  std::vector<std::uint8_t> bytes;

  std::uint16_t PopI() { return static_cast<std::uint16_t>(Pop(2)); }
  std::uint32_t PopL() { return static_cast<std::uint32_t>(Pop(4)); }
  std::uint64_t PopQ() { return Pop(8); }
  void PushI(std::uint16_t v) { Push(v, 2); }
  void PushL(std::uint32_t v) { Push(v, 4); }
  void PushQ(std::uint64_t v) { Push(v, 8); }
  [[noreturn]] void RaisePCodeError(std::uint8_t code) { throw Raised{code}; }
  // Raises pcOverflow only while checking is on; whether anything was pushed before this depends
  // on where the instruction calls it.
  void ReportOverflow() {
    if (overflowChecking) RaisePCodeError(pcOverflow);
  }

  // Most significant byte first, so PushI(0x1234) appends 12 then 34, and only the low size bytes
  // of v are kept.
  void Push(std::uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

 private:
  // Checks the size before touching the bytes, so an underflow leaves the stack whole. The last
  // size bytes are read big-endian, e.g. 12 34 gives 0x1234.
  std::uint64_t Pop(int size) {
    if (bytes.size() < static_cast<std::size_t>(size)) throw Raised{pcStackUnderflow};
    std::uint64_t v = 0;
    for (std::size_t i = bytes.size() - size; i < bytes.size(); ++i) v = v << 8 | bytes[i];
    bytes.resize(bytes.size() - size);
    return v;
  }
};

// A typed stack value: its size in bytes and its bits.
struct Item {
  // 2, 4 or 8, the width that Push writes.
  int size;
  std::uint64_t bits;
};
// Casting through the unsigned type of the same width keeps a negative value within its own width,
// so I(-1) has bits 0xFFFF rather than 64 one bits.
Item I(std::int16_t v) { return {2, static_cast<std::uint16_t>(v)}; }
Item L(std::int32_t v) { return {4, static_cast<std::uint32_t>(v)}; }
Item Q(std::int64_t v) { return {8, static_cast<std::uint64_t>(v)}; }
Item F(float v) { return {4, std::bit_cast<std::uint32_t>(v)}; }
// Fb and Db give raw patterns, for -0, infinities and NaNs that the value constructors cannot
// state exactly.
Item Fb(std::uint32_t bits) { return {4, bits}; }
Item D(double v) { return {8, std::bit_cast<std::uint64_t>(v)}; }
Item Db(std::uint64_t bits) { return {8, bits}; }

constexpr std::uint32_t kSingleInf = 0x7F800000u;
constexpr std::uint32_t kSingleNegInf = 0xFF800000u;
constexpr std::uint32_t kSingleNaN = 0x7FC00000u;
constexpr std::uint32_t kSingleMax = 0x7F7FFFFFu;
constexpr std::uint64_t kDoubleInf = 0x7FF0000000000000u;
constexpr std::uint64_t kDoubleNaN = 0xFFF8000000000001u;
constexpr std::int16_t kSentinel = 0x7A5C;  // below every case, must survive untouched

using Body = void (*)(ByteStack&);

// error is the code RunCase must catch, or 0. overflowChecking false lets a case pin down the
// results pushed when checking is off.
struct Case {
  const char* name;
  Body body;
  std::vector<Item> before;  // deepest first
  std::vector<Item> after;   // deepest first, as left when the instruction ended or raised
  std::uint16_t error;       // 0: none
  bool overflowChecking = true;
};

// The sentinel goes in first, under every item, so comparing whole byte vectors also catches an
// instruction that pops or overwrites too deep.
std::vector<std::uint8_t> Bytes(const std::vector<Item>& items) {
  ByteStack s;
  s.Push(static_cast<std::uint16_t>(kSentinel), 2);
  for (const Item& item : items) s.Push(item.bits, item.size);
  return s.bytes;
}

// Both the error code and the full stack are compared, so a case also fixes what an instruction
// pushed or left in place before it raised.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  ByteStack stack;
  stack.overflowChecking = c.overflowChecking;
  stack.bytes = Bytes(c.before);
  std::uint16_t error = 0;
  try {
    c.body(stack);
  } catch (const Raised& raised) {
    error = raised.code;
  }
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(stack.bytes, Bytes(c.after));
}

// 2^31, 2^63 and 2^64 as Doubles, each exactly representable.
const double kTwo31 = 2147483648.0;
const double kTwo63 = 9223372036854775808.0;
const double kTwo64 = 18446744073709551616.0;

// The deeper operand is the left one: SUBS 10, 4 gives 6 and DIVS 1, 4 gives 0.25. Any zero
// result, however it is reached, is pushed with bits 0, never as -0. ADDS 2^24 + 1 stays 2^24
// because the sum is rounded in Single.
TEST(RealInstructions, ArithmeticAndTheNegativeZeroRule) {
  const Case cases[] = {
      {"ADDS 1+2", ExecAddS<ByteStack>, {F(1), F(2)}, {F(3)}, 0},
      {"SUBS 1.5-1.5 is +0", ExecSubS<ByteStack>, {F(1.5f), F(1.5f)}, {Fb(0)}, 0},
      {"SUBS operand order", ExecSubS<ByteStack>, {F(10), F(4)}, {F(6)}, 0},
      {"MULS -1*0 is +0", ExecMulS<ByteStack>, {F(-1), F(0)}, {Fb(0)}, 0},
      {"MULS underflow to -0 is +0", ExecMulS<ByteStack>, {F(-1e-30f), F(1e-30f)}, {Fb(0)}, 0},
      {"DIVS operand order", ExecDivS<ByteStack>, {F(1), F(4)}, {F(0.25f)}, 0},
      {"NEGS 0 is +0", ExecNegS<ByteStack>, {F(0)}, {Fb(0)}, 0},
      {"NEGS -0 is +0", ExecNegS<ByteStack>, {Fb(0x80000000u)}, {Fb(0)}, 0},
      {"NEGS 2", ExecNegS<ByteStack>, {F(2)}, {F(-2)}, 0},
      {"ABSS -0 is +0", ExecAbsS<ByteStack>, {Fb(0x80000000u)}, {Fb(0)}, 0},
      {"ABSS -2.5", ExecAbsS<ByteStack>, {F(-2.5f)}, {F(2.5f)}, 0},
      {"ADDS rounds in Single", ExecAddS<ByteStack>, {F(16777216.0f), F(1)}, {F(16777216.0f)}, 0},
      {"ADDS 3e38+3e38 pushes infinity",
       ExecAddS<ByteStack>,
       {F(3e38f), F(3e38f)},
       {Fb(kSingleInf)},
       0},
      {"ADDD rounds in Double", ExecAddD<ByteStack>, {D(0.1), D(0.2)}, {D(0.30000000000000004)}, 0},
      {"SUBD 1-1 is +0", ExecSubD<ByteStack>, {D(1), D(1)}, {Db(0)}, 0},
      {"MULD -0*5 is +0", ExecMulD<ByteStack>, {Db(0x8000000000000000u), D(5)}, {Db(0)}, 0},
      {"MULD overflow pushes infinity",
       ExecMulD<ByteStack>,
       {D(1e300), D(1e300)},
       {Db(kDoubleInf)},
       0},
      {"DIVD 1/3", ExecDivD<ByteStack>, {D(1), D(3)}, {D(1.0 / 3.0)}, 0},
      {"NEGD -0 is +0", ExecNegD<ByteStack>, {Db(0x8000000000000000u)}, {Db(0)}, 0},
      {"ABSD -7", ExecAbsD<ByteStack>, {D(-7)}, {D(7)}, 0},
      {"SQRS 2", ExecSqrS<ByteStack>, {F(2)}, {F(std::sqrt(2.0f))}, 0},
      {"SQRS 0", ExecSqrS<ByteStack>, {F(0)}, {Fb(0)}, 0},
      {"SQRS -0 is +0", ExecSqrS<ByteStack>, {Fb(0x80000000u)}, {Fb(0)}, 0},
      {"SQRD 0", ExecSqrD<ByteStack>, {D(0)}, {Db(0)}, 0},
      {"SQRD 2", ExecSqrD<ByteStack>, {D(2)}, {D(std::sqrt(2.0))}, 0},
  };
  for (const Case& c : cases) RunCase(c);
}

// Only operands are checked: infinities and NaNs raise pcInvalidReal, as do zero divisors and
// negative roots with their own codes. An arithmetic result is not checked, so 1e38 / 1e-38 pushes
// infinity with no error.
TEST(RealInstructions, ErrorsAndWhatTheyLeaveOnTheStack) {
  const Case cases[] = {
      // The offending operand is the last one popped: operands above it are gone, those
      // below it stay.
      {"ADDS infinite y", ExecAddS<ByteStack>, {F(1), Fb(kSingleInf)}, {F(1)}, pcInvalidReal},
      {"ADDS NaN y", ExecAddS<ByteStack>, {F(1), Fb(kSingleNaN)}, {F(1)}, pcInvalidReal},
      {"ADDS infinite x", ExecAddS<ByteStack>, {Fb(kSingleNegInf), F(1)}, {}, pcInvalidReal},
      {"CMPS NaN x", ExecCmpS<ByteStack>, {Fb(0xFFFFFFFFu), F(1)}, {}, pcInvalidReal},
      {"ADDD NaN y", ExecAddD<ByteStack>, {D(1), Db(kDoubleNaN)}, {D(1)}, pcInvalidReal},
      {"DIVD infinite x", ExecDivD<ByteStack>, {Db(kDoubleInf), D(1)}, {}, pcInvalidReal},
      {"NEGS infinity", ExecNegS<ByteStack>, {Fb(kSingleInf)}, {}, pcInvalidReal},
      {"S2D infinity", ExecS2D<ByteStack>, {Fb(kSingleNegInf)}, {}, pcInvalidReal},
      {"D2S NaN", ExecD2S<ByteStack>, {Db(kDoubleNaN)}, {}, pcInvalidReal},
      {"D2Q infinity", ExecD2Q<ByteStack>, {Db(kDoubleInf)}, {}, pcInvalidReal},
      // Division by zero and negative roots: after both pops, nothing pushed.
      {"DIVS 1/0", ExecDivS<ByteStack>, {F(1), F(0)}, {}, pcDivideByZero},
      {"DIVS 1/-0", ExecDivS<ByteStack>, {F(1), Fb(0x80000000u)}, {}, pcDivideByZero},
      {"DIVD 1/0", ExecDivD<ByteStack>, {D(1), D(0)}, {}, pcDivideByZero},
      {"DIVS 0/0", ExecDivS<ByteStack>, {F(0), F(0)}, {}, pcDivideByZero},
      {"DIVS tiny divisor overflows quietly",
       ExecDivS<ByteStack>,
       {F(1e38f), F(1e-38f)},
       {Fb(kSingleInf)},
       0},
      {"SQRS -1", ExecSqrS<ByteStack>, {F(-1)}, {}, pcNegativeSqrt},
      {"SQRD -1", ExecSqrD<ByteStack>, {D(-1)}, {}, pcNegativeSqrt},
      {"SQRD smallest negative",
       ExecSqrD<ByteStack>,
       {Db(0x8000000000000001u)},
       {},
       pcNegativeSqrt},
  };
  for (const Case& c : cases) RunCase(c);
}

// CMPS and CMPD push an Integer of -1, 0 or 1 for x below, equal to or above y, and then an
// Integer 0 on top. -0 and +0 compare equal.
TEST(RealInstructions, Comparisons) {
  const Case cases[] = {
      {"CMPS 1<2", ExecCmpS<ByteStack>, {F(1), F(2)}, {I(-1), I(0)}, 0},
      {"CMPS 2>1", ExecCmpS<ByteStack>, {F(2), F(1)}, {I(1), I(0)}, 0},
      {"CMPS 0=-0", ExecCmpS<ByteStack>, {F(0), Fb(0x80000000u)}, {I(0), I(0)}, 0},
      {"CMPS -3<-2", ExecCmpS<ByteStack>, {F(-3), F(-2)}, {I(-1), I(0)}, 0},
      {"CMPD close values", ExecCmpD<ByteStack>, {D(1.0000000000000002), D(1)}, {I(1), I(0)}, 0},
      {"CMPD equal", ExecCmpD<ByteStack>, {D(-0.5), D(-0.5)}, {I(0), I(0)}, 0},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(RealInstructions, IntegerAndRealToReal) {
  // 2^60 + 2^36 + 1 lies just above the midpoint of two Singles; a detour through Double
  // would land on the midpoint and round to even (2^60) instead.
  const std::int64_t aboveMidpoint = (std::int64_t{1} << 60) + (std::int64_t{1} << 36) + 1;
  // Singles near 2^60 are 2^37 apart because a Single keeps 24 significant bits, so the next
  // Single above 2^60 is 2^60 + 2^37.
  const float roundedUp = std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37);
  // 16777217 = 2^24 + 1 lies midway between 2^24 and 2^24 + 2, so it rounds to the even 2^24.
  // 16777219 lies midway between 2^24 + 2 and 2^24 + 4, so it rounds to 2^24 + 4. Q2D does the
  // same at 2^53 + 1.
  const Case cases[] = {
      {"I2S -32768", ExecI2S<ByteStack>, {I(-32768)}, {F(-32768)}, 0},
      {"I2S 0", ExecI2S<ByteStack>, {I(0)}, {Fb(0)}, 0},
      {"L2S rounds to even", ExecL2S<ByteStack>, {L(16777217)}, {F(16777216.0f)}, 0},
      {"L2S rounds up", ExecL2S<ByteStack>, {L(16777219)}, {F(16777220.0f)}, 0},
      {"Q2S one rounding", ExecQ2S<ByteStack>, {Q(aboveMidpoint)}, {F(roundedUp)}, 0},
      {"Q2S most negative",
       ExecQ2S<ByteStack>,
       {Q(std::numeric_limits<std::int64_t>::min())},
       {F(-9223372036854775808.0f)},
       0},
      {"I2D", ExecI2D<ByteStack>, {I(-7)}, {D(-7)}, 0},
      {"L2D", ExecL2D<ByteStack>, {L(-2147483647 - 1)}, {D(-kTwo31)}, 0},
      {"Q2D rounds to even",
       ExecQ2D<ByteStack>,
       {Q((std::int64_t{1} << 53) + 1)},
       {D(9007199254740992.0)},
       0},
      {"S2D exact", ExecS2D<ByteStack>, {F(0.1f)}, {D(static_cast<double>(0.1f))}, 0},
      {"S2D -0 is +0", ExecS2D<ByteStack>, {Fb(0x80000000u)}, {Db(0)}, 0},
      {"D2S rounds", ExecD2S<ByteStack>, {D(0.1)}, {F(0.1f)}, 0},
      {"D2S underflow is +0", ExecD2S<ByteStack>, {D(-1e-50)}, {Fb(0)}, 0},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(RealInstructions, D2SOverflowBoundary) {
  // Overflow is reported exactly when rounding to Single gives an infinity: from the midpoint
  // between the largest Single and 2^128 on. The largest Single itself converts exactly.
  const double limit = 0x1.ffffffp127;  // 2^128 - 2^103
  // The largest Double below the midpoint still rounds down to the largest Single, with no report.
  const double belowLimit = std::nextafter(limit, 0.0);
  const double largestSingle = std::numeric_limits<float>::max();  // 2^128 - 2^104
  // With checking off, the infinity that rounding produces is pushed with its sign.
  const Case cases[] = {
      {"largest Single", ExecD2S<ByteStack>, {D(largestSingle)}, {Fb(kSingleMax)}, 0},
      {"just below the limit", ExecD2S<ByteStack>, {D(belowLimit)}, {Fb(kSingleMax)}, 0},
      {"negative, below the limit", ExecD2S<ByteStack>, {D(-belowLimit)}, {Fb(0xFF7FFFFFu)}, 0},
      {"at the limit", ExecD2S<ByteStack>, {D(limit)}, {}, pcOverflow},
      {"negative at the limit", ExecD2S<ByteStack>, {D(-limit)}, {}, pcOverflow},
      {"far beyond", ExecD2S<ByteStack>, {D(1e300)}, {}, pcOverflow},
      {"unchecked: infinity pushed", ExecD2S<ByteStack>, {D(limit)}, {Fb(kSingleInf)}, 0, false},
      {"unchecked: negative infinity",
       ExecD2S<ByteStack>,
       {D(-1e300)},
       {Fb(kSingleNegInf)},
       0,
       false},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(RealInstructions, RealToIntegerRounding) {
  // Ties round toward zero, not to even: 2.5 gives 2, -2.5 gives -2, -3.5 gives -3, and
  // 2147483647.5 and -32768.5 stay inside their types. Anything past the tie rounds away from
  // zero, so 2.500001 gives 3 and -3.75 gives -4. Doubles just below 2^63 are 1024 apart, so the
  // largest is 0x7FFFFFFFFFFFFC00.
  const Case cases[] = {
      {"S2L 2.5", ExecS2L<ByteStack>, {F(2.5f)}, {L(2)}, 0},
      {"S2L 2.500001", ExecS2L<ByteStack>, {F(2.500001f)}, {L(3)}, 0},
      {"S2L 2.51", ExecS2L<ByteStack>, {F(2.51f)}, {L(3)}, 0},
      {"S2L -2.5", ExecS2L<ByteStack>, {F(-2.5f)}, {L(-2)}, 0},
      {"S2L -3.5", ExecS2L<ByteStack>, {F(-3.5f)}, {L(-3)}, 0},
      {"S2L -3.75", ExecS2L<ByteStack>, {F(-3.75f)}, {L(-4)}, 0},
      {"S2L 0.4999", ExecS2L<ByteStack>, {F(0.4999f)}, {L(0)}, 0},
      {"S2L -0.4 is 0", ExecS2L<ByteStack>, {F(-0.4f)}, {L(0)}, 0},
      {"S2L -2^31 fits", ExecS2L<ByteStack>, {F(-2147483648.0f)}, {L(-2147483647 - 1)}, 0},
      {"S2Q 2.5", ExecS2Q<ByteStack>, {F(2.5f)}, {Q(2)}, 0},
      {"S2Q -1e18", ExecS2Q<ByteStack>, {F(-1e18f)}, {Q(static_cast<std::int64_t>(-1e18f))}, 0},
      {"D2Q 0.5", ExecD2Q<ByteStack>, {D(0.5)}, {Q(0)}, 0},
      {"D2Q 1.5000000000000002", ExecD2Q<ByteStack>, {D(1.5000000000000002)}, {Q(2)}, 0},
      {"D2Q -2^63 fits",
       ExecD2Q<ByteStack>,
       {D(-kTwo63)},
       {Q(std::numeric_limits<std::int64_t>::min())},
       0},
      {"D2Q largest below 2^63",
       ExecD2Q<ByteStack>,
       {D(std::nextafter(kTwo63, 0.0))},
       {Q(0x7FFFFFFFFFFFFC00)},
       0},
      {"D2L 2147483647.5", ExecD2L<ByteStack>, {D(2147483647.5)}, {L(2147483647)}, 0},
      {"D2I -32768.5", ExecD2I<ByteStack>, {D(-32768.5)}, {I(-32768)}, 0},
  };
  for (const Case& c : cases) RunCase(c);
}

// S2I and D2I go through S2L and D2Q. An overflow in that step raises before anything is pushed,
// while a value that only fails to fit 16 bits is pushed wrapped and then reported. For example,
// 40000 - 65536 = -25536, and 1e10 mod 65536 is 58368, which as an Integer is -7168.
TEST(RealInstructions, RealToIntegerOverflow) {
  // 1.5e19 - 2^64, that is -3446744073709551616, the wrapped value that D2Q must push with
  // checking off.
  const std::int64_t wrapped15e18 = static_cast<std::int64_t>(15000000000000000000u);
  // 32767.5 rounds toward zero to 32767 and fits, while 32767.75 rounds to 32768 and wraps to
  // -32768. D2L 3e9 wraps to 3e9 - 2^32 = -1294967296. With checking off, S2L of 1e18 keeps the
  // low 32 bits of the 64-bit value.
  const Case cases[] = {
      // The real step reports before pushing.
      {"S2L 3e9", ExecS2L<ByteStack>, {F(3e9f)}, {}, pcOverflow},
      {"S2L 2^31", ExecS2L<ByteStack>, {F(2147483648.0f)}, {}, pcOverflow},
      {"S2Q 2^63", ExecS2Q<ByteStack>, {F(9223372036854775808.0f)}, {}, pcOverflow},
      {"D2Q 2^63", ExecD2Q<ByteStack>, {D(kTwo63)}, {}, pcOverflow},
      {"D2Q below -2^63", ExecD2Q<ByteStack>, {D(std::nextafter(-kTwo63, -1e300))}, {}, pcOverflow},
      {"S2I 1e10 (S2L step)", ExecS2I<ByteStack>, {F(1e10f)}, {}, pcOverflow},
      {"D2I 1e19 (D2Q step)", ExecD2I<ByteStack>, {D(1e19)}, {}, pcOverflow},
      // The narrowing step pushes, then reports.
      {"S2I 40000", ExecS2I<ByteStack>, {F(40000)}, {I(-25536)}, pcOverflow},
      {"S2I 32767.5 stays", ExecS2I<ByteStack>, {F(32767.5f)}, {I(32767)}, 0},
      {"S2I 32767.75 narrows", ExecS2I<ByteStack>, {F(32767.75f)}, {I(-32768)}, pcOverflow},
      {"D2I 40000", ExecD2I<ByteStack>, {D(40000)}, {I(-25536)}, pcOverflow},
      {"D2I 1e10", ExecD2I<ByteStack>, {D(1e10)}, {I(-7168)}, pcOverflow},
      {"D2L 3e9", ExecD2L<ByteStack>, {D(3e9)}, {L(-1294967296)}, pcOverflow},
      {"D2L 2147483647.6", ExecD2L<ByteStack>, {D(2147483647.6)}, {L(-2147483647 - 1)}, pcOverflow},
      // Checking off: the out-of-range value wraps modulo 2^64 within the stated range and is
      // the type's most negative value beyond it.
      {"S2L 3e9 unchecked", ExecS2L<ByteStack>, {F(3e9f)}, {L(-1294967296)}, 0, false},
      {"S2L -3e9 unchecked", ExecS2L<ByteStack>, {F(-3e9f)}, {L(1294967296)}, 0, false},
      {"S2L 1e18 unchecked",
       ExecS2L<ByteStack>,
       {F(1e18f)},
       {L(static_cast<std::int32_t>(static_cast<std::uint64_t>(1e18f)))},
       0,
       false},
      {"S2L 1e19 unchecked (beyond 2^63)",
       ExecS2L<ByteStack>,
       {F(1e19f)},
       {L(kBeyondRangeLong)},
       0,
       false},
      {"S2L 3e38 unchecked", ExecS2L<ByteStack>, {F(3e38f)}, {L(kBeyondRangeLong)}, 0, false},
      {"D2Q 1.5e19 unchecked", ExecD2Q<ByteStack>, {D(1.5e19)}, {Q(wrapped15e18)}, 0, false},
      {"D2Q -1.5e19 unchecked", ExecD2Q<ByteStack>, {D(-1.5e19)}, {Q(-wrapped15e18)}, 0, false},
      {"D2Q 2^64 unchecked (beyond)",
       ExecD2Q<ByteStack>,
       {D(kTwo64)},
       {Q(kBeyondRangeLongLong)},
       0,
       false},
      {"D2Q -1e300 unchecked",
       ExecD2Q<ByteStack>,
       {D(-1e300)},
       {Q(kBeyondRangeLongLong)},
       0,
       false},
      {"S2Q 3e38 unchecked", ExecS2Q<ByteStack>, {F(3e38f)}, {Q(kBeyondRangeLongLong)}, 0, false},
      {"S2I 40000 unchecked", ExecS2I<ByteStack>, {F(40000)}, {I(-25536)}, 0, false},
      {"D2I 1e10 unchecked", ExecD2I<ByteStack>, {D(1e10)}, {I(-7168)}, 0, false},
      {"D2L 1e19 unchecked",
       ExecD2L<ByteStack>,
       {D(1e19)},
       {L(static_cast<std::int32_t>(10000000000000000000u & 0xFFFFFFFFu))},
       0,
       false},
  };
  for (const Case& c : cases) RunCase(c);
}

}  // namespace
}  // namespace kx::real
