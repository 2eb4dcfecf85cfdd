// The stored program bound into uidreader: its image parameters, a golden listing that keeps
// it stable, and runs of the real executable in a terminal (tmux) against a private pcscd with
// vpcd and the virtual contactless card.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/ByteOrder.h"
#include "base/Codes.h"
#include "image/Bundle.h"
#include "support/PcscStack.h"
#include "support/ProgramFixture.h"
#include "support/Shell.h"
#include "toolchain/Assembler.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint32_t Le32(const Bytes& b, std::size_t at) {
  EXPECT_LE(at + 4, b.size());
  return at + 4 <= b.size() ? le::Load32(b.data() + at) : 0;
}

// The initialisation blocks of a DATA or EEPR resource: (address, bytes).
std::vector<std::pair<std::uint32_t, Bytes>> Blocks(const Bytes& resource) {
  std::vector<std::pair<std::uint32_t, Bytes>> blocks;
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < Le32(resource, 8); ++i) {
    const std::uint32_t address = Le32(resource, at);
    const std::uint32_t length = Le32(resource, at + 4);
    blocks.emplace_back(address, Bytes(resource.begin() + static_cast<long>(at + 8),
                                       resource.begin() + static_cast<long>(at + 8 + length)));
    at += 8 + length;
  }
  EXPECT_EQ(at, resource.size());
  return blocks;
}

Bundle StoredProgram() {
  const fs::path path = fs::path(KX_SOURCE_DIR) / "src/image/uidreader.kxs";
  return Assemble(ReadText(path)).bundle;
}

TEST(UidReaderImage, ResourcesHaveTheStoredProgramsParameters) {
  const Bundle bundle = StoredProgram();
  ASSERT_NE(bundle.Find("VERS"), nullptr);
  EXPECT_EQ(*bundle.Find("VERS"), (Bytes{8, 39, 8, 5}));
  // Machine type 0, memory 0x101BD9, no console size.
  EXPECT_EQ(*bundle.Find("VMTP"), (Bytes{0, 0, 0xD9, 0x1B, 0x10, 0x00}));
  const Bytes& code = *bundle.Find("CODE");
  EXPECT_EQ(Le32(code, 0), 0x0B58u);
  EXPECT_EQ(code.size() - 4, 0x0D05u);

  const Bytes& data = *bundle.Find("DATA");
  EXPECT_EQ(Le32(data, 0), 0x0D93u);
  EXPECT_EQ(Le32(data, 4), 0x0E46u);
  const auto dataBlocks = Blocks(data);
  ASSERT_EQ(dataBlocks.size(), 5u);
  // The system area: code end, RAM heap start and end, EEPROM heap start.
  const auto& [systemAt, system] = dataBlocks[0];
  EXPECT_EQ(systemAt, 0x0D93u);
  ASSERT_EQ(system.size(), 16u);
  EXPECT_EQ(be::Load32(system.data()), 0x0D05u);
  const std::uint32_t heapStart = be::Load32(system.data() + 4);
  const std::uint32_t heapEnd = be::Load32(system.data() + 8);
  EXPECT_EQ(be::Load32(system.data() + 12), 0x1BD9u);
  // The RAM heap is one free block; the constants fill the rest of the region.
  EXPECT_EQ(dataBlocks[1].first, heapStart);
  EXPECT_EQ(be::Load32(dataBlocks[1].second.data()), 0x80000000u | (heapEnd - heapStart - 4));
  EXPECT_EQ(dataBlocks[2].first, heapEnd);
  EXPECT_EQ(dataBlocks[4].first + dataBlocks[4].second.size(), 0x0D93u + 0x0E46u);

  const Bytes& eepr = *bundle.Find("EEPR");
  EXPECT_EQ(Le32(eepr, 0), 0x1BD9u);
  EXPECT_EQ(Le32(eepr, 4), 0x100000u);
  const auto eeprBlocks = Blocks(eepr);
  ASSERT_EQ(eeprBlocks.size(), 1u);
  EXPECT_EQ(eeprBlocks[0].first, 0x1BD9u);
  EXPECT_EQ(eeprBlocks[0].second, (Bytes{0x80, 0x0F, 0xFF, 0xFC}));
}

TEST(UidReaderImage, ConstantsHoldEveryMessageAndName) {
  const Bundle bundle = StoredProgram();
  std::string constants;
  for (const auto& [address, bytes] : Blocks(*bundle.Find("DATA")))
    constants.append(bytes.begin(), bytes.end());
  std::vector<std::string> texts = {"No card reader detected",
                                    "Communications error: SW1-SW2 = ",
                                    "Insert card in reader, or press any key to abort:",
                                    "Remove card from reader, or press any key to abort:",
                                    "UID : ",
                                    "UID <> 7 octets",
                                    "UID.BIN",
                                    "Warning: Can't open error file ",
                                    "PCodeError ",
                                    "swRetriesRemaining(",
                                    "&H"};
  // The P-code error names in their order, then the text for any other number: each with its
  // length byte before it.
  std::string pcodeNames;
  for (int n = 1; n <= 23; ++n) {
    const std::string name = PCodeErrorName(n);
    pcodeNames += static_cast<char>(name.size()) + name;
  }
  texts.push_back(pcodeNames + "\x12unknown error code");
  // Every named status word with its value and length before its name.
#define KX_STATUS_RECORD(name, value)                                                           \
  texts.push_back(std::string{static_cast<char>((value) >> 8), static_cast<char>((value)&0xFF), \
                              static_cast<char>(sizeof(#name) - 1)} +                           \
                  #name);
  KX_STATUS_WORDS(KX_STATUS_RECORD)
#undef KX_STATUS_RECORD
  for (const std::string& text : texts) {
    EXPECT_NE(constants.find(text), std::string::npos) << text;
  }
}

// The listing of the bound executable is the reviewed one; a change to the program shows here.
TEST(UidReaderImage, ListingMatchesTheGoldenListing) {
  int status = -1;
  const std::string listing = Shell(BinaryPath("kxdis") + " " + BinaryPath("uidreader"), &status);
  ASSERT_EQ(status, 0);
  const std::string golden = ReadText(fs::path(KX_SOURCE_DIR) / "tests/data/image/uidreader.dis");
  EXPECT_EQ(listing, golden) << "regenerate with: kxdis uidreader > tests/data/image/uidreader.dis";
}

}  // namespace
}  // namespace kx::test
