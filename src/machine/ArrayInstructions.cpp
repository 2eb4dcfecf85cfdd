// Array descriptors and the array instructions. Everything a descriptor says (data address,
// bounds, the size word before static data) comes from program-writable memory: every address
// formed from it is checked against the memory (pcInvalidAddress).
#include "machine/ArrayInstructions.h"

#include <cstring>

#include "base/Exceptions.h"
#include "machine/Strings.h"

namespace kx {

// Takes the fixed 9-byte head as one span and locates the bounds only after the count byte has
// been validated. The second span is sized by that count: 8 bytes per dimension starting at
// address + 9, so 3 dimensions read 24 bytes. A count of 0 or above 32 is a FatalError rather than
// a P-code error.
void TerminalMachine::ReadDescriptor(std::uint32_t address) {
  using D = ArrayDescriptor;
  const std::uint8_t* p = Span(address, D::kBoundsOffset);
  // Bit 7 is the dynamic flag, so it is masked off here. For example, a byte of 0x83 gives 3
  // dimensions and sets dynamic.
  const int dimensions = p[D::kDimensionsOffset] & 0x7F;
  if (dimensions == 0 || dimensions > ArrayDescriptor::kMaxDimensions) {
    throw FatalError::Format("Invalid array descriptor at address %08lX (nDims = %02lX)",
                             static_cast<unsigned long>(address),
                             static_cast<unsigned long>(dimensions));
  }
  ArrayDescriptor& d = descriptor;
  d.address = address;
  d.dataAddress = be::Load32(p + D::kDataAddressOffset);
  d.elementSize = be::Load32(p + D::kElementSizeOffset);
  d.dimensions = dimensions;
  d.dynamic = (p[D::kDimensionsOffset] & 0x80) != 0;
  const std::uint8_t* bounds = Span(d.LowerBoundAddress(0), D::kBoundSize * dimensions);
  for (int j = 0; j < dimensions; ++j) {
    const std::uint8_t* pair = bounds + D::kBoundSize * j;
    d.lower[j] = static_cast<std::int32_t>(be::Load32(pair));
    d.upper[j] = static_cast<std::int32_t>(be::Load32(pair + D::kUpperOffset));
  }
}

namespace arrop {
namespace {

// Long indices are popped as 32 bits and short ones as 16 bits, each sign-extended. A short 0xFFFF
// therefore becomes -1 and is compared signed against the bounds.
std::int64_t PopIndex(TerminalMachine& m, bool isLong) {
  return isLong ? static_cast<std::int32_t>(m.PopL()) : static_cast<std::int16_t>(m.PopI());
}

// Reads the descriptor whose address is on top of the stack.
ArrayDescriptor& PopDescriptor(TerminalMachine& m) {
  m.ReadDescriptor(m.PopL());
  return m.descriptor;
}

// The size word before static data: the static size word, or the heap block's header.
std::uint32_t DataSizeWord(TerminalMachine& m, const ArrayDescriptor& d) {
  // The size word occupies the 4 bytes before the data, so a data address below 4 has no room for
  // it.
  if (d.dataAddress < 4) m.RaisePCodeError(pcInvalidAddress);
  return m.Read32(std::uint64_t{d.dataAddress} - 4);
}

// Clears both the cached copy and the descriptor in memory, so the next ReadDescriptor also sees
// 0, which means erased.
void ClearDataAddress(TerminalMachine& m, ArrayDescriptor& d) {
  d.dataAddress = 0;
  m.Write32(std::uint64_t{d.address} + ArrayDescriptor::kDataAddressOffset, 0);
}

}  // namespace

// offset := (i - lower) + (upper - lower + 1) * offset, last dimension first. The offset is
// kept exact up to a cap far beyond any memory, so no descriptor can wrap it into range.
void ElementAddress(TerminalMachine& m, bool longIndices) {
  const ArrayDescriptor& d = PopDescriptor(m);
  if (d.dataAddress == 0) m.RaisePCodeError(pcDeletedArray);
  // Clamping the offset at 2^40 keeps offset * elementSize below 2^72, inside 128 bits. The
  // clamped result is still far above any memory size, so the check after the loop rejects it.
  constexpr unsigned __int128 kCap = std::uint64_t{1} << 40;
  unsigned __int128 offset = 0;
  for (int j = d.dimensions - 1; j >= 0; --j) {
    const std::int64_t i = PopIndex(m, longIndices);
    if (i < d.lower[j] || i > d.upper[j]) m.RaisePCodeError(pcBadSubscript);
    const auto extent = static_cast<std::uint64_t>(std::int64_t{d.upper[j]} - d.lower[j] + 1);
    // Worked example with bounds [1..3] and [0..4] and indices (2, 3). For j=1, offset = 3 - 0 +
    // 5*0 = 3. For j=0, offset = (2 - 1) + 3*3 = 10, so the first dimension varies fastest.
    offset = static_cast<std::uint64_t>(i - d.lower[j]) + extent * offset;
    if (offset > kCap) offset = kCap;
  }
  const unsigned __int128 address = d.dataAddress + offset * d.elementSize;
  // The whole element must fit in memory, not just its first byte.
  if (address + d.elementSize > m.MemorySize()) m.RaisePCodeError(pcInvalidAddress);
  m.PushL(static_cast<std::uint32_t>(address));
}

void DimCheck(TerminalMachine& m) {
  const std::uint32_t address = m.PopL();
  m.ReadDescriptor(address);
  // The descriptor address is pushed back, so the stack is unchanged when the dimension count
  // matches the operand byte.
  if (m.descriptor.dimensions != m.OperandByte()) m.RaisePCodeError(pcDimensionError);
  m.PushL(address);
}

void Redim(TerminalMachine& m, bool longBounds) {
  m.ReadDescriptor(m.PopL());
  ArrayDescriptor& d = m.descriptor;
  if (!d.dynamic) m.RaisePCodeError(pcArrayNotDynamic);
  // The old block is released and the data address cleared before the new bounds are written. An
  // error raised later in this handler therefore leaves the array erased rather than pointing at
  // freed memory.
  m.FreeBlock(d.dataAddress);
  ClearDataAddress(m, d);
  for (int j = d.dimensions - 1; j >= 0; --j) {
    // Each dimension's upper bound sits above its lower bound, and dimensions are popped last
    // first.
    const auto upper = static_cast<std::uint32_t>(PopIndex(m, longBounds));
    const auto lower = static_cast<std::uint32_t>(PopIndex(m, longBounds));
    m.Write32(d.LowerBoundAddress(j), lower);
    m.Write32(d.UpperBoundAddress(j), upper);
  }
  // Rereads the bounds from memory so that d.lower and d.upper hold them as signed 32-bit values.
  m.ReadDescriptor(d.address);
  // Every factor and every partial product must fit in 32 bits unsigned.
  std::uint64_t total = d.elementSize;
  for (int j = 0; j < d.dimensions; ++j) {
    // Every dimension's bounds are validated before any size arithmetic begins.
    if (d.upper[j] < d.lower[j]) m.RaisePCodeError(pcBadBounds);
  }
  for (int j = 0; j < d.dimensions; ++j) {
    const auto extent = static_cast<std::uint64_t>(std::int64_t{d.upper[j]} - d.lower[j] + 1);
    // Worked example: an element size of 4 with bounds [0..9] and [1..5] gives 4*10 = 40, then
    // 40*5 = 200 bytes.
    if (extent > UINT32_MAX || __builtin_mul_overflow(total, extent, &total) ||
        total > UINT32_MAX) {
      m.RaisePCodeError(pcArrayTooBig);
    }
  }
  const auto size = static_cast<std::uint32_t>(total);
  const std::uint32_t block = m.AllocateBlockFor(d.address, size);
  if (block == 0) m.RaisePCodeError(pcOutOfMemory);
  // The new block is zero-filled before its address is stored in the descriptor.
  std::memset(m.Memory() + block, 0, size);
  d.dataAddress = block;
  m.Write32(std::uint64_t{d.address} + ArrayDescriptor::kDataAddressOffset, block);
}

void Erase(TerminalMachine& m) {
  ArrayDescriptor& d = PopDescriptor(m);
  if (d.dynamic) {
    m.FreeBlock(d.dataAddress);
    ClearDataAddress(m, d);
  } else if (d.dataAddress != 0) {
    // A static array keeps its storage: only the number of bytes its size word gives is zeroed.
    const std::uint32_t size = DataSizeWord(m, d);
    std::memset(m.Span(d.dataAddress, size), 0, size);
  }
}

void EraseStrings(TerminalMachine& m) {
  ArrayDescriptor& d = PopDescriptor(m);
  if (d.dataAddress == 0) return;
  std::uint32_t size = DataSizeWord(m, d);
  // For a dynamic array the word is the heap block's header, and only its low 30 bits are taken as
  // the size.
  if (d.dynamic) size &= 0x3FFFFFFF;
  const std::uint32_t count = size / 4;
  // Spans the whole table once before any string is released. Each 4-byte slot is then released
  // through ReleaseDynamicString.
  m.Span(d.dataAddress, std::uint64_t{count} * 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    ReleaseDynamicString(m, std::uint64_t{d.dataAddress} + 4u * i);
  }
  if (d.dynamic) {
    m.FreeBlock(d.dataAddress);
    ClearDataAddress(m, d);
  }
}

void Bound(TerminalMachine& m, bool upper) {
  const ArrayDescriptor& d = PopDescriptor(m);
  // The dimension number k is 1-based and lies below the descriptor address. The bound is pushed
  // as its low 16 bits.
  const std::uint8_t k = m.PopB();
  if (d.dataAddress == 0) m.RaisePCodeError(pcDeletedArray);
  if (k == 0 || k > d.dimensions) m.RaisePCodeError(pcDimensionError);
  const std::int32_t v = upper ? d.upper[k - 1] : d.lower[k - 1];
  m.PushI(static_cast<std::uint16_t>(v));
}

}  // namespace arrop
}  // namespace kx
