// Data movement and control flow: stack and constant instructions, loads and stores in all
// address forms, inline copies, jumps, calls and frames, jump tables; faulty programs (no
// frame, addresses or tables past the end of memory) stop with a P-code error and never touch
// bytes outside the machine memory.
#include <cstdint>

#include "InstructionCases.h"
#include "base/Exceptions.h"

namespace kx::test {
namespace {

// Each case in the five table instantiations below goes through RunCase, so one expected stack and
// error must hold for the budgeted loop, for Run() and for the translated-block comparison.
class FlowOps : public testing::TestWithParam<Case> {};
TEST_P(FlowOps, LeaveStackAndError) { RunCase(GetParam()); }

// Branch taken: 1 on the stack, else 0.
std::string Branch(const std::string& pushes, const std::string& jump) {
  // Both paths stop at END with one byte pushed, so an expected stack of only B(1) or B(0) also
  // shows that the jump popped every operand it compared. JGT on -1 then 1 is not taken because
  // the compare is signed.
  return pushes + " " + jump + " yes\n PUSHB 0\n END\nyes: PUSHB 1\n END";
}

// PUSHIS -3 leaves 0xFFFD and PUSHIU 0xFD leaves 0x00FD, so the first sign-extends and the second
// zero-extends. After PUSHL -1 and ADJSP -4, the three bytes that ADJSP 3 reserves read as zero
// even though the dropped long was -1. DUPN 3 copies the byte and the int together.
INSTANTIATE_TEST_SUITE_P(
    StackAndConstants, FlowOps,
    testing::Values(
        Case{"PushForms",
             "PUSHB 200\n PUSHIS -3\n PUSHIU 0xFD\n PUSHI -2\n PUSHL 0x12345678\n END",
             {B(200), I(-3), I(0xFD), I(-2), L(0x12345678)}},
        Case{"AdjSpReservesZeroBytes", "PUSHL -1\n ADJSP -4\n ADJSP 3\n END", {B(0), B(0), B(0)}},
        Case{"DupNCopiesTheTopBytes",
             "PUSHB 1\n PUSHI 0x0203\n DUPN 3\n END",
             {B(1), I(0x0203), B(1), I(0x0203)}},
        Case{"DupNBeyondSpIsUnderflow", "DUPN 0xFFFF\n END", {}, pcStackUnderflow},
        Case{"AdjSpBelowZeroIsUnderflow", "ADJSP -4", {}, pcStackUnderflow},
        Case{"ErrorRaisesItsNumber", "ERROR 33", {}, 33},
        Case{"PopFromEmptyStackStopsBeforeTouchingMemory", "ADJSP -3\n ADDI", {}, pcStackUnderflow},
        Case{"Nop2AndXnopOnlyAdvance", "NOP2\n XNOP 0x90\n XNOP 0xC5\n PUSHB 7\n END", {B(7)}}));

// Memory holds values most significant byte first: after stores at 0x2100, 0x2104 and 0x2106,
// LDL2.R 0x2103 reads 44 55 66 77 across all three. From an empty stack, ENTER pushes saved FP 0
// and the frame end word (AnyL) before the zeroed locals. In ShortFrameForms, the 14 bytes pushed
// first put FP at base + 22, so LDI.FS -22 reads the first int. The failing cases go past 0x3FFF,
// wrap a 32-bit end (0xFFFFFFFC + 8), or go below zero while FP is 0.
INSTANTIATE_TEST_SUITE_P(
    LoadsAndStores, FlowOps,
    testing::Values(
        Case{"AbsoluteRoundTrip",
             "PUSHL 0x11223344\n STL.R 0x2100\n PUSHI 0x5566\n STI.G 0x2104\n PUSHB 0x77\n"
             " STB.R 0x2106\n LDL.G 0x2100\n LDI.R 0x2104\n LDB.G 0x2106\n LDL2.R 0x2103\n END",
             {L(0x11223344), I(0x5566), B(0x77), L(0x44556677)}},
        Case{"QuadAllForms",
             "PUSHL 0x01020304\n PUSHL 0x05060708\n STQ.R 0x2100\n LDQ.G 0x2100\n"
             " PUSHL 0x2108\n STQ.X\n PUSHL 0x2108\n LDQ.X\n END",
             {Q(0x0102030405060708LL)}},
        Case{"IndirectForms",
             "PUSHB 9\n PUSHL 0x2100\n STB.X\n PUSHI -9\n PUSHL 0x2102\n STI.X\n"
             " PUSHL 0x0A0B0C0D\n PUSHL 0x2104\n STL2.X\n PUSHL 0x2100\n LDB.X\n"
             " PUSHL 0x2102\n LDI.X\n PUSHL 0x2104\n LDL.X\n PUSHL 0x2104\n LDL2.X\n END",
             {B(9), I(-9), L(0x0A0B0C0D), L(0x0A0B0C0D)}},
        Case{"StringReferences",
             "LDS.R 0x2345\n LDS.G 0x10\n END",
             {I(-1), L(0x2345), I(-1), L(0x10)}},
        Case{"FrameForms",
             "ENTER 20\n PUSHB 5\n STB.F 0\n PUSHI 0x1234\n STI.F 1\n PUSHL 0x0BADF00D\n"
             " STL.F 3\n PUSHL 1\n PUSHL 2\n STQ.F 7\n PUSHL 0x55667788\n STL2.F 15\n"
             " LDB.F 0\n LDI.F 1\n LDL.F 3\n LDQ.F 7\n LDL2.F 15\n LDR.F 1\n END",
             {L(0), AnyL(), B(5), I(0x1234), L(0x0BADF00D), Q(0x0000000100000002LL), L(0x55667788),
              B(0), B(5), I(0x1234), L(0x0BADF00D), Q(0x0000000100000002LL), L(0x55667788),
              I(0x1234), L(0x0BADF00D)}},
        Case{"ShortFrameForms",
             "PUSHI 0x1111\n PUSHL 0x22222222\n PUSHL 3\n PUSHL 4\n ENTER 24\n"
             " PUSHI 7\n STI.FS 15\n PUSHL 8\n STL.FS 0\n PUSHL 0\n PUSHL 9\n STQ.FS 4\n"
             " LDI.FS -22\n LDL.FS -20\n LDQ.FS -20\n LDI.FS 15\n LDL.FS 0\n LDQ.FS 4\n"
             " PUSHI 1\n STI.FS -22\n LDI.FS -22\n END",
             {I(1),          L(0x22222222),
              L(3),          L(4),
              L(0),          AnyL(),
              L(8),          Q(9),
              B(0),          B(0),
              B(0),          I(7),
              B(0),          B(0),
              B(0),          B(0),
              B(0),          B(0),
              B(0),          I(0x1111),
              L(0x22222222), Q(0x2222222200000003LL),
              I(7),          L(8),
              Q(9),          I(1)}},
        Case{"LeaForms",
             "ENTER 0\n LEA.F -8\n LEA.F 2\n LEA.S 6\n END",
             {L(0), L(0x15), L(0x0D), L(0x17), L(0x17)}},
        Case{"CopyInlineConstants",
             "CPY.R 0x2100, 1, 2, 3\n ENTER 4\n CPY.F 1, 0xAA, 0xBB\n LDL.F 0\n LDL.G 0x2100\n"
             " END",
             {L(0), AnyL(), L(0x00AABB00), L(0x00AABB00), L(0x01020300)}},
        Case{"StoreOutsideMemory", "PUSHL 1\n STL.G 0x3FFE\n END", {L(1)}, pcInvalidAddress},
        Case{"LoadOutsideMemory", "LDQ.R 0xFFFFFFFC\n END", {}, pcInvalidAddress},
        Case{"IndirectLoadOutsideMemory", "PUSHL 0x4000\n LDB.X\n END", {}, pcInvalidAddress},
        Case{"CopyOutsideMemory", "CPY.R 0x3FFF, 1, 2\n END", {}, pcInvalidAddress},
        Case{"FrameLoadWithoutFrame", "LDI.F -2\n END", {}, pcInvalidAddress},
        Case{"FrameStoreWithoutFrame", "PUSHL 1\n STL.F -4\n END", {L(1)}, pcInvalidAddress},
        Case{"ShortFrameFormsWithoutFrame", "LDI.FS -14\n END", {}, pcInvalidAddress},
        Case{"ShortQuadWithoutFrame",
             "PUSHL 0\n PUSHL 0\n STQ.FS -35\n END",
             {Q(0)},
             pcInvalidAddress},
        Case{"CopyFrameWithoutFrame", "CPY.F -1, 1\n END", {}, pcInvalidAddress}));

// JFOR pops three ints. With step -1 it jumps when the first pushed value is at least the second
// (5, 5 jumps; 4, 5 falls), and with step 1 when it is at most the second. CMPL turns -5 against 3
// into I(-1), I(0), which the following JLT compares. The loop exits once INCI brings its counter
// to 5, skipping ERROR 1.
INSTANTIATE_TEST_SUITE_P(
    Jumps, FlowOps,
    testing::Values(
        Case{"JleEqualJumps", Branch(" PUSHI 3\n PUSHI 3\n", "JLE"), {B(1)}},
        Case{"JgtIsSigned", Branch(" PUSHI -1\n PUSHI 1\n", "JGT"), {B(0)}},
        Case{"JeqNotTaken", Branch(" PUSHI 1\n PUSHI 2\n", "JEQ"), {B(0)}},
        Case{"JneTaken", Branch(" PUSHI 1\n PUSHI 2\n", "JNE"), {B(1)}},
        Case{"JgeEqual", Branch(" PUSHI -5\n PUSHI -5\n", "JGE"), {B(1)}},
        Case{"JltSigned", Branch(" PUSHI -32768\n PUSHI 32767\n", "JLT"), {B(1)}},
        Case{"JzTaken", Branch(" PUSHI 0\n", "JZ"), {B(1)}},
        Case{"JnzNegative", Branch(" PUSHI -1\n", "JNZ"), {B(1)}},
        Case{"JforDownEqualJumps", Branch(" PUSHI 5\n PUSHI 5\n PUSHI -1\n", "JFOR"), {B(1)}},
        Case{"JforDownBelowFalls", Branch(" PUSHI 4\n PUSHI 5\n PUSHI -1\n", "JFOR"), {B(0)}},
        Case{"JforUpBelowJumps", Branch(" PUSHI 4\n PUSHI 5\n PUSHI 1\n", "JFOR"), {B(1)}},
        Case{"CmpLThenJump", Branch(" PUSHL -5\n PUSHL 3\n CMPL\n", "JLT"), {B(1)}},
        Case{"BackwardLoop",
             " PUSHI 0\nloop: INCI\n DUPN 2\n PUSHI 5\n JLT loop\n JMP done\n ERROR 1\n"
             "done: END",
             {I(5)}}));

// SWITCHI 10 with three labels sends selectors 10, 11 and 12 to t0, t1 and t2. Any other selector
// falls through to PUSHB 9, so B(9) marks a miss.
std::string Switch(int selector) {
  return " PUSHI " + std::to_string(selector) +
         "\n SWITCHI 10, t0, t1, t2\n PUSHB 9\n END\nt0: PUSHB 0\n END\nt1: PUSHB 1\n END\n"
         "t2: PUSHB 2\n END";
}
// CASEI pairs keys with labels: -7 goes to a, 0 to b, 3 to c, 100 to d and 30000 to e. A selector
// that matches no key falls through to PUSHB 9.
std::string CaseI(int selector) {
  return " PUSHI " + std::to_string(selector) +
         "\n CASEI -7, a, 0, b, 3, c, 100, d, 30000, e\n PUSHB 9\n END\na: PUSHB 0\n END\n"
         "b: PUSHB 1\n END\nc: PUSHB 2\n END\nd: PUSHB 3\n END\ne: PUSHB 4\n END";
}

// The table index is selector minus base: 12 - 10 = 2 picks t2, and -99 - (-100) = 1 picks t1. The
// differences 65535 and 0xFFFFFFFF both miss their one-entry tables and fall past. CASEL with no
// pairs still pops its selector, and -1 matches the key -1.
INSTANTIATE_TEST_SUITE_P(
    JumpTables, FlowOps,
    testing::Values(
        Case{"SwitchIInRange", Switch(12), {B(2)}}, Case{"SwitchIFirst", Switch(10), {B(0)}},
        Case{"SwitchIAboveGoesPast", Switch(13), {B(9)}},
        Case{"SwitchIBelowGoesPast", Switch(9), {B(9)}},
        Case{"SwitchIDifferenceIs16Bit",
             " PUSHI 32767\n SWITCHI -32768, t0\n PUSHB 9\n END\nt0: PUSHB 0\n END",
             {B(9)}},
        Case{"SwitchLNegativeBase",
             " PUSHL -99\n SWITCHL -100, t0, t1\n PUSHB 9\n END\nt0: PUSHB 0\n END\n"
             "t1: PUSHB 1\n END",
             {B(1)}},
        Case{"SwitchLDifferenceIs32Bit",
             " PUSHL 0x7FFFFFFF\n SWITCHL -2147483648, t0\n PUSHB 9\n END\nt0: PUSHB 0\n END",
             {B(9)}},
        Case{"CaseIFirstKey", CaseI(-7), {B(0)}}, Case{"CaseIMiddleKey", CaseI(3), {B(2)}},
        Case{"CaseILastKey", CaseI(30000), {B(4)}}, Case{"CaseIMissBetweenKeys", CaseI(4), {B(9)}},
        Case{"CaseIMissBelow", CaseI(-32768), {B(9)}},
        Case{"CaseLEmptyPopsAndContinues", " PUSHL 5\n CASEL\n PUSHB 9\n END", {B(9)}},
        Case{"CaseLSignedKeys",
             " PUSHL -1\n CASEL -2, a, -1, b, 0x7FFFFFFF, c\n PUSHB 9\n END\na: PUSHB 0\n END\n"
             "b: PUSHB 1\n END\nc: PUSHB 2\n END",
             {B(1)}}));

// Trace for the first case: f stores 20 * 2 = 40 in its local at FP + 0. The GOSUB to sub enters
// no frame, so sub reads and raises that same local to 41. g writes 21 into the slot f reserved,
// and f stores 41 + 21 = 62 in the caller's slot. CALL t leaves 6, the address of t right after
// the CALL.
INSTANTIATE_TEST_SUITE_P(
    CallsAndFrames, FlowOps,
    testing::Values(
        // f(x) = x * 2 + 1 + g(x), g(x) = x + 1: argument below the return address at
        // FP - 16, a result slot below it at FP - 20; the + 1 is a GOSUB inside f.
        Case{"NestedCallsWithArgumentsAndResult",
             " ENTER 0\n ADJSP 4\n PUSHL 20\n CALL f\n ADJSP -4\n END\n"
             "f: ENTER 4\n LDL.FS -16\n PUSHL 2\n MULL\n STL.FS 0\n CALL sub\n"
             " ADJSP 4\n LDL.FS -16\n CALL g\n ADJSP -4\n LDL.FS 0\n ADDL\n"
             " STL.FS -20\n RET\n"
             "sub: LDL.FS 0\n INCL\n STL.FS 0\n RETSUB\n"
             "g: ENTER 0\n LDL.FS -16\n INCL\n STL.FS -20\n RET",
             {L(0), AnyL(), L(62)}},
        Case{"RetToFrameZeroEndsTheProgram", " PUSHB 1\n ENTER 2\n RET\n ERROR 1", {B(1)}},
        Case{"RetSubWithoutGoSub", " ENTER 2\n RETSUB", {L(0), AnyL(), I(0)}, pcReturnWithoutGoSub},
        Case{"RetSubWithoutFrame", " PUSHL 0\n RETSUB", {L(0)}, pcInvalidAddress},
        Case{"RetWithoutFrame", " RET", {}, pcStackUnderflow},
        Case{"CallPushesReturnAddress", " NOP\n CALL t\nt: END", {L(6)}},
        Case{"EndStops", " PUSHB 1\n END\n PUSHB 2", {B(1)}}));

// ENTER n = 6 at SP = 0x0D05 and FP = 0 lays out the frame; RET from it ends the program.
TEST(FlowOps, EnterLaysOutTheFrame) {
  // The .space pads the code so that the stack base, and SP before ENTER, is 0x0D05.
  auto m = LoadProgram(" ENTER 6\n RET\n .space 0x0D05 - 4");
  ASSERT_EQ(m->sp, 0x0D05u);
  // A budget of one instruction runs only ENTER.
  EXPECT_TRUE(RunProgram(*m, 1).budgetExhausted);
  EXPECT_EQ(m->Read32(0x0D05), 0u);
  // The frame end word is FP + 6 = 0x0D0D + 6, an absolute address; this is why the table cases
  // match it with AnyL.
  EXPECT_EQ(m->Read32(0x0D09), 0x0D13u);
  EXPECT_EQ(m->fp, 0x0D0Du);
  EXPECT_EQ(m->sp, 0x0D13u);
  EXPECT_EQ(StackBytes(*m).size(), 14u);
  // RET restores the saved FP 0, which ends the program.
  EXPECT_TRUE(RunProgram(*m).ended);
}

// LEA.S n = 6 at SP = 0x100 pushes 0xFA.
TEST(FlowOps, LeaSTakesSpBeforeThePush) {
  // The padding puts SP at 0x100, and 0x100 - 6 = 0xFA shows that LEA.S uses SP from before its
  // own push.
  auto m = LoadProgram(" LEA.S 6\n END\n .space 0x100 - 4");
  RunProgram(*m);
  EXPECT_EQ(StackBytes(*m), Bytes({L(0xFA)}));
}

// Escape + 0xB3 pushes the 8 bytes at FP + 3.
TEST(FlowOps, EscapeShortFormPushesEightBytes) {
  // CPY.F first fills FP + 3 through FP + 10 with 1..8; the two .byte values then form the
  // escape-prefixed instruction under test.
  auto m = LoadProgram(" ENTER 12\n CPY.F 3, 1, 2, 3, 4, 5, 6, 7, 8\n .byte 0x5A, 0xB3\n END");
  RunProgram(*m);
  const auto stack = StackBytes(*m);
  ASSERT_EQ(stack.size(), 8u + 12u + 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(stack.end() - 8, stack.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Jump tables whose entries would lie past the end of memory are refused as a whole.
TEST(FlowOps, JumpTablesPastTheEndOfMemory) {
  for (const std::uint8_t op : {0x41, 0x42, 0x43, 0x44}) {
    // 0x7FFF7FFF serves as the selector, and the jump lands on the hand-written table at 0x3FF0.
    auto m = LoadProgram(" PUSHL 0x7FFF7FFF\n JMP 0x3FF0");
    const std::uint8_t table[] = {0x5A, op, 0x10, 0x00, 0, 0, 0, 0};  // m = 4096 entries
    // The table starts 16 bytes before the end of the 0x4000-byte memory, so 4096 entries cannot
    // fit.
    std::copy(std::begin(table), std::end(table), m->Memory() + 0x3FF0);
    // Error 23, the invalid-address error, is raised at the table's own PC.
    EXPECT_EQ(RunProgram(*m).fatal, "PCode error 23 at PC=3FF0") << op;
  }
}

// Stores that reach the cursor variables move the console cursor after that instruction.
TEST(FlowOps, EveryStoreFormMirrorsTheCursor) {
  // Three store forms reach the cursor variables: an inline copy onto $CursorX, an indirect int
  // store onto $CursorY and an absolute long store at $CursorX.
  auto m = LoadProgram(
      " CPY.R $CursorX, 0, 3\n PUSHI 9\n PUSHL $CursorY\n STI.X\n PUSHL 0x00050006\n"
      " STL.G $CursorX\n END");
  // Moves made before the run are dropped, so only this program's stores are counted.
  m->screen.moves.clear();
  RunProgram(*m);
  EXPECT_EQ(m->screen.moves, (std::vector<std::pair<int, int>>{{2, 0}, {2, 8}, {4, 5}}));
}

// A store through a computed address onto the frame end word is caught after that store.
TEST(FlowOps, StoreOnTheFrameEndWordIsCaught) {
  // After ENTER 4, STL.F -4 writes the frame end word itself. The value 0x3000 lies above SP, so
  // the check after that instruction reports a boundary violation.
  auto m = LoadProgram(" ENTER 4\n PUSHL 0x3000\n STL.F -4\n END");
  EXPECT_EQ(RunProgram(*m).fatal,
            "Internal error: Frame boundary violation in Terminal program at PC=0009");
}

}  // namespace
}  // namespace kx::test
