#include "machine/RealArithmetic.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace kx::real {
namespace {

RealResult<std::uint32_t> Single(float v) { return {SingleBits(v), 0, false}; }
RealResult<std::uint64_t> Double(double v) { return {DoubleBits(v), 0, false}; }

template <typename T>
RealResult<T> FailBeforePush(std::uint16_t error, T value = T{}) {
  return {value, error, false};
}

template <typename T>
std::int16_t Compare(T x, T y) {
  if (x > y) return 1;
  if (x < y) return -1;
  return 0;
}

// The rounded, sign-applied value of a real to be converted to an integer type, as a 64-bit
// two's complement pattern, and whether it lies outside [-2^boundExponent, 2^boundExponent).
// Magnitudes of 2^wrapExponent and more give `beyond` (wrapExponent is at most 64).
struct Rounded {
  std::int64_t value;
  bool outOfRange;
};

Rounded RoundToInteger(double v, int boundExponent, int wrapExponent, std::int64_t beyond) {
  const double bound = std::ldexp(1.0, boundExponent);
  const bool outOfRange = v >= bound || v < -bound;
  const double m = std::fabs(v);
  if (m >= std::ldexp(1.0, wrapExponent)) return {beyond, outOfRange};
  double t = std::trunc(m);
  // m - t is exact. At 2^52 and above every double is an integer, so t + 1 stays below
  // 2^wrapExponent and the conversion to 64 bits below is defined.
  if (m - t > 0.5) t += 1.0;
  std::uint64_t magnitude = static_cast<std::uint64_t>(t);
  if (v < 0) magnitude = 0u - magnitude;
  return {static_cast<std::int64_t>(magnitude), outOfRange};
}

// Integer narrowing after a real-to-integer step: the truncated value is pushed first, then
// overflow is reported unless the wide value fits. An overflow of the real step itself came
// earlier (before the push) and takes precedence.
template <typename Narrow, typename Wide>
RealResult<Narrow> NarrowAfter(Wide wide, bool stepOutOfRange) {
  using UnsignedNarrow = std::make_unsigned_t<Narrow>;
  const auto narrow = static_cast<Narrow>(static_cast<UnsignedNarrow>(wide));
  if (stepOutOfRange) return FailBeforePush<Narrow>(pcOverflow, narrow);
  if (static_cast<Wide>(narrow) != wide) return {narrow, pcOverflow, true};
  return {narrow, 0, false};
}

Rounded SingleToLongStep(float v) { return RoundToInteger(v, 31, 63, kBeyondRangeLong); }
Rounded RealToLongLongStep(double v) { return RoundToInteger(v, 63, 64, kBeyondRangeLongLong); }

}  // namespace

std::int16_t CmpS(float x, float y) { return Compare(x, y); }
std::int16_t CmpD(double x, double y) { return Compare(x, y); }

RealResult<std::uint32_t> AddS(float x, float y) { return Single(x + y); }
RealResult<std::uint32_t> SubS(float x, float y) { return Single(x - y); }
RealResult<std::uint32_t> MulS(float x, float y) { return Single(x * y); }
RealResult<std::uint32_t> DivS(float x, float y) {
  if (y == 0.0f) return FailBeforePush<std::uint32_t>(pcDivideByZero);
  return Single(x / y);
}
RealResult<std::uint32_t> NegS(float v) { return Single(-v); }
RealResult<std::uint32_t> AbsS(float v) { return Single(std::fabs(v)); }
RealResult<std::uint32_t> SqrS(float v) {
  if (v < 0.0f) return FailBeforePush<std::uint32_t>(pcNegativeSqrt);
  return Single(std::sqrt(v));
}

RealResult<std::uint64_t> AddD(double x, double y) { return Double(x + y); }
RealResult<std::uint64_t> SubD(double x, double y) { return Double(x - y); }
RealResult<std::uint64_t> MulD(double x, double y) { return Double(x * y); }
RealResult<std::uint64_t> DivD(double x, double y) {
  if (y == 0.0) return FailBeforePush<std::uint64_t>(pcDivideByZero);
  return Double(x / y);
}
RealResult<std::uint64_t> NegD(double v) { return Double(-v); }
RealResult<std::uint64_t> AbsD(double v) { return Double(std::fabs(v)); }
RealResult<std::uint64_t> SqrD(double v) {
  if (v < 0.0) return FailBeforePush<std::uint64_t>(pcNegativeSqrt);
  return Double(std::sqrt(v));
}

std::uint32_t I2S(std::int16_t v) { return SingleBits(static_cast<float>(v)); }
std::uint32_t L2S(std::int32_t v) { return SingleBits(static_cast<float>(v)); }
std::uint32_t Q2S(std::int64_t v) { return SingleBits(static_cast<float>(v)); }
std::uint64_t I2D(std::int16_t v) { return DoubleBits(static_cast<double>(v)); }
std::uint64_t L2D(std::int32_t v) { return DoubleBits(static_cast<double>(v)); }
std::uint64_t Q2D(std::int64_t v) { return DoubleBits(static_cast<double>(v)); }
std::uint64_t S2D(float v) { return DoubleBits(static_cast<double>(v)); }

RealResult<std::uint32_t> D2S(double v) {
  if (std::fabs(v) >= kSingleOverflowLimit) {
    // Built explicitly: a conversion whose result is out of range is left undefined by C++.
    const float infinity = std::numeric_limits<float>::infinity();
    return FailBeforePush<std::uint32_t>(pcOverflow, SingleBits(v < 0 ? -infinity : infinity));
  }
  return Single(static_cast<float>(v));
}

RealResult<std::int32_t> S2L(float v) {
  const Rounded r = SingleToLongStep(v);
  const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.value));
  if (r.outOfRange) return FailBeforePush<std::int32_t>(pcOverflow, value);
  return {value, 0, false};
}

RealResult<std::int64_t> S2Q(float v) { return D2Q(v); }

RealResult<std::int64_t> D2Q(double v) {
  const Rounded r = RealToLongLongStep(v);
  if (r.outOfRange) return FailBeforePush<std::int64_t>(pcOverflow, r.value);
  return {r.value, 0, false};
}

RealResult<std::int16_t> S2I(float v) {
  const Rounded r = SingleToLongStep(v);
  const auto asLong = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.value));
  return NarrowAfter<std::int16_t>(asLong, r.outOfRange);
}

RealResult<std::int16_t> D2I(double v) {
  const Rounded r = RealToLongLongStep(v);
  return NarrowAfter<std::int16_t>(r.value, r.outOfRange);
}

RealResult<std::int32_t> D2L(double v) {
  const Rounded r = RealToLongLongStep(v);
  return NarrowAfter<std::int32_t>(r.value, r.outOfRange);
}

}  // namespace kx::real
