// Text forms of the integer types: the decimal and hexadecimal texts STRL, HEXL, STRQ and HEXQ
// store, and the readers behind VALL, VALQ, VALHL and VALHQ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kx {

// Minus sign when negative, then digits; no leading spaces or zeros.
std::string DecimalText(std::int64_t v);
// Upper-case hexadecimal digits of the bit pattern without leading zeros ("0" for 0).
std::string HexText(std::uint64_t pattern);

struct ScannedInteger {
  std::uint64_t value = 0;     // truncated to the width asked for (as a bit pattern)
  std::uint32_t consumed = 0;  // bytes read: leading blanks and '-' signs, then digits
  bool overflow = false;       // the exact number does not fit the width
};

// Leading ' ' and '-' bytes (each '-' toggles the sign), then decimal digits; bytes after the
// digits are ignored. Overflow is judged on the exact number: outside -2^(bits-1) ..
// 2^(bits-1) - 1. bits is 32 or 64.
ScannedInteger ScanDecimal(std::string_view text, int bits);
// The same signs, then hexadecimal digits (either case) read as a bit pattern: overflow when
// the digits need more than `bits` bits, or when a negative number's magnitude exceeds
// 2^(bits-1).
ScannedInteger ScanHex(std::string_view text, int bits);

}  // namespace kx
