// The library table and the calling convention shared by every library: slots, function
// numbers, LibError, argument positions and the string and array helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libraries/LibraryTable.h"
#include "protocol/Exceptions.h"
#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

constexpr const char* kPresetLibError = " PUSHI 0x1234\n STI.G $LibError\n";

std::uint16_t LibErrorOf(TestMachine& m) { return m.SysWord(sys::kLibError); }

TEST(LibraryTable, SlotsAndFunctionNumbers) {
  struct Case {
    const char* code;
    const char* outcome;
  } cases[] = {
      {"SYSCALL 0xD1, 0", "19"},     // slot 17 is empty
      {"SYSCALL 0xD2, 0", "19"},     // no library 18
      {"SYSCALL MiscLib, 0", "21"},  // a function Misc does not define
      {"SYSCALL MiscLib, 249", "21"},
  };
  for (const Case& c : cases) {
    auto m = LoadProgram(std::string(kPresetLibError) + c.code + "\n END");
    EXPECT_EQ(PCodeErrorOf(RunProgram(*m)), c.outcome) << c.code;
    EXPECT_EQ(LibErrorOf(*m), 0x1234) << c.code;
  }
}

TEST(LibraryTable, RowsAreInNumberOrderWithTheirErrorBytes) {
  for (std::size_t i = 0; i < std::size(kLibraryRows); ++i)
    EXPECT_EQ(kLibraryRows[i].number, i) << kLibraryRows[i].name;
  EXPECT_EQ(kLibraryRows[0].errorByte, 0x40);
  EXPECT_EQ(kLibraryRows[16].errorByte, 0x50);
}

TEST(LibraryTable, LibraryNotBuiltIsAnInternalFatalError) {
  for (const LibraryRow& row : kLibraryRows) {
    if (row.make != nullptr) continue;
    auto m = LoadProgram("SYSCALL " + std::to_string(0xC0 + row.number) + ", 1\n END");
    EXPECT_EQ(RunProgram(*m).fatal, "Internal error: library " + std::to_string(row.number) + " (" +
                                        row.name + ") is not built in this runtime, at PC=0000");
    return;
  }
  GTEST_SKIP() << "every library is built";
}

TEST(LibraryTable, LibErrorSetOnFailureAndKeptOnSuccess) {
  // Random bytes (0, 200): out$ (SP-8), n% (SP-2).
  ProgramBuilder fails;
  fails.Op(kPresetLibError).Var().I(-1).Call(0, 200);
  auto m = LoadProgram(fails.Source());
  EXPECT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(LibErrorOf(*m), 0x4006);

  ProgramBuilder succeeds;
  succeeds.Op(kPresetLibError).Var().I(3).Call(0, 200);
  m = LoadProgram(succeeds.Source());
  EXPECT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(LibErrorOf(*m), 0x1234);
}

// CRC-16 B (0, 109) over strings given by any length word: the line between fixed and
// dynamic is 0xFF00, and the bytes must lie in memory whatever the word says.
TEST(LibraryCallStrings, DynamicThresholdAndBounds) {
  struct Case {
    const char* name;
    std::uint16_t kind;
    std::uint32_t address;
    const char* outcome;
  } cases[] = {
      {"fixed below 0x8000", 0x0004, 0x3000, "ended"},
      {"0x8000..0xFEFF is fixed, here past the memory end", 0x8000, 0x3000, "23"},
      {"0xFEFF is fixed, past the memory end", 0xFEFF, 0x0000, "23"},
      {"0xFF00 is dynamic: the handle at the address is 0, the string empty", 0xFF00, 0x2300,
       "ended"},
      {"dynamic with its handle outside memory", 0xFFFF, 0x3FFE, "23"},
      {"fixed, address plus length wraps past 2^32", 0x0010, 0xFFFFFFF8, "23"},
  };
  for (const Case& c : cases) {
    ProgramBuilder p;
    p.I(0x1234).Ref(c.kind, c.address).Call(0, 109);
    auto m = LoadProgram(p.Source());
    EXPECT_EQ(PCodeErrorOf(RunProgram(*m)), c.outcome) << c.name;
  }
}

TEST(LibraryCallStrings, FixedLengthWordsFrom0x8000AreReadAsFixed) {
  // A 0x8000-byte fixed string fits in a 0x10000-byte memory at 0x4000: it is read whole.
  const std::string source =
      ".memory 0x10000\n.entry start\n.code\nstart:\n PUSHI 0\n PUSHI 0x8000\n PUSHL 0x4000\n"
      " SYSCALL MiscLib, 109\n END\n"
      ".data 0x2000, 0x1000\n.block 0x2000\n .long 0, 0x2800, 0x3000, 0x3000\n"
      ".block 0x2800\n .long 0x800007FC\n.eepr 0x3000, 0x1000\n.block 0x3000\n"
      " .long 0x80000FFC\n";
  // Zero bytes keep CRC-16 B at 0; the last byte, 01, shows the whole string was read.
  auto m = LoadProgram(source);
  m->Write8(0x4000 + 0x7FFF, 1);
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(m->Read16(m->sp - 8), 0x1189);  // CRC-16 B of 0x01 from 0
}

// The store helper, driven directly on a machine whose stack holds one string reference.
class StoreResultTest : public testing::Test {
 protected:
  // Memory 0x30000: a RAM heap large enough for a 32767-byte string.
  static std::unique_ptr<TestMachine> MachineWith(const std::string& pushes) {
    return LoadProgram(".memory 0x30000\n.entry start\n.code\nstart:\n" + pushes +
                       "\n END\n"
                       ".data 0x2000, 0x1E000\n.block 0x2000\n .long 0, 0x2800, 0x20000, 0x20000\n"
                       ".block 0x2800\n .long 0x8001D7FC\n.eepr 0x20000, 0x1000\n.block 0x20000\n"
                       " .long 0x80000FFC\n");
  }
};

TEST_F(StoreResultTest, LengthsAndPadding) {
  const std::vector<std::uint8_t> big(40000, 0xAB);
  {
    auto m = MachineWith("LDS.G 0x2100");
    ASSERT_TRUE(RunProgram(*m).ended);
    LibraryCall call(*m, 0, 0x40);
    call.SetString(6, big);
    EXPECT_EQ(call.String(6).size(), 32767u);
    call.SetString(6, {});
    EXPECT_EQ(m->Read32(0x2100), 0u) << "an empty result leaves the handle 0";
  }
  {
    auto m = MachineWith("PUSHI 8\n PUSHL 0x2200");
    ASSERT_TRUE(RunProgram(*m).ended);
    LibraryCall call(*m, 0, 0x40);
    call.SetString(6, big);
    EXPECT_EQ(call.StringCopy(6), std::vector<std::uint8_t>(8, 0xAB));
    EXPECT_EQ(m->Read8(0x2208), 0) << "nothing past the fixed string";
    const std::uint8_t three[] = {1, 2, 3};
    call.SetString(6, three);
    EXPECT_EQ(call.StringCopy(6), (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
  }
}

TEST_F(StoreResultTest, DynamicVariableWithoutRoomIsOutOfMemory) {
  auto m = LoadProgram("LDS.G 0x2100\n END");  // a 0x800-byte RAM heap, 0x1000 EEPROM
  ASSERT_TRUE(RunProgram(*m).ended);
  LibraryCall call(*m, 0, 0x40);
  const std::vector<std::uint8_t> big(20000, 1);
  EXPECT_THROW(call.SetString(6, big), ExecutionException);
  EXPECT_EQ(m->SysByte(sys::kPCodeError), pcOutOfMemory);
}

TEST(LibraryCallArrays, IntegerArrays) {
  // Descriptor at 0x2400: data address, element size, dimension byte, lower, upper.
  struct Case {
    const char* name;
    std::uint32_t data, elementSize;
    std::uint8_t dimensions;
    std::int32_t lower, upper;
    std::optional<std::vector<std::int16_t>> expected;
  } cases[] = {
      {"three elements", 0x2500, 2, 1, 1, 3, std::vector<std::int16_t>{-1, 2, 3}},
      {"upper below lower: empty", 0x2500, 2, 1, 5, 4, std::vector<std::int16_t>{}},
      {"erased array", 0, 2, 1, 1, 3, std::nullopt},
      {"Long elements", 0x2500, 4, 1, 1, 3, std::nullopt},
      {"two dimensions", 0x2500, 2, 2, 1, 3, std::nullopt},
      {"dynamic flag ignored", 0x2500, 2, 0x81, 0, 0, std::vector<std::int16_t>{-1}},
      {"16384 elements are too many", 0x2500, 2, 1, 1, 16384, std::nullopt},
  };
  for (const Case& c : cases) {
    auto m = LoadProgram("PUSHL 0x2400\n END");
    ASSERT_TRUE(RunProgram(*m).ended);
    m->Write32(0x2400, c.data);
    m->Write32(0x2404, c.elementSize);
    m->Write8(0x2408, c.dimensions);
    m->Write32(0x2409, static_cast<std::uint32_t>(c.lower));
    m->Write32(0x240D, static_cast<std::uint32_t>(c.upper));
    m->Write16(0x2500, 0xFFFF);
    m->Write16(0x2502, 2);
    m->Write16(0x2504, 3);
    LibraryCall call(*m, 0, 0x40);
    EXPECT_EQ(call.IntegerArray(4), c.expected) << c.name;
  }
  // Elements past the end of memory.
  auto m = LoadProgram("PUSHL 0x2400\n END");
  ASSERT_TRUE(RunProgram(*m).ended);
  m->Write32(0x2400, 0x3FFC);
  m->Write32(0x2404, 2);
  m->Write8(0x2408, 1);
  m->Write32(0x2409, 1);
  m->Write32(0x240D, 4);
  LibraryCall call(*m, 0, 0x40);
  EXPECT_THROW(call.IntegerArray(4), ExecutionException);
  EXPECT_EQ(m->SysByte(sys::kPCodeError), pcInvalidAddress);
}

}  // namespace
}  // namespace kx::test
