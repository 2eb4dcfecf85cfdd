// The runtime executable end to end: load errors with the executable's path, the fatal forms
// and the exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/Codes.h"
#include "image/Bundle.h"
#include "startup/Startup.h"
#include "support/PcscStack.h"
#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

TEST(Startup, NormalEndExitsZeroSilently) {
  // A program that reaches END exits with status 0 and prints nothing.
  const ProcessOutcome r = RunBound("PUSHI 1\n END");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
}

TEST(Startup, UnhandledPCodeErrorIsFatal) {
  // The expected PC=0001 is the address of ERROR, which follows the NOP at address 0; the PC is
  // printed as four hex digits.
  const ProcessOutcome r = RunBound("NOP\n ERROR 2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "\nFatal error: PCode error 2 at PC=0001\n");
}

TEST(Startup, BareRuntimeSaysNoProgramIsBound) {
  // Runs the unbound kxrun straight from the build directory. With or without --help it gives the
  // same message, which names the executable as it was invoked, and status 1.
  for (const char* args : {"", " --help"}) {
    FILE* pipe =
        popen(("cd " + std::string(KX_BINARY_DIR) + " && ./kxrun" + args + " 2>&1").c_str(), "r");
    char buffer[512] = {};
    // At most 511 bytes are read, so the zero-filled buffer stays terminated; the string is still
    // built from the count n.
    const std::size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    const int status = pclose(pipe);
    EXPECT_EQ(std::string(buffer, n),
              "\nFatal error: ./kxrun: no program is bound to this runtime; bind one with: kxbind "
              "./kxrun BUNDLE -o PROGRAM\n")
        << args;
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
}

TEST(Startup, BrokenBoundImageIsAnErrorInFile) {
  Bundle noCode = Assemble(WithStandardLayout("END")).bundle;
  // An empty CODE section gives the same text as load code 105 in the table below.
  noCode.Set("CODE", {});
  const ProcessOutcome r = RunBoundBundle(noCode);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "\nFatal error: ./prog: error in file\n");
}

TEST(Startup, LoadErrorsNameTheExecutable) {
  Bundle obsolete = Assemble(WithStandardLayout("END")).bundle;
  // The VERS value given here is reported as obsolete, which is the message of code 102.
  obsolete.Set("VERS", {7, 0, 8, 5});
  ProcessOutcome r = RunBoundBundle(obsolete);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "\nFatal error: ./prog: obsolete version (please re-compile)\n");

  Bundle machineType = Assemble(WithStandardLayout("END")).bundle;
  // A VMTP value the runtime does not accept gives the code 103 message.
  machineType.Set("VMTP", {1, 0, 0, 0x40, 0, 0});
  r = RunBoundBundle(machineType);
  EXPECT_EQ(r.output, "\nFatal error: ./prog is not a Terminal program image\n");
}

struct MessageCase {
  std::uint16_t code;
  const char* text;
};
class LoadMessages : public testing::TestWithParam<MessageCase> {};
// Each row calls LoadErrorMessage with the file name "X.EXE". Code 0 gives an empty string, code
// 32 omits the name, and an unknown code such as 99 is shown as four hex digits (0x0063).
TEST_P(LoadMessages, Table) {
  EXPECT_EQ(LoadErrorMessage(GetParam().code, "X.EXE"), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(
    All, LoadMessages,
    testing::Values(
        MessageCase{0, ""}, MessageCase{4, "X.EXE: file not found"},
        MessageCase{8, "X.EXE: file read error"}, MessageCase{32, "Insufficient memory"},
        MessageCase{101, "X.EXE: unknown version (software update required)"},
        MessageCase{102, "X.EXE: obsolete version (please re-compile)"},
        MessageCase{103, "X.EXE is not a Terminal program image"},
        MessageCase{104, "X.EXE is not a Korvex Image File"},
        MessageCase{105, "X.EXE: error in file"},
        MessageCase{107, "X.EXE contains an unrecognised library"},
        MessageCase{108, "X.EXE: unsupported library version (software update required)"},
        MessageCase{109,
                    "X.EXE: library data missing - use Korvex .DEF files to include libraries"},
        MessageCase{110, "X.EXE: bad library data"},
        MessageCase{37, "X.EXE: error feBadKeyFile loading file"},
        MessageCase{99, "X.EXE: error 0x0063 loading file"}));

// The trace file cannot take what the program traced (a full disk): its close at shutdown
// fails, and the run ends with the fixed message and status 1 after the console is restored.
TEST(Startup, FailingTraceCloseAtShutdownIsAnUncaughtException) {
  // The test is skipped rather than failed on machines without the smart-card stack.
  if (!PcscStackAvailable()) GTEST_SKIP() << "pcscd or vsmartcard-vpcd not installed";
  PcscStack stack;
  ASSERT_TRUE(stack.ok()) << stack.error();
  ProgramBuilder p;
  // Writes to /dev/full fail, so the trace started on that path cannot be flushed.
  p.Str("/dev/full").Op("SYSCALL StartTrace").Op("PUSHB 101\n STB.G $ComPort");
  // Waits for the card, then resets it: the ATR goes to the trace.
  p.Op("wait: SYSCALL TestCard\n PUSHI 0x9000\n JNE wait");
  p.Var().Op("SYSCALL CardReset").Op("ADJSP -2");
  const ProcessOutcome r = RunBound(p.Source());
  // An uncaught exception gives status 1 and its own fixed text instead of the "Fatal error:"
  // form.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "\nUncaught exception!\n");
}

}  // namespace
}  // namespace kx::test
