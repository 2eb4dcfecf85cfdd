// Integer, Long and LongLong arithmetic, logic, comparisons and conversions: the truncated
// result is pushed before the overflow error, division by zero pushes nothing, the most
// negative value divided by -1 wraps without a report and never traps.
#include <cstdint>
#include <limits>

#include "InstructionCases.h"

namespace kx::test {
namespace {

// Range limits are used as operands; L2QSignExtends passes Q(kLMin) to widen the 32-bit limit to
// 64 bits.
constexpr std::int32_t kLMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kLMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kQMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kQMax = std::numeric_limits<std::int64_t>::max();

// x, y (or v alone) pushed, the instruction, END.
Case Op(const std::string& name, const std::string& mnemonic, std::vector<Item> in,
        std::vector<Item> out, int error = 0, bool checking = true) {
  // Inputs are pushed in order, so x lies below y. An 8-byte item becomes two PUSHLs, high half
  // first.
  std::string code;
  for (const Item& item : in) code += Push(item);
  // out is the whole stack when the program stops, so a one-item result also proves that every
  // operand was consumed.
  return {name, code + " " + mnemonic + "\n END", std::move(out), error, checking};
}

class IntegerOps : public testing::TestWithParam<Case> {};
TEST_P(IntegerOps, LeaveStackAndError) { RunCase(GetParam()); }

// 32767 + 1 leaves the wrapped -32768 and raises 10 when checking is on; unchecked, it reaches END
// with the same value. SUBI computes x - y, so 3 - 10 = -7. 256 * 128 wraps to -32768, and 0x10000
// squared wraps to 0. Division truncates toward zero: 7 / -2 = -3, with remainder 1 taking the
// dividend's sign. Minimum / -1 leaves the minimum, with remainder 0 and no error. ADDLI
// sign-extends its int (0x10000 + -1 = 0xFFFF) and never reports. Division by zero raises 2 and
// empties the stack, even unchecked.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, IntegerOps,
    testing::Values(
        Op("AddIOverflowPushesWrappedThenError10", "ADDI", {I(32767), I(1)}, {I(-32768)}, 10),
        Op("AddIOverflowUncheckedContinues", "ADDI", {I(32767), I(1)}, {I(-32768)}, 0, false),
        Op("AddINegativeOverflow", "ADDI", {I(-32768), I(-1)}, {I(32767)}, 10),
        Op("AddLNoOverflow", "ADDL", {L(-5), L(3)}, {L(-2)}),
        Op("AddQOverflow", "ADDQ", {Q(kQMax), Q(1)}, {Q(kQMin)}, 10),
        Op("AddL2SameAsAddL", "ADDL2", {L(kLMax), L(1)}, {L(kLMin)}, 10),
        Op("AddL3SameAsAddL", "ADDL3", {L(40), L(2)}, {L(42)}),
        Op("AddLINeverReports", "ADDLI", {L(kLMax), I(1)}, {L(kLMin)}),
        Op("AddLISignExtends", "ADDLI", {L(0x10000), I(-1)}, {L(0xFFFF)}),
        Op("SubLZeroMinusMinOverflows", "SUBL", {L(0), L(kLMin)}, {L(kLMin)}, 10),
        Op("SubLMinusOneMinusMinFits", "SUBL", {L(-1), L(kLMin)}, {L(kLMax)}),
        Op("SubIOrder", "SUBI", {I(3), I(10)}, {I(-7)}),
        Op("SubQOverflow", "SUBQ", {Q(kQMin), Q(1)}, {Q(kQMax)}, 10),
        Op("MulIOverflow", "MULI", {I(256), I(128)}, {I(-32768)}, 10),
        Op("MulIOneTimesMinFits", "MULI", {I(1), I(-32768)}, {I(-32768)}),
        Op("MulIMinusOneTimesMinOverflows", "MULI", {I(-1), I(-32768)}, {I(-32768)}, 10),
        Op("MulLOverflow", "MULL", {L(0x10000), L(0x10000)}, {L(0)}, 10),
        Op("MulQMinTimesMinusOneOverflows", "MULQ", {Q(kQMin), Q(-1)}, {Q(kQMin)}, 10),
        Op("MulQFits", "MULQ", {Q(-3000000000LL), Q(3)}, {Q(-9000000000LL)}),
        Op("DivITowardZero", "DIVI", {I(7), I(-2)}, {I(-3)}),
        Op("ModISignOfDividend", "MODI", {I(7), I(-2)}, {I(1)}),
        Op("ModINegativeDividend", "MODI", {I(-7), I(2)}, {I(-1)}),
        Op("DivIMinByMinusOneWraps", "DIVI", {I(-32768), I(-1)}, {I(-32768)}),
        Op("ModIMinByMinusOneIsZero", "MODI", {I(-32768), I(-1)}, {I(0)}),
        Op("DivLMinByMinusOneWrapsNoReport", "DIVL", {L(kLMin), L(-1)}, {L(kLMin)}),
        Op("ModLMinByMinusOneIsZero", "MODL", {L(kLMin), L(-1)}, {L(0)}),
        Op("DivQMinByMinusOneWraps", "DIVQ", {Q(kQMin), Q(-1)}, {Q(kQMin)}),
        Op("ModQMinByMinusOneIsZero", "MODQ", {Q(kQMin), Q(-1)}, {Q(0)}),
        Op("DivQ", "DIVQ", {Q(-10000000000LL), Q(3)}, {Q(-3333333333LL)}),
        Op("ModL", "MODL", {L(-100), L(7)}, {L(-2)}),
        Op("DivIByZeroPushesNothing", "DIVI", {I(5), I(0)}, {}, 2),
        Op("ModLByZero", "MODL", {L(5), L(0)}, {}, 2),
        Op("DivQByZero", "DIVQ", {Q(5), Q(0)}, {}, 2),
        Op("DivByZeroEvenUnchecked", "DIVL", {L(5), L(0)}, {}, 2, false)));

// XORI of -1 with 0x00FF leaves 0xFF00, read as -256. Negating, taking the absolute value or
// incrementing past a limit wraps to the opposite limit and raises 10. NEGQ of kQMin with checking
// off keeps kQMin and reaches END.
INSTANTIATE_TEST_SUITE_P(
    LogicUnary, IntegerOps,
    testing::Values(Op("AndI", "ANDI", {I(0x0FF0), I(0x3C3C)}, {I(0x0C30)}),
                    Op("OrL", "ORL", {L(0x0F000000), L(0x000000F0)}, {L(0x0F0000F0)}),
                    Op("XorQ", "XORQ", {Q(-1), Q(0x00FF00FF00FF00FFLL)},
                       {Q(~0x00FF00FF00FF00FFLL)}),
                    Op("AndQ", "ANDQ", {Q(0x7FFF0000FFFF0000LL), Q(0x0F0F0F0F0F0F0F0FLL)},
                       {Q(0x0F0F00000F0F0000LL)}),
                    Op("OrQ", "ORQ", {Q(1LL << 40), Q(1)}, {Q((1LL << 40) | 1)}),
                    Op("XorI", "XORI", {I(-1), I(0x00FF)}, {I(-256)}),
                    Op("AndL", "ANDL", {L(-1), L(0x1234)}, {L(0x1234)}),
                    Op("OrI", "ORI", {I(0x100), I(1)}, {I(0x101)}),
                    Op("XorL", "XORL", {L(kLMin), L(-1)}, {L(kLMax)}),
                    Op("NegI", "NEGI", {I(5)}, {I(-5)}),
                    Op("NegIMinOverflows", "NEGI", {I(-32768)}, {I(-32768)}, 10),
                    Op("NegLMinOverflows", "NEGL", {L(kLMin)}, {L(kLMin)}, 10),
                    Op("NegQMinUnchecked", "NEGQ", {Q(kQMin)}, {Q(kQMin)}, 0, false),
                    Op("AbsIMinOverflows", "ABSI", {I(-32768)}, {I(-32768)}, 10),
                    Op("AbsL", "ABSL", {L(-7)}, {L(7)}),
                    Op("AbsQMinOverflows", "ABSQ", {Q(kQMin)}, {Q(kQMin)}, 10),
                    Op("AbsQPositive", "ABSQ", {Q(kQMax)}, {Q(kQMax)}),
                    Op("IncIMaxOverflows", "INCI", {I(32767)}, {I(-32768)}, 10),
                    Op("IncLMaxOverflows", "INCL", {L(kLMax)}, {L(kLMin)}, 10),
                    Op("IncQ", "INCQ", {Q(-1)}, {Q(0)}),
                    Op("IncQMaxOverflows", "INCQ", {Q(kQMax)}, {Q(kQMin)}, 10),
                    Op("NotI", "NOTI", {I(0x00FF)}, {I(-256)}), Op("NotL", "NOTL", {L(0)}, {L(-1)}),
                    Op("NotQ", "NOTQ", {Q(kQMax)}, {Q(kQMin)})));

// CMPL and CMPQ push two ints: the first is -1, 0 or 1 as x is less than, equal to or greater than
// y, and the second is 0 in every case here. 2^32 against 0xFFFFFFFF gives 1 because the high
// words decide. Narrowing keeps the low bits: Q2I of 0x10001 leaves 1 and Q2L of 2^31 leaves
// kLMin, both raising 10. I2B accepts -256 and -1 but refuses 256 and -257.
INSTANTIATE_TEST_SUITE_P(
    CompareConvert, IntegerOps,
    testing::Values(Op("CmpLLess", "CMPL", {L(-5), L(3)}, {I(-1), I(0)}),
                    Op("CmpLEqual", "CMPL", {L(kLMin), L(kLMin)}, {I(0), I(0)}),
                    Op("CmpLGreaterSigned", "CMPL", {L(1), L(kLMin)}, {I(1), I(0)}),
                    Op("CmpQSigned", "CMPQ", {Q(-1), Q(kQMax)}, {I(-1), I(0)}),
                    Op("CmpQHighWordDecides", "CMPQ", {Q(1LL << 32), Q(0xFFFFFFFFLL)},
                       {I(1), I(0)}),
                    Op("B2IZeroExtends", "B2I", {B(0xFF)}, {I(255)}),
                    Op("I2BMinusOneIs255", "I2B", {I(-1)}, {B(255)}),
                    Op("I2BMinus256Fits", "I2B", {I(-256)}, {B(0)}),
                    Op("I2B256Overflows", "I2B", {I(256)}, {B(0)}, 10),
                    Op("I2BMinus257Overflows", "I2B", {I(-257)}, {B(0xFF)}, 10),
                    Op("I2LSignExtends", "I2L", {I(-2)}, {L(-2)}),
                    Op("L2IFits", "L2I", {L(-32768)}, {I(-32768)}),
                    Op("L2IOverflows", "L2I", {L(32768)}, {I(-32768)}, 10),
                    Op("I2QSignExtends", "I2Q", {I(-3)}, {Q(-3)}),
                    Op("L2QSignExtends", "L2Q", {L(kLMin)}, {Q(kLMin)}),
                    Op("Q2IOverflows", "Q2I", {Q(0x10001)}, {I(1)}, 10),
                    Op("Q2IFits", "Q2I", {Q(-32768)}, {I(-32768)}),
                    Op("Q2LFitsAtMin", "Q2L", {Q(kLMin)}, {L(kLMin)}),
                    Op("Q2LOverflowsAt2To31", "Q2L", {Q(1LL << 31)}, {L(kLMin)}, 10),
                    Op("Q2LOverflowUnchecked", "Q2L", {Q(kQMin)}, {L(0)}, 0, false)));

// The handler's address is stored in $ErrorHandler before INCI overflows 32767.
TEST(IntegerOps, OverflowGoesToTheErrorHandlerWithTheResultOnTheStack) {
  // The handler finds the failing PC pushed on a reset stack; the result was pushed before
  // the error, so the reset discards it, but PCodeError holds 10.
  auto m = LoadProgram(
      " PUSHL handler\n STL.G $ErrorHandler\n PUSHI 32767\n INCI\n END\n"
      "handler: LDB.G $PCodeError\n END");
  // The handler catches the error and reaches END, so the run ends normally instead of fatally.
  EXPECT_TRUE(RunProgram(*m).ended);
  // L(0x0E) is the failing PC the machine pushed, and B(10) is the byte read from $PCodeError.
  EXPECT_EQ(StackBytes(*m), Bytes({L(0x0E), B(10)}));
}

}  // namespace
}  // namespace kx::test
