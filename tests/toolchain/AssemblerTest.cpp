// The assembler and disassembler: encodings, range checks, errors with lines, and the round
// trip through text.
#include <gtest/gtest.h>

#include "machine/Opcodes.h"
#include "support/ProgramFixture.h"
#include "toolchain/Assembler.h"
#include "toolchain/StackDepth.h"

namespace kx::test {
namespace {

Bytes CodeOf(const std::string& code) {
  const Bytes c = *Assemble(WithStandardLayout(code)).bundle.Find("CODE");
  return Bytes(c.begin() + 4, c.end());
}

TEST(Opcodes, EveryNumberButTheEscapeAndTheGapHasAnEntry) {
  for (int op = 0; op < kOpcodeCount; ++op) {
    const bool gap = op == kEscapeByte || (op >= 0x145 && op <= 0x17F);
    EXPECT_EQ(IsExecutable(op), !gap) << std::hex << op;
  }
  EXPECT_EQ(kOpcodes[0x132].length, 6);  // PUSHL
  EXPECT_EQ(kOpcodes[0x6F].length, 6);   // CPY.R fixed part
  EXPECT_EQ(kOpcodes[0x141].length, 6);  // SWITCHI fixed part
  EXPECT_EQ(kOpcodes[0x7F].length, 4);   // CARDCMD
}

TEST(Assembler, Encodings) {
  EXPECT_EQ(CodeOf("PUSHL 0x01020304"), (Bytes{0x5A, 0x32, 1, 2, 3, 4}));
  EXPECT_EQ(CodeOf("here: JMPS here"), (Bytes{0x49, 0xFE}));
  EXPECT_EQ(CodeOf("LDI.FS -29\n LDI.FS 15\n LDQ.FS -35\n STQ.FS 0\n XNOP 0x90"),
            (Bytes{0x80, 0x9F, 0x5A, 0xA0, 0x5A, 0xF0, 0x5A, 0x90}));
  EXPECT_EQ(CodeOf("CPY.F -2, \"ab\", 3"), (Bytes{0x70, 0xFF, 0xFE, 3, 'a', 'b', 3}));
  EXPECT_EQ(CodeOf("SYSCALL ShaLib, 3\n SYSCALL CardTimeout"), (Bytes{0x06, 0xC2, 3, 0x06, 0}));
  EXPECT_EQ(CodeOf("CASEI -1, 0x10, 5, 0x20"),
            (Bytes{0x5A, 0x43, 0, 2, 0xFF, 0xFF, 0, 0, 0, 0x10, 0, 5, 0, 0, 0, 0x20}));
  EXPECT_EQ(CodeOf("LDI.G $CursorX"), (Bytes{0x14, 0, 0, 0x20, 0x1E}));
}

TEST(Assembler, ErrorsCarryTheirLine) {
  const char* bad[] = {"NOP\n FROB",       "JMPS far\n .space 200\nfar: END",
                       "PUSHB 256",        "SYSCALL ShaLib",
                       "CASEI 5, 0, 4, 0", "x: NOP\nx: NOP"};
  const int lines[] = {6, 5, 5, 5, 5, 6};
  for (int i = 0; i < 6; ++i) {
    try {
      Assemble(WithStandardLayout(bad[i]));
      ADD_FAILURE() << bad[i];
    } catch (const AssemblyError& e) {
      EXPECT_EQ(e.line(), lines[i]) << bad[i] << ": " << e.what();
    }
  }
}

TEST(Assembler, MaxStackDepthFollowsCallsAndBranches) {
  auto depth = [](const std::string& code) {
    return Assemble(WithStandardLayout(code)).maxStackDepth;
  };
  EXPECT_EQ(depth("PUSHL 1\n PUSHL 2\n ADDL\n ADJSP -4\n END"), 8u);
  EXPECT_EQ(depth("CALL f\n END\nf: ENTER 6\n LDQ.F 0\n ADJSP -8\n RET"), 4u + 8 + 6 + 8);
  EXPECT_EQ(depth("loop: PUSHI 1\n JMPS loop"), std::nullopt);  // grows without bound
}

// A last instruction cut short gives no depth, and the analysis reads nothing past the code
// (each code vector holds exactly its bytes, so a sanitizer sees any read beyond them).
TEST(Assembler, StackDepthOfTruncatedCodeIsUnknown) {
  const Bytes truncated[] = {
      {0x06},              // SYSCALL without its selector
      {0x06, 0x01},        // SYSCALL 0x01 without its second byte
      {0x6F, 0x00, 0x00},  // CPY.R without the rest of its address and its count
      {0x6F, 0x00, 0x00, 0x21, 0x00, 0x02, 0xAA},  // CPY.R with one of its two bytes
      {0x5A},                                      // the escape byte alone
      {0x5A, 0x41, 0x00},                          // SWITCHI without its count
      {0x5A, 0x43, 0x00, 0x02, 0x00, 0x01},        // CASEI with the first entry cut short
      {0x00, 0x4A, 0x00, 0x00},                    // JMP without the last byte of its target
  };
  for (const Bytes& code : truncated) {
    EXPECT_EQ(AnalyzeStackDepth(Bytes(code), 0), std::nullopt) << code.size();
  }
  EXPECT_EQ(Assemble(WithStandardLayout("NOP\n .byte 0x06")).maxStackDepth, std::nullopt);
  EXPECT_EQ(Assemble(WithStandardLayout("NOP\n .byte 0x6F, 0, 0")).maxStackDepth, std::nullopt);
}

TEST(Disassembler, RoundTripGivesTheSameBundle) {
  const std::string programs[] = {
      WithStandardLayout(
          "PUSHL 0x12345678\n LDI.FS -14\n STQ.FS -20\n XNOP 0xC5\n CPY.R 0x2100, \"hi\\n\"\n"
          "SWITCHL -3, a, b\n a: CASEL -9, a, 70000, b\n b: SYSCALL Open, 2\n SYSCALL 0x01, 7\n"
          "JZ a\n CARDCMD 0x41, 12\n .byte 0x5A\n"),
      ".vers 8, 5, 8, 39\n.memory 0x101BD9\n.console 80, 25\n.entry 0x10\n.code\n NOP\n"
      ".data 0x100, 0x200\n.block 0x100\n .long 0, 0x200, 0x200, 0x300\n.eepr 0x300, 0x100\n"
      ".resource EXTR\n .byte 1, 2\n"};
  for (const auto& source : programs) {
    const Bundle first = Assemble(source).bundle;
    const std::string text = Disassemble(first);
    const Bundle second = Assemble(text).bundle;
    EXPECT_EQ(first.Serialize(), second.Serialize()) << text;
  }
}

}  // namespace
}  // namespace kx::test
