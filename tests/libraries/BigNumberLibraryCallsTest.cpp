// Library 15 reached from P-code: each stack layout once, the store rules and LibError.
#include <gtest/gtest.h>

#include <functional>

#include "libraries/LibraryProgramSupport.h"
#include "libraries/LibraryTestSupport.h"
#include "support/ProgramBuilder.h"

namespace kx::test {
namespace {

// One row of the table: `pushes` builds the arguments and the library call. After the run, the
// dynamic string at `variable` must hold `expected`, and LibError must equal `libError`. Because
// `libError` defaults to 0, a row that leaves it out expects no error.
struct Case {
  const char* name;
  std::function<void(ProgramBuilder&)> pushes;  // arguments, then the call
  std::uint32_t variable;                       // the dynamic string that holds the result
  Bytes expected;
  std::uint16_t libError = 0;
};

class BigNumberCalls : public testing::TestWithParam<Case> {};

// Each row is its own program, so no row can see a variable another row filled. The run must reach
// its end; `r.fatal` is printed beside the row name when it does not.
TEST_P(BigNumberCalls, StoresTheResult) {
  const Case& c = GetParam();
  ProgramBuilder p;
  c.pushes(p);
  auto m = LoadProgram(p.Source());
  const RunOutcome r = RunProgram(*m);
  ASSERT_TRUE(r.ended) << c.name << r.fatal;
  // Both sides go through ToHex, so a mismatch prints as readable hex rather than raw bytes.
  EXPECT_EQ(ToHex(c.expected), ToHex(DynamicString(*m, c.variable))) << c.name;
  EXPECT_EQ(c.libError, LibErrorAfter(*m)) << c.name;
}

// Single-byte operands named by their value, plus an empty operand that the divide-by-zero rows
// pass as divisor.
const std::string k17 = "\x11", k5 = "\x05", k7 = "\x07", k0 = "";

// Call(15, n) calls function n of library 15. In "3: add in place" the first call leaves 17 in the
// variable and the second adds 5, giving 22. In "14", 5 shifted left by 9 is 2560 = 0x0A00, stored
// as {0x0A, 0}. In "15", 0x0100 >> 4 = 0x10. In "19", 0xF000 | 0x0F = 0xF00F. The "27" row expects
// 2 = gcd(4, 6) stored beside the error. In "29", 4 * 4 = 16, and 16 mod 7 = 2.
INSTANTIATE_TEST_SUITE_P(
    Table, BigNumberCalls,
    testing::Values(
        Case{"2: add into r", [](auto& p) { p.Var().Str(k17).Str(k5).Call(15, 2); }, kVar, {22}},
        Case{"3: add in place",
             [](auto& p) { p.Var().Str(k17).Call(15, 3).Var().Str(k5).Call(15, 3); },
             kVar,
             {22}},
        Case{"4: 5 - 7 is 2, negative",
             [](auto& p) { p.Var().Str(k5).Str(k7).I(0).Call(15, 4); },
             kVar,
             {2}},
        Case{"6: multiply", [](auto& p) { p.Var().Str(k17).Str(k5).Call(15, 6); }, kVar, {85}},
        Case{"8: divide by 0",
             [](auto& p) { p.Var().Str(k17).Str(k0).Call(15, 8); },
             kVar,
             {},
             0x4F01},
        Case{"10: remainder", [](auto& p) { p.Var().Str(k17).Str(k5).Call(15, 10); }, kVar, {2}},
        Case{"13: shift by -1",
             [](auto& p) { p.Var().Str(k5).I(-1).Call(15, 13); },
             kVar,
             {},
             0x4F03},
        Case{"14: shift left in place",
             [](auto& p) { p.Var().Str(k5).Call(15, 3).Var().I(9).Call(15, 14); },
             kVar,
             {0x0A, 0}},
        Case{"15: shift right",
             [](auto& p) { p.Var().Str(std::string("\x01\x00", 2)).I(4).Call(15, 15); },
             kVar,
             {0x10}},
        Case{"17: and",
             [](auto& p) { p.Var().Str("\xF0\x0F").Str("\xFF").Call(15, 17); },
             kVar,
             {0x0F}},
        Case{"19: or",
             [](auto& p) { p.Var().Str(std::string("\xF0\x00", 2)).Str("\x0F").Call(15, 19); },
             kVar,
             {0xF0, 0x0F}},
        Case{
            "21: xor", [](auto& p) { p.Var().Str("\xFF").Str("\x0F").Call(15, 21); }, kVar, {0xF0}},
        Case{"23: power",
             [](auto& p) { p.Var().Str("\x03").Str("\x04").Str(k7).Call(15, 23); },
             kVar,
             {4}},
        Case{"25: gcd", [](auto& p) { p.Var().Str("\x0C").Str("\x12").Call(15, 25); }, kVar, {6}},
        Case{"27: no inverse",
             [](auto& p) { p.Var().Str("\x04").Str("\x06").Call(15, 27); },
             kVar,
             {2},
             0x4F04},
        Case{"29: root of 2 mod 7",
             [](auto& p) { p.Var().Str("\x02").Str(k7).Call(15, 29); },
             kVar,
             {4}},
        Case{"29: 3 mod 7 has none",
             [](auto& p) { p.Var().Str("\x03").Str(k7).Call(15, 29); },
             kVar,
             {},
             0x4F07}),
    [](const testing::TestParamInfo<Case>& info) {
      // Test parameter names may hold only letters, digits and '_', so every other character
      // becomes '_'. For example, "29: root of 2 mod 7" becomes "29__root_of_2_mod_7". The two
      // "29" rows stay distinct because their texts differ.
      std::string name;
      for (const char* c = info.param.name; *c != 0; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// Reads the signed 16-bit word n bytes below the stack pointer left after the run, which is where
// the table looks for each integer result.
std::int16_t SlotAt(TestMachine& m, std::uint32_t n) {
  return static_cast<std::int16_t>(m.Read16(m.sp - n));
}

// Compare ("1") ignores leading zero bytes, so 00FF equals FF, and returns -1 for less. Function 5
// reports the sign of a subtraction after function 3 has put the first operand in place. Function
// 31 gives (2/7) = 1 and refuses the even modulus 8 with 0x4F06.
TEST(BigNumberLibraryCalls, IntegerResults) {
  struct IntCase {
    const char* name;
    std::function<void(ProgramBuilder&)> pushes;
    std::uint32_t slot;
    std::int16_t expected;
    std::uint16_t libError = 0;
  };
  const IntCase cases[] = {
      {"1: 00FF = FF",
       [](auto& p) { p.I(9).Str(std::string("\x00\xFF", 2)).Str("\xFF").Call(15, 1); }, 14, 0},
      {"1: 1 < 2", [](auto& p) { p.I(9).Str("\x01").Str("\x02").Call(15, 1); }, 14, -1},
      {"5: 5 - 7 sets neg",
       [](auto& p) { p.Var().Str(k5).Call(15, 3).Var().Str(k7).I(5).Call(15, 5); }, 2, -1},
      {"5: 7 - 5 clears neg",
       [](auto& p) { p.Var().Str(k7).Call(15, 3).Var().Str(k5).I(5).Call(15, 5); }, 2, 0},
      {"31: (2/7)", [](auto& p) { p.I(9).Str("\x02").Str(k7).Call(15, 31); }, 14, 1},
      {"31: modulus 8", [](auto& p) { p.I(9).Str("\x02").Str("\x08").Call(15, 31); }, 14, 0,
       0x4F06},
  };
  // ASSERT inside the loop stops the whole test at the first row whose run does not end.
  for (const IntCase& c : cases) {
    ProgramBuilder p;
    c.pushes(p);
    auto m = LoadProgram(p.Source());
    ASSERT_TRUE(RunProgram(*m).ended) << c.name;
    EXPECT_EQ(c.expected, SlotAt(*m, c.slot)) << c.name;
    EXPECT_EQ(c.libError, LibErrorAfter(*m)) << c.name;
  }
}

// The sum 0x0102 is written at the right of the 4-byte fixed string, and the two bytes before it
// are set to zero.
TEST(BigNumberLibraryCalls, FixedStringsAreRightAligned) {
  ProgramBuilder p;  // 0x0102 + 0 into a 4-byte fixed string
  p.Fixed(4).Str("\x01\x02").Str("").Call(15, 2);
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(Bytes({0, 0, 1, 2}), FixedBytes(*m, kFixed, 4));
}

// Function 3 fills the two variables with 17 and 5. Function 12 then overwrites them with the
// quotient 3 and the remainder 2.
TEST(BigNumberLibraryCalls, DivideWithRemainderByZeroClearsBoth) {
  ProgramBuilder p;
  p.Var().Str(k17).Call(15, 3).Var(kVar + 4).Str(k5).Call(15, 3);
  p.Var().Var(kVar + 4).Call(15, 12);  // a = 3, b = 2
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(Bytes{3}, DynamicString(*m, kVar));
  EXPECT_EQ(Bytes{2}, DynamicString(*m, kVar + 4));
  // Here the divisor variable is never filled, so the division is by zero: LibError becomes 0x4F01
  // and the quotient variable is left empty.
  ProgramBuilder z;
  z.Var().Str(k17).Call(15, 3).Var().Var(kVar + 4).Call(15, 12);
  m = LoadProgram(z.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(Bytes{}, DynamicString(*m, kVar));
  EXPECT_EQ(0x4F01, LibErrorAfter(*m));
}

// Most refusals here only set LibError, but a zero modulus for the power keeps the run from
// reaching its end. ModPow throws BigNumberException for the same input in the direct tests.
TEST(BigNumberLibraryCalls, ZeroModulusOfAPowerEndsTheRun) {
  ProgramBuilder p;
  p.Var().Str("\x02").Str("\x03").Str("").Call(15, 23);
  auto m = LoadProgram(p.Source());
  const RunOutcome r = RunProgram(*m);
  EXPECT_FALSE(r.ended);
}

// Function numbers 0 and 32 lie just outside those the table uses (1 to 31). Each sets the P-code
// error pcBadLibraryCall, with f printed to tell the two apart.
TEST(BigNumberLibraryCalls, UnknownFunction) {
  for (int f : {0, 32}) {
    ProgramBuilder p;
    p.Call(15, f);
    auto m = LoadProgram(p.Source());
    RunProgram(*m);
    EXPECT_EQ(m->SysByte(sys::kPCodeError), pcBadLibraryCall) << f;
  }
}

}  // namespace
}  // namespace kx::test
