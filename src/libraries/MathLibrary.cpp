// Library 1: real-number functions, single precision (100 + offset) and double precision
// (200 + offset). Single arguments are widened to double, evaluated and narrowed back. Errors
// come from the floating-point exception flags of each evaluation and go to LibError 0x41xx:
// invalid operation (domain) 01, division by zero (singularity) 02, overflow 03, underflow 04.
// Domain, singularity and overflow store 0; an underflow keeps the computed value.
#include <cfenv>
#include <cfloat>
#include <cmath>

#include "libraries/LibraryTable.h"

namespace kx {
namespace {

enum MathError : std::uint8_t {
  kNone = 0,
  kDomain = 0x01,
  kSingularity = 0x02,
  kOverflow = 0x03,
  kUnderflow = 0x04,
};

struct MathFunction {
  double (*one)(double);          // one-argument function, or null
  double (*two)(double, double);  // two-argument function, or null
};

// By offset 0..16; the two-argument functions take x (lower on the stack) first.
const MathFunction kFunctions[] = {
    {[](double x) { return std::floor(x); }, nullptr},
    {[](double x) { return std::ceil(x); }, nullptr},
    {nullptr, [](double x, double y) { return std::pow(x, y); }},
    {[](double x) { return std::exp(x); }, nullptr},
    {[](double x) { return std::log(x); }, nullptr},
    {[](double x) { return std::log10(x); }, nullptr},
    {nullptr, [](double x, double y) { return std::hypot(x, y); }},
    {[](double x) { return std::sin(x); }, nullptr},
    {[](double x) { return std::cos(x); }, nullptr},
    {[](double x) { return std::tan(x); }, nullptr},
    {[](double x) { return std::asin(x); }, nullptr},
    {[](double x) { return std::acos(x); }, nullptr},
    {[](double x) { return std::atan(x); }, nullptr},
    {nullptr, [](double x, double y) { return std::atan2(x, y); }},
    {[](double x) { return std::sinh(x); }, nullptr},
    {[](double x) { return std::cosh(x); }, nullptr},
    {[](double x) { return std::tanh(x); }, nullptr},
};
constexpr unsigned kFunctionCount = std::size(kFunctions);

// The error the flags raised since they were cleared report, the most serious first.
MathError ErrorFromFlags() {
  const int raised = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW);
  if (raised & FE_INVALID) return kDomain;
  if (raised & FE_DIVBYZERO) return kSingularity;
  if (raised & FE_OVERFLOW) return kOverflow;
  if (raised & FE_UNDERFLOW) return kUnderflow;
  return kNone;
}

class MathLibrary : public Library {
 public:
  void Call(LibraryCall& call) override {
    const unsigned number = call.function();
    const bool single = number >= 100 && number < 100 + kFunctionCount;
    const bool dbl = number >= 200 && number < 200 + kFunctionCount;
    if (!single && !dbl) call.BadFunction();
    const MathFunction& f = kFunctions[number - (single ? 100 : 200)];
    const std::uint32_t size = single ? 4 : 8;  // of one item
    auto read = [&](std::uint32_t n) {
      return single ? static_cast<double>(call.Single(n)) : call.Double(n);
    };

    std::uint32_t resultAt;
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double value;
    if (f.one != nullptr) {
      resultAt = 2 * size;
      value = f.one(read(size));
    } else {
      resultAt = 3 * size;
      value = f.two(read(2 * size), read(size));
    }
    MathError error = ErrorFromFlags();
    if (single && error == kNone && std::isfinite(value) && std::fabs(value) > FLT_MAX)
      error = kOverflow;
    std::feclearexcept(FE_ALL_EXCEPT);

    double stored = value;
    if (error != kNone) {
      call.machine().SetSysWord(sys::kLibError, static_cast<std::uint16_t>(0x4100 | error));
      if (error != kUnderflow) stored = 0;
    }
    if (single) {
      call.SetSingle(resultAt, static_cast<float>(stored));
    } else {
      call.SetDouble(resultAt, stored);
    }
  }
};

}  // namespace

std::unique_ptr<Library> MakeMathLibrary() { return std::make_unique<MathLibrary>(); }

}  // namespace kx
