/*
 * Runs the string instructions on their stack operands. Mid, Left, Right, LTrim and RTrim push a
 * fixed-length reference into the source's own bytes and copy nothing. Every other handler first
 * copies one operand into the machine's shared scratch buffer with CopyToScratch. It then changes
 * the bytes there and writes them into the destination reference, popped first, through
 * StoreResult or StoreString. Each of those calls overwrites the scratch buffer, so a handler
 * copies at most one operand there and reads any second operand straight from memory.
 */
#include "machine/StringInstructions.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "machine/IntegerText.h"
#include "machine/NumberText.h"
#include "machine/RealInstructions.h"
#include "machine/Strings.h"

namespace kx::strop {
namespace {

// Counts and positions are read as signed 16-bit values, so 0xFFFF arrives as -1 and fails the
// negative checks.
std::int16_t PopInteger(TerminalMachine& m) { return static_cast<std::int16_t>(m.PopI()); }

// A substring result: a fixed-length reference to `length` bytes at `address`.
void PushSubstring(TerminalMachine& m, std::uint32_t length, std::uint32_t address) {
  // The length is at most 32767 here, so the kind word's top bit stays clear and the reference is
  // a fixed-length one.
  PushStringRef(m, {static_cast<std::uint16_t>(length), address});
}
void PushEmpty(TerminalMachine& m) { PushSubstring(m, 0, 0); }

// Zero bytes count as blanks because StoreResult pads a shorter value in a fixed-length variable
// with zero bytes.
bool IsBlank(std::uint8_t b) { return b == 0x20 || b == 0x00; }

std::string_view ScratchText(TerminalMachine& m, std::uint32_t length) {
  // The view stays valid only until the scratch buffer is next overwritten.
  return {reinterpret_cast<const char*>(m.scratch.data()), length};
}

}  // namespace

void SAssign(TerminalMachine& m) {
  const StringRef dst = PopStringRef(m);
  const StringRef src = PopStringRef(m);
  // The source is copied before StoreResult releases a dynamic destination's block, so assigning a
  // variable to itself still stores its old bytes.
  StoreResult(m, dst, CopyToScratch(m, src));
}

void SFree(TerminalMachine& m) { ReleaseDynamicString(m, m.PopL()); }

void SCat(TerminalMachine& m) {
  const StringRef dst = PopStringRef(m);
  const StringRef y = PopStringRef(m);
  const StringRef x = PopStringRef(m);
  const std::uint32_t lx = CopyToScratch(m, x);
  const StringData sy = Resolve(m, y);
  // The appended part is cut so the total stays within kMaxStringLength: with lx = 32760 and a
  // 10-byte y, only 7 bytes are added.
  const std::uint32_t added = std::min(sy.length, kMaxStringLength - lx);
  std::memcpy(m.scratch.data() + lx, StringBytes(m, sy), added);
  StoreResult(m, dst, lx + added);
}

void SXor(TerminalMachine& m) {
  const StringRef dst = PopStringRef(m);
  const StringRef y = PopStringRef(m);
  const StringRef x = PopStringRef(m);
  const std::uint32_t lx = CopyToScratch(m, x);
  const StringData sy = Resolve(m, y);
  const std::uint8_t* py = StringBytes(m, sy);
  std::uint8_t* out = m.scratch.data();
  // XORs the bytes both strings have; past the shorter one the longer string's bytes pass
  // unchanged, so x = "AB" and y = "ABCD" give two zero bytes, then "CD".
  const std::uint32_t common = std::min(lx, sy.length);
  for (std::uint32_t i = 0; i < common; ++i) out[i] ^= py[i];
  if (sy.length > lx) std::memcpy(out + lx, py + lx, sy.length - lx);
  StoreResult(m, dst, std::max(lx, sy.length));
}

void Mid(TerminalMachine& m) {
  const std::int16_t count = PopInteger(m);
  const std::int16_t start = PopInteger(m);
  const StringRef s = PopStringRef(m);
  // Positions are 1-based, so start 0 is refused like a negative count.
  if (count < 0 || start < 1) m.RaisePCodeError(pcBadStringCall);
  const StringData d = Resolve(m, s);
  const auto p = static_cast<std::uint32_t>(start);
  // For "HELLO", start 2 with count 10 gives 4 bytes from offset 1, "ELLO"; start 6 gives the
  // empty string.
  if (p > d.length) return PushEmpty(m);
  PushSubstring(m, std::min<std::uint32_t>(static_cast<std::uint32_t>(count), d.length - p + 1),
                d.address + p - 1);
}

void Left(TerminalMachine& m) {
  const std::int16_t count = PopInteger(m);
  const StringRef s = PopStringRef(m);
  if (count < 0) m.RaisePCodeError(pcBadStringCall);
  // A zero count returns the empty reference without resolving the source.
  if (count == 0) return PushEmpty(m);
  const StringData d = Resolve(m, s);
  PushSubstring(m, std::min<std::uint32_t>(static_cast<std::uint32_t>(count), d.length), d.address);
}

void Right(TerminalMachine& m) {
  const std::int16_t count = PopInteger(m);
  const StringRef s = PopStringRef(m);
  if (count < 0) m.RaisePCodeError(pcBadStringCall);
  if (count == 0) return PushEmpty(m);
  const StringData d = Resolve(m, s);
  const std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(count), d.length);
  // For "HELLO", count 3 starts at offset 5 - 3 = 2, "LLO"; a count above the length gives the
  // whole string.
  PushSubstring(m, n, d.address + d.length - n);
}

void LTrim(TerminalMachine& m) {
  const StringData d = Resolve(m, PopStringRef(m));
  const std::uint8_t* p = StringBytes(m, d);
  std::uint32_t skip = 0;
  while (skip < d.length && IsBlank(p[skip])) ++skip;
  // An all-blank string gives the empty reference at address 0, not a zero-length one into the
  // source.
  if (skip == d.length) return PushEmpty(m);
  PushSubstring(m, d.length - skip, d.address + skip);
}

void RTrim(TerminalMachine& m) {
  const StringData d = Resolve(m, PopStringRef(m));
  const std::uint8_t* p = StringBytes(m, d);
  std::uint32_t keep = d.length;
  while (keep > 0 && IsBlank(p[keep - 1])) --keep;
  if (keep == 0) return PushEmpty(m);
  PushSubstring(m, keep, d.address);
}

void ChangeCase(TerminalMachine& m, bool upper) {
  const StringRef dst = PopStringRef(m);
  const StringRef src = PopStringRef(m);
  const std::uint32_t n = CopyToScratch(m, src);
  const std::uint8_t from = upper ? 'a' : 'A';
  // The loop ends at the first zero byte, which is the terminator CopyToScratch wrote unless the
  // text holds an earlier zero.
  for (std::uint8_t* p = m.scratch.data(); *p != 0; ++p) {
    // The unsigned wrap leaves only the 26 bytes from `from` upward below 26, so only ASCII
    // letters of the other case get bit 0x20 flipped.
    if (static_cast<std::uint8_t>(*p - from) < 26) *p ^= 0x20;
  }
  StoreResult(m, dst, n);
}

void SFill(TerminalMachine& m) {
  const StringRef dst = PopStringRef(m);
  // Operands lie with the destination on top, then the fill byte, then the count.
  const std::uint8_t c = m.PopB();
  const std::int16_t count = PopInteger(m);
  if (count < 0) m.RaisePCodeError(pcBadStringCall);
  const auto n = static_cast<std::uint32_t>(count);
  std::memset(m.scratch.data(), c, n);
  m.scratch[n] = 0;
  StoreResult(m, dst, n);
}

void StrDecimal(TerminalMachine& m, int bits) {
  const StringRef dst = PopStringRef(m);
  const std::int64_t v =
      bits == 32 ? static_cast<std::int32_t>(m.PopL()) : static_cast<std::int64_t>(m.PopQ());
  StoreString(m, dst, DecimalText(v));
}

void StrHex(TerminalMachine& m, int bits) {
  const StringRef dst = PopStringRef(m);
  // A Long is not sign-extended here, so a negative Long gives its 32-bit pattern rather than a
  // 64-bit one.
  const std::uint64_t v = bits == 32 ? m.PopL() : m.PopQ();
  StoreString(m, dst, HexText(v));
}

void Asc(TerminalMachine& m) {
  const StringData d = Resolve(m, PopStringRef(m));
  // An empty string has no first byte to push.
  if (d.length == 0) m.RaisePCodeError(pcBadStringCall);
  m.PushB(*StringBytes(m, d));
}

void Len(TerminalMachine& m) {
  m.PushI(static_cast<std::uint16_t>(Resolve(m, PopStringRef(m)).length));
}

void SCmp(TerminalMachine& m) {
  const StringData y = Resolve(m, PopStringRef(m));
  const StringData x = Resolve(m, PopStringRef(m));
  const int c = std::memcmp(StringBytes(m, x), StringBytes(m, y), std::min(x.length, y.length));
  int r = c > 0 ? 1 : (c < 0 ? -1 : 0);
  // Equal common bytes are decided by length: "AB" against "ABC" gives -1.
  if (r == 0 && x.length != y.length) r = x.length > y.length ? 1 : -1;
  m.PushI(static_cast<std::uint16_t>(r));
  m.PushI(0);
}

// The number is pushed first; an out-of-range number is reported after the pushes.
void ValDecimal(TerminalMachine& m, int bits) {
  const std::uint32_t n = CopyToScratch(m, PopStringRef(m));
  const ScannedInteger r = ScanDecimal(ScratchText(m, n), bits);
  // For 32 bits only the low 32 bits of the scanned value are pushed.
  bits == 32 ? m.PushL(static_cast<std::uint32_t>(r.value)) : m.PushQ(r.value);
  m.PushI(static_cast<std::uint16_t>(r.consumed));
  if (r.overflow) m.ReportOverflow();
}

void ValHex(TerminalMachine& m, int bits) {
  const std::uint32_t n = CopyToScratch(m, PopStringRef(m));
  const ScannedInteger r = ScanHex(ScratchText(m, n), bits);
  bits == 32 ? m.PushL(static_cast<std::uint32_t>(r.value)) : m.PushQ(r.value);
  m.PushI(static_cast<std::uint16_t>(r.consumed));
  if (r.overflow) m.ReportOverflow();
}

// A real operand that is infinite or NaN is refused when popped (pcInvalidReal).
void StrReal(TerminalMachine& m, bool isDouble) {
  const StringRef dst = PopStringRef(m);
  StoreString(m, dst,
              isDouble ? FormatDouble(real::PopDouble(m)) : FormatSingle(real::PopSingle(m)));
}

// The value and the length of the number at the start of the text, counted separately.
void ValReal(TerminalMachine& m, bool isDouble) {
  const std::string_view text = ScratchText(m, CopyToScratch(m, PopStringRef(m)));
  if (isDouble) {
    real::PushDouble(m, ScanDouble(text));
  } else {
    real::PushSingle(m, ScanSingle(text));
  }
  m.PushI(static_cast<std::uint16_t>(NumberLength(text)));
}

}  // namespace kx::strop
