// Loading an image: versions, machine type, sizes, regions, blocks and bounds.
#include <gtest/gtest.h>

#include <functional>

#include "base/Exceptions.h"
#include "machine/ImageLoader.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

// Each case edits its own copy of this assembled minimal program, so no case sees another case's
// changes.
Bundle BaseBundle() { return Assemble(WithStandardLayout("END")).bundle; }

// Writes v least significant byte first at offset at, e.g. 0x2001 becomes 01 20 00 00; the four
// bytes must already exist, because indexing does not grow b.
void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Packs the words back to back in that layout, so Le32s({0x3000, 0x1000, 0}) is a 12-byte header
// whose block count is 0.
Bytes Le32s(std::initializer_list<std::uint32_t> words) {
  Bytes out(words.size() * 4);
  std::size_t i = 0;
  for (std::uint32_t w : words) PutLe32(out, 4 * i++, w);
  return out;
}

// Loads the bundle; returns the fe code raised, or 0.
int LoadCode(const Bundle& bundle, ResourceTerminalMachine* into = nullptr) {
  // A caller that passes a machine can inspect it after a successful load. Only FileException is
  // turned into a code; any other exception escapes and fails the test.
  ResourceTerminalMachine local;
  ResourceTerminalMachine& m = into ? *into : local;
  BundleResources resources(bundle);
  try {
    m.LoadImage(resources);
  } catch (const FileException& e) {
    return e.code();
  }
  return 0;
}

// code is what LoadCode must return once change has been applied to the base bundle, with 0
// meaning the load succeeds; name labels the case in the failure message.
struct LoaderCase {
  const char* name;
  std::function<void(Bundle&)> change;
  int code;
};

class Loader : public testing::TestWithParam<LoaderCase> {};

// A fresh base bundle is built per parameter, so each table entry is checked on its own against
// the expected fe code.
TEST_P(Loader, ChecksTheImage) {
  Bundle bundle = BaseBundle();
  GetParam().change(bundle);
  EXPECT_EQ(LoadCode(bundle), GetParam().code) << GetParam().name;
}

// The cases below treat the four bytes as the image's version, then the runtime version it needs.
// Images below 8.05 are obsolete and needs above 8.39 are unknown, while a 9.0 image loads.
void SetVers(Bundle& b, Bytes v) { b.Set("VERS", std::move(v)); }

const LoaderCase kCases[] = {
    {"8.05 image, 8.39 runtime",
     [](Bundle& b) {
       SetVers(b, {8, 5, 8, 39});
     },
     0},
    {"image 8.04 obsolete",
     [](Bundle& b) {
       SetVers(b, {8, 4, 8, 5});
     },
     feObsoleteVersion},
    {"image 7.0 obsolete",
     [](Bundle& b) {
       SetVers(b, {7, 0, 8, 5});
     },
     feObsoleteVersion},
    {"image 9.0 loads",
     [](Bundle& b) {
       SetVers(b, {9, 0, 8, 5});
     },
     0},
    {"needs 8.40",
     [](Bundle& b) {
       SetVers(b, {8, 39, 8, 40});
     },
     feUnknownVersion},
    {"needs 9.0",
     [](Bundle& b) {
       SetVers(b, {8, 39, 9, 0});
     },
     feUnknownVersion},
    {"VERS of 5 bytes",
     [](Bundle& b) {
       SetVers(b, {8, 39, 8, 5, 0});
     },
     feBadKXFile},
    {"VERS missing",
     [](Bundle& b) {
       // A bundle header with no resources at all, so VERS is absent rather than empty.
       b = Bundle::Parse(Bytes{'K', 'X', 'I', 'R', 'B', 'N', 'D', 'L', 1, 0, 0, 0, 0, 0, 0, 0});
     },
     feBadKXFile},
    {"VERS empty", [](Bundle& b) { SetVers(b, {}); }, feBadKXFile},
    {"VMTP of 7 bytes",
     [](Bundle& b) {
       // Six bytes is the plain length: seven is rejected, and eight (two more for a console size)
       // loads.
       b.Set("VMTP", {0, 0, 0, 0x40, 0, 0, 0});
     },
     feBadKXFile},
    {"VMTP machine type 00 01",
     [](Bundle& b) {
       b.Set("VMTP", {0, 1, 0, 0x40, 0, 0});
     },
     feMachineType},
    {"VMTP with console size",
     [](Bundle& b) {
       b.Set("VMTP", {0, 0, 0, 0x40, 0, 0, 80, 25});
     },
     0},
    {"CODE of 3 bytes",
     [](Bundle& b) {
       b.Set("CODE", {0, 0, 0});
     },
     feBadKXFile},
    {"CODE longer than memory",
     [](Bundle& b) {
       // The entry word plus 0x4001 bytes of code, one byte more than the 0x4000 bytes of memory.
       Bytes c(4 + 0x4001, 0);
       b.Set("CODE", c);
     },
     feBadKXFile},
    {"CODE of only the entry word",
     [](Bundle& b) {
       b.Set("CODE", {0, 0, 0, 0});
     },
     0},
    {"DATA of 12 bytes, count 0",
     [](Bundle& b) {
       // A DATA region with no blocks is rejected, whereas an EEPR region with a count of 0 loads.
       b.Set("DATA", Le32s({0x2000, 0x100, 0}));
     },
     feBadKXFile},
    {"DATA with a spare byte",
     [](Bundle& b) {
       Bytes d = *b.Find("DATA");
       d.push_back(0);
       b.Set("DATA", d);
     },
     feBadKXFile},
    {"DATA block count too high",
     [](Bundle& b) {
       // Offset 8 is the block count; 3 claims more blocks than the resource holds.
       Bytes d = *b.Find("DATA");
       PutLe32(d, 8, 3);
       b.Set("DATA", d);
     },
     feBadKXFile},
    {"DATA region wraps",
     [](Bundle& b) {
       // Offset 4 is the region length. From 0x2000, a length of 0xFFFFF000 ends past 2^32 and
       // wraps to 0x1000, and the load must still reject it.
       Bytes d = *b.Find("DATA");
       PutLe32(d, 4, 0xFFFFF000);
       b.Set("DATA", d);
     },
     feBadKXFile},
    {"DATA region past memory",
     [](Bundle& b) {
       // 0x2000 + 0x2001 ends at 0x4001, one byte past memory.
       Bytes d = *b.Find("DATA");
       PutLe32(d, 4, 0x2001);
       b.Set("DATA", d);
     },
     feBadKXFile},
    {"DATA block past memory",
     [](Bundle& b) {
       // Offset 12 is the first block's address; placed at 0x3FFE, its bytes run past 0x4000.
       Bytes d = *b.Find("DATA");
       PutLe32(d, 12, 0x3FFE);
       b.Set("DATA", d);
     },
     feBadKXFile},
    {"DATA block address wraps",
     [](Bundle& b) {
       Bytes d = *b.Find("DATA");
       PutLe32(d, 12, 0xFFFFFFFE);
       b.Set("DATA", d);
     },
     feBadKXFile},
    {"system area past memory",
     [](Bundle& b) {
       // The region 0x3FF0..0x3FFF and its one 4-byte block both lie inside memory, so here the
       // rejection can only come from the system area.
       Bytes d = Le32s({0x3FF0, 0x10, 1, 0x3FF0, 4, 0});
       b.Set("DATA", d);
     },
     feBadKXFile},
    {"EEPROM heap start past memory",
     [](Bundle& b) {
       Bytes d = *b.Find("DATA");
       d[32] = 0;  // EEPROM heap start word (big-endian) := 0x00013000
       d[33] = 1;
       b.Set("DATA", d);
     },
     feBadKXFile},
    {"EEPR of 8 bytes",
     [](Bundle& b) {
       b.Set("EEPR", Le32s({0x3000, 0x1000}));
     },
     feBadKXFile},
    {"EEPR of 12 bytes, count 0",
     [](Bundle& b) {
       b.Set("EEPR", Le32s({0x3000, 0x1000, 0}));
     },
     0},
    {"EEPR region wraps",
     [](Bundle& b) {
       b.Set("EEPR", Le32s({0x3000, 0xFFFFF000, 0}));
     },
     feBadKXFile},
    {"EEPR region of length 0",
     [](Bundle& b) {
       b.Set("EEPR", Le32s({0x4000, 0, 0}));
     },
     0},
    {"EEPR block length past the resource",
     [](Bundle& b) {
       // The block claims 5 bytes, but only 4 follow it.
       b.Set("EEPR", Le32s({0x3000, 0x1000, 1, 0x3000, 5, 0}));
     },
     feBadKXFile},
};

// ValuesIn runs one instance of ChecksTheImage for each entry of kCases.
INSTANTIATE_TEST_SUITE_P(Table, Loader, testing::ValuesIn(kCases));

// An EEPR region with no blocks still reads 0xFF at both ends, while memory that no region covers
// reads 0. codeLength is 1 for a program of only END.
TEST(LoaderLayout, RegionsFilledAndUnfilledMemoryZero) {
  Bundle bundle = BaseBundle();
  bundle.Set("EEPR", Le32s({0x3000, 0x1000, 0}));
  ResourceTerminalMachine m;
  ASSERT_EQ(LoadCode(bundle, &m), 0);
  EXPECT_EQ(m.Memory()[0x3000], 0xFF);
  EXPECT_EQ(m.Memory()[0x3FFF], 0xFF);
  EXPECT_EQ(m.Memory()[0x1FFF], 0x00);  // stack region: not covered by the image
  EXPECT_EQ(m.dataStart, 0x2000u);
  EXPECT_EQ(m.ramHeapStart, 0x2800u);
  EXPECT_EQ(m.ramHeapEnd, 0x3000u);
  EXPECT_EQ(m.eepromHeapStart, 0x3000u);
  EXPECT_EQ(m.stackLimit, 0x2000u);
  EXPECT_EQ(m.codeLength, 1u);
}

// Data runs from 0x2000 to 0x37FF, with the RAM heap ending at 0x3000. Reset(false) rewrites the
// block bytes and clears a byte that no block covers (0x2101). It leaves 0x3401, above the heap
// end, as the program changed it.
TEST(LoaderLayout, ResetRestoresInitialisedDataButNotTheConstantArea) {
  auto m = LoadProgram(
      ".memory 0x4000\n.entry 0\n.code\n END\n.data 0x2000, 0x1800\n.block 0x2000\n"
      " .long 0, 0x2800, 0x3000, 0x3800\n.block 0x2100\n .byte 42\n.block 0x3400\n .byte 7\n"
      ".eepr 0x3800, 0x800\n.block 0x3800\n .long 0x800007FC\n");
  m->Write8(0x2100, 1);  // a variable the DATA blocks initialise
  m->Write8(0x2101, 9);  // a variable they do not
  m->Write8(0x3401, 5);  // the constant area (above the RAM heap end)
  m->Reset(false);
  EXPECT_EQ(m->Read8(0x2100), 42);
  EXPECT_EQ(m->Read8(0x2101), 0);
  EXPECT_EQ(m->Read8(0x3401), 5);
  EXPECT_EQ(m->SysByte(sys::kFgCol), 7);
  // After the reset, the stack pointer stands at codeLength.
  EXPECT_EQ(m->sp, m->codeLength);
}

// BindBundle appends the bundle to the runtime bytes, and SplitBoundFile recovers both unchanged;
// a file with no bundle yields only the runtime.
TEST(Bundle, TrailerRoundTripAndRebinding) {
  const Bundle bundle = BaseBundle();
  const Bytes runtime = {1, 2, 3, 4, 5};
  const Bytes bound = BindBundle(runtime, bundle);
  const BoundFile split = SplitBoundFile(bound);
  ASSERT_TRUE(split.bundle.has_value());
  EXPECT_EQ(Bytes(split.runtime.begin(), split.runtime.end()), runtime);
  EXPECT_EQ(Bundle::Parse(*split.bundle).Serialize(), bundle.Serialize());
  // Binding again replaces the old bundle instead of stacking a second one.
  const Bytes rebound = BindBundle(SplitBoundFile(bound).runtime, bundle);
  EXPECT_EQ(rebound, bound);
  EXPECT_FALSE(SplitBoundFile(runtime).bundle.has_value());
}

TEST(Bundle, MalformedBundlesAreRejected) {
  Bytes good = BaseBundle().Serialize();
  // Every prefix taken in steps of 7 bytes, the empty one included, must throw BundleFormatError.
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    EXPECT_THROW(Bundle::Parse(std::span(good.data(), cut)), BundleFormatError) << cut;
  }
  Bytes badVersion = good;
  // Byte 8 follows the eight-character magic and is 1 in the VERS-missing case; a 2 there is
  // rejected.
  badVersion[8] = 2;
  EXPECT_THROW(Bundle::Parse(badVersion), BundleFormatError);
  // A trailer whose size runs past the file.
  Bytes bound = BindBundle(Bytes{1, 2, 3}, BaseBundle());
  bound[bound.size() - 16] = 0xFF;
  bound[bound.size() - 15] = 0xFF;
  EXPECT_THROW(SplitBoundFile(bound), BundleFormatError);
}

}  // namespace
}  // namespace kx::test
