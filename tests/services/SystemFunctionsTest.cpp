// The system functions reached from P-code: PRINT to the console and to host and card files
// byte for byte, WRITE# and INPUT# of typed items, the INPUT statement from files and from a
// scripted keyboard, LINE INPUT and INPUT$, and the file and directory functions' stack effects.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/Codes.h"
#include "machine/Strings.h"
#include "machine/SystemArea.h"
#include "services/FileTable.h"
#include "services/MachineCard.h"
#include "services/MachineConsole.h"
#include "services/SystemFunctions.h"
#include "services/TextConsole.h"
#include "support/FakeReader.h"
#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

// The console that Run builds is 20 columns by 5 rows, so a print zone beyond column 20 or a
// cursor beyond row 5 exercises the edge rules below.
constexpr int kWidth = 20;
constexpr int kHeight = 5;
// Key codes queued into the scripted console: Typed ends every line with kEnter, and kBackspace is
// typed raw in the echo test.
constexpr std::uint16_t kEnter = 13;
constexpr std::uint16_t kBackspace = 8;
// Results of the test programs: a Long at kLong, a LongLong at kQuad, an Integer at kInt.
constexpr std::uint32_t kLong = 0x2300;
// kQuad sits eight bytes above kLong, so kLong + 4 can take a second Long; kQuad + 8 takes a
// second LongLong or Double, up to kInt.
constexpr std::uint32_t kQuad = 0x2308;
constexpr std::uint32_t kInt = 0x2318;
// kBlock receives InputBlock copies and the Long stored in front of them. Keep it in step with the
// addresses that the block tests check.
constexpr std::uint32_t kBlock = 0x2320;

// Mode bytes: mode << 4 | access << 2.
constexpr int kOutput = 0x48;
// Worked from the rule above: 0x48 is 4 << 4 | 2 << 2 and 0x34 is 3 << 4 | 1 << 2.
constexpr int kInput = 0x34;
// 0x2C is 2 << 4 | 3 << 2.
constexpr int kBinary = 0x2C;

// Reads in binary mode so that "\r\n" reaches the comparison unchanged. A file that cannot be
// opened gives an empty string rather than an error.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next program opens it.
void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Compares Single results by their bit patterns, so NaN and the signed infinities can be checked
// with EXPECT_EQ.
std::uint32_t Bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Two uppercase digits per byte, separated by spaces: "A\r\n" gives "41 0D 0A". Comparing dumps
// makes a failure show unprintable bytes readably. text holds two digits and the terminator.
std::string HexDump(const std::string& bytes) {
  std::string out;
  char text[4];
  for (unsigned char c : bytes) {
    std::snprintf(text, sizeof text, "%02X", c);
    out += (out.empty() ? "" : " ") + std::string(text);
  }
  return out;
}

// Keys are taken without waiting: a script that runs out ends the line as Enter would.
class ScriptedConsole : public MachineConsole {
 public:
  // The same TextConsole is passed to the base and kept here, so that key reads can be sent to it
  // directly.
  explicit ScriptedConsole(TextConsole& console) : MachineConsole(console), console_(console) {}
  // Whatever wait the caller asks for is dropped, and the TextConsole is always asked with 0. Keys
  // must therefore be queued before the program runs.
  std::uint16_t ReadKey(std::uint32_t) override { return console_.ReadKey(0); }

 private:
  // A reference: the fixture declares console_ before attachment_, so attachment_ is destroyed
  // first and never outlives the console it reads.
  TextConsole& console_;
};

class SystemFunctionsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place and creates the directory, so each test gets its own
  // directory. A null result stops the test before dir_ is used.
  void SetUp() override {
    char pattern[] = "/tmp/kxsysfnXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the directory together with every file and subdirectory the programs left in it.
  void TearDown() override { fs::remove_all(dir_); }

  // Programs are given absolute paths under the test's directory, so nothing depends on the
  // working directory.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Loads the program with the file table and a 20 x 5 console in memory, queues the keys
  // and runs it to its end.
  TestMachine& Run(const ProgramBuilder& p, const std::vector<std::uint16_t>& keys = {}) {
    // Each call replaces the machine, console and attachment, so a test may run several programs;
    // results of the earlier run are lost.
    machine_ = LoadProgram(p.Source(), factory_);
    InstallMachineServices(*machine_);
    console_ =
        std::make_unique<TextConsole>(std::make_unique<MemoryScreen>(kWidth, kHeight), nullptr);
    console_->SetUp(kWidth, kHeight);
    attachment_ = std::make_unique<ScriptedConsole>(*console_);
    // The console is attached before the keys are queued and the program runs, because ReadKey
    // never waits for keys that arrive later.
    machine_->console = attachment_.get();
    for (std::uint16_t k : keys) console_->Keys().Push(k);
    outcome_ = RunProgram(*machine_);
    // EXPECT rather than ASSERT: the machine is still returned so that the test's own checks
    // report too, and fatal carries the reason for the early end.
    EXPECT_TRUE(outcome_.ended) << outcome_.fatal;
    return *machine_;
  }
  // The program's code around an OPEN of file 1 with the mode byte, statement items pushed
  // after the file number, and a close of all files.
  ProgramBuilder OpenFile1(const std::string& name, int mode) {
    ProgramBuilder p;
    // Operands in order: file number 1, record length 0, then the path. The mode byte travels as
    // the SYSCALL's operand rather than on the stack.
    p.I(1).I(0).Str(Path(name)).Op("SYSCALL Open, " + std::to_string(mode));
    return p;
  }
  std::string Row(int row) const {
    // RowText's result is copied into a std::string so that it can be compared with literals and
    // substr'd.
    const auto text = console_->Buffer().RowText(row);
    return {text.begin(), text.end()};
  }
  std::uint8_t FileError() { return machine_->SysByte(sys::kFileError); }
  // Runs a program that ends in a loop: the program's end would release the card's reader.
  void LoadOnCard(ProgramBuilder p) {
    // The halt loop means RunProgram returns only when its step budget runs out, with the card's
    // reader still held.
    machine_ = LoadProgram(p.Op("halt: JMP halt").Source(), factory_);
    InstallMachineServices(*machine_);
    // Asking for reader 101 before the run makes the factory create it, so created(101) can queue
    // its answers; it starts from a cold reset.
    machine_->Readers().GetReader(101);
    factory_.created(101)->ColdReset();
  }
  void RunWithoutEnd(FakeReader* card) {
    // Budget of 100000 steps: running out means the program reached the halt loop without a fatal
    // error. No pending replies means every queued answer was used.
    const RunOutcome r = RunProgram(*machine_, 100000);
    EXPECT_TRUE(r.budgetExhausted) << r.fatal;
    EXPECT_EQ(card->pendingReplies(), 0u);
  }
  std::string VarText(std::uint32_t variable = kVar) {
    // 0xFFFF paired with the variable's address resolves a string variable. The length bytes at
    // the resolved address are the variable's text.
    const StringData d = Resolve(*machine_, {0xFFFF, variable});
    return std::string(reinterpret_cast<const char*>(machine_->Memory() + d.address), d.length);
  }

  fs::path dir_;
  FakeReaderFactory factory_;
  std::unique_ptr<TestMachine> machine_;
  std::unique_ptr<TextConsole> console_;
  std::unique_ptr<ScriptedConsole> attachment_;
  RunOutcome outcome_;
};

// ---- PRINT ------------------------------------------------------------------------------------

TEST_F(SystemFunctionsTest, PrintItemsReachAHostFileByteForByte) {
  // items pushes the statement's items after the file number that the loop pushes once; bytes is
  // the file's exact expected content.
  struct Case {
    const char* what;
    std::function<void(ProgramBuilder&)> items;
    std::string bytes;
  };
  const Case cases[] = {
      {"longs",
       [](ProgramBuilder& p) { p.L(5).Op("SYSCALL PrintLong").L(-5).Op("SYSCALL PrintLong"); },
       " 5 -5 "},
      {"long long", [](ProgramBuilder& p) { p.Q(5000000000ULL).Op("SYSCALL PrintLongLong"); },
       " 5000000000 "},
      {"reals",
       [](ProgramBuilder& p) {
         // IEEE patterns of Single 2.5 and Double -1.5. Singles print with 6 decimals and Doubles
         // with 16, each number with a leading sign space and a trailing space.
         p.L(0x40200000)
             .Op("SYSCALL PrintSingle")
             .Q(0xBFF8000000000000ULL)
             .Op("SYSCALL PrintDouble");
       },
       " 2.500000 -1.5000000000000000 "},
      {"string and new line",
       [](ProgramBuilder& p) { p.Str("A").Op("SYSCALL PrintString").Op("SYSCALL PrintNewLine"); },
       "A\r\n"},
      {"line feed inside a string",
       [](ProgramBuilder& p) { p.Str("a\nb").Op("SYSCALL PrintString"); }, "a\r\nb"},
      {"zones from columns 1, 16 and 14",
       [](ProgramBuilder& p) {
         // Zones start every 14 columns. From column 1 the comma writes 14 spaces; after "x" at
         // column 15 it writes 13 more to reach column 29.
         p.Op("SYSCALL PrintComma").Str("x").Op("SYSCALL PrintString").Op("SYSCALL PrintComma");
         // After 13 characters the cursor is at column 14, one short of the zone at 15, so the
         // next comma writes a single space.
         p.Op("SYSCALL PrintNewLine").Str("1234567890123").Op("SYSCALL PrintString");
         p.Op("SYSCALL PrintComma").Str("|").Op("SYSCALL PrintString");
       },
       std::string(14, ' ') + "x" + std::string(13, ' ') + "\r\n1234567890123 |"},
      {"tab 10 at column 12",
       [](ProgramBuilder& p) {
         // After 11 characters the cursor is at column 12, past TAB(10). The tab starts a new line
         // and writes 9 spaces so that "|" lands in column 10.
         p.Str("12345678901").Op("SYSCALL PrintString").I(10).Op("SYSCALL PrintTab");
         p.Str("|").Op("SYSCALL PrintString");
       },
       "12345678901\r\n" + std::string(9, ' ') + "|"},
      {"tab forward, spc limits",
       [](ProgramBuilder& p) {
         // TAB(4) from column 1 writes 3 spaces, SPC(-3) writes nothing, and SPC(300) is capped at
         // 255, giving 258 spaces in all.
         p.I(4).Op("SYSCALL PrintTab").I(-3).Op("SYSCALL PrintSpc").I(300).Op("SYSCALL PrintSpc");
       },
       std::string(3 + 255, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramBuilder p = OpenFile1("out", kOutput);
    // A PRINT statement takes its file number once, before all of its items.
    p.I(1);
    c.items(p);
    p.Op("SYSCALL CloseAll");
    Run(p);
    // A clean case must leave no file error, so a stray error from one item cannot hide behind
    // correct bytes.
    EXPECT_EQ(FileError(), 0);
    EXPECT_EQ(HexDump(ReadAll(Path("out"))), HexDump(c.bytes));
  }
}

TEST_F(SystemFunctionsTest, PrintOnTheConsoleUsesItsCursorAndZones) {
  ProgramBuilder p;
  // File number 0 sends the PRINT to the console. "ab" leaves the cursor at column 3, so the comma
  // pads with 12 spaces to column 15 before " 7 ".
  p.I(0).Str("ab").Op("SYSCALL PrintString").Op("SYSCALL PrintComma").L(7).Op("SYSCALL PrintLong");
  // Zone 15 + 14 lies beyond the 20 columns: the comma gives the rest of the row.
  p.Op("SYSCALL PrintComma").Str("c").Op("SYSCALL PrintString").Op("SYSCALL PrintNewLine");
  // After the new line TAB(5) writes 4 spaces. TAB(3) then finds the cursor at column 6, past 3,
  // so "u" goes to a new row after 2 spaces.
  p.I(5).Op("SYSCALL PrintTab").Str("t").Op("SYSCALL PrintString");
  p.I(3).Op("SYSCALL PrintTab").Str("u").Op("SYSCALL PrintString");
  Run(p);
  EXPECT_EQ(Row(0), "ab" + std::string(12, ' ') + " 7");
  EXPECT_EQ(Row(1), "c");
  EXPECT_EQ(Row(2), "    t");
  EXPECT_EQ(Row(3), "  u");
  // The cursor words count from 1: after "  u" on the fourth row both read 4.
  EXPECT_EQ(machine_->SysWord(sys::kCursorX), 4);
  EXPECT_EQ(machine_->SysWord(sys::kCursorY), 4);
}

TEST_F(SystemFunctionsTest, CursorOutsideTheScreenNeverWritesOutsideTheBuffer) {
  struct Case {
    std::uint16_t x, y;
    int row;  // where "ab" lands
  };
  // Each case names the row where "ab" must land. 0xFFFF and 0x8000 lie far outside the screen,
  // and 0x8000 is negative if the word is read as signed.
  for (const Case c : {Case{0xFFFF, 2, 2}, Case{3, 0xFFFF, kHeight - 1},
                       Case{0x8000, 0x8000, kHeight - 1}, Case{0, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ProgramBuilder p;
    p.I(c.x).Op("STI.G $CursorX").I(c.y).Op("STI.G $CursorY");
    p.I(0).Str("ab").Op("SYSCALL PrintString").Op("SYSCALL PrintComma");
    Run(p);
    // Only the first two cells are checked, so what the comma writes afterwards does not matter.
    EXPECT_EQ(Row(c.row).substr(0, 2), "ab");
  }
}

TEST_F(SystemFunctionsTest, PrintToACardFileAndItsLimits) {
  ProgramBuilder p;
  // Port 101 matches the reader that LoadOnCard creates. The "@:" name opens the file on the card
  // rather than on the host.
  p.B(101).Op("STB.G $ComPort");
  p.I(1).I(0).Str("@:f").Op("SYSCALL Open, " + std::to_string(kOutput));
  // The line feed goes to the card as the single byte 0A ("68690A" in the exchange), not as "\r\n"
  // as in a host file. The TAB becomes its own command.
  p.I(1).Str("hi\n").Op("SYSCALL PrintString").I(9).Op("SYSCALL PrintTab");
  p.Str(std::string(256, 'x')).Op("SYSCALL PrintString");
  // The error is saved to kInt and then cleared, because a later error does not replace the first
  // one. This lets the long WRITE# set its own error.
  p.Op("LDB.G $FileError").Op("STB.G " + Hex(kInt)).B(0).Op("STB.G $FileError");
  // A WRITE# item longer than the card command buffer (16000 bytes of memory from address 0)
  // fails as a command that is too long.
  p.Ref(16000, 0).Op("SYSCALL WriteString");
  LoadOnCard(p);
  FakeReader* card = factory_.created(101);
  // Three answers: the open, the string and the tab. The 256-byte PRINT and the 16003-byte WRITE#
  // fail without reaching the card.
  card->Answer(HexBytes("00 00 07 9000")).Answer(HexBytes("00 9000")).Answer(HexBytes("00 9000"));
  RunWithoutEnd(card);
  ASSERT_EQ(card->exchanges().size(), 3u);
  // The 07 from the open's reply reappears in each later command, and 03 is the length of "hi\n".
  EXPECT_EQ(card->exchanges()[1].sent, HexBytes("C0 18 A2 07 03 68690A 01"));
  // The tab column is sent as the two bytes 0009.
  EXPECT_EQ(card->exchanges()[2].sent, HexBytes("C0 18 A5 07 02 0009 01"));
  EXPECT_EQ(machine_->Read8(kInt), feRecordTooLong) << "PRINT of 256 bytes";
  EXPECT_EQ(machine_->SysByte(sys::kFileError), feCommsError) << "a 16003-byte item";
  EXPECT_EQ(machine_->SysWord(sys::kSW1SW2), swCommandTooLong);
}

// ---- WRITE# and INPUT# ------------------------------------------------------------------------

TEST_F(SystemFunctionsTest, WriteItemsAreTypedAndReadBack) {
  ProgramBuilder p = OpenFile1("items", kOutput);
  p.I(1);
  p.L(200).Op("SYSCALL WriteLong").L(-1).Op("SYSCALL WriteLong").L(70000).Op("SYSCALL WriteLong");
  // Each whole number is written with the smallest tag that holds it: 200 as tag 1 (one byte C8),
  // -1 as tag 2 (FF FF), 70000 as tag 3 (00 01 11 70).
  p.Str("xyz").Op("SYSCALL WriteString").Q(0x123456789AULL).Op("SYSCALL WriteLongLong");
  // A LongLong that fits in 32 bits is written as tag 3, as the dump's "03 FF FE EE 90" shows;
  // 0x123456789A needs tag 7 and eight bytes.
  p.Q(static_cast<std::uint64_t>(-70000)).Op("SYSCALL WriteLongLong");
  // Tag 4 carries the 1.0f pattern big-endian, and tag 8 carries the eight bytes of 2.0 (offsets
  // 34 to 42).
  p.L(0x3F800000).Op("SYSCALL WriteSingle").Q(0x4000000000000000ULL).Op("SYSCALL WriteDouble");
  // A 300-byte string takes tag 6 with a two-byte length, 01 2C, at offsets 43 to 45, followed by
  // the text.
  p.Str(std::string(300, 'z')).Op("SYSCALL WriteString");
  p.Op("SYSCALL CloseAll");
  Run(p);
  const std::string bytes = ReadAll(Path("items"));
  EXPECT_EQ(HexDump(bytes.substr(0, 35)),
            "01 C8 02 FF FF 03 00 01 11 70 05 03 78 79 7A 07 00 00 00 12 34 56 78 9A "
            "03 FF FE EE 90 04 3F 80 00 00 08");
  EXPECT_EQ(HexDump(bytes.substr(43, 3)), "06 01 2C");
  EXPECT_EQ(bytes.size(), 46u + 300u);

  // Back in: each item in its own type, then the count.
  ProgramBuilder in = OpenFile1("items", kInput);
  // Each reader converts to its own type: the LongLong read gets the tag 2 item -1, and the Single
  // read gets 70000 from tag 3.
  in.I(1).Op("SYSCALL InputStart");
  in.Op("SYSCALL InputLong").Op("STL.G " + Hex(kLong));
  in.Op("SYSCALL InputLongLong").Op("STQ.G " + Hex(kQuad));
  in.Op("SYSCALL InputSingle").Op("STL.G " + Hex(kLong + 4));
  // The string variable's address is pushed before the read, so InputString assigns into it.
  in.Op("LDS.G " + Hex(kVar)).Op("SYSCALL InputString");
  in.Op("SYSCALL InputDouble").Op("STQ.G " + Hex(kQuad + 8));
  // Five values were read, so the count is 5 even though the file holds more items.
  in.Op("SYSCALL InputCount").Op("STI.G " + Hex(kInt));
  Run(in);
  EXPECT_EQ(FileError(), 0);
  EXPECT_EQ(machine_->Read32(kLong), 200u);
  EXPECT_EQ(static_cast<std::int64_t>(machine_->Read64(kQuad)), -1);
  EXPECT_EQ(machine_->Read32(kLong + 4), std::bit_cast<std::uint32_t>(70000.0f));
  EXPECT_EQ(VarText(), "xyz");
  EXPECT_EQ(machine_->Read64(kQuad + 8), std::bit_cast<std::uint64_t>(double{0x123456789A}));
  EXPECT_EQ(machine_->Read16(kInt), 5);
}

// Tag 4 and 8 items converted to the other types, NaN, infinities and huge values included.
TEST_F(SystemFunctionsTest, InputConvertsRealItemsByTheOutOfRangeRules) {
  auto single = [](float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    // Tag byte followed by the value's bytes, most significant first, matching what WriteSingle
    // produces.
    return std::string{'\x04', char(bits >> 24), char(bits >> 16), char(bits >> 8), char(bits)};
  };
  auto dbl = [](double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    std::string s{'\x08'};
    // Tag 8 followed by the Double's eight bytes, most significant first.
    for (int i = 7; i >= 0; --i) s += char(bits >> (8 * i));
    return s;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string item;
    std::uint32_t asLong;
    std::uint64_t asLongLong;
    std::uint32_t asSingle;
  };
  const Case cases[] = {
      {dbl(2.9), 2, 2, Bits(2.9f)},
      {dbl(-2.9), static_cast<std::uint32_t>(-2), static_cast<std::uint64_t>(-2), Bits(-2.9f)},
      {dbl(nan), 0x80000000, 0x8000000000000000ULL, 0x7FC00000},
      {dbl(-inf), 0x80000000, 0x8000000000000000ULL, 0xFF800000},
      {dbl(1e300), 0x80000000, 0x8000000000000000ULL, 0x7F800000},
      {dbl(3e9), 0x80000000, 3000000000ULL, Bits(3e9f)},
      {single(static_cast<float>(inf)), 0x80000000, 0x8000000000000000ULL, 0x7F800000},
      {single(-1e20f), 0x80000000, 0x8000000000000000ULL, Bits(-1e20f)},
      {std::string("\x07\x00\x00\x00\x01\x00\x00\x00\x05", 9), 5, 0x100000005ULL, 0x4F800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HexDump(c.item));
    // The item is written three times because each of the three reads consumes one item.
    WriteAll(Path("in"), c.item + c.item + c.item);
    ProgramBuilder p = OpenFile1("in", kInput);
    p.I(1).Op("SYSCALL InputStart").Op("SYSCALL InputLong").Op("STL.G " + Hex(kLong));
    p.Op("SYSCALL InputLongLong").Op("STQ.G " + Hex(kQuad));
    p.Op("SYSCALL InputSingle").Op("STL.G " + Hex(kLong + 4));
    Run(p);
    EXPECT_EQ(machine_->Read32(kLong), c.asLong);
    EXPECT_EQ(machine_->Read64(kQuad), c.asLongLong);
    EXPECT_EQ(machine_->Read32(kLong + 4), c.asSingle);
  }
}

TEST_F(SystemFunctionsTest, InputStatementStopsAtTheFirstFailedItem) {
  // One Long item (tag 1, value 7) followed by a two-byte string item "hi".
  WriteAll(Path("in"), std::string("\x01\x07\x05\x02hi", 6));
  ProgramBuilder p = OpenFile1("in", kInput);
  // Presets 0x11111111 and "old" show that the skipped reads overwrite their targets with zeros
  // and an empty string rather than leaving them.
  p.L(0x11111111).Op("STL.G " + Hex(kBlock)).Str("old").Op("LDS.G " + Hex(kVar)).Op("SASSIGN");
  p.I(1).Op("SYSCALL InputStart").Op("SYSCALL InputLong").Op("STL.G " + Hex(kLong));
  // A Long where a string is: the read fails, the rest of the statement is skipped.
  p.Op("SYSCALL InputLong").Op("STL.G " + Hex(kLong + 4));
  p.Op("LDS.G " + Hex(kVar)).Op("SYSCALL InputString");
  // Block operands: byte length 4, then the destination address.
  p.B(4).I(kBlock).Op("SYSCALL InputBlock");
  p.Op("SYSCALL InputCount").Op("STI.G " + Hex(kInt));
  Run(p);
  EXPECT_EQ(machine_->Read32(kLong), 7u);
  // The failed Long read stores 0, and the error remains at the statement's first failure.
  EXPECT_EQ(machine_->Read32(kLong + 4), 0u);
  EXPECT_EQ(VarText(), "");
  EXPECT_EQ(machine_->Read32(kBlock), 0u) << "a skipped block is zero-filled";
  EXPECT_EQ(machine_->Read16(kInt), 1);
  EXPECT_EQ(FileError(), feReadError);
}

TEST_F(SystemFunctionsTest, InputStatementAtTheEndOfTheFile) {
  WriteAll(Path("in"), std::string("\x01\x07", 2));
  ProgramBuilder p = OpenFile1("in", kInput);
  // The preset proves that a read past the end of the file stores 0 rather than leaving the old
  // value.
  p.L(0x22222222).Op("STL.G " + Hex(kLong + 8));
  p.I(1).Op("SYSCALL InputStart").Op("SYSCALL InputLong").Op("STL.G " + Hex(kLong));
  p.Op("SYSCALL InputLong").Op("STL.G " + Hex(kLong + 4));
  p.Op("SYSCALL InputLong").Op("STL.G " + Hex(kLong + 8));
  p.Op("SYSCALL InputCount").Op("STI.G " + Hex(kInt));
  Run(p);
  EXPECT_EQ(machine_->Read32(kLong), 7u);
  EXPECT_EQ(machine_->Read32(kLong + 8), 0u);
  EXPECT_EQ(machine_->Read16(kInt), 1);
  EXPECT_EQ(FileError(), feReadError);
}

TEST_F(SystemFunctionsTest, InputBlockChecksItsAddressAndSource) {
  // Two tag 5 items: "abc" of length 3 and "de" of length 2.
  WriteAll(Path("in"), std::string("\x05\x03"
                                   "abc"
                                   "\x05\x02"
                                   "de",
                                   9));
  ProgramBuilder p = OpenFile1("in", kInput);
  p.I(1).Op("SYSCALL InputStart").B(3).I(kBlock).Op("SYSCALL InputBlock");
  // The second block asks for 3 bytes but its item holds 2, so the read fails and the count stays
  // 1.
  p.B(3).I(kBlock + 4).Op("SYSCALL InputBlock").Op("SYSCALL InputCount").Op("STI.G " + Hex(kInt));
  Run(p);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(machine_->Memory() + kBlock), 3), "abc");
  EXPECT_EQ(machine_->Read16(kInt), 1) << "a stored length other than n fails";
  EXPECT_EQ(FileError(), feReadError);

  // An empty block: nothing to copy.
  WriteAll(Path("in"), std::string("\x05\x00", 2));
  ProgramBuilder empty = OpenFile1("in", kInput);
  // A zero-length item read with n = 0 succeeds, counts as one item and sets no error.
  empty.I(1).Op("SYSCALL InputStart").B(0).I(kBlock).Op("SYSCALL InputBlock");
  empty.Op("SYSCALL InputCount").Op("STI.G " + Hex(kInt));
  Run(empty);
  EXPECT_EQ(machine_->Read16(kInt), 1);
  EXPECT_EQ(FileError(), 0);

  struct Case {
    int address;
    int n;
    const char* outcome;
  };
  // -2 becomes 0xFFFE as a word. 0x3FFE plus 4 bytes runs two bytes past 0x4000, while 0x3FFC plus
  // 4 ends exactly there. The first two cases stop with P-code error 23.
  for (const Case c : {Case{-2, 4, "23"}, Case{0x3FFE, 4, "23"}, Case{0x3FFC, 4, "ended"}}) {
    SCOPED_TRACE(c.address);
    WriteAll(Path("in"), std::string("\x05\x04"
                                     "wxyz",
                                     6));
    ProgramBuilder q = OpenFile1("in", kInput);
    q.I(1).Op("SYSCALL InputStart").B(c.n).I(c.address).Op("SYSCALL InputBlock");
    // A bare machine is used instead of Run, because Run expects every program to end normally.
    auto m = LoadProgram(q.Source(), factory_);
    InstallMachineServices(*m);
    EXPECT_EQ(PCodeErrorOf(RunProgram(*m)), c.outcome);
  }

  ProgramBuilder keyboard;
  // A block cannot be read from the keyboard: the statement sets feInvalidFromKeyboard even though
  // a line was typed.
  keyboard.I(0).Op("SYSCALL InputStart").B(2).I(kBlock).Op("SYSCALL InputBlock");
  Run(keyboard, {'a', kEnter});
  EXPECT_EQ(FileError(), feInvalidFromKeyboard);
}

TEST_F(SystemFunctionsTest, CardFileItemsUseTheirCommands) {
  ProgramBuilder p;
  p.B(101).Op("STB.G $ComPort");
  p.I(1).I(0).Str("@:f").Op("SYSCALL Open, " + std::to_string(kInput));
  p.I(1).Op("SYSCALL InputStart").Op("SYSCALL InputLong").Op("STL.G " + Hex(kLong));
  p.B(3).I(kBlock).Op("SYSCALL InputBlock").Op("LDS.G " + Hex(kVar)).Op("SYSCALL InputStringExt");
  p.Op("SYSCALL InputCount").Op("STI.G " + Hex(kInt));
  LoadOnCard(p);
  FakeReader* card = factory_.created(101);
  // Answers, in order, for the open, the Long, the block and the string read. The Long comes back
  // as the four bytes FFFFFFFE.
  card->Answer(HexBytes("00 00 07 9000")).Answer(HexBytes("00 FFFFFFFE 9000"));
  card->Answer(HexBytes("00 616263 9000")).Answer(HexBytes("00 78 9000"));
  RunWithoutEnd(card);
  ASSERT_EQ(card->exchanges().size(), 4u);
  EXPECT_EQ(card->exchanges()[1].sent, HexBytes("C0 18 98 07 05"));
  // The block read asks for Le 4, which is n + 1 for n = 3.
  EXPECT_EQ(card->exchanges()[2].sent, HexBytes("C0 18 9B 07 04")) << "T=0: Le n + 1";
  EXPECT_EQ(card->exchanges()[3].sent, HexBytes("C0 18 9A 07 00 0000"));
  EXPECT_EQ(machine_->Read32(kLong), 0xFFFFFFFEu);
  EXPECT_EQ(machine_->Read16(kInt), 3);
}

// ---- Keyboard ---------------------------------------------------------------------------------

std::vector<std::uint16_t> Typed(const std::string& text) {
  // One key per character, then Enter, so a line can be scripted as a string.
  std::vector<std::uint16_t> keys(text.begin(), text.end());
  keys.push_back(kEnter);
  return keys;
}

TEST_F(SystemFunctionsTest, KeyboardInputItems) {
  ProgramBuilder p;
  p.I(0).Op("SYSCALL InputStart").Op("SYSCALL InputLong").Op("STL.G " + Hex(kLong));
  p.Op("SYSCALL InputSingle").Op("STL.G " + Hex(kLong + 4));
  p.Op("LDS.G " + Hex(kVar)).Op("SYSCALL InputString");
  p.Op("SYSCALL InputCount").Op("STI.G " + Hex(kInt));
  // Leading spaces are skipped and commas separate the items. The string, read last, takes the
  // rest of the line including its comma, so it gets "xyz, w".
  Run(p, Typed("  12, 3.5, xyz, w"));
  EXPECT_EQ(machine_->Read32(kLong), 12u);
  EXPECT_EQ(machine_->Read32(kLong + 4), 0x40600000u);
  EXPECT_EQ(VarText(), "xyz, w");
  EXPECT_EQ(machine_->Read16(kInt), 3);
  EXPECT_EQ(Row(0), "  12, 3.5, xyz, w") << "echoed";
  // The echoed line stays on the first row, and Enter moves the cursor to row 2.
  EXPECT_EQ(machine_->SysWord(sys::kCursorY), 2);

  struct Case {
    const char* line;
    const char* item;
    std::uint64_t value;
    int count;
  };
  const Case cases[] = {
      {"x", "InputLong", 0, 0},
      {"-1.5", "InputSingle", 0, 0},
      {"-12x", "InputLong", static_cast<std::uint32_t>(-12), 1},
      {"99999999999", "InputLong", 0x7FFFFFFF, 1},
      {"-99999999999", "InputLong", 0x80000000, 1},
      {"-99999999999999999999", "InputLongLong", 0x8000000000000000ULL, 1},
      {"99999999999999999999", "InputLongLong", 0x7FFFFFFFFFFFFFFFULL, 1},
      {"1e400", "InputDouble", 0x7FF0000000000000ULL, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // LongLong and Double results need the 8-byte store and read; the others use 4 bytes at the
    // same address.
    const bool wide =
        std::string(c.item) == "InputLongLong" || std::string(c.item) == "InputDouble";
    ProgramBuilder q;
    q.I(0).Op("SYSCALL InputStart").Op(std::string("SYSCALL ") + c.item);
    q.Op((wide ? "STQ.G " : "STL.G ") + Hex(kQuad))
        .Op("SYSCALL InputCount")
        .Op("STI.G " + Hex(kInt));
    Run(q, Typed(c.line));
    EXPECT_EQ(wide ? machine_->Read64(kQuad) : machine_->Read32(kQuad), c.value);
    EXPECT_EQ(machine_->Read16(kInt), c.count);
    // A bad keyboard item sets no file error.
    EXPECT_EQ(FileError(), 0);
  }
}

TEST_F(SystemFunctionsTest, KeyboardLineEchoesWithBackspaceAndStopsAtTheEdge) {
  ProgramBuilder q;
  // The prompt's cells are what backspace gives back.
  q.I(3).Op("STI.G $CursorX").I(0).Str("prompt").Op("SYSCALL PrintString");
  // Colours 14 on 1 make the typed cells' attribute 0x1E (background << 4 | foreground). Cells the
  // line does not touch keep attribute 7.
  q.I(3).Op("STI.G $CursorX").I(14).Op("STB.G $FgCol").I(1).Op("STB.G $BgCol");
  q.I(0).Op("LDS.G " + Hex(kVar)).Op("SYSCALL LineInput");
  // "ab" overwrites "pr". Three backspaces restore the two prompt cells, and the third does
  // nothing at the start of the line. The key 0x1FF adds nothing to the text.
  Run(q, {'a', 'b', kBackspace, kBackspace, kBackspace, 'x', ',', 0x1FF, 'y', kEnter});
  EXPECT_EQ(VarText(), "x,y");
  // "x,y" overwrites "pro", and "mpt" is what remains of the prompt.
  EXPECT_EQ(Row(0), "  x,ympt") << "backspace gave back the prompt's cells";
  EXPECT_EQ(console_->Buffer().At(2, 0).attr, 0x1E);
  EXPECT_EQ(console_->Buffer().At(5, 0).attr, 7);
  EXPECT_EQ(machine_->SysWord(sys::kCursorX), 1);
  EXPECT_EQ(machine_->SysWord(sys::kCursorY), 2);

  // The line ends at the right edge of its row; a cursor beyond the bottom scrolls first.
  ProgramBuilder edge;
  // Column 19 leaves two cells on the row, so only "ab" of "abcd" is taken. Row 8 lies below the 5
  // rows and scrolls.
  edge.I(kWidth - 1).Op("STI.G $CursorX").I(kHeight + 3).Op("STI.G $CursorY");
  edge.I(0).Op("LDS.G " + Hex(kVar)).Op("SYSCALL LineInput");
  Run(edge, Typed("abcd"));
  EXPECT_EQ(VarText(), "ab");
  // After the scroll and the line's Enter, the line sits one row above the bottom.
  EXPECT_EQ(Row(kHeight - 2), std::string(kWidth - 2, ' ') + "ab");
}

// A bound program waiting for a keyboard line whose input has ended gets an empty line instead
// of waiting for ever.
TEST(SystemFunctionsBound, KeyboardLineEndsWithTheInput) {
  ProgramBuilder p;
  // With no input at all, the line read returns empty; its echoed new line is the first "\n" of
  // the output.
  p.I(0).Op("LDS.G " + Hex(kVar)).Op("SYSCALL LineInput");
  p.I(0).Str("done").Op("SYSCALL PrintString").Op("LDS.G " + Hex(kVar)).Op("SYSCALL PrintString");
  const ProcessOutcome r = RunBound(p.Source());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "\ndone\n");
}

// A bound program reads keyboard lines until an empty one from standard input, a file or a
// pipe, far longer than the key queue: every line arrives whole. The screen echoes each line up
// to the console's width of 80, and the transcript shows the echo.
TEST(SystemFunctionsBound, KeyboardLinesFromLongInputAreNotLost) {
  const std::string program = R"(
loop:
    PUSHI 0
    LDS.G 0x2100
    SYSCALL LineInput
    LDS.G 0x2100
    LEN
    JNZ loop
    END
)";
  std::string manyLines;
  for (int i = 0; i < 1700; ++i) {
    // 1700 lines of 1 to 110 copies of a character cycling through 94 printable characters, from
    // '!' on. Lines over 80 test the echo's limit.
    manyLines += std::string(1 + (i * 37) % 110, static_cast<char>('!' + i % 94)) + "\n";
  }
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"a line filling the queue but for 7 keys", std::string(505, 'x') + "\nabcdefghij\n"},
      {"100 KB of lines", manyLines},
  };
  for (const Case& c : cases) {
    std::string expected;
    std::size_t start = 0;
    // The expected transcript is every input line cut to 80 characters, each followed by a new
    // line.
    for (std::size_t end; (end = c.input.find('\n', start)) != std::string::npos; start = end + 1) {
      expected += c.input.substr(start, std::min<std::size_t>(end - start, 80)) + "\n";
    }
    for (const bool throughPipe : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (throughPipe ? ", through a pipe" : ", from a file"));
      ProcessOutcome r = RunBoundFed(program, c.input, throughPipe);
      EXPECT_EQ(r.status, 0);
      while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
      r.output += '\n';
      // EXPECT_TRUE rather than EXPECT_EQ, so that a failure prints sizes and the first differing
      // offset instead of two 100 KB strings.
      EXPECT_TRUE(r.output == expected)
          << "output of " << r.output.size() << " bytes, expected " << expected.size()
          << "; first difference at byte "
          << std::mismatch(r.output.begin(), r.output.end(), expected.begin(), expected.end())
                     .first -
                 r.output.begin();
    }
  }
}

// ---- Lines and characters from files -----------------------------------------------------------

TEST_F(SystemFunctionsTest, LineInputAndInputCharsFromAHostFile) {
  // Lines end with "\r\n". The "\r\r\n" after "two, three" also ends a single line, so four
  // LineInputs read "one", "", "two, three" and "last".
  WriteAll(Path("text"), "one\r\n\r\ntwo, three\r\r\nlast");
  ProgramBuilder p = OpenFile1("text", kInput);
  for (std::uint32_t v = kVar; v < kVar + 16; v += 4) {
    p.I(1).Op("LDS.G " + Hex(v)).Op("SYSCALL LineInput");
  }
  // The fifth read meets the end of the file and sets feReadError.
  p.I(1).Op("LDS.G " + Hex(kVar + 16)).Op("SYSCALL LineInput");  // past the end: kept
  Run(p);
  EXPECT_EQ(VarText(kVar), "one");
  EXPECT_EQ(VarText(kVar + 4), "");
  // LINE INPUT keeps the comma that the INPUT statement would treat as a separator.
  EXPECT_EQ(VarText(kVar + 8), "two, three");
  EXPECT_EQ(VarText(kVar + 12), "last");
  EXPECT_EQ(FileError(), feReadError);

  WriteAll(Path("text"), "abcdef");
  ProgramBuilder c = OpenFile1("text", kInput);
  // Operands: character count 4, file number 1, then the variable.
  c.I(4).I(1).Op("LDS.G " + Hex(kVar)).Op("SYSCALL InputChars");
  c.I(4).I(1).Op("LDS.G " + Hex(kVar + 4)).Op("SYSCALL InputChars");
  Run(c);
  EXPECT_EQ(VarText(kVar), "abcd");
  EXPECT_EQ(VarText(kVar + 4), "") << "fewer than n bytes left";
  EXPECT_EQ(FileError(), feReadError);
}

// ---- Files and directories ---------------------------------------------------------------------

TEST_F(SystemFunctionsTest, FileFunctionsTakeTheirOperandsAndLeaveResults) {
  ProgramBuilder p;
  p.Str(Path("d")).Op("SYSCALL MkDir");
  // Record length 30, then the path, with the binary mode byte as operand. The resulting file
  // number 1 is left on the stack.
  p.I(30).Str(Path("d/b.bin")).Op("SYSCALL OpenFree, " + std::to_string(kBinary));
  p.Op("STI.G " + Hex(kInt));  // 1
  // Positions count from 1: "J" written at 2 turns "hello" into "hJllo", and the file's length
  // stays 5.
  p.I(1).Str("hello").Op("SYSCALL Put").I(1).L(2).Str("J").Op("SYSCALL PutAt");
  p.I(1).Op("SYSCALL Lof").Op("STL.G " + Hex(kLong));
  // Seek to 1 and read 3 gives "hJl"; Loc then reports 4, the next position.
  p.I(1).L(1).Op("SYSCALL Seek").I(1).I(3).Op("LDS.G " + Hex(kVar)).Op("SYSCALL Get");
  p.I(1).Op("SYSCALL Loc").Op("STL.G " + Hex(kLong + 4));
  // Reading 2 bytes at position 4 gives "lo", which reaches the end, so Eof reports true as
  // 0xFFFF.
  p.I(1).L(4).I(2).Op("LDS.G " + Hex(kVar + 4)).Op("SYSCALL GetAt");
  p.I(1).Op("SYSCALL Eof").Op("STI.G " + Hex(kInt + 2));
  // File 1 is still open here, so FreeFile returns 2.
  p.Op("SYSCALL FreeFile").Op("STI.G " + Hex(kInt + 4));
  p.I(1).Op("SYSCALL Close");
  p.Str(Path("d/b.bin")).Str(Path("d/c.bin")).Op("SYSCALL Name");
  p.Str(Path("d/*.bin")).Op("SYSCALL DirCount").Op("STI.G " + Hex(kInt + 6));
  p.I(1).Str(Path("d/*.bin")).Op("LDS.G " + Hex(kVar + 8)).Op("SYSCALL DirEntry");
  // A directory's attribute is 0x10.
  p.Str(Path("d")).Op("SYSCALL GetAttr").Op("STI.G " + Hex(kInt + 8));
  p.Str(Path("d/c.bin")).Op("SYSCALL Kill").Str(Path("d")).Op("SYSCALL RmDir");
  // An empty drive string gives the host's current directory.
  p.Str("").Op("LDS.G " + Hex(kVar + 12)).Op("SYSCALL CurDir");
  Run(p);
  EXPECT_EQ(FileError(), 0);
  EXPECT_EQ(machine_->Read16(kInt), 1);
  EXPECT_EQ(machine_->Read32(kLong), 5u);
  EXPECT_EQ(VarText(kVar), "hJl");
  EXPECT_EQ(machine_->Read32(kLong + 4), 4u);
  EXPECT_EQ(VarText(kVar + 4), "lo");
  EXPECT_EQ(machine_->Read16(kInt + 2), 0xFFFF);
  EXPECT_EQ(machine_->Read16(kInt + 4), 2);
  EXPECT_EQ(machine_->Read16(kInt + 6), 1);
  EXPECT_EQ(VarText(kVar + 8), "c.bin");
  EXPECT_EQ(machine_->Read16(kInt + 8), 0x10);
  EXPECT_FALSE(fs::exists(Path("d")));
  EXPECT_EQ(VarText(kVar + 12), fs::current_path().string());
}

TEST_F(SystemFunctionsTest, FailedFunctionsLeaveTheirNeutralResults) {
  ProgramBuilder full;
  // Files 1 to 32 are opened, so the next OpenFree finds no free number and returns 0xFFFF, as
  // does FreeFile.
  for (int i = 1; i <= 32; ++i) {
    full.I(i)
        .I(0)
        .Str(Path("f" + std::to_string(i)))
        .Op("SYSCALL Open, " + std::to_string(kOutput));
  }
  full.I(0)
      .Str(Path("g"))
      .Op("SYSCALL OpenFree, " + std::to_string(kOutput))
      .Op("STI.G " + Hex(kInt));
  full.Op("SYSCALL FreeFile").Op("STI.G " + Hex(kInt + 2));
  Run(full);
  EXPECT_EQ(machine_->Read16(kInt), 0xFFFF);
  EXPECT_EQ(machine_->Read16(kInt + 2), 0xFFFF);
  EXPECT_EQ(FileError(), feTooManyOpenFiles);

  ProgramBuilder p;
  // File 7 is not open: Lof gives 0xFFFFFFFF, Loc 0, Eof 0xFFFF. A missing path gives attribute 0
  // and a count of 0.
  p.I(7).Op("SYSCALL Lof").Op("STL.G " + Hex(kLong));
  p.I(7).Op("SYSCALL Loc").Op("STL.G " + Hex(kLong + 4));
  p.I(7).Op("SYSCALL Eof").Op("STI.G " + Hex(kInt));
  p.Str(Path("none")).Op("SYSCALL GetAttr").Op("STI.G " + Hex(kInt + 2));
  p.Str(Path("none/*")).Op("SYSCALL DirCount").Op("STI.G " + Hex(kInt + 4));
  p.Str("old").Op("LDS.G " + Hex(kVar)).Op("SASSIGN");
  // The failed Get still empties the variable rather than leaving "old".
  p.I(7).I(2).Op("LDS.G " + Hex(kVar)).Op("SYSCALL Get");
  // Alignment 17: refused before the record length and the file number are taken.
  p.I(0x1234).I(0x5678).B(17).Str(Path("a")).Op("SYSCALL OpenAligned, " + std::to_string(kOutput));
  // Both operands are still on the stack, so the stores take 0x5678 first and then 0x1234.
  p.Op("STI.G " + Hex(kInt + 6)).Op("STI.G " + Hex(kInt + 8));
  p.I(0).Op("SYSCALL Close");
  Run(p);
  EXPECT_EQ(machine_->Read32(kLong), 0xFFFFFFFFu);
  EXPECT_EQ(machine_->Read32(kLong + 4), 0u);
  EXPECT_EQ(machine_->Read16(kInt), 0xFFFF);
  EXPECT_EQ(machine_->Read16(kInt + 2), 0);
  EXPECT_EQ(machine_->Read16(kInt + 4), 0);
  EXPECT_EQ(VarText(), "");
  EXPECT_EQ(machine_->Read16(kInt + 6), 0x5678);
  EXPECT_EQ(machine_->Read16(kInt + 8), 0x1234);
  EXPECT_EQ(FileError(), feFileNotOpen) << "the first error is kept";

  ProgramBuilder align;
  // A refused OpenFreeAligned pushes no file number, so the next store takes the record length
  // 0x4321 left under it.
  align.I(0x4321).B(17).Str(Path("a")).Op("SYSCALL OpenFreeAligned, " + std::to_string(kOutput));
  align.Op("STI.G " + Hex(kInt));
  align.I(0).Op("SYSCALL Close");
  Run(align);
  EXPECT_EQ(machine_->Read16(kInt), 0x4321) << "nothing pushed, the record length stays";
  EXPECT_EQ(FileError(), feInvalidAlignment);
}

TEST(TypedItems, ConversionsOfTheRealTags) {
  // A tag 8 item with its Double in real. Whole values above the Long range, such as 2^31, give
  // the smallest Long rather than wrapping.
  TypedNumber n{8, 0, 2147483647.9};
  EXPECT_EQ(n.AsLong(), 2147483647);
  n.real = 2147483648.0;
  EXPECT_EQ(n.AsLong(), std::numeric_limits<std::int32_t>::min());
  // Truncation gives -2147483648 itself, and the smallest Long is also the out-of-range result, so
  // both rules agree here.
  n.real = -2147483648.9;
  EXPECT_EQ(n.AsLong(), std::numeric_limits<std::int32_t>::min());
  n.real = 0x1.ffffffp127;  // the first value that rounds beyond the largest Single
  EXPECT_TRUE(std::isinf(n.AsSingle()));
  // Just below the halfway point between the largest Single and 2^128, so it rounds down to the
  // largest finite Single.
  n.real = 0x1.fffffefffffffp127;
  EXPECT_EQ(n.AsSingle(), std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace kx::test
