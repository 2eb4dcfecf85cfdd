// Library 14 reached from P-code: each function through its stack layout, LibError codes and
// the edits stored back into the program's string.
#include <gtest/gtest.h>

#include <functional>

#include "libraries/LibraryProgramSupport.h"
#include "libraries/LibraryTestSupport.h"
#include "support/ProgramBuilder.h"

namespace kx::test {
namespace {

// Turns hex text into a std::string holding the raw bytes, the form Str pushes.
std::string Raw(const char* hex) {
  const Bytes b = Hex(hex);
  return {b.begin(), b.end()};
}

std::int16_t SlotAt(TestMachine& m, std::uint32_t n) {
  return static_cast<std::int16_t>(m.Read16(m.sp - n));
}

// A program that does not end is recorded as a failure, but the machine is still returned for the
// checks.
std::unique_ptr<TestMachine> RunBuilt(const ProgramBuilder& p) {
  auto m = LoadProgram(p.Source());
  const RunOutcome r = RunProgram(*m);
  EXPECT_TRUE(r.ended) << r.fatal;
  return m;
}

// s$ := the bytes, as the dynamic variable kVar.
ProgramBuilder WithString(const char* hex) {
  ProgramBuilder p;
  p.Str(Raw(hex)).Var().Op("SASSIGN");
  return p;
}

TEST(TlvLibrary, Build) {
  const struct {
    const char* name;
    int tag;
    std::string value;
    std::string expected;
    std::uint16_t libError;
  } cases[] = {
      {"one-byte tag", 0x6F, Raw("AABB"), "6f02aabb", 0},
      {"200-byte value", 0x6F, std::string(200, 'x'), "6f81c8", 0},
      {"incomplete tag 1F", 0x1F, Raw("AA"), "", 0x4E04},
      {"two-byte tag as a negative Integer", -24830, "", "9f0200", 0},
  };
  // The 1F case is a first tag byte whose low five bits are all set, announcing more tag bytes
  // that never come. -24830 as a 16-bit word is 0x9F02, so that case builds a two-byte tag.
  for (const auto& c : cases) {
    // r$ starts as 11, so the failing case shows it emptied.
    ProgramBuilder p = WithString("11");  // r$ starts non-empty
    // Function 21 takes the output variable, the tag as an Integer and the value.
    p.Var().I(c.tag).Str(c.value).Call(14, 21);
    auto m = RunBuilt(p);
    // Only the expected number of hex digits is compared, so the 200-byte case checks just its
    // header: 200 = 0xC8 needs the long form 81 C8.
    EXPECT_EQ(c.expected, ToHex(DynamicString(*m, kVar)).substr(0, c.expected.size())) << c.name;
    if (c.libError != 0) {
      EXPECT_TRUE(DynamicString(*m, kVar).empty()) << c.name;
    }
    EXPECT_EQ(c.libError, LibErrorAfter(*m)) << c.name;
  }
}

TEST(TlvLibrary, RangesAndReading) {
  // Two padding zeros, then 5A with length 01 and value 11. Positions count from 1, so the tag is
  // at 3, the length at 4 and the value at 5.
  const std::string s = Raw("00005A0111");
  {  // 1: whole string; 2: empty range at A's start
    ProgramBuilder p;
    // Function 1 returns the whole string as start 1, length 5, read 18 and 16 below sp. Function
    // 2 returns the empty range starting at 3.
    p.I(0).I(0).Str(s).Call(14, 1).I(3).I(7).I(9).I(9).Call(14, 2);
    auto m = RunBuilt(p);
    EXPECT_EQ(1, SlotAt(*m, 18));
    EXPECT_EQ(5, SlotAt(*m, 16));
    EXPECT_EQ(3, SlotAt(*m, 4));
    EXPECT_EQ(0, SlotAt(*m, 2));
  }
  {  // 3: first element skips padding
    ProgramBuilder p;
    // Over the range (1, 5), function 3 skips the two zeros and reports tag 5A, value start 5 and
    // length 1.
    p.I(0).I(1).I(5).I(9).I(9).Str(s).Call(14, 3);
    auto m = RunBuilt(p);
    EXPECT_EQ(0x5A, SlotAt(*m, 16));
    EXPECT_EQ(5, SlotAt(*m, 10));
    EXPECT_EQ(1, SlotAt(*m, 8));
  }
  {  // 11: whole string as 1; 12: first element of the string
    ProgramBuilder p;
    p.I(0).I(0).Str(s).Call(14, 11).I(0).I(0).I(0).Str(s).Call(14, 12);
    auto m = RunBuilt(p);
    EXPECT_EQ(5, SlotAt(*m, 20));
    EXPECT_EQ(0x5A, SlotAt(*m, 12));
    EXPECT_EQ(5, SlotAt(*m, 10));
    EXPECT_EQ(1, SlotAt(*m, 8));
  }
  {  // 4 with B = (0, 0): nothing, cleared outputs
    ProgramBuilder p;
    // With an empty B the tag reads 0, and no LibError is set.
    p.I(7).I(1).I(5).I(0).I(0).Str(s).Call(14, 4);
    auto m = RunBuilt(p);
    EXPECT_EQ(0, SlotAt(*m, 16));
    EXPECT_EQ(0, LibErrorAfter(*m));
  }
}

struct ErrorCase {
  const char* name;
  std::function<void(ProgramBuilder&)> pushes;
  std::uint16_t libError;
};

TEST(TlvLibrary, FormatAndTagErrors) {
  // Two elements, 5A 01 11 and 5B 01 22, six bytes in all.
  const std::string two = Raw("5A01115B0122");
  // Length bytes 80 and 85 are refused, as is a length of 02 with only one byte left. The range
  // (2, 6) ends one byte past the six-byte string.
  const ErrorCase cases[] = {
      {"3: length 80", [](auto& p) { p.I(0).I(1).I(2).I(0).I(0).Str(Raw("5A80")).Call(14, 3); },
       0x4E01},
      {"3: length 85", [](auto& p) { p.I(0).I(1).I(3).I(0).I(0).Str(Raw("5A8501")).Call(14, 3); },
       0x4E01},
      {"3: length beyond the range",
       [](auto& p) { p.I(0).I(1).I(3).I(0).I(0).Str(Raw("5A0211")).Call(14, 3); }, 0x4E01},
      {"3: tag 1F 00", [](auto& p) { p.I(0).I(1).I(4).I(0).I(0).Str(Raw("1F0001AA")).Call(14, 3); },
       0x4E04},
      {"3: A past the string", [&](auto& p) { p.I(0).I(2).I(6).I(0).I(0).Str(two).Call(14, 3); },
       0x4E01},
      {"4: B before A", [&](auto& p) { p.I(0).I(4).I(3).I(1).I(1).Str(two).Call(14, 4); }, 0x4E01},
      {"4: B past A", [&](auto& p) { p.I(0).I(1).I(3).I(3).I(2).Str(two).Call(14, 4); }, 0x4E01},
      {"4: negative B length", [&](auto& p) { p.I(0).I(1).I(6).I(3).I(-1).Str(two).Call(14, 4); },
       0x4E01},
      {"12: only padding", [](auto& p) { p.I(0).I(0).I(0).Str(Raw("0000")).Call(14, 12); }, 0x4E01},
      {"40: not an element's value", [&](auto& p) { p.I(2).I(1).Str(two).Call(14, 40); }, 0x4E01},
  };
  for (const ErrorCase& c : cases) {
    ProgramBuilder p;
    c.pushes(p);
    EXPECT_EQ(c.libError, LibErrorAfter(*RunBuilt(p))) << c.name;
  }
}

TEST(TlvLibrary, FindNextLastAndWalk) {
  // E1 { 9F02 01 11, 5A 00, 9F02 01 22 }
  const std::string s = Raw("E10A9F0201115A009F020122");
  {  // 5: first 9F02 at A's level, named as -24830
    ProgramBuilder p;
    // The first 9F02's value starts at 6 with length 1; -24830 is 0x9F02 as a 16-bit word.
    p.I(0).I(3).I(10).I(0).I(0).I(-24830).Str(s).Call(14, 5);
    auto m = RunBuilt(p);
    EXPECT_EQ(-1, SlotAt(*m, 18));
    EXPECT_EQ(6, SlotAt(*m, 12));
    EXPECT_EQ(1, SlotAt(*m, 10));
  }
  {  // 6 from the first match; 7 the last
    ProgramBuilder p;
    // Function 6 resumes after the value (6, 1) and finds the second 9F02 at 12; function 7
    // returns the last one, also at 12.
    p.I(0).I(3).I(10).I(6).I(1).I(-24830).Str(s).Call(14, 6);
    p.I(0).I(3).I(10).I(0).I(0).I(-24830).Str(s).Call(14, 7);
    auto m = RunBuilt(p);
    EXPECT_EQ(-1, SlotAt(*m, 36));
    EXPECT_EQ(12, SlotAt(*m, 30));
    EXPECT_EQ(-1, SlotAt(*m, 18));
    EXPECT_EQ(12, SlotAt(*m, 12));
  }
  {  // 5 at the top level does not look inside E1
    ProgramBuilder p;
    // Over (1, 12) only E1 is at the top level, so the 5A inside it is not found.
    p.I(0).I(1).I(12).I(0).I(0).I(0x5A).Str(s).Call(14, 5);
    EXPECT_EQ(0, SlotAt(*RunBuilt(p), 18));
  }
  // 13: the walk from the whole string visits E1, then each child, the empty one included.
  std::vector<int> tags;
  std::int16_t start = 1, length = 12;
  // Each step passes back the previous answer's start and length. A tag of 0 ends the walk, and
  // five rounds allow four elements plus that end.
  for (int i = 0; i < 5; ++i) {
    ProgramBuilder p;
    p.I(0).I(start).I(length).Str(s).Call(14, 13);
    auto m = RunBuilt(p);
    if (SlotAt(*m, 12) == 0) break;
    // Read as unsigned, so 9F02 compares as 0x9F02 and not as a negative number.
    tags.push_back(static_cast<std::uint16_t>(SlotAt(*m, 12)));
    start = SlotAt(*m, 10);
    length = SlotAt(*m, 8);
  }
  EXPECT_EQ((std::vector<int>{0xE1, 0x9F02, 0x5A, 0x9F02}), tags);
}

TEST(TlvLibrary, EditsStoreTheStringBack) {
  {  // 31 into E1's value, 40 on the new element, then 33 and 32
    ProgramBuilder p = WithString("E1035A0111");
    // Function 31 inserts 5B 01 22 at position 3, the start of E1's value; E1's length grows from
    // 03 to 06.
    p.I(3).I(3).I(3).I(0x5B).Str(Raw("22")).Var().Call(14, 31);
    auto m = RunBuilt(p);
    EXPECT_EQ("e1065b01225a0111", ToHex(DynamicString(*m, kVar)));
  }
  {
    ProgramBuilder p = WithString("E1035A0111");
    // Given position 5, function 40 returns the whole element 5A 01 11: start 3, length 3.
    p.I(5).I(0).Var().Call(14, 40);
    auto m = RunBuilt(p);
    EXPECT_EQ(3, SlotAt(*m, 10));
    EXPECT_EQ(3, SlotAt(*m, 8));
  }
  {
    ProgramBuilder p = WithString("E1035A0111");
    // Function 33 replaces that element with 5B AA BB. E1's length becomes 04, and the new value
    // sits at 5 with length 2.
    p.I(5).I(1).I(0x5B).Str(Raw("AABB")).Var().Call(14, 33);
    auto m = RunBuilt(p);
    EXPECT_EQ("e1045b02aabb", ToHex(DynamicString(*m, kVar)));
    EXPECT_EQ(5, SlotAt(*m, 18));
    EXPECT_EQ(2, SlotAt(*m, 16));
  }
  {
    ProgramBuilder p = WithString("E1035A0111");
    // Function 32 removes the element, leaving E1 empty.
    p.I(5).I(1).Var().Call(14, 32);
    auto m = RunBuilt(p);
    EXPECT_EQ("e100", ToHex(DynamicString(*m, kVar)));
    EXPECT_EQ(0, SlotAt(*m, 10));
  }
  {  // P outside R: 0x4E01 and nothing changes
    ProgramBuilder p = WithString("E1035A0111");
    // The range (3, 3) ends at 5, so position 7 lies outside it.
    p.I(3).I(3).I(7).I(0x5B).Str("").Var().Call(14, 31);
    auto m = RunBuilt(p);
    EXPECT_EQ(0x4E01, LibErrorAfter(*m));
    EXPECT_EQ("e1035a0111", ToHex(DynamicString(*m, kVar)));
  }
}

TEST(TlvLibrary, UnknownFunctionIsPCodeError21) {
  ProgramBuilder p;
  // 99 is not a function of library 14.
  p.Call(14, 99);
  auto m = LoadProgram(p.Source());
  EXPECT_EQ("21", PCodeErrorOf(RunProgram(*m)));
}

}  // namespace
}  // namespace kx::test
