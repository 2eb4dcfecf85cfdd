// String references, the shared string operations and the string instructions, run as small
// programs under the standard layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "machine/IntegerText.h"
#include "machine/Strings.h"
#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

using Program = ProgramBuilder;

// Builds a reference with 0xFFFF in its first field, the same form StoreString is given for a
// variable below, and copies exactly d.length bytes from StringBytes, so embedded zero bytes
// survive and cases such as UCaseStopsAtZero compare in full.
std::string DynamicText(TestMachine& m, std::uint32_t variable = kVar) {
  const StringData d = Resolve(m, {0xFFFF, variable});
  return std::string(reinterpret_cast<const char*>(StringBytes(m, d)), d.length);
}

// Copies exactly n raw bytes from address a, with no length word, so the zero padding of a
// fixed-length string shows up in the comparison.
std::string MemoryText(TestMachine& m, std::uint32_t a, std::uint32_t n) {
  return std::string(reinterpret_cast<const char*>(m.Memory() + a), n);
}

// ---- Instructions that store into a dynamic variable -------------------------------------

struct StoreCase {
  // Becomes the test's name suffix through the name generator passed to INSTANTIATE_TEST_SUITE_P.
  const char* name;
  std::function<void(Program&)> build;  // leaves nothing on the stack; result in kVar
  // Compared byte for byte with the text of the dynamic variable at kVar once the program has
  // ended.
  std::string expected;
};
class StringStore : public testing::TestWithParam<StoreCase> {};
// Each case must run to its end with no fatal error. The last check holds the build to its promise
// of an empty stack: sp must be back at codeLength.
TEST_P(StringStore, ResultInTheVariable) {
  Program p;
  GetParam().build(p);
  auto m = LoadProgram(p.Source());
  const RunOutcome r = RunProgram(*m);
  ASSERT_TRUE(r.ended) << r.fatal;
  EXPECT_EQ(DynamicText(*m), GetParam().expected);
  EXPECT_EQ(m->sp, m->codeLength);
}
// A substring instruction's reference, stored with SASSIGN.
std::function<void(Program&)> Sub(const std::string& s, std::function<void(Program&)> args,
                                  const std::string& op) {
  // Pushes s, then the instruction's own operands, then runs op. The reference op leaves is stored
  // into kVar by SASSIGN, so the test sees the substring as a plain string.
  return [=](Program& p) {
    p.Str(s);
    args(p);
    p.Op(op).Var().Op("SASSIGN");
  };
}
// MID's start is 1-based: "HELLO" from 2 for 3 gives "ELL". A count running past the end is
// clipped ("LO" from 4 for 99), and a start past the end gives "". SXOR keeps the longer operand's
// tail whichever side it is on. LTRIM and RTRIM drop zero bytes as well as spaces. UCASE stops at
// the first zero byte. STRS shows four decimals, and STRD gives 17 significant digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringStore,
    testing::Values(
        StoreCase{"Assign", [](Program& p) { p.Str("HELLO").Var().Op("SASSIGN"); }, "HELLO"},
        StoreCase{"AssignToItself",
                  [](Program& p) { p.Str("abc").Var().Op("SASSIGN").Var().Var().Op("SASSIGN"); },
                  "abc"},
        StoreCase{"Cat", [](Program& p) { p.Str("AB").Str("CD").Var().Op("SCAT"); }, "ABCD"},
        StoreCase{"XorLongerX",
                  [](Program& p) { p.Str("\x01\x02\x03").Str("\xFF").Var().Op("SXOR"); },
                  "\xFE\x02\x03"},
        StoreCase{"XorLongerY",
                  [](Program& p) { p.Str("\xFF").Str("\x01\x02\x03").Var().Op("SXOR"); },
                  "\xFE\x02\x03"},
        StoreCase{"Mid",
                  Sub(
                      "HELLO", [](Program& p) { p.I(2).I(3); }, "MID"),
                  "ELL"},
        StoreCase{"MidPastTheEnd",
                  Sub(
                      "HELLO", [](Program& p) { p.I(6).I(3); }, "MID"),
                  ""},
        StoreCase{"MidToTheEnd",
                  Sub(
                      "HELLO", [](Program& p) { p.I(4).I(99); }, "MID"),
                  "LO"},
        StoreCase{"Left",
                  Sub(
                      "HELLO", [](Program& p) { p.I(2); }, "LEFT"),
                  "HE"},
        StoreCase{"LeftLongerThanS",
                  Sub(
                      "HELLO", [](Program& p) { p.I(9); }, "LEFT"),
                  "HELLO"},
        StoreCase{"LeftZero",
                  Sub(
                      "HELLO", [](Program& p) { p.I(0); }, "LEFT"),
                  ""},
        StoreCase{"Right",
                  Sub(
                      "HELLO", [](Program& p) { p.I(3); }, "RIGHT"),
                  "LLO"},
        StoreCase{"LTrim",
                  Sub(
                      std::string("  x ", 4), [](Program&) {}, "LTRIM"),
                  "x "},
        StoreCase{"LTrimZeroBytes",
                  Sub(
                      std::string("\0 \0", 3), [](Program&) {}, "LTRIM"),
                  ""},
        StoreCase{"RTrim",
                  Sub(
                      std::string(" x\0 ", 4), [](Program&) {}, "RTRIM"),
                  " x"},
        StoreCase{"RTrimZeroBytes",
                  Sub(
                      std::string(3, '\0'), [](Program&) {}, "RTRIM"),
                  ""},
        StoreCase{"UCaseStopsAtZero",
                  [](Program& p) { p.Str(std::string("ab\0cd", 5)).Var().Op("UCASE"); },
                  std::string("AB\0cd", 5)},
        StoreCase{"LCase", [](Program& p) { p.Str("AbZ@[").Var().Op("LCASE"); }, "abz@["},
        StoreCase{"Fill", [](Program& p) { p.I(3).B('z').Var().Op("SFILL"); }, "zzz"},
        StoreCase{"StrL", [](Program& p) { p.L(static_cast<std::uint32_t>(-5)).Var().Op("STRL"); },
                  "-5"},
        StoreCase{"StrLMost", [](Program& p) { p.L(0x80000000u).Var().Op("STRL"); }, "-2147483648"},
        StoreCase{"HexL", [](Program& p) { p.L(0xFFFFFFFFu).Var().Op("HEXL"); }, "FFFFFFFF"},
        StoreCase{"HexLZero", [](Program& p) { p.L(0).Var().Op("HEXL"); }, "0"},
        StoreCase{"StrQ", [](Program& p) { p.Q(0x8000000000000000u).Var().Op("STRQ"); },
                  "-9223372036854775808"},
        StoreCase{"HexQ", [](Program& p) { p.Q(0x00ABCDEF01234567u).Var().Op("HEXQ"); },
                  "ABCDEF01234567"},
        StoreCase{"StrS", [](Program& p) { p.L(0x42C80000).Var().Op("STRS"); }, "100.0000"},
        StoreCase{"StrD", [](Program& p) { p.Q(0x3FB999999999999Au).Var().Op("STRD"); },
                  "0.10000000000000001"}),
    [](const auto& info) { return info.param.name; });

// A layout whose RAM heap holds strings of the maximum length.
std::string LargeLayout(const std::string& code) {
  // Wraps code in a program with a larger memory and a RAM heap big enough for a string of the
  // maximum length. The standard layout cannot hold one: see
  // NoBlockIsOutOfMemoryAndLeavesTheVariableEmpty.
  return ".memory 0x31000\n.entry start\n.code\nstart:\n" + code +
         "\n.data 0x2000, 0x2E000\n.block 0x2000\n .long 0, 0x2800, 0x30000, 0x30000\n"
         ".block 0x2800\n .long 0x8002D7FC\n"
         ".eepr 0x30000, 0x1000\n.block 0x30000\n .long 0x80000FFC\n";
}

// SFILL puts 32760 'a' bytes in kVar. SCAT then appends ten digits, giving 32770 bytes, which must
// be cut to 32767. The final SXOR combines kVar with kVar + 8 into kVar + 4, and its result must
// be cut the same way.
TEST(StringStore, ResultsAreCutAt32767Bytes) {
  auto m = LoadProgram(LargeLayout(Program()
                                       .I(32760)
                                       .B('a')
                                       .Var()
                                       .Op("SFILL")
                                       .Var()
                                       .Str("0123456789")
                                       .Var()
                                       .Op("SCAT")
                                       .Var()
                                       .Var(kVar + 8)
                                       .Var(kVar + 4)
                                       .Op("SXOR")
                                       .Source()));
  const RunOutcome r = RunProgram(*m);
  ASSERT_TRUE(r.ended) << r.fatal;
  const std::string text = DynamicText(*m);
  // The 32760 'a's fill offsets 0 to 32759. So substr(32750) is ten 'a's followed by the first 7
  // digits, which ends exactly at 32767.
  ASSERT_EQ(text.size(), 32767u);
  EXPECT_EQ(text.substr(32750), std::string(10, 'a') + "0123456");
  EXPECT_EQ(DynamicText(*m, kVar + 4), text);
}

// ---- Store result --------------------------------------------------------------------------

TEST(StoreResult, FixedLengthStringsArePaddedWithZerosOrCut) {
  // "abc" goes into a 5-byte field at kFixed, and "ABCDEFG" into a 5-byte field at kFixed + 8.
  auto m = LoadProgram(Program()
                           .Str("abc")
                           .Fixed(5)
                           .Op("SASSIGN")
                           .Str("ABCDEFG")
                           .Fixed(5, kFixed + 8)
                           .Op("SASSIGN")
                           .Source());
  // Fills the first field with 0xFF beforehand, so the zeros expected after "abc" must have been
  // written by the store and are not leftover memory.
  m->Write32(kFixed, 0xFFFFFFFF);
  m->Write8(kFixed + 4, 0xFF);
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(MemoryText(*m, kFixed, 5), std::string("abc\0\0", 5));
  // Reads one byte past the second field: the store writes only the first five letters and no
  // terminator, and that byte is expected to be zero.
  EXPECT_EQ(MemoryText(*m, kFixed + 8, 6), std::string("ABCDE\0", 6));
}

TEST(StoreResult, EmptyResultReleasesTheBlock) {
  // Assigning "" must give back the block that held "abc" rather than keep an empty block. The
  // handle word at kVar is left as 0.
  auto m =
      LoadProgram(Program().Str("abc").Var().Op("SASSIGN").Str("").Var().Op("SASSIGN").Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(m->Read32(kVar), 0u);
  EXPECT_EQ(m->Read32(kRamHeapStart), 0x800007FCu);  // one free block again
}

TEST(StoreResult, ReplacingReusesTheFreedBlockFirstFit) {
  // The second store must free the "abc" block and first-fit must hand that same block back. That
  // is why the handle is again kRamHeapStart + 2.
  auto m =
      LoadProgram(Program().Str("abc").Var().Op("SASSIGN").Str("xyz").Var().Op("SASSIGN").Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(m->Read32(kVar), kRamHeapStart + 2);
  EXPECT_EQ(DynamicText(*m), "xyz");
}

TEST(StoreResult, NoBlockIsOutOfMemoryAndLeavesTheVariableEmpty) {
  // A 5000-byte fill cannot be allocated in the standard layout's heap, so the run stops with
  // error 14. kVar, which held "abc" before, is left empty rather than keeping the old string.
  auto m = LoadProgram(
      Program().Str("abc").Var().Op("SASSIGN").I(5000).B('q').Var().Op("SFILL").Source());
  const RunOutcome r = RunProgram(*m);
  // rfind with position 0 can only match at the start, so this is a starts-with test on the fatal
  // message.
  EXPECT_EQ(r.fatal.rfind("PCode error 14 at", 0), 0u) << r.fatal;
  EXPECT_EQ(m->Read32(kVar), 0u);
}

TEST(StoreResult, SFreeReleasesAndEmpties) {
  // SFREE takes the variable's address as a long. The second SFREE meets an already empty variable
  // and must not stop the run.
  auto m = LoadProgram(
      Program().Str("abc").Var().Op("SASSIGN").L(kVar).Op("SFREE").L(kVar).Op("SFREE").Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(m->Read32(kVar), 0u);
  EXPECT_EQ(m->Read32(kRamHeapStart), 0x800007FCu);
}

TEST(StoreResult, StringOfATemporaryBlockVariableStaysInRam) {
  // "END" only gives a machine. StoreString is then called directly, with no program doing the
  // store.
  auto m = LoadProgram("END");
  // The second argument of AllocateEepromBlock decides whether the string lands in the RAM heap,
  // as for this holder, or in the EEPROM heap, as for permanent below.
  const std::uint32_t holder = m->AllocateEepromBlock(4, true);
  m->Write32(holder, 0);
  StoreString(*m, {0xFFFF, holder}, "hi");
  EXPECT_EQ(m->Read32(holder), kRamHeapStart + 2);
  const std::uint32_t permanent = m->AllocateEepromBlock(4, false);
  m->Write32(permanent, 0);
  StoreString(*m, {0xFFFF, permanent}, "hi");
  // The word read starts two bytes before the handle; its top two bits must be clear for the
  // permanent holder.
  EXPECT_EQ(m->Read32(m->Read32(permanent) + 2 - 4) & 0xC0000000u, 0u);  // permanent EEPROM
  EXPECT_GE(m->Read32(permanent), m->eepromHeapStart);
}

// ---- Instructions that push ----------------------------------------------------------------

struct PushCase {
  const char* name;
  std::function<void(Program&)> build;
  // Every byte left on the stack after the run, in order; multi-byte values appear high byte
  // first, so a length of 5 is {0, 5}.
  std::vector<std::uint8_t> stack;
};
class StringPush : public testing::TestWithParam<PushCase> {};
TEST_P(StringPush, Stack) {
  Program p;
  GetParam().build(p);
  auto m = LoadProgram(p.Source());
  const RunOutcome r = RunProgram(*m);
  ASSERT_TRUE(r.ended) << r.fatal;
  EXPECT_EQ(StackBytes(*m), GetParam().stack);
}
// LEN pushes a 2-byte length and ASC one byte. SCMP pushes 4 bytes: -1, 0 or 1, comparing bytes as
// unsigned, so "\x80" is above "\x7F" and a prefix is less. The VAL instructions push the value
// and then a 2-byte count of characters read. For " -12q" that is -12 and 4: space, sign and two
// digits. For "-g" under VALHL the count is 1, for the sign alone, and VALD of "-5" pushes a count
// of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringPush,
    testing::Values(
        PushCase{"Len", [](Program& p) { p.Str("HELLO").Op("LEN"); }, {0, 5}},
        PushCase{"LenOfEmptyVariable", [](Program& p) { p.Var().Op("LEN"); }, {0, 0}},
        PushCase{"Asc", [](Program& p) { p.Str("\xC1z").Op("ASC"); }, {0xC1}},
        PushCase{"CmpPrefixIsLess",
                 [](Program& p) { p.Str("XY").Str("XYZ").Op("SCMP"); },
                 {0xFF, 0xFF, 0, 0}},
        PushCase{
            "CmpUnsignedBytes", [](Program& p) { p.Str("b").Str("B").Op("SCMP"); }, {0, 1, 0, 0}},
        PushCase{
            "CmpHighByte", [](Program& p) { p.Str("\x80").Str("\x7F").Op("SCMP"); }, {0, 1, 0, 0}},
        PushCase{"CmpEmpty", [](Program& p) { p.Str("").Var().Op("SCMP"); }, {0, 0, 0, 0}},
        PushCase{
            "ValL", [](Program& p) { p.Str(" -12q").Op("VALL"); }, {0xFF, 0xFF, 0xFF, 0xF4, 0, 4}},
        PushCase{"ValLMinusMost",
                 [](Program& p) { p.Str("-2147483648").Op("VALL"); },
                 {0x80, 0, 0, 0, 0, 11}},
        PushCase{"ValHL", [](Program& p) { p.Str("ff").Op("VALHL"); }, {0, 0, 0, 0xFF, 0, 2}},
        PushCase{"ValHLPattern",
                 [](Program& p) { p.Str("FFFFFFFF").Op("VALHL"); },
                 {0xFF, 0xFF, 0xFF, 0xFF, 0, 8}},
        PushCase{"ValQ",
                 [](Program& p) { p.Str("-9223372036854775808").Op("VALQ"); },
                 {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 20}},
        PushCase{"ValHQ",
                 [](Program& p) { p.Str("-1").Op("VALHQ"); },
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 2}},
        PushCase{
            "ValS", [](Program& p) { p.Str("12.5E2xyz").Op("VALS"); }, {0x44, 0x9C, 0x40, 0, 0, 6}},
        PushCase{"ValDSignHasNoLength",
                 [](Program& p) { p.Str("-5").Op("VALD"); },
                 {0xC0, 0x14, 0, 0, 0, 0, 0, 0, 0, 0}},
        PushCase{"ValHLNoDigits", [](Program& p) { p.Str("-g").Op("VALHL"); }, {0, 0, 0, 0, 0, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(StringPush, OverflowIsReportedAfterThePushes) {
  // 99999999999 is 0x174876E7FF. The pushed value is its low 32 bits, and the count is its 11
  // characters.
  auto m = LoadProgram(Program().Str("99999999999").Op("VALL").Source());
  // With checking on, the error is raised only after both pushes, so the stack matches the
  // unchecked run.
  EXPECT_EQ(RunProgram(*m).fatal.rfind("PCode error 10 at", 0), 0u);
  EXPECT_EQ(StackBytes(*m), (std::vector<std::uint8_t>{0x48, 0x76, 0xE7, 0xFF, 0, 11}));
  // A fresh machine, because the first one stopped on the fatal error.
  m = LoadProgram(Program().Str("99999999999").Op("VALL").Source());
  m->overflowChecking = false;
  EXPECT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(StackBytes(*m), (std::vector<std::uint8_t>{0x48, 0x76, 0xE7, 0xFF, 0, 11}));
}

// ---- Errors ----------------------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  // Optional. When set, it runs after loading and before the run, so it can plant forged handles
  // and lengths the program will then read.
  std::function<void(TestMachine&)> setup;
  std::function<void(Program&)> build;
  int error;
};
class StringError : public testing::TestWithParam<ErrorCase> {};
TEST_P(StringError, RaisesTheError) {
  Program p;
  GetParam().build(p);
  auto m = LoadProgram(p.Source());
  if (GetParam().setup) GetParam().setup(*m);
  const RunOutcome r = RunProgram(*m);
  // Only the error number in the message's prefix is checked, again as a starts-with test.
  EXPECT_EQ(r.fatal.rfind("PCode error " + std::to_string(GetParam().error) + " at", 0), 0u)
      << r.fatal;
}
// MID with start 0 is a bad call because starts are 1-based. VALL of "4294967297" wraps to 1,
// which is in range, yet it still reports overflow, as does VALQ with a 20-digit value that wraps
// into range. STRS of the infinity bit pattern is an invalid real.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringError,
    testing::Values(
        ErrorCase{"MidStartZero", nullptr, [](Program& p) { p.Str("HELLO").I(0).I(1).Op("MID"); },
                  pcBadStringCall},
        ErrorCase{"MidNegativeCount", nullptr,
                  [](Program& p) { p.Str("HELLO").I(1).I(-1).Op("MID"); }, pcBadStringCall},
        ErrorCase{"LeftNegative", nullptr, [](Program& p) { p.Str("HELLO").I(-1).Op("LEFT"); },
                  pcBadStringCall},
        ErrorCase{"RightNegative", nullptr, [](Program& p) { p.Str("HELLO").I(-1).Op("RIGHT"); },
                  pcBadStringCall},
        ErrorCase{"FillNegative", nullptr, [](Program& p) { p.I(-1).B(1).Var().Op("SFILL"); },
                  pcBadStringCall},
        ErrorCase{"AscOfEmpty", nullptr, [](Program& p) { p.Var().Op("ASC"); }, pcBadStringCall},
        ErrorCase{"StrSOfInfinity", nullptr, [](Program& p) { p.L(0x7F800000).Var().Op("STRS"); },
                  pcInvalidReal},
        ErrorCase{"ValLOverflow", nullptr, [](Program& p) { p.Str("2147483648").Op("VALL"); },
                  pcOverflow},
        ErrorCase{"ValLWrapsBackIntoRange", nullptr,
                  [](Program& p) { p.Str("4294967297").Op("VALL"); }, pcOverflow},
        ErrorCase{"ValQTwentyDigitsWrapIntoRange", nullptr,
                  [](Program& p) { p.Str("18446744073709551617").Op("VALQ"); }, pcOverflow},
        // References the program forged: never a read outside memory or a huge copy.
        ErrorCase{"DynamicLengthAbove32767",
                  [](TestMachine& m) {
                    // Points kVar's handle at 0x2300 and writes a length of 0x8000 there, one more
                    // than the 32767 maximum.
                    m.Write32(kVar, 0x2300);
                    m.Write16(0x2300, 0x8000);
                  },
                  [](Program& p) { p.Var().Op("LEN"); }, pcInvalidAddress},
        ErrorCase{"DynamicBytesPastMemoryEnd",
                  [](TestMachine& m) {
                    // A length of 0x20 at 0x3FF0, which the case expects to reach past the end of
                    // memory, so the copy made by SASSIGN must be refused.
                    m.Write32(kVar, 0x3FF0);
                    m.Write16(0x3FF0, 0x20);
                  },
                  [](Program& p) { p.Var().Var(kVar + 4).Op("SASSIGN"); }, pcInvalidAddress},
        ErrorCase{"HandlePastMemoryEnd", [](TestMachine& m) { m.Write32(kVar, 0xFFFFFFFF); },
                  [](Program& p) { p.Var().Op("LEN"); }, pcInvalidAddress},
        ErrorCase{"VariablePastMemoryEnd", nullptr, [](Program& p) { p.Var(0x3FFE).Op("LEN"); },
                  pcInvalidAddress},
        ErrorCase{"FixedPastMemoryEnd", nullptr,
                  [](Program& p) { p.Fixed(0x7FFF, 0x3F00).Op("LTRIM"); }, pcInvalidAddress},
        ErrorCase{"FixedDestinationPastMemoryEnd", nullptr,
                  [](Program& p) { p.Str("a").Fixed(0x20, 0xFFFFFFF0).Op("SASSIGN"); },
                  pcInvalidAddress}),
    [](const auto& info) { return info.param.name; });

// ---- Integer text ----------------------------------------------------------------------------

struct ScanCase {
  const char* text;
  int bits;
  bool hex;
  std::uint64_t value;
  std::uint32_t consumed;
  // Expected overflow flag. The value is still checked when it is set, because it holds the
  // wrapped result rather than 0.
  bool overflow;
};
class IntegerTextScan : public testing::TestWithParam<ScanCase> {};
TEST_P(IntegerTextScan, ValueCountAndOverflow) {
  const ScanCase& c = GetParam();
  // The same case table drives both scanners; bits selects 32- or 64-bit wrapping.
  const ScannedInteger r = c.hex ? ScanHex(c.text, c.bits) : ScanDecimal(c.text, c.bits);
  EXPECT_EQ(r.value, c.value);
  EXPECT_EQ(r.consumed, c.consumed);
  EXPECT_EQ(r.overflow, c.overflow);
}
// Leading spaces are skipped and repeated minus signs are accepted: "--7" reads 7 over 3
// characters. A plus sign is not accepted, so "+5" reads nothing. " - " consumes 3 characters with
// no digits and gives 0. On overflow the value wraps: "-2147483649" gives 0x7FFFFFFF. Leading
// zeros never overflow, and hex stops at the first non-hex character, so "fG" reads 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerTextScan,
    testing::Values(ScanCase{" -12q", 32, false, 0xFFFFFFF4u, 4, false},
                    ScanCase{"--7", 32, false, 7, 3, false}, ScanCase{"x", 32, false, 0, 0, false},
                    ScanCase{" - ", 32, false, 0, 3, false}, ScanCase{"+5", 32, false, 0, 0, false},
                    ScanCase{"2147483647", 32, false, 0x7FFFFFFF, 10, false},
                    ScanCase{"2147483648", 32, false, 0x80000000u, 10, true},
                    ScanCase{"-2147483648", 32, false, 0x80000000u, 11, false},
                    ScanCase{"-2147483649", 32, false, 0x7FFFFFFF, 11, true},
                    ScanCase{"4294967296", 32, false, 0, 10, true},
                    ScanCase{"9223372036854775807", 64, false, 0x7FFFFFFFFFFFFFFF, 19, false},
                    ScanCase{"9223372036854775808", 64, false, 0x8000000000000000, 19, true},
                    ScanCase{"-9223372036854775808", 64, false, 0x8000000000000000, 20, false},
                    ScanCase{"18446744073709551616", 64, false, 0, 20, true},
                    ScanCase{"36893488147419103233", 64, false, 1, 20, true},
                    ScanCase{"000000000000000000000000000001", 64, false, 1, 30, false},
                    ScanCase{"ff", 32, true, 0xFF, 2, false},
                    ScanCase{"FFFFFFFF", 32, true, 0xFFFFFFFF, 8, false},
                    ScanCase{"-80000000", 32, true, 0x80000000, 9, false},
                    ScanCase{"-80000001", 32, true, 0x7FFFFFFF, 9, true},
                    ScanCase{"123456789", 32, true, 0x23456789, 9, true},
                    ScanCase{"100000000", 32, true, 0, 9, true},
                    ScanCase{"0000000000ff", 32, true, 0xFF, 12, false},
                    ScanCase{"fG", 32, true, 0xF, 1, false},
                    ScanCase{"FFFFFFFFFFFFFFFF", 64, true, ~std::uint64_t{0}, 16, false},
                    ScanCase{"10000000000000000", 64, true, 0, 17, true}));

// DecimalText takes signed values down to INT64_MIN. HexText writes uppercase digits with no
// leading zeros, but still writes "0" for zero.
TEST(IntegerText, Formats) {
  EXPECT_EQ(DecimalText(0), "0");
  EXPECT_EQ(DecimalText(-5), "-5");
  EXPECT_EQ(DecimalText(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(HexText(0), "0");
  EXPECT_EQ(HexText(0xFFFFFFFF), "FFFFFFFF");
  EXPECT_EQ(HexText(0x0A0B), "A0B");
}

}  // namespace
}  // namespace kx::test
