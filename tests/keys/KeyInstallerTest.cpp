// Installing a key file into a program's key storage, on a small machine memory with a
// first-fit heap laid out like the machine's (4-byte big-endian headers, bit 31 = free).
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "keys/KeyData.h"
#include "keys/KeyInstaller.h"
#include "support/TempFile.h"

namespace kx {
namespace {

using Bytes = std::vector<std::uint8_t>;

class FakeMachine : public KeyTableMemory {
 public:
  static constexpr std::uint32_t kSystemArea = 0x100;
  static constexpr std::uint32_t kKeyTable = 0x400;
  static constexpr std::uint32_t kHeapStart = 0x1000;

  explicit FakeMachine(std::uint32_t heapSize) : memory_(kHeapStart + heapSize, 0xEE) {
    for (std::uint32_t a = kSystemArea; a < kHeapStart; ++a) memory_[a] = 0;
    WriteLong(kSystemArea + kKeyTableOffset, kKeyTable);
    WriteLong(kHeapStart, 0x80000000u | (heapSize - 4));
  }

  std::uint32_t ReadLong(std::uint32_t a) override {
    Check(a, 4);
    return (std::uint32_t{memory_[a]} << 24) | (memory_[a + 1] << 16) | (memory_[a + 2] << 8) |
           memory_[a + 3];
  }
  void WriteLong(std::uint32_t a, std::uint32_t v) override {
    Check(a, 4);
    for (int i = 0; i < 4; ++i) memory_[a + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  void WriteBytes(std::uint32_t a, const std::uint8_t* bytes, std::size_t n) override {
    Check(a, n);
    std::copy(bytes, bytes + n, memory_.begin() + a);
  }
  // First fit: an exact free block, or a split one; 0 when none fits.
  std::uint32_t AllocateBlock(std::uint32_t n) override {
    for (std::uint32_t h = kHeapStart; h < memory_.size(); h += 4 + (ReadLong(h) & 0x7FFFFFFF)) {
      const std::uint32_t header = ReadLong(h), size = header & 0x7FFFFFFF;
      if (!(header & 0x80000000u)) continue;
      if (size == n) {
        WriteLong(h, n);
        return h + 4;
      }
      if (size >= n + 4) {
        WriteLong(h + 4 + n, 0x80000000u | (size - n - 4));
        WriteLong(h, n);
        return h + 4;
      }
    }
    return 0;
  }
  void FreeBlock(std::uint32_t p) override {
    if (p < kHeapStart + 4) throw std::logic_error("free outside the heap");
    const std::uint32_t header = ReadLong(p - 4);
    if (header & 0x80000000u) throw std::logic_error("block freed twice");
    WriteLong(p - 4, header | 0x80000000u);
    ++frees;
  }

  // The heap walks from its start exactly to its end.
  bool HeapConsistent() {
    std::uint32_t h = kHeapStart;
    while (h < memory_.size()) h += 4 + (ReadLong(h) & 0x7FFFFFFF);
    return h == memory_.size();
  }
  std::uint32_t Entry(int n) { return ReadLong(kKeyTable + 4 * n); }
  // The key an entry designates, read as the machine's GetKey does: a 16-bit length word at the
  // entry, the bytes after it.
  Bytes KeyAt(int n) {
    const std::uint32_t e = Entry(n);
    if (e == 0) return {};
    const std::uint32_t length = (memory_[e] << 8) | memory_[e + 1];
    return Bytes(memory_.begin() + e + 2, memory_.begin() + e + 2 + length);
  }

  int frees = 0;

 private:
  void Check(std::uint32_t a, std::size_t n) {
    if (a > memory_.size() || n > memory_.size() - a) throw std::out_of_range("address");
  }
  std::vector<std::uint8_t> memory_;
};

void Install(FakeMachine& machine, const std::string& text) {
  KeyData keys;
  keys.LoadText(text, true);
  InstallKeys(keys, machine, FakeMachine::kSystemArea);
}

TEST(KeyInstaller, PolynomialsOnlyWhenDeclared) {
  FakeMachine machine(256);
  machine.WriteLong(FakeMachine::kSystemArea + 0x28, 0x11111111);
  machine.WriteLong(FakeMachine::kSystemArea + 0x2C, 0x22222222);
  KeyData none;
  none.LoadText("DECLARE KEY 1 = 1\n", true);
  InstallKeys(none, machine, FakeMachine::kSystemArea);
  EXPECT_EQ(0x11111111u, machine.ReadLong(FakeMachine::kSystemArea + 0x28));
  EXPECT_EQ(0x22222222u, machine.ReadLong(FakeMachine::kSystemArea + 0x2C));

  KeyData declared;
  declared.LoadText("DECLARE POLYNOMIALS = &H8000000D, &HA0000001\n", true);
  InstallKeys(declared, machine, FakeMachine::kSystemArea);
  EXPECT_EQ(0x8000000Du, machine.ReadLong(FakeMachine::kSystemArea + 0x28));
  EXPECT_EQ(0xA0000001u, machine.ReadLong(FakeMachine::kSystemArea + 0x2C));
}

// A key occupies a block of exactly its length, like a dynamic string: the entry is the data
// address - 2, so the block header's low half reads as the length word.
TEST(KeyInstaller, KeyBlocksUseTheDynamicStringLayout) {
  FakeMachine machine(256);
  KeyData keys;
  keys.LoadText("DECLARE KEY 0 = 1, 2, 3\nDECLARE KEY 200 = \"abcdefgh\"\n", true);
  InstallKeys(keys, machine, FakeMachine::kSystemArea);
  EXPECT_EQ(FakeMachine::kHeapStart + 2, machine.Entry(0));
  EXPECT_EQ((Bytes{1, 2, 3}), machine.KeyAt(0));
  EXPECT_EQ(3u, machine.ReadLong(machine.Entry(0) - 2));  // the whole header: size 3, in use
  EXPECT_EQ(FakeMachine::kHeapStart + 4 + 3 + 2, machine.Entry(200));
  EXPECT_EQ((Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), machine.KeyAt(200));
  EXPECT_EQ(0u, machine.Entry(1));
  EXPECT_TRUE(machine.HeapConsistent());
}

TEST(KeyInstaller, ReplacingAKeyFreesItsBlockAndLeavesOthers) {
  FakeMachine machine(64);
  Install(machine, "DECLARE KEY 1 = 1, 2, 3, 4\nDECLARE KEY 2 = 9\n");
  const std::uint32_t key2 = machine.Entry(2);
  // Reloading many times must not leak: the heap of 64 bytes holds only a few keys at once.
  for (int i = 0; i < 20; ++i) {
    Install(machine, "DECLARE KEY 1 = 5, 6, 7, 8\n");
  }
  EXPECT_EQ(20, machine.frees);
  EXPECT_EQ((Bytes{5, 6, 7, 8}), machine.KeyAt(1));
  EXPECT_EQ(key2, machine.Entry(2));
  EXPECT_EQ((Bytes{9}), machine.KeyAt(2));
  EXPECT_TRUE(machine.HeapConsistent());
}

// Regression: a failed allocation used to leave the entry pointing at the block just freed.
TEST(KeyInstaller, FailedAllocationLeavesNoDanglingEntry) {
  FakeMachine machine(48);
  Install(machine, "DECLARE KEY 1 = 1\nDECLARE KEY 3 = 3\n");
  KeyData big;
  big.LoadText("DECLARE KEY 1 = 2\nDECLARE KEY 3 = \"" + std::string(40, 'x') + "\"\n", true);
  try {
    InstallKeys(big, machine, FakeMachine::kSystemArea);
    FAIL();
  } catch (const FileException& e) {
    EXPECT_EQ(feOutOfMemory, e.code());
  }
  EXPECT_EQ((Bytes{2}), machine.KeyAt(1));  // installed before the failure: stays
  EXPECT_EQ(0u, machine.Entry(3));          // released, and not pointing at the free block
  EXPECT_TRUE(machine.HeapConsistent());
  // Installing again must not free anything twice.
  Install(machine, "DECLARE KEY 3 = 4\n");
  EXPECT_EQ((Bytes{4}), machine.KeyAt(3));
}

TEST(KeyInstaller, LoadKeyFileTouchesNothingOnFileErrors) {
  FakeMachine machine(64);
  Install(machine, "DECLARE KEY 1 = 1\n");
  const test::TempFile file("kx_keyinstaller");
  const std::string& path = file.path();
  std::ofstream(path) << "DECLARE POLYNOMIALS = 1, 2\nDECLARE KEY 1 = 7\nDECLARE KEY 2 =\n";
  EXPECT_THROW(LoadKeyFile(path, machine, FakeMachine::kSystemArea), FileException);
  EXPECT_EQ((Bytes{1}), machine.KeyAt(1));
  EXPECT_EQ(0u, machine.ReadLong(FakeMachine::kSystemArea + 0x28));

  std::ofstream(path) << "DECLARE KEY 1 = 7\n";
  LoadKeyFile(path, machine, FakeMachine::kSystemArea);
  EXPECT_EQ((Bytes{7}), machine.KeyAt(1));
  std::remove(path.c_str());
  EXPECT_THROW(LoadKeyFile(path, machine, FakeMachine::kSystemArea), FileException);
}

}  // namespace
}  // namespace kx
