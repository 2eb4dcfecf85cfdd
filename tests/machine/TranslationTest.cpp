// Translated blocks against the plain loop. Every program runs twice through Run(): plain, and
// with every PC it reaches translated at once; outcome, registers and the whole memory must be
// the same. The loops reach the translated operations, their exits and their hand-overs to
// the plain loop: overflow, bad subscripts, stores into the code, frames dropping below their
// end word, with and without the program's error handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../bench/InterpreterLoops.h"
#include "machine/TranslationCache.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

struct LoopCase {
  std::string name;
  std::string code;
  bool checking = true;  // overflow checking
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

// Full images for the loops that use arrays: a dynamic Long array descriptor at 0x8100 (data
// region 0x8000, RAM heap 0x8800..0xB000).
std::string WithArray(const std::string& code, const std::string& moreData = "") {
  return ".memory 0x10000\n.entry start\n.code\nstart:\n" + code +
         ".data 0x8000, 0x3000\n.block 0x8000\n    .long 0, 0x8800, 0xB000, 0xC000\n"
         ".block 0x8100\n    .long 0, 4\n    .byte 0x81\n    .long 0, 0\n" +
         moreData +
         ".block 0x8800\n    .long 0x800027FC\n"
         ".eepr 0xC000, 0x1000\n.block 0xC000\n    .long 0x80000FFC\n";
}

// The same with a static one-dimensional array of 16 elements of `size` bytes at `data`,
// described at 0x8200.
std::string WithStaticArray(const std::string& code, const std::string& data, int size) {
  return WithArray(code, ".block 0x8200\n    .long " + data + ", " + std::to_string(size) +
                             "\n    .byte 1\n    .long 0, 15\n");
}

const std::string kHandler = "    PUSHL handler\n    STL.G $ErrorHandler\n";
const std::string kHandlerBody = "handler:\n    LDB.G $PCodeError\n    END\n";

// A Long at FP+4 changed by `step` in a loop of 200 rounds, until it overflows.
std::string Grows(const std::string& start, const std::string& step, bool handler) {
  return (handler ? kHandler : "") + "    ENTER 12\n    PUSHL " + start +
         "\n    STL.FS 4\nloop:\n" + step +
         "    LDL.FS 0\n    INCL\n    STL.FS 0\n"
         "    LDL.FS 0\n    PUSHL 200\n    CMPL\n    JLT loop\n    END\n" +
         (handler ? kHandlerBody : "");
}
const std::string kTriple = "    LDL.FS 4\n    PUSHL 3\n    MULL\n    STL.FS 4\n";

const LoopCase kLoops[] = {
    // Every conditional jump on Integers, I2L, L2I, INCI and the Integer arithmetic.
    {"Integers",
     "    ENTER 8\nloop:\n"
     "    LDI.FS 0\n    PUSHI 3\n    ADDI\n    PUSHIS -2\n    MULI\n    STI.FS 2\n"
     "    LDI.FS 2\n    PUSHIU 200\n    ANDI\n    LDI.FS 0\n    ORI\n    PUSHI 0x55\n    XORI\n"
     "    LDI.FS 0\n    SUBI\n    STI.F 4\n"
     "    LDI.FS 0\n    PUSHI 5\n    JEQ a\n    LDI.FS 0\n    PUSHI 7\n    JNE a\n    NOP\n"
     "a:  LDI.FS 0\n    PUSHI 9\n    JLE b\n    LDI.FS 4\n    I2L\n    L2I\n    STI.FS 6\n"
     "b:  LDI.FS 0\n    PUSHI 11\n    JGT c\n    LDI.FS 0\n    PUSHI 3\n    ANDI\n    JZ c\n"
     "    LDI.FS 0\n    PUSHI 1\n    ANDI\n    JNZ c\n    NOP\n"
     "c:  LDI.FS 0\n    INCI\n    STI.FS 0\n"
     "    LDI.FS 0\n    PUSHI 30\n    JGE done\n    JMPS loop\n"
     "done:\n    LDL.FS 0\n    LDL.FS 4\n    CMPL\n    END\n"},
    // Values left on the stack across rounds, a compare whose jump is not taken first.
    {"StackAcrossIterations",
     "    ENTER 8\n    PUSHL 1\nloop:\n    LDL.FS 0\n    PUSHL 5\n    ADDL\n    PUSHL 7\n"
     "    ANDL\n    STL.FS 4\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n"
     "    PUSHL 20\n    CMPL\n    JGE done\n    JMP loop\ndone:\n    PUSHL 4\n    END\n"},
    // The sum's second operand stays above SP, a different value every round.
    {"ResidueAboveStack",
     "    ENTER 8\nloop:\n    LDL.FS 0\n    LDL.FS 4\n    LDL.FS 0\n    ADDL\n    STL.FS 4\n"
     "    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 30\n    CMPL\n    JLT loop\n    END\n"},
    {"MulOverflow", Grows("1", kTriple, false)},
    {"MulOverflowHandled", Grows("1", kTriple, true)},
    {"MulOverflowUnchecked", Grows("1", kTriple, false), false},
    {"AddOverflowHandled", Grows("0x7FFFFF00",
                                 "    PUSHL 9\n    LDL.FS 4\n    PUSHL 16\n    ADDL\n    STL.FS 4\n"
                                 "    PUSHL 1\n    ADDL\n    STL.FS 8\n",
                                 true)},
    {"SubOverflow",
     Grows("-0x7FFFFF00", "    LDL.FS 4\n    PUSHL 16\n    SUBL\n    STL.FS 4\n", false)},
    {"IncOverflow", Grows("0x7FFFFFA0", "    LDL.FS 4\n    INCL\n    STL.FS 4\n", false)},
    {"NarrowOverflowHandled",
     Grows("32700", "    LDL.FS 4\n    INCL\n    STL.FS 4\n    LDL.FS 4\n    L2I\n    STI.FS 8\n",
           true)},
    {"IntegerOverflow",
     "    ENTER 8\n    PUSHI 32000\n    STI.FS 2\nloop:\n    LDI.FS 2\n    PUSHI 100\n    ADDI\n"
     "    STI.FS 2\n    JMPS loop\n"},
    // SP dropping below the frame end after a hot loop: the frame check's fatal error.
    {"FrameViolation",
     "    ENTER 8\nloop:\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 30\n"
     "    CMPL\n    JLT loop\n    STL.FS 4\n    END\n"},
    // A hot loop that pops below its frame's locals on its last round.
    {"FrameViolationInLoop",
     "    ENTER 8\n    PUSHL 0\nloop:\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n"
     "    PUSHL 30\n    CMPL\n    JLT loop\n    LDL.FS 0\n    PUSHL 1\n    ADDL\n    ADDL\n"
     "    ADDL\n    END\n"},
    // Writing the frame end word stays the plain loop's: the frame check fires.
    {"FrameEndWordStore",
     "    ENTER 8\nloop:\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 30\n"
     "    CMPL\n    JLT loop\n    PUSHL 0\n    STL.F -4\n    END\n"},
    // Programs rewriting their hot loop after 20 rounds: the constant of PUSHL (at patch + 2)
    // becomes 5 through STL.X and through STL.G; ADDL becomes SUBL.
    {"RewritesHotLoopIndirect",
     "    ENTER 8\nloop:\npatch:\n    PUSHL 1\n    LDL.FS 4\n    ADDL\n    STL.FS 4\n"
     "    LDL.FS 0\n    PUSHL 20\n    CMPL\n    JNE keep\n    PUSHL 5\n    PUSHL patch + 2\n"
     "    STL.X\nkeep:\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 40\n"
     "    CMPL\n    JLT loop\n    LDL.FS 4\n    END\n"},
    {"RewritesHotLoopAbsolute",
     "    ENTER 8\nloop:\npatch:\n    PUSHL 1\n    LDL.FS 4\n    ADDL\n    STL.FS 4\n"
     "    LDL.FS 0\n    PUSHL 20\n    CMPL\n    JNE keep\n    PUSHL 5\n    STL.G patch + 2\n"
     "keep:\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 40\n"
     "    CMPL\n    JLT loop\n    LDL.FS 4\n    END\n"},
    {"RewritesOpcode",
     "    ENTER 8\nloop:\n    PUSHL 3\n    LDL.FS 4\nop:\n    ADDL\n    STL.FS 4\n"
     "    LDL.FS 0\n    PUSHL 20\n    CMPL\n    JNE keep\n    PUSHB 0x30\n    STB.G op\n"
     "keep:\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 40\n"
     "    CMPL\n    JLT loop\n    LDL.FS 4\n    END\n"},
    // Selectors around the tables' edges: SWITCHI with base -32768 (the difference wraps in
    // 16 bits), SWITCHL, CASEI with keys missing, CASEL with no entries.
    {"TableEdges",
     "    ENTER 8\nloop:\n    LDI.FS 2\n    PUSHI 32760\n    ADDI\n"
     "    SWITCHI -32768, s0, s1\n    PUSHI 1\n    JMPS t\ns0: PUSHI 2\n    JMPS t\n"
     "s1: PUSHI 3\nt:  STI.FS 4\n    LDL.FS 0\n    PUSHL 5\n    SUBL\n"
     "    SWITCHL -2, u0, u1, u2\n    JMPS v\nu0: NOP\nu1: NOP\nu2: PUSHI 9\n    STI.FS 6\n"
     "v:  LDI.FS 2\n    CASEI 1, w, 3, w, 4, w, 9, w\n    JMPS x\n"
     "w:  LDI.FS 6\n    INCI\n    STI.FS 6\nx:  LDL.FS 0\n    CASEL\n"
     "    LDI.FS 2\n    INCI\n    STI.FS 2\n    LDI.FS 2\n    PUSHI 20\n    JLT loop\n    END\n"},
    // Array fill and sum through descriptors; the sum reads past the end on its last rounds.
    {"ArraySum",
     WithArray("    ENTER 12\n    PUSHL 0\n    PUSHL 63\n    PUSHL 0x8100\n    REDIML\n"
               "fill:\n    LDL.FS 0\n    PUSHL 7\n    MULL\n    LDL.FS 0\n    PUSHL 0x8100\n"
               "    ELEML\n    STL.X\n    LDL.FS 0\n    INCL\n    STL.FS 0\n"
               "    LDL.FS 0\n    PUSHL 64\n    CMPL\n    JLT fill\n    PUSHL 0\n    STL.FS 0\n"
               "sum:\n    LDL.FS 0\n    PUSHL 0x8100\n    ELEML\n    LDL.X\n    LDL.FS 4\n"
               "    ADDL\n    STL.FS 4\n    LDL.FS 0\n    INCL\n    STL.FS 0\n"
               "    LDL.FS 0\n    PUSHL 70\n    CMPL\n    JLT sum\n    END\n")},
    // The array is erased after ten rounds; the next element address fails in the block.
    {"ArrayErasedHandled",
     WithArray(kHandler +
               "    ENTER 12\n    PUSHL 0\n    PUSHL 63\n    PUSHL 0x8100\n    REDIML\n"
               "loop:\n    LDL.FS 0\n    PUSHL 0x8100\n    ELEML\n    LDL.X\n    STL.FS 4\n"
               "    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 10\n    CMPL\n"
               "    JNE loop\n    PUSHL 0x8100\n    ERASE\n    JMPS loop\n" +
               kHandlerBody)},
    // Element loads: past the end of memory on the 13th round; from the value PUSHL 9 just
    // pushed (the stack base is the code's end, `top`).
    {"ElementLoadPastMemory",
     WithStaticArray("    ENTER 8\nloop:\n    LDL.FS 0\n    PUSHL 0x8200\n    ELEML\n    LDL.X\n"
                     "    STL.FS 4\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    JMPS loop\n",
                     "0xFFF0", 1)},
    {"ElementLoadFromStack",
     WithStaticArray(
         "    ENTER 8\nloop:\n    PUSHL 9\n    PUSHL 0\n    PUSHL 0x8200\n    ELEML\n"
         "    LDL.X\n    ADDL\n    STL.FS 4\n    LDL.FS 0\n    INCL\n    STL.FS 0\n"
         "    LDL.FS 0\n    PUSHL 30\n    CMPL\n    JLT loop\n    LDL.FS 4\n    END\ntop:\n",
         "top + 16", 4)},
    // Indirect stores into the frame end word and loads from the stack window go to the
    // plain loop.
    {"IndirectStoreIntoFrameEnd",
     "    ENTER 8\nloop:\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 12\n"
     "    CMPL\n    JLT next\n    LDL.FS 0\n    LEA.F -4\n    STL.X\nnext:\n    JMPS loop\n"},
    // Reads the value PUSHL 9 just pushed (the stack base is the code's end, `top`; the frame
    // takes 16 bytes above it).
    {"IndirectLoadFromStack",
     "    ENTER 8\nloop:\n    PUSHL 9\n    PUSHL top + 16\n    LDL.X\n    ADDL\n    STL.FS 4\n"
     "    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 30\n    CMPL\n    JLT loop\n"
     "    LDL.FS 4\n    END\ntop:\n"},
    // Found by the differential fuzz target: a loop that converts and increments values
    // below its frame. Blocks built inside it may end where their run of code starts.
    {"ValuesBelowTheFrame",
     "    ENTER 32\nloop:\n    I2L\n    INCI\n    LDL.FS 4\n    LDL.FS 12\n    INCL\n"
     "    STL.FS 12\n    LDL.FS 12\n    PUSHL 40\n    CMPL\n    JGE done\n    JMP loop\n"
     "done:\n    END\n"},
    // Found by the differential fuzz target: a compare-and-jump whose second operand lies
    // below the end of the frame the block made. The plain loop reports the frame violation.
    {"PairAcrossTheFrameEnd", "top:\n    ENTER 8\n    LDI.FS 2\n    JGE top\n    END\n"},
    // Writes the cursor variable through STI.X in a hot loop: the mirror moves as in plain.
    {"CursorThroughIndirectStore",
     "    ENTER 8\nloop:\n    LDL.FS 0\n    INCL\n    STL.FS 0\n"
     "    LDI.FS 2\n    PUSHL $CursorX\n    STI.X\n    LDL.FS 0\n    PUSHL 30\n    CMPL\n"
     "    JLT loop\n    END\n"},
    // Calls in a hot loop: arguments, result slots, frames made and left by translated ENTER
    // and RET, a callee's locals, ADJSP both ways with values pending above SP.
    {"NestedCalls",
     "    ENTER 8\nloop:\n    ADJSP 4\n    LDL.FS 0\n    PUSHL 7\n    CALL f\n    ADJSP -8\n"
     "    LDL.FS 4\n    ADDL\n    STL.FS 4\n    LDL.FS 0\n    INCL\n    STL.FS 0\n"
     "    LDL.FS 0\n    PUSHL 40\n    CMPL\n    JLT loop\n    PUSHL 9\n    ADJSP 2\n    END\n"
     "f:  ENTER 6\n    LDL.FS 0\n    LDL.FS -20\n    LDL.FS -16\n    MULL\n    ADDL\n"
     "    STL.FS 0\n    PUSHI 3\n"
     "    STI.FS 4\n    ADJSP 4\n    LDL.FS 0\n    CALL g\n    ADJSP -4\n    LDL.FS 0\n"
     "    ADDL\n    STL.FS -24\n    RET\n"
     "g:  ENTER 0\n    LDL.FS -16\n    PUSHL 2\n    MULL\n    STL.FS -20\n    RET\n"},
    // A jump table in a callee, each target returning by a different way and depth.
    {"TableInCallee",
     "    ENTER 8\nloop:\n    ADJSP 4\n    LDL.FS 0\n    CALL f\n    ADJSP -4\n    LDL.FS 4\n"
     "    ADDL\n    STL.FS 4\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 40\n"
     "    CMPL\n    JLT loop\n    LDL.FS 4\n    END\n"
     "f:  ENTER 4\n    PUSHL 1\n    LDL.FS -16\n    PUSHL 3\n    ANDL\n    L2I\n"
     "    SWITCHI 0, a, b, c\n    STL.FS -20\n    RET\n"
     "a:  PUSHL 10\n    STL.FS -20\n    RET\n"
     "b:  LDL.FS -16\n    PUSHL 5\n    ADDL\n    ADDL\n    STL.FS -20\n    RET\n"
     "c:  PUSHL 7\n    PUSHL 8\n    ADDL\n    STL.FS 0\n    STL.FS -20\n    RET\n"},
    // Unbounded recursion: the translated calls stop where the plain ENTER overflows.
    {"RecursionOverflows",
     "    PUSHL 1\n    CALL f\nf:  ENTER 2\n    LDL.FS -16\n    INCL\n    CALL f\n"},
    {"RecursionOverflowHandled",
     kHandler + "    PUSHL 1\n    CALL f\nf:  ENTER 2\n    LDL.FS -16\n    INCL\n    CALL f\n" +
         kHandlerBody},
    // An overflow inside a translated callee, with the error handler: the callee's frame.
    {"OverflowInCalleeHandled",
     kHandler +
         "    ENTER 8\n    PUSHL 1\n    STL.FS 4\nloop:\n    ADJSP 4\n    LDL.FS 4\n    CALL f\n"
         "    ADJSP -4\n    STL.FS 4\n    JMPS loop\n"
         "f:  ENTER 4\n    LDL.FS -16\n    PUSHL 3\n    MULL\n    STL.FS -20\n    RET\n" +
         kHandlerBody},
    // On its 30th call the callee zeroes its caller's frame end word: the RET's frame check.
    {"ReturnIntoCorruptedFrame",
     "    ENTER 4\nloop:\n    CALL f\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    JMPS loop\n"
     "f:  ENTER 0\n    LDL.F -16\n    PUSHL 29\n    CMPL\n    JLT ok\n    PUSHL 0\n"
     "    STL.F -20\nok: RET\n"},
    // The same from a callee whose RET follows a loop of its own (a block of its own).
    {"ReturnIntoCorruptedFrameAfterLoop",
     "    ENTER 4\nloop:\n    CALL f\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    JMPS loop\n"
     "f:  ENTER 4\n    LDL.F -16\n    PUSHL 29\n    CMPL\n    JLT ok\n    PUSHL 0\n"
     "    STL.F -20\nok: PUSHL 3\n    STL.FS 0\ninner:\n    LDL.FS 0\n    PUSHL 1\n    SUBL\n"
     "    STL.FS 0\n    LDL.FS 0\n    PUSHL 0\n    CMPL\n    JGT inner\n    RET\n"},
    // On its 30th call the callee replaces its return address with one outside memory.
    {"ReturnOutsideMemory",
     "    ENTER 4\nloop:\n    CALL f\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    JMPS loop\n"
     "f:  ENTER 0\n    LDL.F -16\n    PUSHL 29\n    CMPL\n    JLT ok\n    PUSHL 0x7FFFFF00\n"
     "    STL.F -12\nok: RET\n"},
    // ADJSP dropping below the frame end after a hot loop.
    {"AdjSpBelowFrameEnd",
     "    ENTER 4\nloop:\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 30\n"
     "    CMPL\n    JLT loop\n    ADJSP -4\n    END\n"},
    // The program rewrites its hot callee after 20 calls (its constant 1 becomes 5), through
    // STL.X; the later calls run the new code.
    {"RewritesCallee",
     "    ENTER 8\nloop:\n    ADJSP 4\n    CALL f\n    LDL.FS 4\n    ADDL\n    STL.FS 4\n"
     "    LDL.FS 0\n    PUSHL 20\n    CMPL\n    JNE keep\n    PUSHL 5\n    PUSHL patch + 2\n"
     "    STL.X\nkeep:\n    LDL.FS 0\n    INCL\n    STL.FS 0\n    LDL.FS 0\n    PUSHL 40\n"
     "    CMPL\n    JLT loop\n    LDL.FS 4\n    END\n"
     "f:  ENTER 0\npatch:\n    PUSHL 1\n    STL.FS -16\n    RET\n"},
};

class TranslatedLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(TranslatedLoop, LeavesWhatThePlainLoopLeaves) {
  const LoopCase& c = GetParam();
  const std::size_t blocks =
      ExpectTranslatedLikePlain(c.code, [&](TestMachine& m) { m.overflowChecking = c.checking; });
  EXPECT_GT(blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loops, TranslatedLoop, testing::ValuesIn(kLoops),
                         [](const auto& info) { return info.param.name; });

// The benchmark's loops at small counts, the first with no round at all.
TEST(TranslatedLoop, BenchmarkLoopsLeaveWhatThePlainLoopLeaves) {
  for (const bench::Loop& loop : bench::kLoops) {
    for (const long n : {0L, 1L, 70L}) {
      SCOPED_TRACE(std::string(loop.name) + " N=" + std::to_string(n));
      const std::size_t blocks = ExpectTranslatedLikePlain(bench::Program(loop, n));
      if (n == 70) {
        EXPECT_GT(blocks, 0u);
      }
    }
  }
}

// At the production threshold a loop is translated after a few rounds, with the same end.
TEST(TranslatedLoop, ProductionThresholdTranslatesTheHotLoop) {
  const std::string program = bench::Program(bench::kLoops[0], 100);
  auto m = LoadProgram(program);
  ASSERT_TRUE(RunProduction(*m).ended);
  ASSERT_NE(m->translations, nullptr);
  EXPECT_GT(m->translations->BlockCount(), 0u);
  auto plain = LoadProgram(program);
  plain->translate = false;
  ASSERT_TRUE(RunProduction(*plain).ended);
  EXPECT_EQ(0, std::memcmp(m->Memory(), plain->Memory(), m->MemorySize()));
}

}  // namespace
}  // namespace kx::test
