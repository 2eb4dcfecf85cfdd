// The text form of reals (STRS, STRD, PRINT) and the number syntax read back by VALS, VALD and
// keyboard INPUT. Both work on bytes and are independent of the process locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kx {

// Text form with 7 (Single) or 17 (Double) significant digits, trailing zeros kept:
//   0 (either sign)                 "0.000000" / "0.0000000000000000"
//   decimal exponent X in [-2, p)   fixed form, no trailing point: "100.0000", "0.01000000",
//                                   "-1234567", "0.10000000000000001"
//   otherwise                       d.ddd...E[-]X without '+' or leading exponent zeros:
//                                   "1.234568E7", "1.000000E-3", "4.9406564584124654E-324"
// The operand must be finite (the pop check guarantees it).
std::string FormatSingle(float v);
std::string FormatDouble(double v);

// Value of a text as a number: leading white space, an optional sign (+ or -), digits with an
// optional decimal point, an optional exponent (e or E, optional sign, digits); reading stops
// at the first byte that does not fit, a text without digits gives 0. Rounded to nearest in the
// result type in one step; magnitudes beyond the type's range give an infinity, below its
// smallest subnormal a zero. Nothing else is read: "inf", "nan" and "0x1A" give 0. "-0" gives
// -0: push the result with PushSingle/PushDouble (RealInstructions.h), which apply the -0 rule.
float ScanSingle(std::string_view text);
double ScanDouble(std::string_view text);

// The number syntax: the count of bytes from the start of the text to the end of the number,
// leading white space included, or 0 when the text does not start with a number. No sign; an
// exponent is e or E, an optional '-' and one or more digits, and a malformed exponent makes
// the whole text not a number. "12.5E2xyz" -> 6, "12E" -> 0, "-5" -> 0, "  .5" -> 4.
std::size_t NumberLength(std::string_view text);

}  // namespace kx
