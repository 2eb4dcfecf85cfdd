/*
 * Formats 64-bit integers as decimal or upper-case hexadecimal text, and reads signed decimal or
 * hexadecimal text back as a bit pattern truncated to 32 or 64 bits, with an overflow flag. Both
 * readers skip leading blanks and signs through SkipSigns and cut results to the width with
 * Truncate.
 */
#include "machine/IntegerText.h"

namespace kx {
namespace {

// Returns -1 for any non-hex byte, which ends ScanHex's digit loop.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leading blanks and minus signs; returns the index of the first other byte.
std::size_t SkipSigns(std::string_view text, bool& negative) {
  std::size_t i = 0;
  for (; i < text.size() && (text[i] == '-' || text[i] == ' '); ++i) {
    if (text[i] == '-') negative = !negative;
  }
  return i;
}

std::uint64_t Truncate(std::uint64_t v, int bits) {
  // Width 64 is handled apart because shifting a 64-bit 1 left by 64 is undefined.
  return bits == 64 ? v : v & ((std::uint64_t{1} << bits) - 1);
}

}  // namespace

std::string DecimalText(std::int64_t v) {
  std::uint64_t magnitude =
      v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  // Room for the 19 digits of 2^63 plus a minus sign.
  char buffer[24];
  char* p = buffer + sizeof buffer;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (v < 0) *--p = '-';
  return std::string(p, buffer + sizeof buffer);
}

std::string HexText(std::uint64_t pattern) {
  char buffer[16];
  char* p = buffer + sizeof buffer;
  do {
    *--p = "0123456789ABCDEF"[pattern & 0xF];
    pattern >>= 4;
  } while (pattern != 0);
  return std::string(p, buffer + sizeof buffer);
}

ScannedInteger ScanDecimal(std::string_view text, int bits) {
  bool negative = false;
  std::size_t i = SkipSigns(text, negative);
  std::uint64_t wrapped = 0;    // modulo 2^64
  std::uint64_t magnitude = 0;  // exact while !huge
  bool huge = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    wrapped = wrapped * 10 + digit;
    if (!huge) {
      // Tests before multiplying, so magnitude never wraps; once huge is set it stays set.
      if (magnitude > (UINT64_MAX - digit) / 10) {
        huge = true;
      } else {
        magnitude = magnitude * 10 + digit;
      }
    }
  }
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // 2^(bits-1)
  ScannedInteger r;
  r.value = Truncate(negative ? 0 - wrapped : wrapped, bits);
  r.consumed = static_cast<std::uint32_t>(i);
  // The negative bound is inclusive: with 32 bits, "-2147483648" has magnitude 2^31 and does not
  // overflow, but "2147483648" does.
  r.overflow = huge || (negative ? magnitude > limit : magnitude >= limit);
  return r;
}

ScannedInteger ScanHex(std::string_view text, int bits) {
  bool negative = false;
  std::size_t i = SkipSigns(text, negative);
  // With 32 bits the threshold is 2^28, so 0x10000000 followed by one more digit needs 33 bits.
  const std::uint64_t threshold = std::uint64_t{1} << (bits - 4);
  std::uint64_t value = 0;  // kept to `bits` bits
  bool tooLong = false;
  for (int digit; i < text.size() && (digit = HexDigit(text[i])) >= 0; ++i) {
    // A further digit on a value of 2^(bits-4) or more needs more than `bits` bits.
    if (value >= threshold) tooLong = true;
    value = Truncate(value * 16 + static_cast<std::uint64_t>(digit), bits);
  }
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  ScannedInteger r;
  r.value = Truncate(negative ? 0 - value : value, bits);
  r.consumed = static_cast<std::uint32_t>(i);
  // A positive pattern such as "FFFFFFFF" at 32 bits is accepted; only a negative one is bounded
  // by the magnitude.
  r.overflow = tooLong || (negative && value > limit);
  return r;
}

}  // namespace kx
