// The RAM and EEPROM heaps: first-fit lists of blocks inside the machine memory, each block a
// 4-byte big-endian header and its data, the next header right after the data.
//
//   header bit 31     1 = free
//   header bit 30     allocated EEPROM blocks only: 1 = temporary (released at reset)
//   header bits 29..0 data size (free blocks and allocated RAM blocks: bits 30..0)
//
// Every operation walks the heap from its start and checks it on the way: a header that
// would not fit before the heap end, or a block that would run past it, is an inconsistent
// heap and stops the runtime. Positions are 64-bit, so no size can wrap a walk around.
// The headers live in program-writable memory: nothing read from them is trusted.
#include <cstring>

#include "base/Exceptions.h"
#include "machine/Machine.h"

namespace kx {
namespace {

constexpr std::uint32_t kFree = 0x80000000u;
constexpr std::uint32_t kTemporary = 0x40000000u;
constexpr std::uint32_t kFreeSizeMask = 0x7FFFFFFFu;
constexpr std::uint32_t kEepromSizeMask = 0x3FFFFFFFu;

// One heap: [start, end) of the machine memory. An empty or inverted range has no blocks.
class HeapWalker {
 public:
  HeapWalker(TerminalMachine& m, std::uint64_t start, std::uint64_t end, bool eeprom,
             const char* message)
      : memory_(m.Memory()), start_(start), end_(end), eeprom_(eeprom), message_(message) {
    if (start_ >= end_) {
      end_ = start_;  // nothing to walk
    } else if (end_ > m.MemorySize()) {
      Inconsistent();
    }
  }

  std::uint64_t start() const { return start_; }
  std::uint64_t end() const { return end_; }

  // The header at pos and the position of the next one, both checked against the heap end.
  struct Block {
    std::uint32_t header;
    std::uint64_t size;
    std::uint64_t next;
    bool free() const { return (header & kFree) != 0; }
  };
  Block At(std::uint64_t pos) const {
    if (end_ - pos < 4) [[unlikely]]
      Inconsistent();
    const std::uint32_t header = be::Load32(memory_ + pos);
    const std::uint32_t mask = (eeprom_ && (header & kFree) == 0) ? kEepromSizeMask : kFreeSizeMask;
    const std::uint64_t size = header & mask;
    const std::uint64_t next = pos + 4 + size;
    if (next > end_) [[unlikely]]
      Inconsistent();
    return {header, size, next};
  }

  // First fit: a free block of exactly n bytes is taken whole, one of n + 4 or more is split.
  std::uint32_t Allocate(std::uint32_t n, std::uint32_t flags) {
    for (std::uint64_t pos = start_; pos < end_;) {
      const Block b = At(pos);
      if (b.free()) {
        if (b.size == n) {
          Store(pos, n | flags);
          return static_cast<std::uint32_t>(pos + 4);
        }
        if (b.size >= std::uint64_t{n} + 4) {
          Store(pos + 4 + n, kFree | static_cast<std::uint32_t>(b.size - n - 4));
          Store(pos, n | flags);
          return static_cast<std::uint32_t>(pos + 4);
        }
      }
      pos = b.next;
    }
    return 0;
  }

  // Marks the block of the data address free and merges. Addresses whose header would lie
  // outside the heap are no block of it and are ignored.
  void Free(std::uint64_t p, const char* twiceMessage) {
    if (p == 0 || p < start_ + 4 || p > end_) return;
    const std::uint32_t header = be::Load32(memory_ + p - 4);
    if ((header & kFree) != 0) throw FatalError(twiceMessage);
    Store(p - 4, eeprom_ ? kFree | (header & kEepromSizeMask) : kFree | header);
    Merge();
  }

  // Every run of adjacent free blocks becomes its first block. A run whose size would not fit
  // the 31 size bits of a free header is split where it would overflow.
  void Merge() {
    for (std::uint64_t pos = start_; pos < end_;) {
      Block b = At(pos);
      if (b.free()) {
        while (b.next < end_) {
          const Block follower = At(b.next);
          if (!follower.free()) break;
          const std::uint64_t merged = b.size + 4 + follower.size;
          if (merged > kFreeSizeMask) break;
          b.size = merged;
          b.next = follower.next;
          Store(pos, kFree | static_cast<std::uint32_t>(merged));
        }
      }
      pos = b.next;
    }
  }

  // Frees every allocated temporary block, then merges once: the same heap as releasing them
  // one by one.
  void ReleaseTemporary() {
    bool released = false;
    for (std::uint64_t pos = start_; pos < end_;) {
      const Block b = At(pos);
      if (!b.free() && (b.header & kTemporary) != 0) {
        Store(pos, kFree | (b.header & kEepromSizeMask));
        released = true;
      }
      pos = b.next;
    }
    if (released) Merge();
  }

  bool InsideTemporary(std::uint64_t address) const {
    if (address < start_ + 4 || address >= end_) return false;
    for (std::uint64_t pos = start_; pos < end_ && pos < address;) {
      const Block b = At(pos);
      if (address < b.next) return !b.free() && (b.header & kTemporary) != 0 && address >= pos + 4;
      pos = b.next;
    }
    return false;
  }

 private:
  [[noreturn]] void Inconsistent() const { throw FatalError(message_); }
  void Store(std::uint64_t pos, std::uint32_t v) { be::Store32(memory_ + pos, v); }

  std::uint8_t* memory_;
  std::uint64_t start_;
  std::uint64_t end_;
  bool eeprom_;
  const char* message_;
};

constexpr const char* kEepromMessage = "Invalid EEPROM heap in Terminal program";

HeapWalker EepromHeap(TerminalMachine& m) {
  return HeapWalker(m, m.eepromHeapStart, m.eepromEnd, true, kEepromMessage);
}

}  // namespace

std::uint32_t TerminalMachine::AllocateRamBlock(std::uint32_t n) {
  if (n > 0x7FFFFFFFu) return 0;
  HeapWalker ram(*this, ramHeapStart, ramHeapEnd, false, "Invalid RAM heap in AllocateRamBlock");
  const std::uint32_t p = ram.Allocate(n, 0);
  return p != 0 ? p : AllocateEepromBlock(n, true);
}

std::uint32_t TerminalMachine::AllocateEepromBlock(std::uint32_t n, bool temporary) {
  if (n > kEepromSizeMask) return 0;
  return EepromHeap(*this).Allocate(n, temporary ? kTemporary : 0);
}

void TerminalMachine::FreeRamBlock(std::uint64_t address) {
  HeapWalker(*this, ramHeapStart, ramHeapEnd, false, "Invalid RAM heap in FreeRamBlock")
      .Free(address, "Attempt to free a RAM block twice in Terminal program");
}

void TerminalMachine::FreeEepromBlock(std::uint64_t address) {
  EepromHeap(*this).Free(address, "Attempt to free an EEPROM block twice in Terminal program");
}

void TerminalMachine::FreeBlock(std::uint64_t address) {
  if (address < ramHeapEnd) {
    FreeRamBlock(address);
  } else {
    FreeEepromBlock(address);
  }
}

void TerminalMachine::ReleaseTemporaryBlocks() { EepromHeap(*this).ReleaseTemporary(); }

bool TerminalMachine::InsideTemporaryBlock(std::uint64_t address) {
  return EepromHeap(*this).InsideTemporary(address);
}

std::uint32_t TerminalMachine::AllocateBlockFor(std::uint64_t owner, std::uint32_t n) {
  if (owner < ramHeapEnd || InsideTemporaryBlock(owner)) return AllocateRamBlock(n);
  return AllocateEepromBlock(n, false);
}

}  // namespace kx
