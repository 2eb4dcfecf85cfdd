// The interpreter loop: program end, P-code errors and the program's error handler, the
// frame check, the cursor mirror, file errors and the system-call fan-out.
#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "machine/RandomGenerator.h"
#include "services/MachineReaders.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

TEST(Interpreter, EndStopsTheRunAndClosesFiles) {
  auto m = LoadProgram("PUSHI 1\n END");
  const RunOutcome r = RunProgram(*m);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(m->closeCalls, 2);  // reset and END
}

TEST(Interpreter, UnhandledPCodeErrorIsFatalWithNumberAndPc) {
  auto m = LoadProgram("NOP\n NOP\n ERROR 2");
  EXPECT_EQ(RunProgram(*m).fatal, "PCode error 2 at PC=0002");
  EXPECT_EQ(m->SysByte(sys::kPCodeError), 2);
}

TEST(Interpreter, ErrorHandlerGetsFailingPcOnceThenSecondErrorIsFatal) {
  auto m = LoadProgram(
      "    PUSHL handler\n STL.G $ErrorHandler\n PUSHI 7\n PUSHI 0\n DIVI\n END\n"
      "handler:\n LDB.G $PCodeError\n ERROR 9");
  const RunOutcome r = RunProgram(*m);
  // Handler entered with SP = stack base + 4 (failing PC pushed), then PCodeError pushed.
  EXPECT_EQ(r.fatal, "PCode error 9 at PC=0018");
  const auto stack = StackBytes(*m);
  ASSERT_EQ(stack.size(), 5u);
  EXPECT_EQ(stack[3], 0x11);  // DIVI at 0x0011
  EXPECT_EQ(stack[4], 2);     // pcDivideByZero
}

TEST(Interpreter, PCodeDisabledIsAlwaysFatal) {
  auto m = LoadProgram("PUSHL handler\n STL.G $ErrorHandler\n ERROR 18\nhandler:\n END");
  EXPECT_EQ(RunProgram(*m).fatal, "PCode error 18 at PC=000B");
}

TEST(Interpreter, CursorMirroredAfterTheWritingInstructionOnlyWhenChanged) {
  auto m = LoadProgram("PUSHI 5\n STI.G $CursorX\n PUSHI 5\n STI.G $CursorX\n END");
  m->screen.moves.clear();
  RunProgram(*m);
  ASSERT_EQ(m->screen.moves.size(), 1u);
  EXPECT_EQ(m->screen.moves[0], std::make_pair(4, 0));
}

TEST(Interpreter, FrameViolationAndCorruptionAreFatal) {
  // Popping below the locals: frame end word > SP.
  auto m = LoadProgram("ENTER 2\n ADJSP -2\n END");
  EXPECT_EQ(RunProgram(*m).fatal,
            "Internal error: Frame boundary violation in Terminal program at PC=0003");
  // Overwriting the frame end word with a value below FP.
  m = LoadProgram("ENTER 0\n PUSHL 0\n LEA.F -4\n STL.X\n END");
  EXPECT_EQ(RunProgram(*m).fatal,
            "Internal error: Frame boundary corruption in Terminal program at PC=000C");
}

TEST(Interpreter, InvalidOpcodeStopsWithInternalError) {
  auto m = LoadProgram(".byte 0x5A, 0x45");
  EXPECT_EQ(RunProgram(*m).fatal,
            "Internal error: invalid opcode 145 in Terminal program at PC=0000");
}

TEST(Interpreter, PcRunningOffMemoryIsInvalidAddress) {
  auto m = LoadProgram("JMP 0x3FFF");
  m->Write8(0x3FFF, 0x5A);  // escape byte as the very last byte of memory
  EXPECT_EQ(RunProgram(*m).fatal, "PCode error 23 at PC=3FFF");
  m = LoadProgram("JMP 0x4000");
  EXPECT_EQ(RunProgram(*m).fatal, "PCode error 23 at PC=4000");
}

struct SelectorCase {
  const char* code;
  const char* fatal;
};
class SysCallSelectors : public testing::TestWithParam<SelectorCase> {};
TEST_P(SysCallSelectors, EmptyAndUnknownSelectorsRaiseBadSystemCall) {
  auto m = LoadProgram(GetParam().code);
  EXPECT_EQ(RunProgram(*m).fatal, GetParam().fatal);
}
INSTANTIATE_TEST_SUITE_P(
    Table, SysCallSelectors,
    testing::Values(SelectorCase{"SYSCALL 0x55", "PCode error 19 at PC=0000"},
                    SelectorCase{"SYSCALL 0xD1, 0", "PCode error 19 at PC=0000"},
                    SelectorCase{"SYSCALL 0x01, 0", "PCode error 19 at PC=0000"},
                    SelectorCase{"SYSCALL 0x7F", "PCode error 19 at PC=0000"},
                    SelectorCase{"SYSCALL 0xFF", "PCode error 19 at PC=0000"},
                    SelectorCase{"SYSCALL 0x48", "PCode error 3 at PC=0000"}));

// The readers as the machine sees them: the last card time-out set, and the releases.
struct RecordingReaders : MachineReaders {
  void SetCardTimeout(std::int32_t ms) override { timeout = ms; }
  void ReleaseAllReaders() override { ++releases; }
  std::int32_t timeout = -1;
  int releases = 0;
};

TEST(Interpreter, CardTimeoutSelector) {
  RecordingReaders readers;
  auto m = LoadProgram("PUSHB 3\n SYSCALL CardTimeout\n END");
  m->readers = &readers;
  RunProgram(*m);
  EXPECT_EQ(readers.timeout, 3000);
  m = LoadProgram("PUSHB 255\n SYSCALL 0\n END");
  m->readers = &readers;
  RunProgram(*m);
  EXPECT_EQ(readers.timeout, 1000000000);
}

TEST(Interpreter, BudgetStopsAnEndlessLoop) {
  auto m = LoadProgram("loop: JMPS loop");
  EXPECT_TRUE(RunProgram(*m, 1000).budgetExhausted);
}

}  // namespace
}  // namespace kx::test

namespace kx::test {
namespace {

// Frame-relative addresses below 0 (FP = 0) must not wrap around into the memory.
TEST(Interpreter, NegativeFrameAddressIsInvalidAddress) {
  auto m = LoadProgram("LDI.F -2");
  EXPECT_EQ(RunProgram(*m).fatal, "PCode error 23 at PC=0000");
  m = LoadProgram("PUSHI 1\n STI.FS -14");
  EXPECT_EQ(RunProgram(*m).fatal, "PCode error 23 at PC=0003");
}

}  // namespace
}  // namespace kx::test

namespace kx::test {
namespace {

TEST(Interpreter, RndPushesTheFirstDrawnByteLeastSignificant) {
  auto m = LoadProgram("RND\n END");
  RandomGenerator::Instance().Seed(reinterpret_cast<const std::uint8_t*>("abc"), 3);
  RunProgram(*m);
  std::uint8_t expected[4];
  RandomGenerator::Instance().Seed(reinterpret_cast<const std::uint8_t*>("abc"), 3);
  RandomGenerator::Instance().Draw(4, expected);
  EXPECT_EQ(StackBytes(*m),
            (std::vector<std::uint8_t>{expected[3], expected[2], expected[1], expected[0]}));
}

}  // namespace
}  // namespace kx::test
