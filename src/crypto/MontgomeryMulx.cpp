// The BMI2/ADX Montgomery products. Every instruction beyond the baseline is in inline assembly,
// so the file is compiled for the baseline processor and needs no target attribute; the callers
// reach the assembly only after Available() said yes.
#include "crypto/MontgomeryMulx.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kx::mulx {

bool Available() {
#if defined(__x86_64__)
  static const bool available = [] {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool bmi2 = (ebx & (1u << 8)) != 0;
    const bool adx = (ebx & (1u << 19)) != 0;
    return bmi2 && adx;
  }();
  return available;
#else
  return false;
#endif
}

namespace {

using limbs::DoubleLimb;

#if defined(__x86_64__)

// One multiply-accumulate of a row: lo:out = b[off] * rdx, t[off] += lo + in, with the carry
// of the low halves on CF and the carry of the high halves on OF.
// clang-format off
#define KX_MULX_STEP(off, out, in)              \
  "mulx " off "(%[b]), %[lo], %[" out "]\n\t"   \
  "adcx " off "(%[t]), %[lo]\n\t"               \
  "adox %[" in "], %[lo]\n\t"                   \
  "mov %[lo], " off "(%[t])\n\t"
// clang-format on

// t[0..length) += x * b[0..length); returns the limb carried out above the top of t. First
// length % 8 single steps, then blocks of eight; the loops advance with LEA and MOV and end on
// JRCXZ, none of which touch the flags.
inline Limb RowMulAdd(Limb* t, const Limb* b, Limb x, std::size_t length) {
  std::size_t head = length % 8, chunks = length / 8;
  Limb lo, hi, prev;
  __asm__ volatile(
      "xor %k[prev], %k[prev]\n\t"  // also clears CF and OF
      "jrcxz 3f\n"
      "4:\n\t" KX_MULX_STEP("0", "hi", "prev")  //
      "mov %[hi], %[prev]\n\t"
      "lea 8(%[b]), %[b]\n\t"
      "lea 8(%[t]), %[t]\n\t"
      "lea -1(%[n]), %[n]\n\t"
      "jrcxz 3f\n\t"
      "jmp 4b\n"
      "3:\n\t"
      "mov %[chunks], %[n]\n\t"
      "jrcxz 5f\n\t"  // JRCXZ reaches only 127 bytes
      "jmp 1f\n"
      "5:\n\t"
      "jmp 2f\n"
      "1:\n\t"                          //
      KX_MULX_STEP("0", "hi", "prev")   //
      KX_MULX_STEP("8", "prev", "hi")   //
      KX_MULX_STEP("16", "hi", "prev")  //
      KX_MULX_STEP("24", "prev", "hi")  //
      KX_MULX_STEP("32", "hi", "prev")  //
      KX_MULX_STEP("40", "prev", "hi")  //
      KX_MULX_STEP("48", "hi", "prev")  //
      KX_MULX_STEP("56", "prev", "hi")  //
      "lea 64(%[b]), %[b]\n\t"
      "lea 64(%[t]), %[t]\n\t"
      "lea -1(%[n]), %[n]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "mov $0, %k[lo]\n\t"
      "adcx %[lo], %[prev]\n\t"
      "adox %[lo], %[prev]\n\t"
      : [t] "+r"(t), [b] "+r"(b), [n] "+c"(head), [lo] "=&r"(lo), [hi] "=&r"(hi), [prev] "=&r"(prev)
      : "d"(x), [chunks] "r"(chunks)
      : "cc", "memory");
  return prev;
}

#undef KX_MULX_STEP

#else

inline Limb RowMulAdd(Limb*, const Limb*, Limb, std::size_t) { __builtin_trap(); }

#endif

}  // namespace

void Redc(Limb* r, Limb* t, const Limb* m, std::size_t n, Limb minv) {
  Limb hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Limb c = RowMulAdd(t + i, m, t[i] * minv, n);
    const DoubleLimb s = static_cast<DoubleLimb>(t[i + n]) + c + hi;
    t[i + n] = static_cast<Limb>(s);
    hi = static_cast<Limb>(s >> 64);
  }
  // t[n..2n) + hi * R is below 2m. Subtract m unless the value is already below it (no carry
  // and a borrow), chosen by mask.
  const Limb borrow = limbs::SubN(r, t + n, m, n);
  const Limb keep = 0 - (borrow & (hi ^ 1));
  for (std::size_t j = 0; j < n; ++j) r[j] = (r[j] & ~keep) | (t[n + j] & keep);
}

void Mul(Limb* r, const Limb* a, const Limb* b, const Limb* m, std::size_t n, Limb minv, Limb* t) {
  std::memset(t, 0, n * sizeof(Limb));
  for (std::size_t i = 0; i < n; ++i) t[i + n] = RowMulAdd(t + i, b, a[i], n);
  Redc(r, t, m, n, minv);
}

void Sqr(Limb* r, const Limb* a, const Limb* m, std::size_t n, Limb minv, Limb* t) {
  // The cross products a[i] a[j] for i < j, each once: row i starts at limb 2i + 1.
  std::memset(t, 0, 2 * n * sizeof(Limb));
  for (std::size_t i = 0; i + 1 < n; ++i)
    t[i + n] = RowMulAdd(t + 2 * i + 1, a + i + 1, a[i], n - 1 - i);
  // Twice that plus the squares of the limbs.
  Limb carry = 0, shifted_out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Limb lo = (t[2 * i] << 1) | shifted_out, hi = (t[2 * i + 1] << 1) | (t[2 * i] >> 63);
    shifted_out = t[2 * i + 1] >> 63;
    const DoubleLimb square = static_cast<DoubleLimb>(a[i]) * a[i];
    DoubleLimb s = static_cast<DoubleLimb>(lo) + static_cast<Limb>(square) + carry;
    t[2 * i] = static_cast<Limb>(s);
    s = (s >> 64) + hi + static_cast<Limb>(square >> 64);
    t[2 * i + 1] = static_cast<Limb>(s);
    carry = static_cast<Limb>(s >> 64);
  }
  Redc(r, t, m, n, minv);
}

}  // namespace kx::mulx
