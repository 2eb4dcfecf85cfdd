// Whole programs bound to the runtime and run from the command line: data movement, jumps,
// calls and returns run to their end with status 0; a division by zero stops the program
// with the P-code error message and status 1.
#include <gtest/gtest.h>

#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

// Sums f(i) = i * i + 1 for i = 1..10 through a frame-based call, dispatches on the sum with
// SWITCHL and CASEI, copies the result through memory and checks it; a wrong result stops
// with ERROR 40, a right one reaches END.
constexpr const char* kProgram = R"(
    ENTER 8                 ; FP+0 i, FP+4 sum
    PUSHL 1
    STL.FS 0
loop:
    ADJSP 4                 ; result slot
    LDL.FS 0
    CALL f
    ADJSP -4
    LDL.FS 4
    ADDL
    STL.FS 4
    LDL.FS 0
    INCL
    STL.FS 0
    LDL.FS 0
    PUSHL 10
    CMPL
    JLE loop
    LDL.FS 4                ; 395 = 385 + 10
    STL.G 0x2100
    LDL.G 0x2100
    SWITCHL 394, wrong, right, wrong
    ERROR 40
right:
    PUSHI 395
    CASEI 1, wrong, 395, done
wrong:
    ERROR 40
done:
    END
f:  ENTER 0
    LDL.FS -16
    DUPN 4
    MULL
    INCL
    STL.FS -20
    RET
)";

TEST(InstrProgram, DataJumpsCallsAndReturnsRunToTheEnd) {
  const ProcessOutcome r = RunBound(kProgram);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
}

TEST(InstrProgram, DivisionByZeroStopsWithPCodeError2) {
  const ProcessOutcome r = RunBound(" PUSHL 7\n PUSHL 0\n NOP\n DIVL\n END");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("PCode error 2 at PC=000D"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace kx::test
