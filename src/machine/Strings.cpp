/*
 * Moves strings between the stack, memory and the scratch buffer. Resolve turns a reference into a
 * byte range checked against memory. CopyToScratch and StoreString fill the scratch buffer, and
 * StoreResult writes its first n bytes into a fixed-length or dynamic variable. For a dynamic
 * variable it frees the old block through ReleaseDynamicString before allocating a new one.
 */
#include "machine/Strings.h"

#include <algorithm>
#include <cstring>

namespace kx {

StringRef PopStringRef(TerminalMachine& m) {
  const std::uint32_t address = m.PopL();
  const std::uint16_t kind = m.PopI();
  return {kind, address};
}

void PushStringRef(TerminalMachine& m, StringRef ref) {
  m.PushI(ref.kind);
  m.PushL(ref.address);
}

StringRef ReadStringRef(TerminalMachine& m, std::uint64_t address) {
  const std::uint8_t* p = m.Span(address, 6);
  return {be::Load16(p), be::Load32(p + 2)};
}

StringData Resolve(TerminalMachine& m, StringRef ref) {
  if (!ref.dynamic()) {
    // Called only for its check that the k bytes lie in memory; the pointer is not kept.
    m.Span(ref.address, ref.kind);
    return {ref.kind, ref.address};
  }
  const std::uint32_t handle = m.Read32(ref.address);
  // Handle 0 is the empty dynamic string: length and address are both 0.
  if (handle == 0) return {};
  const std::uint16_t length = m.Read16(handle);
  if (length > kMaxStringLength) m.RaisePCodeError(pcInvalidAddress);
  // The sum is 64-bit so a handle near 2^32 cannot wrap to a low address.
  const std::uint64_t data = std::uint64_t{handle} + 2;
  m.Span(data, length);
  return {length, static_cast<std::uint32_t>(data)};
}

std::uint32_t CopyToScratch(TerminalMachine& m, StringRef ref) {
  const StringData s = Resolve(m, ref);
  std::memcpy(m.scratch.data(), StringBytes(m, s), s.length);
  m.scratch[s.length] = 0;
  return s.length;
}

void StoreResult(TerminalMachine& m, StringRef dst, std::uint32_t n) {
  n = std::min(n, kMaxStringLength);
  if (dst.address == 0) return;
  if (!dst.dynamic()) {
    std::uint8_t* to = m.Span(dst.address, dst.kind);
    const std::uint32_t copied = std::min<std::uint32_t>(dst.kind, n);
    std::memcpy(to, m.scratch.data(), copied);
    // With k = 5 and n = 3, three bytes are copied and two zero bytes follow; n above k is cut to
    // k.
    std::memset(to + copied, 0, dst.kind - copied);
    return;
  }
  ReleaseDynamicString(m, dst.address);
  // An empty value leaves the handle at 0 with no block.
  if (n == 0) return;
  const std::uint32_t block = m.AllocateBlockFor(dst.address, n);
  if (block == 0) m.RaisePCodeError(pcOutOfMemory);
  // The block's header holds n in its low half: that is the string's length word.
  std::memcpy(m.Memory() + block, m.scratch.data(), n);
  // The handle points 2 bytes before the data, at the length word; ReleaseDynamicString adds the 2
  // back when freeing.
  m.Write32(dst.address, block - 2);
}

void StoreString(TerminalMachine& m, StringRef dst, std::string_view text) {
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), kMaxStringLength));
  // An empty view may carry a null pointer, which memcpy must never see.
  if (n != 0) std::memcpy(m.scratch.data(), text.data(), n);
  m.scratch[n] = 0;
  StoreResult(m, dst, n);
}

void ReleaseDynamicString(TerminalMachine& m, std::uint64_t variable) {
  const std::uint32_t handle = m.Read32(variable);
  if (handle == 0) return;
  m.FreeBlock(std::uint64_t{handle} + 2);
  m.Write32(variable, 0);
}

}  // namespace kx
