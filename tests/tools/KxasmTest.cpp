// kxasm: values that must fit their fields, forward references that change the layout,
// strings, inconsistent images and the messages, through the API and end to end through the
// executable (a table of bad sources with their message and exit status).
#include <gtest/gtest.h>

#include <filesystem>

#include "machine/Assembler.h"
#include "support/ProgramFixture.h"
#include "tools/ToolProcess.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

// Six lines of layout; the code starts on line 7.
constexpr char kLayout[] =
    ".memory 0x4000\n.data 0x2000, 0x1000\n.block 0x2000\n .long 0, 0x2800, 0x3000, 0x3000\n"
    ".eepr 0x3000, 0x1000\n.code\n";

// Assembles after the six-line layout and drops the first four bytes of CODE, so each expectation
// lists only the bytes the instructions produced.
Bytes CodeOf(const std::string& code) {
  const Bytes c = *Assemble(kLayout + code).bundle.Find("CODE");
  return Bytes(c.begin() + 4, c.end());
}

TEST(Kxasm, ValuesAtTheEdgesOfTheirFields) {
  // The bytes show that .quad writes the most significant byte first. The sum one past the signed
  // maximum, the signed minimum and the unsigned maximum are all accepted; the first two both give
  // 0x80 followed by seven zeros.
  EXPECT_EQ(CodeOf(".quad 0x7FFFFFFFFFFFFFFF + 1, -0x8000000000000000, 0xFFFFFFFFFFFFFFFF"),
            (Bytes{0x80, 0, 0, 0, 0,    0,    0,    0,    0x80, 0,    0,    0,
                   0,    0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Each width accepts both the signed minimum and the unsigned maximum. The escaped character
  // literal '\x42' gives 'B', and .long -0x80000000 gives 0x80, 0, 0, 0.
  EXPECT_EQ(CodeOf(".byte -128, 255, 'A', '\\x42', '\\''\n .long -0x80000000, 0xFFFFFFFF"),
            (Bytes{0x80, 0xFF, 'A', 'B', '\'', 0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Inside quotes the semicolon is kept as a byte, and the escapes \", \\, \x41, \0 and \r each
  // give one byte.
  EXPECT_EQ(CodeOf(".byte \"a\\\"b;c\\\\\", \"\\x41\\0\\r\""),
            (Bytes{'a', '"', 'b', ';', 'c', '\\', 'A', 0, '\r'}));
  // 65535 table entries still fit the 16-bit count.
  std::string table = ".memory 0x80000\n.data 0x70000, 0x100\n.eepr 0x71000, 0\n.code\nSWITCHI 0";
  // This source has its own larger layout so that the table fits in memory. The 65535 zero entries
  // follow the first operand, and the count is read after CODE's four leading bytes and the two
  // opcode bytes.
  for (int i = 0; i < 65535; ++i) table += ", 0";
  const Bytes code = *Assemble(table).bundle.Find("CODE");
  EXPECT_EQ(code[4 + 2], 0xFF);
  EXPECT_EQ(code[4 + 3], 0xFF);
}

TEST(Kxasm, ForwardReferencesThatMoveLabelsSettle) {
  // The space depends on a later constant, which moves the label JMP goes to.
  EXPECT_EQ(CodeOf("start: JMP fwd\n .space n\nfwd: END\n.equ n, 3"),
            (Bytes{0x4A, 0, 0, 0, 8, 0, 0, 0, 0x54}));
  // These bytes match the forward-constant case above. So n resolved to 3 there, and fwd settled
  // at the 5-byte JMP plus 3, which is 8.
  EXPECT_EQ(CodeOf("JMP fwd\n .space 3\nfwd: END"), (Bytes{0x4A, 0, 0, 0, 8, 0, 0, 0, 0x54}));
}

TEST(Kxasm, BundleOrderAndQuotedNames) {
  // .bundle fixes the order of the resources, and a quoted name may hold commas, semicolons and
  // spaces.
  const Bundle b = Assemble(std::string(kLayout) +
                            "END\n.bundle \"a,b; c\", CODE, VMTP, DATA, EEPR\n"
                            ".resource \"a,b; c\"\n .byte 1\n")
                       .bundle;
  // ASSERT stops the test before the indexed lookups below could go out of range.
  ASSERT_EQ(b.Resources().size(), 5u);
  EXPECT_EQ(b.Resources()[0].first, "a,b; c");
  EXPECT_EQ(b.Resources()[1].first, "CODE");
  // VERS is left out because .bundle does not list it.
  EXPECT_EQ(b.Find("VERS"), nullptr);
  // A byte-order mark at the start is not part of the program.
  EXPECT_EQ(Assemble("\xEF\xBB\xBF" + std::string(kLayout) + "END").bundle.Serialize(),
            Assemble(std::string(kLayout) + "END").bundle.Serialize());
}

struct BadSource {
  std::string code;     // after the layout, from line 7
  std::string message;  // standard error, whole
};

TEST(Kxasm, BadSourcesNameFileAndLineOnce) {
  // 65536 entries is one more than the 16-bit count holds, and the string is built once for two
  // cases.
  const std::string entries = [] {
    std::string s;
    for (int i = 0; i < 65536; ++i) s += ", 0";
    return s;
  }();
  const BadSource cases[] = {
      {"SWITCHI 0" + entries, "t.kxs:7: SWITCHI takes at most 65535 entries\n"},
      {"CASEL 0, 0" + entries + entries, "t.kxs:7: CASEL takes at most 65535 entries\n"},
      {"start: JMP fwd\n .space fwd - start + 1\nfwd: END",
       "t.kxs:9: label addresses do not settle: a value that depends on a later label changes "
       "the layout\n"},
      {".byte 0xFFFFFFFFFFFFFFFF", "t.kxs:7: byte out of range: 0xFFFFFFFFFFFFFFFF\n"},
      {".long 0x100000000", "t.kxs:7: long out of range: 0x100000000\n"},
      {"PUSHI 0xFFFFFFFFFFFFFFFF", "t.kxs:7: d operand out of range: 0xFFFFFFFFFFFFFFFF\n"},
      {".quad 0x10000000000000000", "t.kxs:7: bad number 0x10000000000000000\n"},
      {".quad -0x8000000000000000 - 1", "t.kxs:7: quad out of range: -0x8000000000000000 - 1\n"},
      {"JMPS -0x7FFFFFFFFFFFFFFF",
       "t.kxs:7: jump target out of range of JMPS (use JMP or a closer label)\n"},
      {".byte \"abc\\\"", "t.kxs:7: unterminated string \"abc\\\"\n"},
      {".byte \"\\x\"", "t.kxs:7: \\x needs two hex digits in \\x\n"},
      {".byte \"\\xZZ\"", "t.kxs:7: \\x needs two hex digits in \\xZZ\n"},
      {".byte \"\\q\"", "t.kxs:7: unknown escape \\q in \\q\n"},
      {".space 0x4001", "t.kxs:1: code of 16385 bytes does not fit .memory 16384\n"},
      {"END\n.data 0x3800, 0x1000", "t.kxs:8: .data given twice\n"},
      {"END\n.eepr 0x3800, 0x100", "t.kxs:8: .eepr given twice\n"},
      {".equ A, 1\n.equ A, 2", "t.kxs:8: A defined twice\n"},
      {"A: NOP\n.equ A, 2", "t.kxs:8: A defined twice\n"},
      {"DATA: END", "t.kxs:7: DATA is a built-in symbol and cannot be redefined\n"},
      {"$CursorX: END", "t.kxs:7: $CursorX is a built-in symbol and cannot be redefined\n"},
      {"FROB", "t.kxs:7: unknown mnemonic FROB\n"},
      {std::string("FR\0B\x1B[2J", 8), "t.kxs:7: unknown mnemonic FR\\x00B\\x1B[2J\n"},
      {"JMP nowhere", "t.kxs:7: unknown symbol nowhere\n"},
      {"END\n.resource \"\"\n.bundle CODE", "t.kxs:8: resource \"\" is not listed in .bundle\n"},
      {"END\n.bundle CODE, CODE", "t.kxs:8: resource CODE listed twice\n"},
      {"END\n.resource a,b", "t.kxs:8: .resource takes 1 operand(s)\n"},
      {"END\n.resource CODE\n .byte 0",
       "t.kxs:8: CODE is given both by .resource and by its directives (line 6)\n"},
  };
  // Each case gets its own scratch directory, so no file from an earlier case can hide a missing
  // failure.
  for (const BadSource& c : cases) {
    ScratchDirectory dir;
    dir.Write("t.kxs", kLayout + c.code);
    const ToolRun run = RunTool("kxasm", {"t.kxs", "-o", "t.kxb"}, dir.path());
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.err, c.message);
    // A failed run must not create the output file at all.
    EXPECT_FALSE(fs::exists(dir / "t.kxb")) << c.message;
  }
}

// Each message names the line of the directive found inconsistent. A directive that is missing is
// reported at the last line of the source, and a trailing blank line counts.
TEST(Kxasm, InconsistentImages) {
  struct Case {
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {".memory 0x100\n.code\n END\n.data 0x80, 0x100\n.eepr 0x80, 0",
       "t.kxs:4: .data region ends beyond the memory\n"},
      {".memory 0x100\n.code\n NOP\n NOP\n.data 0x1, 0x10\n.eepr 0x80, 0",
       "t.kxs:5: .data region overlaps the code\n"},
      {".memory 0x100\n.code\n END\n.data 0x10, 0x40\n.eepr 0x40, 0x10",
       "t.kxs:5: .eepr region overlaps the .data region\n"},
      {".memory 0x100\n.code\n END\n.data 0x10, 0x10\n.block 0xFF\n .word 0\n.eepr 0x80, 0",
       "t.kxs:5: .block ends beyond the memory\n"},
      {".memory 0x100\n.code\n END\n.data 0x10, 0x10\n.block 0x80\n .byte 0\n.eepr 0x80, 0x10",
       "t.kxs:5: .block of .data lies in the .eepr region\n"},
      {".memory 0x100\n.code\n END\n.data 0x10, 0x10\n.block 0x10\n .long 0\n.block 0x12\n"
       " .byte 0\n.eepr 0x80, 0",
       "t.kxs:7: .block overlaps the block of line 5\n"},
      {".code\n END\n.data 0x10, 0x10\n.eepr 0x80, 0", "t.kxs:4: .memory is missing\n"},
      {".memory 0x100\n.code\n END\n.eepr 0x80, 0\n\n", "t.kxs:5: .data is missing\n"},
  };
  for (const Case& c : cases) {
    ScratchDirectory dir;
    dir.Write("t.kxs", c.source);
    const ToolRun run = RunTool("kxasm", {"t.kxs", "-o", "t.kxb"}, dir.path());
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.err, c.message);
  }
}

// old.kxb exists before the runs, so the end of the test can show that a failed assembly leaves it
// unchanged.
TEST(Kxasm, BadFilesAndArguments) {
  ScratchDirectory dir;
  dir.Write("t.kxs", std::string(kLayout) + "END\n");
  dir.Write("old.kxb", "old");
  fs::create_directory(dir / "d");
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status;
  };
  // The source is also recognised through "./t.kxs". For /dev/zero the 64 MiB limit is what fails,
  // since the device never ends, and every case exits with status 1.
  const Case cases[] = {
      {{"t.kxs", "-o", "t.kxs"}, "kxasm: t.kxs: is the source file; give another output\n", 1},
      {{"t.kxs", "-o", "./t.kxs"}, "kxasm: ./t.kxs: is the source file; give another output\n", 1},
      {{"d", "-o", "x.kxb"}, "kxasm: d: Is a directory\n", 1},
      {{"/dev/zero", "-o", "x.kxb"}, "kxasm: /dev/zero: larger than 64 MiB, not read\n", 1},
      {{"none.kxs", "-o", "x.kxb"}, "kxasm: none.kxs: No such file or directory\n", 1},
      {{"t.kxs", "-o", "d"}, "kxasm: d: Is a directory\n", 1},
      {{"t.kxs", "-o", "no/x.kxb"},
       "kxasm: cannot create a temporary file in no/: No such file or directory\n",
       1},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool("kxasm", c.args, dir.path());
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_EQ(run.err, c.message);
  }
  // After all the failures the directory holds only what the test made, so no temporary or output
  // file is left behind.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"d", "old.kxb", "t.kxs"}));
  // A failed assembly leaves an existing output as it was.
  dir.Write("bad.kxs", "FROB\n");
  EXPECT_EQ(RunTool("kxasm", {"bad.kxs", "-o", "old.kxb"}, dir.path()).status, 1);
  EXPECT_EQ(dir.Read("old.kxb"), "old");
}

}  // namespace
}  // namespace kx::test
