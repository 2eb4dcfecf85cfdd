// Montgomery products on the x86-64 BMI2 and ADX instructions: MULX multiplies without touching
// the flags, so ADCX (carry flag) and ADOX (overflow flag) run two carry chains through one row
// of multiply-accumulates. Moduli of n >= 1 64-bit limbs, R = 2^(64n).
//
// Only Available() may be called on every processor; the products run only when it is true.
#pragma once

#include <cstddef>

#include "crypto/BigNumberLimbs.h"

namespace kx::mulx {

using limbs::Limb;

// True when the processor has BMI2 and ADX (read once by cpuid).
bool Available();

// r = a * b / R mod m for a, b < m (odd m of n limbs, minv = -m^-1 mod 2^64). t is scratch of
// 2n limbs. r may alias a or b.
void Mul(Limb* r, const Limb* a, const Limb* b, const Limb* m, std::size_t n, Limb minv, Limb* t);

// r = a * a / R mod m, each cross product computed once. Same terms as Mul.
void Sqr(Limb* r, const Limb* a, const Limb* m, std::size_t n, Limb minv, Limb* t);

// r = t / R mod m for t[0..2n) < m * R; t is destroyed. r must not alias m.
void Redc(Limb* r, Limb* t, const Limb* m, std::size_t n, Limb minv);

}  // namespace kx::mulx
