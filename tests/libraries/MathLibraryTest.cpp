// Library 1 (Math): every function in both precisions from P-code, and the error mapping.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

// Offset picks the function within a table: the call number is 100 plus offset in single
// precision, 200 plus offset in double.
struct MathCase {
  int offset;
  double x, y;  // y only for the two-argument functions
  double expected;
};
// Indexed by offset 0 to 16; only offsets 2, 6 and 13 take a y, which decides both whether y is
// pushed and where the result slot lies.
const bool kTwoArguments[17] = {false, false, true,  false, false, false, true,  false, false,
                                false, false, false, false, true,  false, false, false};

// Result slot, then x (and y), then the call; returns the result and LibError.
struct MathOutcome {
  double value;
  std::uint16_t libError;
};
// Pushes the zero result slot, then x, then y when the function takes one, all in the chosen
// precision, and reads the slot back below the arguments; the arguments are still on the stack
// after the call.
MathOutcome Evaluate(int offset, bool single, double x, double y) {
  ProgramBuilder p;
  auto push = [&](double v) {
    if (single) {
      // A Single is pushed as the bit pattern of the float, so x and y are rounded to single
      // precision before the call sees them.
      p.L(std::bit_cast<std::uint32_t>(static_cast<float>(v)));
    } else {
      p.Q(std::bit_cast<std::uint64_t>(v));
    }
  };
  push(0);
  push(x);
  if (kTwoArguments[offset]) push(y);
  p.Call(1, (single ? 100 : 200) + offset);
  auto m = LoadProgram(p.Source());
  const RunOutcome r = RunProgram(*m);
  EXPECT_TRUE(r.ended) << r.fatal;
  const std::uint32_t size = single ? 4 : 8;
  // The result lies one size per argument plus one below SP: pow in double precision is read at SP
  // - 8 * 3 = 24, sin in single at SP - 4 * 2 = 8.
  const std::uint32_t at = size * (kTwoArguments[offset] ? 3 : 2);
  const double value = single ? static_cast<double>(std::bit_cast<float>(m->Read32(m->sp - at)))
                              : std::bit_cast<double>(m->Read64(m->sp - at));
  return {value, m->SysWord(sys::kLibError)};
}

TEST(MathLibrary, EveryFunctionInBothPrecisions) {
  const double pi = std::acos(-1.0);
  const MathCase cases[] = {
      {0, -2.5, 0, -3},
      {1, -2.5, 0, -2},
      {2, 2, 10, 1024},
      {3, 1, 0, std::exp(1.0)},
      {4, std::exp(2.0), 0, 2},
      {5, 1000, 0, 3},
      {6, 3, 4, 5},
      {7, pi / 2, 0, 1},
      {8, 0, 0, 1},
      {9, pi / 4, 0, 1},
      {10, 1, 0, pi / 2},
      {11, -1, 0, pi},
      {12, 1, 0, pi / 4},
      {13, 1, 0, pi / 2},  // atan2(1, 0): x first
      {14, 1, 0, std::sinh(1.0)},
      {15, 1, 0, std::cosh(1.0)},
      {16, 1, 0, std::tanh(1.0)},
  };
  for (const MathCase& c : cases) {
    for (bool single : {false, true}) {
      const MathOutcome r = Evaluate(c.offset, single, c.x, c.y);
      // Single results get a relative bound, so pow(2, 10) = 1024 may be off by about 1e-3; double
      // results get a fixed 1e-12.
      const double tolerance = single ? 1e-6 * std::max(1.0, std::fabs(c.expected)) : 1e-12;
      EXPECT_NEAR(r.value, c.expected, tolerance) << c.offset << (single ? " single" : " double");
      EXPECT_EQ(r.libError, 0) << c.offset;
    }
  }
}

TEST(MathLibrary, ErrorsSetLibErrorAndTheStoredValue) {
  struct ErrorCase {
    const char* name;
    int offset;
    bool single;
    double x, y;
    std::uint16_t libError;
    // Underflow is the one case listed as keeping its value: exp(-740) is a tiny positive double,
    // so the check only asks for a value above zero.
    bool zeroStored;  // else the computed value is kept
  } cases[] = {
      {"log(0): singularity", 4, false, 0, 0, 0x4102, true},
      {"asin(2): domain", 10, false, 2, 0, 0x4101, true},
      {"pow(-8, 1/3): domain", 2, true, -8, 1.0 / 3, 0x4101, true},
      {"exp(100) beyond the largest Single", 3, true, 100, 0, 0x4103, true},
      {"exp(1000): overflow", 3, false, 1000, 0, 0x4103, true},
      {"exp(-740): underflow keeps the value", 3, false, -740, 0, 0x4104, false},
  };
  for (const ErrorCase& c : cases) {
    const MathOutcome r = Evaluate(c.offset, c.single, c.x, c.y);
    EXPECT_EQ(r.libError, c.libError) << c.name;
    if (c.zeroStored) {
      EXPECT_EQ(r.value, 0.0) << c.name;
    } else {
      EXPECT_GT(r.value, 0.0) << c.name;
    }
  }
}

TEST(MathLibrary, NumbersOutsideTheTablesAreBadLibraryCalls) {
  // 99 and 199 lie just below the two tables, 117 and 217 just past offset 16, and 0 belongs to
  // neither.
  for (int function : {99, 117, 199, 217, 0}) {
    auto m = LoadProgram("SYSCALL MathLib, " + std::to_string(function) + "\n END");
    EXPECT_EQ(PCodeErrorOf(RunProgram(*m)), "21") << function;
  }
}

}  // namespace
}  // namespace kx::test
