// The RAM and EEPROM heaps: first fit, split, merge, temporary EEPROM blocks and the
// consistency checks with their fatal messages.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <vector>

#include "base/Exceptions.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

// Header bit 31 marks a free block, whose size is the low 31 bits. Bit 30 marks a temporary EEPROM
// block, so a used block's size has 30 bits.
constexpr std::uint32_t kFree = 0x80000000u;
constexpr std::uint32_t kTemp = 0x40000000u;

// A bare machine whose heaps are laid out by the test: RAM heap [ramStart, ramEnd), EEPROM
// heap [ramEnd, memory end).
std::unique_ptr<TestMachine> HeapMachine(std::uint32_t memory, std::uint32_t ramStart,
                                         std::uint32_t ramEnd) {
  auto m = std::make_unique<TestMachine>();
  m->AllocateMemory(memory);
  m->dataStart = 0;
  m->ramHeapStart = ramStart;
  m->ramHeapEnd = ramEnd;
  m->eepromStart = m->eepromHeapStart = ramEnd;
  m->eepromEnd = memory;
  return m;
}

// Writes consecutive block headers from `at`; sizes as a RAM heap reads them.
void Lay(TestMachine& m, std::uint32_t at, const std::vector<std::uint32_t>& headers) {
  for (std::uint32_t h : headers) {
    m.Write32(at, h);
    at += 4 + (h & 0x3FFFFFFFu);
  }
}

// The headers met walking [start, end).
std::vector<std::uint32_t> Blocks(TestMachine& m, std::uint32_t start, std::uint32_t end) {
  std::vector<std::uint32_t> headers;
  for (std::uint32_t at = start; at < end;) {
    const std::uint32_t h = m.Read32(at);
    headers.push_back(h);
    // Picks the 31-bit or 30-bit size mask by the free flag. A size that runs past end just ends
    // the walk.
    at += 4 + (h & ((h & kFree) ? 0x7FFFFFFFu : 0x3FFFFFFFu));
  }
  return headers;
}

// Returns the text of a FatalError, or "" when the action finishes; other exceptions pass through.
std::string FatalOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const FatalError& e) {
    return e.text();
  }
  return "";
}

TEST(Heap, AllocationSplitsTheFirstFreeBlockAtTheExactAddresses) {
  // The heap starts at an odd address, 0x1BD9, with one free block of 1048572 bytes.
  auto m = HeapMachine(0x110000, 0x1BD9, 0x1BD9 + 4 + 1048572);
  m->Write32(0x1BD9, kFree | 1048572);
  // Data starts after the 4-byte header at 0x1BD9 + 4 = 0x1BDD. The header loses its free bit and
  // keeps size 10.
  EXPECT_EQ(m->AllocateRamBlock(10), 0x1BDDu);
  EXPECT_EQ(m->Read32(0x1BD9), 10u);
  // The rest begins at 0x1BDD + 10 = 0x1BE7 and holds 1048572 - 10 - 4 = 1048558 bytes.
  EXPECT_EQ(m->Read32(0x1BE7), kFree | 1048558);
}

struct FitCase {
  const char* name;
  std::vector<std::uint32_t> before;
  std::uint32_t n;
  std::uint32_t address;  // 0x100 is the first data address
  std::vector<std::uint32_t> after;
};
class HeapFit : public testing::TestWithParam<FitCase> {};
TEST_P(HeapFit, FirstFit) {
  const FitCase& c = GetParam();
  // The RAM heap is [0xFC, 0x13C), 64 bytes, so its first block's data is at 0x100.
  auto m = HeapMachine(0x1000, 0x100 - 4, 0x100 - 4 + 64);
  Lay(*m, 0xFC, c.before);
  // The EEPROM heap is one allocated block, so a failed RAM allocation cannot fall back to a
  // temporary EEPROM block and gives 0.
  Lay(*m, 0xFC + 64, {0x1000 - 0x13C - 4});  // a full EEPROM heap
  EXPECT_EQ(m->AllocateRamBlock(c.n), c.address);
  EXPECT_EQ(Blocks(*m, 0xFC, 0xFC + 64), c.after);
}
// In SizePlusTwoSkipped, 10 bytes for 8 would leave 2, less than a header. The walk takes the next
// block at 0x10A instead, returning data 0x10E and leaving 46 - 8 - 4 = 34. SizePlusFourSplit
// leaves a free block of size 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeapFit,
    testing::Values(
        FitCase{"ExactSizeTakenWhole", {kFree | 8, kFree | 48}, 8, 0x100, {8, kFree | 48}},
        FitCase{
            "SizePlusTwoSkipped", {kFree | 10, kFree | 46}, 8, 0x10E, {kFree | 10, 8, kFree | 34}},
        FitCase{
            "SizePlusFourSplit", {kFree | 12, kFree | 44}, 8, 0x100, {8, kFree | 0, kFree | 44}},
        FitCase{"AllocatedBlocksSteppedOver", {20, kFree | 36}, 4, 0x118, {20, 4, kFree | 28}},
        FitCase{"NoFitAnywhereGivesZero", {kFree | 2, 54}, 8, 0, {kFree | 2, 54}}),
    [](const auto& info) { return info.param.name; });

TEST(Heap, ReleasingAdjacentBlocksInEitherOrderMergesThem) {
  for (bool firstFirst : {true, false}) {
    auto m = HeapMachine(0x1000, 0x100, 0x140);
    // Blocks at 0x100 (8 bytes, data 0x104) and 0x10C (12 bytes, data 0x110), then 32 allocated
    // bytes up to 0x140.
    Lay(*m, 0x100, {8, 12, 32});
    const std::uint32_t a = 0x104, b = 0x110;
    m->FreeRamBlock(firstFirst ? a : b);
    m->FreeRamBlock(firstFirst ? b : a);
    // 8 + 4 + 12 = 24, because the second header becomes part of the merged block.
    EXPECT_EQ(Blocks(*m, 0x100, 0x140), (std::vector<std::uint32_t>{kFree | 24, 32}));
  }
}

TEST(Heap, ReleaseMergesWithBothNeighbours) {
  auto m = HeapMachine(0x1000, 0x100, 0x140);
  Lay(*m, 0x100, {kFree | 8, 12, kFree | 32});
  m->FreeBlock(0x110);
  // 8 + 4 + 12 + 4 + 32 = 60, the whole heap as one free block.
  EXPECT_EQ(Blocks(*m, 0x100, 0x140), (std::vector<std::uint32_t>{kFree | 60}));
}

TEST(Heap, DoubleReleaseIsFatal) {
  auto m = HeapMachine(0x1000, 0x100, 0x140);
  Lay(*m, 0x100, {kFree | 60});
  const std::uint32_t ram = m->AllocateRamBlock(8);
  m->FreeBlock(ram);
  EXPECT_EQ(FatalOf([&] { m->FreeBlock(ram); }),
            "Attempt to free a RAM block twice in Terminal program");
  Lay(*m, 0x140, {kFree | (0x1000 - 0x144)});
  const std::uint32_t eeprom = m->AllocateEepromBlock(8, false);
  m->FreeBlock(eeprom);
  EXPECT_EQ(FatalOf([&] { m->FreeBlock(eeprom); }),
            "Attempt to free an EEPROM block twice in Terminal program");
}

TEST(Heap, AddressesOutsideTheHeapAreNoBlocks) {
  auto m = HeapMachine(0x1000, 0x100, 0x140);
  Lay(*m, 0x100, {kFree | 60});
  Lay(*m, 0x140, {kFree | (0x1000 - 0x144)});
  m->Write32(0x80, 0x12345678);
  // The pointers are null, one behind a header-like word outside the heap, one inside a block, one
  // past memory and one above 32 bits. Each release is ignored.
  for (std::uint64_t p : {std::uint64_t{0}, std::uint64_t{0x84}, std::uint64_t{0x102},
                          std::uint64_t{0x1001}, std::uint64_t{0xFFFFFFFF} + 2}) {
    m->FreeBlock(p);
  }
  EXPECT_EQ(m->Read32(0x80), 0x12345678u);
  EXPECT_EQ(Blocks(*m, 0x100, 0x140), (std::vector<std::uint32_t>{kFree | 60}));
}

TEST(Heap, SizeLimits) {
  auto m = HeapMachine(0x1000, 0x100, 0x140);
  Lay(*m, 0x100, {kFree | 60});
  Lay(*m, 0x140, {kFree | (0x1000 - 0x144)});
  // 0x80000000 has the free bit set and 0x40000000 the temporary bit; neither request changes the
  // heap.
  EXPECT_EQ(m->AllocateRamBlock(0x80000000u), 0u);
  EXPECT_EQ(m->AllocateEepromBlock(0x40000000u, false), 0u);
  EXPECT_EQ(Blocks(*m, 0x100, 0x140), (std::vector<std::uint32_t>{kFree | 60}));
}

struct BadHeapCase {
  const char* name;
  std::uint32_t at;  // where the bad header goes; the RAM heap is [0x100, 0x140)
  std::uint32_t header;
};
class BadHeap : public testing::TestWithParam<BadHeapCase> {};
TEST_P(BadHeap, EveryWalkStopsWithItsMessage) {
  const BadHeapCase& c = GetParam();
  auto m = HeapMachine(0x1000, 0x100, 0x140);
  // Headers at 0x100 and 0x10C have data at 0x104 and 0x110; the next header is at 0x118.
  Lay(*m, 0x100, {8, 8});  // two allocated blocks, then the bad header at 0x118
  m->Write32(c.at, c.header);
  // 100 bytes fit nowhere, so allocation walks on to the bad header; freeing 0x104 reaches it too.
  EXPECT_EQ(FatalOf([&] { m->AllocateRamBlock(100); }), "Invalid RAM heap in AllocateRamBlock");
  EXPECT_EQ(FatalOf([&] { m->FreeRamBlock(0x104); }), "Invalid RAM heap in FreeRamBlock");
}
// BlockRunsPastTheEnd reaches 0x118 + 4 + 0x25 = 0x141. HeaderStraddlesTheEnd ends at 0x13E,
// leaving 2 bytes for the next 4-byte header.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadHeap,
    testing::Values(BadHeapCase{"BlockRunsPastTheEnd", 0x118, kFree | 0x25},
                    BadHeapCase{"SizeWrapsThirtyTwoBits", 0x118, kFree | 0x7FFFFFFF},
                    BadHeapCase{"AllocatedBlockRunsPastTheEnd", 0x118, 0x7FFFFFF0},
                    BadHeapCase{"HeaderStraddlesTheEnd", 0x118, kFree | 0x22}),
    [](const auto& info) { return info.param.name; });

TEST(Heap, EepromWalksCheckTheHeapToo) {
  auto m = HeapMachine(0x1000, 0x100, 0x100);
  // The RAM heap is empty. The EEPROM heap [0x100, 0x1000) holds an 8-byte block, then a free
  // block that runs far past memory.
  Lay(*m, 0x100, {8, kFree | 0x7FFFFFF0});
  const char* message = "Invalid EEPROM heap in Terminal program";
  EXPECT_EQ(FatalOf([&] { m->AllocateEepromBlock(100, false); }), message);
  // With an empty RAM heap, allocation falls back to the EEPROM heap, so it reports the EEPROM
  // message.
  EXPECT_EQ(FatalOf([&] { m->AllocateRamBlock(100); }), message);
  EXPECT_EQ(FatalOf([&] { m->FreeBlock(0x104); }), message);
  EXPECT_EQ(FatalOf([&] { m->ReleaseTemporaryBlocks(); }), message);
  EXPECT_EQ(FatalOf([&] { m->InsideTemporaryBlock(0x200); }), message);
  // A header that would straddle the end: the last 2 bytes of the heap.
  m = HeapMachine(0x1000, 0x100, 0x100);
  // 0x1000 - 0x100 - 6 is 0xEFA, so the block ends at 0x100 + 4 + 0xEFA = 0xFFE. A request of
  // 0x1000 fits nowhere, so the walk reaches that end.
  Lay(*m, 0x100, {kFree | (0x1000 - 0x100 - 6)});
  EXPECT_EQ(FatalOf([&] { m->AllocateEepromBlock(0x1000, false); }), message);
}

TEST(Heap, TemporaryBlocksAreMarkedFoundAndReleasedTogether) {
  auto m = HeapMachine(0x1000, 0x100, 0x100);
  Lay(*m, 0x100, {kFree | (0x1000 - 0x104)});
  const std::uint32_t t1 = m->AllocateRamBlock(8);  // empty RAM heap: temporary EEPROM
  const std::uint32_t p = m->AllocateEepromBlock(8, false);
  // t1's header is at 0x100 and p's at 0x10C (data 0x110), so t2's header is at 0x118 and its data
  // at 0x11C.
  const std::uint32_t t2 = m->AllocateRamBlock(16);
  EXPECT_EQ(t1, 0x104u);
  EXPECT_EQ(m->Read32(t1 - 4), kTemp | 8);
  EXPECT_EQ(m->Read32(p - 4), 8u);
  EXPECT_TRUE(m->InsideTemporaryBlock(t2));
  EXPECT_TRUE(m->InsideTemporaryBlock(t2 + 15));
  EXPECT_FALSE(m->InsideTemporaryBlock(t2 - 2));  // its header
  EXPECT_FALSE(m->InsideTemporaryBlock(p));
  // t1 becomes free. t2 becomes free and merges with the free rest, from 0x118 to 0x1000. The
  // permanent 8 stays between them.
  m->ReleaseTemporaryBlocks();
  EXPECT_EQ(Blocks(*m, 0x100, 0x1000),
            (std::vector<std::uint32_t>{kFree | 8, 8, kFree | (0x1000 - 0x118 - 4)}));
}

// A program whose RAM heap is empty: its strings become temporary EEPROM blocks, which a
// reset frees and merges; a string of an EEPROM variable gets a permanent block that stays.
TEST(Heap, EmptyRamHeapFallsBackToTemporaryBlocksThatResetFrees) {
  // Data words 0x2100 and 0x2104 and the EEPROM word 0x3000 each receive "abc". The EEPROM heap at
  // 0x3100 starts as one free block of 0xEFC bytes up to 0x4000.
  auto m = LoadProgram(
      ".memory 0x4000\n.entry start\n.code\nstart:\n"
      " PUSHI 3\n PUSHL abc\n LDS.G 0x2100\n SASSIGN\n"
      " PUSHI 3\n PUSHL abc\n LDS.G 0x2104\n SASSIGN\n"
      " PUSHI 3\n PUSHL abc\n LDS.G 0x3000\n SASSIGN\n END\n"
      "abc: .byte \"abc\"\n"
      ".data 0x2000, 0x1000\n.block 0x2000\n .long 0, 0x3000, 0x3000, 0x3100\n"
      ".eepr 0x3000, 0x1000\n.block 0x3000\n .long 0\n.block 0x3100\n .long 0x80000EFC\n");
  ASSERT_TRUE(RunProgram(*m).ended);
  // Each variable holds its block's data address minus 2: 0x3100 + 4 - 2 = 0x3102, and each 3-byte
  // block with its header is 7 bytes further on.
  EXPECT_EQ(m->Read32(0x2100), 0x3102u);
  EXPECT_EQ(m->Read32(0x2104), 0x3109u);
  EXPECT_EQ(m->Read32(0x3000), 0x3110u);
  // 0xEFC - 3 * 7 accounts for three blocks of 3 bytes, each with a 4-byte header.
  EXPECT_EQ(Blocks(*m, 0x3100, 0x4000),
            (std::vector<std::uint32_t>{kTemp | 3, kTemp | 3, 3, kFree | (0xEFC - 3 * 7)}));
  m->Reset(false);
  // The two temporary blocks merge into 3 + 4 + 3 = 10 free bytes. The permanent block keeps the
  // reference at 0x3000, while 0x2100 is cleared.
  EXPECT_EQ(Blocks(*m, 0x3100, 0x4000),
            (std::vector<std::uint32_t>{kFree | 10, 3, kFree | (0xEFC - 3 * 7)}));
  EXPECT_EQ(m->Read32(0x3000), 0x3110u);
  EXPECT_EQ(m->Read32(0x2100), 0u);
}

}  // namespace
}  // namespace kx::test
