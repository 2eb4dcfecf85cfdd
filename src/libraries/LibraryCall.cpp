/*
 * Implements the stack accessors library handlers use: each getter or setter turns an SP-relative
 * offset into a memory-checked span through Slot or WritableSlot and reads or writes it
 * big-endian. String accessors read the 6-byte reference, resolve it with the 0xFF00 threshold,
 * and every string store passes through the machine's scratch buffer, copied into a fixed string
 * or handed to StoreResult for a dynamic one.
 */
#include "libraries/LibraryCall.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kx {

std::uint8_t* LibraryCall::Slot(std::uint32_t n, std::uint32_t size) const {
  // n above SP would wrap below address 0, so it is refused as a stack underflow before the span
  // itself is checked.
  if (n > m_.sp) m_.RaisePCodeError(pcStackUnderflow);
  return m_.Span(std::uint64_t{m_.sp} - n, size);
}

std::uint8_t* LibraryCall::WritableSlot(std::uint32_t n, std::uint32_t size) const {
  if (n > m_.sp) m_.RaisePCodeError(pcStackUnderflow);
  return m_.StoreSpan(std::uint64_t{m_.sp} - n, size);
}

std::int16_t LibraryCall::Integer(std::uint32_t n) const {
  return static_cast<std::int16_t>(be::Load16(Slot(n, 2)));
}
std::int32_t LibraryCall::Long(std::uint32_t n) const {
  return static_cast<std::int32_t>(be::Load32(Slot(n, 4)));
}
float LibraryCall::Single(std::uint32_t n) const {
  return std::bit_cast<float>(be::Load32(Slot(n, 4)));
}
double LibraryCall::Double(std::uint32_t n) const {
  return std::bit_cast<double>(be::Load64(Slot(n, 8)));
}
void LibraryCall::SetInteger(std::uint32_t n, std::int16_t v) const {
  be::Store16(WritableSlot(n, 2), static_cast<std::uint16_t>(v));
}
void LibraryCall::SetLong(std::uint32_t n, std::int32_t v) const {
  be::Store32(WritableSlot(n, 4), static_cast<std::uint32_t>(v));
}
void LibraryCall::SetSingle(std::uint32_t n, float v) const {
  be::Store32(WritableSlot(n, 4), std::bit_cast<std::uint32_t>(v));
}
void LibraryCall::SetDouble(std::uint32_t n, double v) const {
  be::Store64(WritableSlot(n, 8), std::bit_cast<std::uint64_t>(v));
}

// Six bytes at SP-n: the length word, then the 32-bit address. For example, 0x0010 followed by
// 0x00001234 is a fixed string of 16 bytes at 0x1234.
LibraryStringRef LibraryCall::StringRefAt(std::uint32_t n) const {
  const std::uint8_t* p = Slot(n, 6);
  return {be::Load16(p), be::Load32(p + 2)};
}

StringData ResolveLibraryString(TerminalMachine& m, LibraryStringRef ref) {
  // Passed on with length word 0xFFFF so Resolve treats the address as a dynamic variable's
  // handle.
  if (ref.dynamic()) return Resolve(m, StringRef{0xFFFF, ref.address});
  // Called only for its bounds check of the fixed string's bytes; the result is not used.
  m.Span(ref.address, ref.kind);
  return {ref.kind, ref.address};
}

std::span<const std::uint8_t> LibraryCall::String(std::uint32_t n) const {
  const StringData s = ResolveLibraryString(m_, StringRefAt(n));
  return {m_.Memory() + s.address, s.length};
}

std::span<std::uint8_t> LibraryCall::WritableString(std::uint32_t n) const {
  const StringData s = ResolveLibraryString(m_, StringRefAt(n));
  return {m_.StoreSpan(s.address, s.length), s.length};
}

std::vector<std::uint8_t> LibraryCall::StringCopy(std::uint32_t n) const {
  const auto s = String(n);
  return {s.begin(), s.end()};
}

std::uint32_t LibraryCall::StringToScratch(std::uint32_t n) const {
  const auto s = String(n);  // at most 0xFEFF bytes: the scratch buffer holds them and a zero
  std::memcpy(m_.scratch.data(), s.data(), s.size());
  m_.scratch[s.size()] = 0;
  return static_cast<std::uint32_t>(s.size());
}

void LibraryCall::StoreScratch(std::uint32_t n, std::uint32_t count) const {
  const LibraryStringRef ref = StringRefAt(n);
  if (ref.dynamic()) {
    StoreResult(m_, StringRef{0xFFFF, ref.address}, count);
    return;
  }
  // A fixed reference with address 0 has no destination, so the store is skipped.
  if (ref.address == 0) return;
  count = std::min(count, kMaxStringLength);
  std::uint8_t* to = m_.StoreSpan(ref.address, ref.kind);
  // For example, kind 8 and count 3: three bytes are copied and the remaining five are zeroed.
  const std::uint32_t copied = std::min<std::uint32_t>(ref.kind, count);
  std::memmove(to, m_.scratch.data(), copied);
  std::memset(to + copied, 0, ref.kind - copied);
}

void LibraryCall::SetString(std::uint32_t n, std::span<const std::uint8_t> bytes) const {
  const auto count =
      static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), kMaxStringLength));
  // The empty case skips the copy, so the data pointer of an empty span is never passed to
  // memmove.
  if (count != 0) std::memmove(m_.scratch.data(), bytes.data(), count);
  m_.scratch[count] = 0;
  StoreScratch(n, count);
}

std::optional<std::vector<std::int16_t>> LibraryCall::IntegerArray(std::uint32_t n) const {
  const std::uint32_t a = ArrayAt(n);
  // Descriptor layout: data address at +0, element size at +4, dimension byte at +8 (low 7 bits
  // the count), lower bound at +9, upper bound at +13.
  const std::uint8_t* d = m_.Span(a, 17);  // data, element size, dimensions, one bound pair
  const std::uint32_t data = be::Load32(d);
  if (data == 0 || be::Load32(d + 4) != 2 || (d[8] & 0x7F) != 1) return std::nullopt;
  const auto lower = static_cast<std::int32_t>(be::Load32(d + 9));
  const auto upper = static_cast<std::int32_t>(be::Load32(d + 13));
  if (upper < lower) return std::vector<std::int16_t>{};
  // Computed in 64 bits so extreme bounds cannot overflow. For example, bounds 1..10 give 10
  // elements and 20 bytes, while 16384 elements (32768 bytes) are refused.
  const std::int64_t count = std::int64_t{upper} - lower + 1;
  if (count * 2 >= 32768) return std::nullopt;
  const std::uint8_t* p = m_.Span(data, static_cast<std::uint64_t>(count) * 2);
  std::vector<std::int16_t> out(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(be::Load16(p + 2 * i));
  return out;
}

void LibraryCall::Fail(std::uint8_t low) const {
  // For example, error byte 0x43 and low byte 0x01 give 0x4301.
  throw LibErrorException(static_cast<std::uint16_t>((errorByte_ << 8) | low));
}

void LibraryCall::BadFunction() const { m_.RaisePCodeError(pcBadLibraryCall); }

}  // namespace kx
