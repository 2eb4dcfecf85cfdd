// Array descriptors and the array instructions, run as small programs under the standard
// layout (RAM heap 0x2800..0x3000). Descriptors are written into memory after loading.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

// Every program below pushes this address as the literal 0x2100, so moving the descriptor means
// editing those code strings too.
constexpr std::uint32_t kDesc = 0x2100;        // descriptor in RAM
// StaticArray puts the size word 4 bytes below the data.
constexpr std::uint32_t kStaticData = 0x2300;  // static data; its size word at 0x22FC
constexpr std::uint8_t kDynamic = 0x80;

using Bounds = std::vector<std::pair<std::int32_t, std::int32_t>>;

void WriteDescriptor(TestMachine& m, std::uint32_t at, std::uint32_t data, std::uint32_t element,
                     std::uint8_t dimensionByte, const Bounds& bounds) {
  m.Write32(at, data);
  m.Write32(at + 4, element);
  m.Write8(at + 8, dimensionByte);
  for (std::size_t j = 0; j < bounds.size(); ++j) {
    m.Write32(at + 9 + 8 * j, static_cast<std::uint32_t>(bounds[j].first));
    m.Write32(at + 13 + 8 * j, static_cast<std::uint32_t>(bounds[j].second));
  }
}

// A static array at kStaticData with its size word.
void StaticArray(TestMachine& m, std::uint32_t element, const Bounds& bounds, std::uint32_t size) {
  WriteDescriptor(m, kDesc, kStaticData, element, static_cast<std::uint8_t>(bounds.size()), bounds);
  m.Write32(kStaticData - 4, size);
}

// Gives the big-endian bytes that StackBytes is compared against; for example 0x2308 becomes {00,
// 00, 23, 08}.
std::vector<std::uint8_t> Long(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// ---- Element addresses -----------------------------------------------------------------------

struct ElementCase {
  const char* name;
  const char* code;  // pushes the indices; the descriptor push and ELEMI/ELEML follow
  const char* op;
  std::uint32_t element;
  Bounds bounds;
  std::uint32_t data;
  std::string outcome;  // "ended" or the P-code error number
  // Checked only when outcome is "ended".
  std::uint32_t address;
};
class ArrayElement : public testing::TestWithParam<ElementCase> {};
TEST_P(ArrayElement, AddressOrError) {
  const ElementCase& c = GetParam();
  // The descriptor is written after loading and before running, so the program finds it when ELEMI
  // or ELEML executes.
  auto m = LoadProgram(std::string(c.code) + "\n PUSHL 0x2100\n " + c.op + "\n END");
  WriteDescriptor(*m, kDesc, c.data, c.element, static_cast<std::uint8_t>(c.bounds.size()),
                  c.bounds);
  const RunOutcome r = RunProgram(*m);
  ASSERT_EQ(PCodeErrorOf(r), c.outcome);
  if (c.outcome == "ended") {
    EXPECT_EQ(StackBytes(*m), Long(c.address));
  }
}
// The expected addresses show that the first index varies fastest. In TwoDimensions, indices (2,1)
// with bounds {1..3},{0..4} give (2-1) + (1-0)*3 = 4 elements, times 2 bytes, which is 0x2308. In
// LastElement, (3,4) gives (2 + 4*3)*2 = 28. Error 7 is an index outside its bounds, 17 is a zero
// data pointer, and 23 is an address past memory.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArrayElement,
    testing::Values(
        ElementCase{"TwoDimensions",
                    "PUSHI 2\n PUSHI 1",
                    "ELEMI",
                    2,
                    {{1, 3}, {0, 4}},
                    0x2300,
                    "ended",
                    0x2308},
        ElementCase{"LastElement",
                    "PUSHI 3\n PUSHI 4",
                    "ELEMI",
                    2,
                    {{1, 3}, {0, 4}},
                    0x2300,
                    "ended",
                    0x2300 + 2 * 14},
        ElementCase{"LongNegativeBounds",
                    "PUSHL -5\n PUSHL 7",
                    "ELEML",
                    4,
                    {{-5, 5}, {7, 7}},
                    0x2300,
                    "ended",
                    0x2300},
        ElementCase{
            "BelowLowerBound", "PUSHI 0\n PUSHI 1", "ELEMI", 2, {{1, 3}, {0, 4}}, 0x2300, "7", 0},
        ElementCase{
            "AboveUpperBound", "PUSHI 1\n PUSHI 5", "ELEMI", 2, {{1, 3}, {0, 4}}, 0x2300, "7", 0},
        ElementCase{"DeletedArray", "PUSHI 1", "ELEMI", 2, {{1, 3}}, 0, "17", 0},
        ElementCase{"ElementPastMemoryEnd", "PUSHI 10", "ELEMI", 4, {{0, 100}}, 0x3FF0, "23", 0},
        // Bounds a program forged: the offset must not wrap back into memory.
        ElementCase{"HugeOffsetDoesNotWrap",
                    "PUSHL 0x7FFFFFFF\n PUSHL 0x7FFFFFFF\n PUSHL 1",
                    "ELEML",
                    1,
                    {{INT32_MIN, INT32_MAX}, {INT32_MIN, INT32_MAX}, {0, 1}},
                    0x2300,
                    "23",
                    0}),
    [](const auto& info) { return info.param.name; });

TEST(ArrayDescriptor, BadDimensionCountIsFatal) {
  // Count 0 (0x80 with no count bits) and count 33 are both fatal rather than P-code errors; the
  // message prints the count as two hex digits.
  for (auto [byte, text] : {std::pair<std::uint8_t, const char*>{0x80, "00"}, {33, "21"}}) {
    auto m = LoadProgram("PUSHI 1\n PUSHL 0x2100\n ELEMI\n END");
    WriteDescriptor(*m, kDesc, kStaticData, 1, byte, {});
    EXPECT_EQ(RunProgram(*m).fatal,
              std::string("Invalid array descriptor at address 00002100 (nDims = ") + text + ")");
  }
}

TEST(ArrayDescriptor, DescriptorOutsideMemoryIsInvalidAddress) {
  auto m = LoadProgram("PUSHI 1\n PUSHL 0x3FF0\n ELEMI\n END");
  // The second case uses 0xFFFFFFFC, where the descriptor itself would wrap past the end of the
  // address space.
  WriteDescriptor(*m, 0x3FF0, kStaticData, 1, 1, {});  // its bounds would lie past the end
  EXPECT_EQ(PCodeErrorOf(RunProgram(*m)), "23");
  m = LoadProgram("PUSHI 1\n PUSHL 0xFFFFFFFC\n ELEMI\n END");
  EXPECT_EQ(PCodeErrorOf(RunProgram(*m)), "23");
}

// ---- Dimension check and bounds -----------------------------------------------------------

struct BoundCase {
  const char* name;
  const char* code;
  std::uint32_t data;
  std::string outcome;
  std::vector<std::uint8_t> stack;
};
class ArrayBound : public testing::TestWithParam<BoundCase> {};
TEST_P(ArrayBound, ValueOrError) {
  const BoundCase& c = GetParam();
  auto m = LoadProgram(std::string(c.code) + "\n END");
  // Every bound case shares this two-dimensional descriptor. The upper bound 70000 (0x11170) shows
  // that LBOUND and UBOUND push only 16 bits, so it reads back as 0x1170. The lower bound -3
  // pushes 0xFFFD.
  WriteDescriptor(*m, kDesc, c.data, 2, 2, {{-3, 70000}, {1, 9}});
  const RunOutcome r = RunProgram(*m);
  ASSERT_EQ(PCodeErrorOf(r), c.outcome);
  if (c.outcome == "ended") {
    EXPECT_EQ(StackBytes(*m), c.stack);
  }
}
// Dimensions are numbered from 1, so 0 or 3 against two dimensions raises 12. DIMCHK leaves the
// 4-byte descriptor address on the stack.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArrayBound,
    testing::Values(
        BoundCase{"Lower", "PUSHB 1\n PUSHL 0x2100\n LBOUND", 0x2300, "ended", {0xFF, 0xFD}},
        BoundCase{
            "UpperLow16Bits", "PUSHB 1\n PUSHL 0x2100\n UBOUND", 0x2300, "ended", {0x11, 0x70}},
        BoundCase{"SecondDimension", "PUSHB 2\n PUSHL 0x2100\n UBOUND", 0x2300, "ended", {0, 9}},
        BoundCase{"DimensionZero", "PUSHB 0\n PUSHL 0x2100\n LBOUND", 0x2300, "12", {}},
        BoundCase{"DimensionPastCount", "PUSHB 3\n PUSHL 0x2100\n LBOUND", 0x2300, "12", {}},
        BoundCase{"Deleted", "PUSHB 1\n PUSHL 0x2100\n LBOUND", 0, "17", {}},
        BoundCase{
            "DimCheckKeepsAddress", "PUSHL 0x2100\n DIMCHK 2", 0x2300, "ended", {0, 0, 0x21, 0}},
        BoundCase{"DimCheckMismatch", "PUSHL 0x2100\n DIMCHK 1", 0x2300, "12", {}}),
    [](const auto& info) { return info.param.name; });

// ---- Redimension -------------------------------------------------------------------------------

TEST(ArrayRedim, AllocatesZeroedDataAndWritesTheBounds) {
  const char* redim = "PUSHI 0\n PUSHI 9\n PUSHI 1\n PUSHI 3\n PUSHL 0x2100\n REDIMI\n";
  auto m = LoadProgram(std::string(redim) + " PUSHL 0x11223344\n STL.G 0x2804\n" + redim + " END");
  WriteDescriptor(*m, kDesc, 0, 2, kDynamic | 2, {{0, 0}, {0, 0}});
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(m->Read32(kDesc), 0x2804u);  // the first block again: the old one was released
  // The block header holds 10 * 3 elements * 2 bytes = 60.
  EXPECT_EQ(m->Read32(0x2800), 60u);
  EXPECT_EQ(m->Read32(0x2804), 0u);
  EXPECT_EQ(m->Read32(kDesc + 9), 0u);
  EXPECT_EQ(m->Read32(kDesc + 13), 9u);
  EXPECT_EQ(m->Read32(kDesc + 17), 1u);
  EXPECT_EQ(m->Read32(kDesc + 21), 3u);
}

TEST(ArrayRedim, DescriptorInTheEepromRegionGetsAPermanentEepromBlock) {
  auto m = LoadProgram("PUSHL -1\n PUSHL 1\n PUSHL 0x3F00\n REDIML\n END");
  m->Write32(0x3000, 0x80000EFC);  // the EEPROM heap ends before the descriptor
  m->eepromEnd = 0x3F00;
  WriteDescriptor(*m, 0x3F00, 0, 4, kDynamic | 1, {{0, 0}});
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(m->Read32(0x3F00), 0x3004u);
  // The bounds -1..1 with 4-byte elements give 3 * 4 = 12 bytes, placed just after the header at
  // 0x3000.
  EXPECT_EQ(m->Read32(0x3000), 12u);
}

struct RedimErrorCase {
  const char* name;
  const char* code;  // pushes the bounds
  const char* op;
  std::uint32_t element;
  std::uint8_t dimensionByte;
  std::string error;
};
class ArrayRedimError : public testing::TestWithParam<RedimErrorCase> {};
TEST_P(ArrayRedimError, RaisesAndLeavesNoData) {
  const RedimErrorCase& c = GetParam();
  auto m = LoadProgram(std::string(c.code) + "\n PUSHL 0x2100\n " + c.op + "\n END");
  // Every case gets a real 8-byte data block, so the checks below show that a failing redimension
  // releases the old data and zeroes the pointer.
  const Bounds bounds(c.dimensionByte & 0x7F, {0, 0});
  WriteDescriptor(*m, kDesc, m->AllocateRamBlock(8), c.element, c.dimensionByte, bounds);
  const RunOutcome r = RunProgram(*m);
  ASSERT_EQ(PCodeErrorOf(r), c.error) << r.fatal;
  EXPECT_EQ(m->Read32(kDesc), 0u);
  // 0x7FC is the 0x800-byte RAM heap minus its 4-byte header; this one-block word is what every
  // release test expects.
  EXPECT_EQ(m->Read32(kRamHeapStart), 0x800007FCu);  // the old data block was released
}
// 4 * 2^30 is 2^32 bytes. 0x10000 elements * 0x10001 is 0x100010000, which would wrap to 0x10000
// in 32 bits. Three dimensions of about 2^32 elements each would wrap even in 64 bits. All three
// raise 16, while 20000 bytes that do not fit the heap raise 14.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArrayRedimError,
    testing::Values(
        RedimErrorCase{"UpperBelowLower", "PUSHI 5\n PUSHI 4", "REDIMI", 4, kDynamic | 1, "8"},
        RedimErrorCase{"FourByteElementsTimesTwoToThe30", "PUSHL 1\n PUSHL 0x40000000", "REDIML", 4,
                       kDynamic | 1, "16"},
        RedimErrorCase{"ProductWrapsThirtyTwoBits", "PUSHL 0\n PUSHL 0xFFFF", "REDIML", 0x10001,
                       kDynamic | 1, "16"},
        RedimErrorCase{"FactorOfTwoToThe32",
                       "PUSHL 0x80000000\n PUSHL 0x7FFFFFFF\n PUSHL 0x80000000\n"
                       " PUSHL 0x7FFFFFFF\n PUSHL 0\n PUSHL 0",
                       "REDIML", 1, kDynamic | 3, "16"},
        RedimErrorCase{"ProductWrapsSixtyFourBits",
                       "PUSHL 0x80000000\n PUSHL 0x7FFFFFFE\n PUSHL 0x80000000\n"
                       " PUSHL 0x7FFFFFFE\n PUSHL 0x80000000\n PUSHL 0x7FFFFFFE",
                       "REDIML", 1, kDynamic | 3, "16"},
        RedimErrorCase{"NoBlock", "PUSHI 1\n PUSHI 20000", "REDIMI", 1, kDynamic | 1, "14"}),
    [](const auto& info) { return info.param.name; });

TEST(ArrayRedim, StaticArrayIsNotDynamic) {
  auto m = LoadProgram("PUSHI 0\n PUSHI 1\n PUSHL 0x2100\n REDIMI\n END");
  StaticArray(*m, 1, {{0, 1}}, 2);
  EXPECT_EQ(PCodeErrorOf(RunProgram(*m)), "15");
}

// ---- Erase -----------------------------------------------------------------------------------

TEST(ArrayErase, StaticDataIsZeroedByItsSizeWord) {
  auto m = LoadProgram("PUSHL 0x2100\n ERASE\n END");
  // Three 2-byte elements need 6 bytes, and the size word is 6, so bytes 6 and 7 must keep their
  // 0xAA while the data pointer stays.
  StaticArray(*m, 2, {{0, 2}}, 6);
  for (std::uint32_t i = 0; i < 8; ++i) m->Write8(kStaticData + i, 0xAA);
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(m->Read32(kStaticData), 0u);
  EXPECT_EQ(m->Read16(kStaticData + 4), 0u);
  EXPECT_EQ(m->Read16(kStaticData + 6), 0xAAAAu);
  EXPECT_EQ(m->Read32(kDesc), kStaticData);
}

TEST(ArrayErase, StaticSizeWordPastMemoryIsInvalidAddress) {
  auto m = LoadProgram("PUSHL 0x2100\n ERASE\n END");
  // The first case's size reaches past memory from 0x2300. In the second, a data pointer of 2
  // would put the size word 4 bytes below it, before address 0.
  StaticArray(*m, 2, {{0, 2}}, 0xFFFFFFF0);
  EXPECT_EQ(PCodeErrorOf(RunProgram(*m)), "23");
  m = LoadProgram("PUSHL 0x2100\n ERASES\n END");
  WriteDescriptor(*m, kDesc, 2, 4, 1, {{0, 0}});  // the size word would lie before address 0
  EXPECT_EQ(PCodeErrorOf(RunProgram(*m)), "23");
}

// A dynamic string array of three elements, two of them set; ERASES releases everything.
TEST(ArrayErase, StringArrayReleasesEveryStringAndTheData) {
  // Three 4-byte handles (0..2) in a fresh dynamic block. Elements 0 and 2 each get "abc" through
  // SASSIGN, and element 1 stays empty.
  std::string code = "PUSHI 0\n PUSHI 2\n PUSHL 0x2100\n REDIMI\n";
  for (int i : {0, 2}) {
    code += " PUSHI 3\n PUSHL abc\n PUSHI -1\n PUSHI " + std::to_string(i) +
            "\n PUSHL 0x2100\n ELEMI\n SASSIGN\n";
  }
  auto m = LoadProgram(code + " PUSHL 0x2100\n ERASES\n END\nabc: .byte \"abc\"");
  WriteDescriptor(*m, kDesc, 0, 4, kDynamic | 1, {{0, 0}});
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(m->Read32(kDesc), 0u);
  // The heap reads as a single free block again, so the strings and the data block were all
  // released.
  EXPECT_EQ(m->Read32(kRamHeapStart), 0x800007FCu);
}

TEST(ArrayErase, StaticStringArrayKeepsItsDataAndClearsHandles) {
  // Assigns "abc" to the second handle (0x2304), then ERASES clears the handles. The following
  // ERASE zeroes the 8 data bytes by the size word and leaves the data pointer.
  auto m = LoadProgram(
      "PUSHI 3\n PUSHL abc\n LDS.G 0x2304\n SASSIGN\n PUSHL 0x2100\n ERASES\n"
      " PUSHL 0x2100\n ERASE\n END\nabc: .byte \"abc\"");
  StaticArray(*m, 4, {{0, 1}}, 8);
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(m->Read32(kStaticData + 4), 0u);
  EXPECT_EQ(m->Read32(kDesc), kStaticData);
  EXPECT_EQ(m->Read32(kRamHeapStart), 0x800007FCu);
}

TEST(ArrayErase, DynamicArrayReleasesItsBlock) {
  // The second ERASE, on an already erased dynamic array, raises nothing. The only error comes
  // from ELEMI on the zero data pointer, 17.
  auto m = LoadProgram(
      "PUSHI 0\n PUSHI 9\n PUSHL 0x2100\n REDIMI\n PUSHL 0x2100\n ERASE\n"
      " PUSHL 0x2100\n ERASE\n PUSHI 0\n PUSHL 0x2100\n ELEMI\n END");
  WriteDescriptor(*m, kDesc, 0, 4, kDynamic | 1, {{0, 0}});
  EXPECT_EQ(PCodeErrorOf(RunProgram(*m)), "17");
  EXPECT_EQ(m->Read32(kDesc), 0u);
  EXPECT_EQ(m->Read32(kRamHeapStart), 0x800007FCu);
}

}  // namespace
}  // namespace kx::test
