// Semantics of the Single and Double instructions, independent of the machine that runs them.
//
// Reals travel on the stack as raw bit patterns (a Single as a Long, a Double as a LongLong,
// big-endian like every stack value). Two rules hold for every real instruction:
//   - an operand whose exponent bits are all set (infinity or NaN) is refused as it is popped,
//     with P-code error 9 (pcInvalidReal); operands are popped top first, so the operands above
//     the bad one are already gone when the error is raised;
//   - a real result is never pushed as negative zero: the pattern of -0 is pushed as +0.
//
// The functions below take operands that already passed the pop check and return what the
// instruction leaves behind as a RealResult: the bits to push and, where the instruction can
// fail, the P-code error and its place relative to the push. RealInstructions.h wraps them into
// complete instruction bodies over any stack that offers the machine's primitives.
//
// Opcode table of the real instructions (x deeper, y on top; F Single, D Double, I Integer,
// L Long, Q LongLong, S string reference, dst string reference of the receiving variable):
//
//   Opcode  Mnemonic  Stack                 Body (RealInstructions.h)  Errors, in order
//   0x71    CMPS      F x, F y -> I r, I 0  ExecCmpS                   9
//   0x72    I2S       I v -> F              ExecI2S                    -
//   0x73    S2I       F v -> I              ExecS2I                    9; 10 before push (S2L
//                                                                      step); 10 after push
//                                                                      (narrowing)
//   0x74    L2S       L v -> F              ExecL2S                    -
//   0x75    S2L       F v -> L              ExecS2L                    9; 10 before push
//   0x76    ADDS      F x, F y -> F         ExecAddS                   9
//   0x77    SUBS      F x, F y -> F         ExecSubS                   9
//   0x78    MULS      F x, F y -> F         ExecMulS                   9
//   0x79    DIVS      F x, F y -> F         ExecDivS                   9; 2 before push
//   0x7A    NEGS      F v -> F              ExecNegS                   9
//   0x7B    ABSS      F v -> F              ExecAbsS                   9
//   0x7C    SQRS      F v -> F              ExecSqrS                   9; 11 before push
//   0x7D    STRS      F v, dst ->           (string layer, see below)  9 (dst popped first)
//   0x7E    VALS      S s -> F v, I k       (string layer, see below)  -
//   0x119   I2D       I v -> D              ExecI2D                    -
//   0x11A   D2I       D v -> I              ExecD2I                    9; 10 before push (D2Q
//                                                                      step); 10 after push
//   0x11B   Q2S       Q v -> F              ExecQ2S                    -
//   0x11C   S2Q       F v -> Q              ExecS2Q                    9; 10 before push
//   0x11D   S2D       F v -> D              ExecS2D                    9
//   0x11E   D2S       D v -> F              ExecD2S                    9; 10 before push
//   0x123   CMPD      D x, D y -> I r, I 0  ExecCmpD                   9
//   0x124   L2D       L v -> D              ExecL2D                    -
//   0x125   D2L       D v -> L              ExecD2L                    9; 10 before push (D2Q
//                                                                      step); 10 after push
//   0x126   Q2D       Q v -> D              ExecQ2D                    -
//   0x127   D2Q       D v -> Q              ExecD2Q                    9; 10 before push
//   0x128   ADDD      D x, D y -> D         ExecAddD                   9
//   0x129   SUBD      D x, D y -> D         ExecSubD                   9
//   0x12A   MULD      D x, D y -> D         ExecMulD                   9
//   0x12B   DIVD      D x, D y -> D         ExecDivD                   9; 2 before push
//   0x12C   NEGD      D v -> D              ExecNegD                   9
//   0x12D   ABSD      D v -> D              ExecAbsD                   9
//   0x12E   SQRD      D v -> D              ExecSqrD                   9; 11 before push
//   0x12F   STRD      D v, dst ->           (string layer, see below)  9 (dst popped first)
//   0x130   VALD      S s -> D v, I k       (string layer, see below)  -
//
// Lengths: 1 byte for 0x71..0x7E, 2 bytes (escape byte + 0x19..0x30) for the others; none has
// operand bytes. Error 10 is "report overflow": raised only while overflow checking is on.
//
// STRS/STRD: pop dst, then v = PopSingle/PopDouble (checked), assign FormatSingle/FormatDouble
// (NumberText.h) to dst. VALS/VALD: pop s, PushSingle/PushDouble(ScanSingle/ScanDouble(text)),
// then push the Integer NumberLength(text).
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "base/Codes.h"

namespace kx::real {

// What an instruction pushes and whether, and when, it fails.
//   error == 0:           push value.
//   error != 0, !pushFirst: raise error before pushing; for pcOverflow that is "report
//                          overflow", and when checking is off value is pushed afterwards.
//   error != 0, pushFirst:  push value, then raise error (pcOverflow: report overflow).
// Errors other than pcOverflow never return, so for them value is never pushed.
template <typename T>
struct RealResult {
  T value{};
  std::uint16_t error = 0;
  bool pushFirst = false;
};

inline constexpr std::uint32_t kSingleExponentMask = 0x7F800000u;
inline constexpr std::uint32_t kSingleNegativeZero = 0x80000000u;
inline constexpr std::uint64_t kDoubleExponentMask = 0x7FF0000000000000u;
inline constexpr std::uint64_t kDoubleNegativeZero = 0x8000000000000000u;

// True for the patterns the pop check refuses: infinities and NaNs.
constexpr bool IsInvalidSingle(std::uint32_t bits) {
  return (bits & kSingleExponentMask) == kSingleExponentMask;
}
constexpr bool IsInvalidDouble(std::uint64_t bits) {
  return (bits & kDoubleExponentMask) == kDoubleExponentMask;
}

constexpr float SingleFromBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
constexpr double DoubleFromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// The pattern to push for a result: that of v, except -0 becomes +0.
constexpr std::uint32_t SingleBits(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return bits == kSingleNegativeZero ? 0u : bits;
}
constexpr std::uint64_t DoubleBits(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return bits == kDoubleNegativeZero ? 0u : bits;
}

// Comparisons: 1 if x > y, -1 if x < y, 0 if equal (+0 equals -0).
std::int16_t CmpS(float x, float y);
std::int16_t CmpD(double x, double y);

// IEEE arithmetic, rounded to nearest in the result type; overflow gives an infinity without
// an error. DIV*: a zero divisor (either sign) is pcDivideByZero before push. SQR*: v < 0 is
// pcNegativeSqrt before push; sqrt(-0) is pushed as +0.
RealResult<std::uint32_t> AddS(float x, float y);
RealResult<std::uint32_t> SubS(float x, float y);
RealResult<std::uint32_t> MulS(float x, float y);
RealResult<std::uint32_t> DivS(float x, float y);
RealResult<std::uint32_t> NegS(float v);
RealResult<std::uint32_t> AbsS(float v);
RealResult<std::uint32_t> SqrS(float v);
RealResult<std::uint64_t> AddD(double x, double y);
RealResult<std::uint64_t> SubD(double x, double y);
RealResult<std::uint64_t> MulD(double x, double y);
RealResult<std::uint64_t> DivD(double x, double y);
RealResult<std::uint64_t> NegD(double v);
RealResult<std::uint64_t> AbsD(double v);
RealResult<std::uint64_t> SqrD(double v);

// Integer and real to real. I2S, I2D, L2D and S2D are exact; L2S, Q2S and Q2D round to
// nearest in one step (never through a wider real type first).
std::uint32_t I2S(std::int16_t v);
std::uint32_t L2S(std::int32_t v);
std::uint32_t Q2S(std::int64_t v);
std::uint64_t I2D(std::int16_t v);
std::uint64_t L2D(std::int32_t v);
std::uint64_t Q2D(std::int64_t v);
std::uint64_t S2D(float v);

// D2S rounds to nearest. Overflow is reported (before push) exactly when that rounding gives
// an infinity, |v| >= 2^128 - 2^103 (FLT_MAX itself converts exactly); the infinity is the
// value pushed when checking is off.
inline constexpr double kSingleOverflowLimit = 0x1.ffffffp127;  // 2^128 - 2^103
RealResult<std::uint32_t> D2S(double v);

// Real to integer: round the magnitude, a fraction of exactly one half toward zero (2.5 -> 2,
// -2.5 -> -2, 2.51 -> 3), apply the sign, truncate to the width. A value v >= B or v < -B
// (B = 2^31 for S2L, 2^63 for S2Q/D2Q) reports overflow before the push. With checking off
// the value pushed for an out-of-range v is defined as follows:
//   - |v| < 2^63 for S2L, |v| < 2^64 for S2Q/D2Q: the rounded value modulo 2^64, truncated
//     to the width (3e9 -> -1294967296 as a Long; 1.5e19 -> 1.5e19 - 2^64 as a LongLong);
//   - beyond: the most negative value of the result type (kBeyondRangeLong/LongLong).
// S2I, D2I and D2L continue with the integer narrowing: the low 16 (32) bits are pushed, then
// overflow is reported unless the 32-bit (64-bit) value fits.
inline constexpr std::int32_t kBeyondRangeLong = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int64_t kBeyondRangeLongLong = std::numeric_limits<std::int64_t>::min();
RealResult<std::int32_t> S2L(float v);
RealResult<std::int64_t> S2Q(float v);
RealResult<std::int64_t> D2Q(double v);
RealResult<std::int16_t> S2I(float v);
RealResult<std::int16_t> D2I(double v);
RealResult<std::int32_t> D2L(double v);

}  // namespace kx::real
