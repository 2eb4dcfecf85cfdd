// Arithmetic modulo the P-256 prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1 with the interface of
// PrimeField<4> (the same Montgomery form, R = 2^256), its multiplication and squaring written
// with MULX, ADCX and ADOX (BMI2 and ADX). The instructions are in inline assembly, so this
// header builds with any target flags; only a processor that has them may run it:
// `P256MulxField::Available()` says so, and the caller picks this class or the portable field
// once, when it builds the curve.
//
// Both operations form the 512-bit product and reduce it in four steps. Since -1/p mod 2^64 is 1,
// step i takes m = t[i] and adds m p, which cancels word i: the low words of p contribute
// m 2^96 (added as the 128-bit product m 2^32 at word i+1) and the top word the product
// m (2^64 - 2^32 + 1) at word i+3. A final subtraction of p, kept or dropped by CMOV, brings the
// result below p. Every value takes the same instructions. The operands are read through their
// pointers (hence the "memory" clobber: operands for the arrays themselves would take registers
// the kernels need).
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/PrimeField.h"

namespace kx {

// clang-format off
#if defined(__x86_64__)
// One row of the product: adds a * b[OFF/8] at words A..E (E starts at 0), the low halves on the
// carry chain (ADCX), the high halves on the overflow chain (ADOX).
#define KX_MULX_ROW(OFF, A, B, C, D, E)          \
  "movq " OFF "(%[b]), %%rdx\n\t"                \
  "xorl %k[" E "], %k[" E "]\n\t"                \
  "mulx 0(%[a]), %[lo], %[hi]\n\t"               \
  "adcx %[lo], %[" A "]\n\t"                     \
  "adox %[hi], %[" B "]\n\t"                     \
  "mulx 8(%[a]), %[lo], %[hi]\n\t"               \
  "adcx %[lo], %[" B "]\n\t"                     \
  "adox %[hi], %[" C "]\n\t"                     \
  "mulx 16(%[a]), %[lo], %[hi]\n\t"              \
  "adcx %[lo], %[" C "]\n\t"                     \
  "adox %[hi], %[" D "]\n\t"                     \
  "mulx 24(%[a]), %[lo], %[hi]\n\t"              \
  "adcx %[lo], %[" D "]\n\t"                     \
  "adox %[hi], %[" E "]\n\t"                     \
  "movl $0, %k[lo]\n\t"                          \
  "adcx %[lo], %[" E "]\n\t"

// One reduction step with m = word M: m 2^32 added at words B, C, m w3 at words D, E, the
// previous step's carry H folded into the high half (which is at most 2^64 - 2). The step's own
// carry is left in M's register, free now.
#define KX_P256_STEP(M, B, C, D, E, FOLD)        \
  "movq %[" M "], %%rdx\n\t"                     \
  "mulx %[two32], %[lo], %[hi]\n\t"              \
  "addq %[lo], %[" B "]\n\t"                     \
  "adcq %[hi], %[" C "]\n\t"                     \
  "mulx %[w3], %[lo], %[hi]\n\t"                 \
  FOLD                                           \
  "adcq %[lo], %[" D "]\n\t"                     \
  "adcq %[hi], %[" E "]\n\t"                     \
  "movl $0, %k[" M "]\n\t"                       \
  "adcq $0, %[" M "]\n\t"
#define KX_P256_FOLD(H) "leaq (%[hi], %[" H "]), %[hi]\n\t"

// Reduces t0..t7 and leaves the result below p in t0, t1, t2, lo.
#define KX_P256_REDUCE                                   \
  KX_P256_STEP("t0", "t1", "t2", "t3", "t4", "")         \
  KX_P256_STEP("t1", "t2", "t3", "t4", "t5", KX_P256_FOLD("t0")) \
  KX_P256_STEP("t2", "t3", "t4", "t5", "t6", KX_P256_FOLD("t1")) \
  KX_P256_STEP("t3", "t4", "t5", "t6", "t7", KX_P256_FOLD("t2")) \
  "movq %[t4], %[t0]\n\t"                                \
  "movq %[t5], %[t1]\n\t"                                \
  "movq %[t6], %[t2]\n\t"                                \
  "movq %[t7], %[lo]\n\t"                                \
  "subq $-1, %[t0]\n\t"                                  \
  "sbbq %[w1], %[t1]\n\t"                                \
  "sbbq $0, %[t2]\n\t"                                   \
  "sbbq %[w3], %[lo]\n\t"                                \
  "sbbq $0, %[t3]\n\t"                                   \
  "cmovc %[t4], %[t0]\n\t"                               \
  "cmovc %[t5], %[t1]\n\t"                               \
  "cmovc %[t6], %[t2]\n\t"                               \
  "cmovc %[t7], %[lo]\n\t"

// t0..t7 = a * b: row 0, then rows 1..3 with the low halves on the carry chain and the high
// halves on the overflow chain.
#define KX_MULX_PRODUCT \
  "movq 0(%[b]), %%rdx\n\t" \
  "mulx 0(%[a]), %[t0], %[t1]\n\t" \
  "mulx 8(%[a]), %[lo], %[t2]\n\t" \
  "addq %[lo], %[t1]\n\t" \
  "mulx 16(%[a]), %[lo], %[t3]\n\t" \
  "adcq %[lo], %[t2]\n\t" \
  "mulx 24(%[a]), %[lo], %[t4]\n\t" \
  "adcq %[lo], %[t3]\n\t" \
  "adcq $0, %[t4]\n\t" \
  KX_MULX_ROW("8", "t1", "t2", "t3", "t4", "t5") \
  KX_MULX_ROW("16", "t2", "t3", "t4", "t5", "t6") \
  KX_MULX_ROW("24", "t3", "t4", "t5", "t6", "t7")

// t0..t7 = a * a: the six cross products a_i a_j (i < j) once, doubled, plus the four squares
// a_i^2 at word 2i.
#define KX_MULX_SQUARE \
  "movq 0(%[a]), %%rdx\n\t" \
  "mulx 8(%[a]), %[t1], %[t2]\n\t" \
  "mulx 16(%[a]), %[lo], %[t3]\n\t" \
  "addq %[lo], %[t2]\n\t" \
  "mulx 24(%[a]), %[lo], %[t4]\n\t" \
  "adcq %[lo], %[t3]\n\t" \
  "adcq $0, %[t4]\n\t" \
  "movq 8(%[a]), %%rdx\n\t" \
  "xorl %k[t5], %k[t5]\n\t" \
  "mulx 16(%[a]), %[lo], %[hi]\n\t" \
  "adcx %[lo], %[t3]\n\t" \
  "adox %[hi], %[t4]\n\t" \
  "mulx 24(%[a]), %[lo], %[hi]\n\t" \
  "adcx %[lo], %[t4]\n\t" \
  "adox %[hi], %[t5]\n\t" \
  "movl $0, %k[lo]\n\t" \
  "adcx %[lo], %[t5]\n\t" \
  "movq 16(%[a]), %%rdx\n\t" \
  "mulx 24(%[a]), %[lo], %[t6]\n\t" \
  "addq %[lo], %[t5]\n\t" \
  "adcq $0, %[t6]\n\t" \
  "xorl %k[t7], %k[t7]\n\t" \
  "addq %[t1], %[t1]\n\t" \
  "adcq %[t2], %[t2]\n\t" \
  "adcq %[t3], %[t3]\n\t" \
  "adcq %[t4], %[t4]\n\t" \
  "adcq %[t5], %[t5]\n\t" \
  "adcq %[t6], %[t6]\n\t" \
  "adcq $0, %[t7]\n\t" \
  "movq 0(%[a]), %%rdx\n\t" \
  "mulx %%rdx, %[t0], %[hi]\n\t" \
  "addq %[hi], %[t1]\n\t" \
  "movq 8(%[a]), %%rdx\n\t" \
  "mulx %%rdx, %[lo], %[hi]\n\t" \
  "adcq %[lo], %[t2]\n\t" \
  "adcq %[hi], %[t3]\n\t" \
  "movq 16(%[a]), %%rdx\n\t" \
  "mulx %%rdx, %[lo], %[hi]\n\t" \
  "adcq %[lo], %[t4]\n\t" \
  "adcq %[hi], %[t5]\n\t" \
  "movq 24(%[a]), %%rdx\n\t" \
  "mulx %%rdx, %[lo], %[hi]\n\t" \
  "adcq %[lo], %[t6]\n\t" \
  "adcq %[hi], %[t7]\n\t"

// One step of the Montgomery reduction for any odd modulus: m = t[i] n0 (n0 = -1/p mod 2^64),
// m p added at words M..D and its top word, with both chains' carries, at word E; the previous
// step's carry H (none for the first) joins it there, and this step's carry is left in M's
// register.
#define KX_MONT_STEP(M, B, C, D, E, FOLD) \
  "movq %[" M "], %%rdx\n\t" \
  "imulq %[n0], %%rdx\n\t" \
  "xorl %k[lo], %k[lo]\n\t" \
  "mulx %[p0], %[lo], %[hi]\n\t" \
  "adcx %[lo], %[" M "]\n\t" \
  "adox %[hi], %[" B "]\n\t" \
  "mulx %[p1], %[lo], %[hi]\n\t" \
  "adcx %[lo], %[" B "]\n\t" \
  "adox %[hi], %[" C "]\n\t" \
  "mulx %[p2], %[lo], %[hi]\n\t" \
  "adcx %[lo], %[" C "]\n\t" \
  "adox %[hi], %[" D "]\n\t" \
  "mulx %[p3], %[lo], %[" M "]\n\t" \
  "adcx %[lo], %[" D "]\n\t" \
  "movl $0, %k[hi]\n\t" \
  "adcx %[hi], %[" M "]\n\t" \
  "adox %[hi], %[" M "]\n\t" \
  "addq %[" M "], %[" E "]\n\t" \
  "movl $0, %k[" M "]\n\t" \
  "adcq $0, %[" M "]\n\t" \
  FOLD

// Reduces t0..t7 modulo any odd p and leaves the result below p in t0, t1, t2, lo.
#define KX_MONT_REDUCE \
  KX_MONT_STEP("t0", "t1", "t2", "t3", "t4", "") \
  KX_MONT_STEP("t1", "t2", "t3", "t4", "t5", "addq %[t0], %[t5]\n\tadcq $0, %[t1]\n\t") \
  KX_MONT_STEP("t2", "t3", "t4", "t5", "t6", "addq %[t1], %[t6]\n\tadcq $0, %[t2]\n\t") \
  KX_MONT_STEP("t3", "t4", "t5", "t6", "t7", "addq %[t2], %[t7]\n\tadcq $0, %[t3]\n\t") \
  "movq %[t4], %[t0]\n\t" \
  "movq %[t5], %[t1]\n\t" \
  "movq %[t6], %[t2]\n\t" \
  "movq %[t7], %[lo]\n\t" \
  "subq %[p0], %[t0]\n\t" \
  "sbbq %[p1], %[t1]\n\t" \
  "sbbq %[p2], %[t2]\n\t" \
  "sbbq %[p3], %[lo]\n\t" \
  "sbbq $0, %[t3]\n\t" \
  "cmovc %[t4], %[t0]\n\t" \
  "cmovc %[t5], %[t1]\n\t" \
  "cmovc %[t6], %[t2]\n\t" \
  "cmovc %[t7], %[lo]\n\t"
#endif
// clang-format on

class P256MulxField : public PrimeField<4> {
 public:
  using PrimeField<4>::PrimeField;

  // True when the processor has BMI2 and ADX (and this is an x86-64 build).
  static bool Available();
  // The constant-time inverse takes less time than Euclid's on BigNumber.
  static constexpr bool kFastInverse = true;
  // True when p is the P-256 prime.
  static bool Matches(const BigNumber& p);

#if defined(__x86_64__)
  // r = a * b / R mod p for a, b below p. r may alias a or b.
  void Mul(Fe& r, const Fe& a, const Fe& b) const {
    Limb t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    const Limb* pa = a.data();
    const Limb* pb = b.data();
    // clang-format off
    __asm__(
        KX_MULX_PRODUCT
        KX_P256_REDUCE
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(pa), [b] "r"(pb),
          [two32] "m"(kConstants[0]), [w3] "m"(kConstants[1]), [w1] "m"(kConstants[2])
        : "rdx", "cc", "memory");
    // clang-format on
    r = {t0, t1, t2, lo};
  }

  // r = a * a / R mod p for a below p: the six cross products once, doubled, plus the four
  // squares. r may alias a.
  void Sqr(Fe& r, const Fe& a) const {
    Limb t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    const Limb* pa = a.data();
    // clang-format off
    __asm__(
        KX_MULX_SQUARE
        KX_P256_REDUCE
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(pa),
          [two32] "m"(kConstants[0]), [w3] "m"(kConstants[1]), [w1] "m"(kConstants[2])
        : "rdx", "cc", "memory");
    // clang-format on
    r = {t0, t1, t2, lo};
  }

#endif

 private:
  // 2^32, the top word of p, and its second word.
  static constexpr Limb kConstants[3] = {Limb{1} << 32, 0xFFFFFFFF00000001, 0x00000000FFFFFFFF};
};

// Montgomery arithmetic modulo any odd p of four limbs (R = 2^256) with the interface of
// PrimeField<4>, its multiplication and squaring on MULX, ADCX and ADOX; the same conditions as
// P256MulxField. Each reduction step takes m = t[i] (-1/p mod 2^64) and adds m p.
class MulxPrimeField4 : public PrimeField<4> {
 public:
  using PrimeField<4>::PrimeField;

  static bool Available() { return P256MulxField::Available(); }
  static constexpr bool kFastInverse = true;

#if defined(__x86_64__)
  // r = a * b / R mod p for a, b below p. r may alias a or b.
  void Mul(Fe& r, const Fe& a, const Fe& b) const {
    const Limb k[5] = {Modulus()[0], Modulus()[1], Modulus()[2], Modulus()[3], NegInverse()};
    Limb t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    const Limb* pa = a.data();
    const Limb* pb = b.data();
    // clang-format off
    __asm__(
        KX_MULX_PRODUCT
        KX_MONT_REDUCE
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(pa), [b] "r"(pb),
          [p0] "m"(k[0]), [p1] "m"(k[1]), [p2] "m"(k[2]), [p3] "m"(k[3]), [n0] "m"(k[4])
        : "rdx", "cc", "memory");
    // clang-format on
    r = {t0, t1, t2, lo};
  }
  // r = a * a / R mod p for a below p. r may alias a.
  void Sqr(Fe& r, const Fe& a) const {
    const Limb k[5] = {Modulus()[0], Modulus()[1], Modulus()[2], Modulus()[3], NegInverse()};
    Limb t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    const Limb* pa = a.data();
    // clang-format off
    __asm__(
        KX_MULX_SQUARE
        KX_MONT_REDUCE
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
          [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(pa),
          [p0] "m"(k[0]), [p1] "m"(k[1]), [p2] "m"(k[2]), [p3] "m"(k[3]), [n0] "m"(k[4])
        : "rdx", "cc", "memory");
    // clang-format on
    r = {t0, t1, t2, lo};
  }
  void Pow(Fe& r, const Fe& a, const std::vector<Limb>& e) const { PowWith(*this, r, a, e); }
#endif
};

#if defined(__x86_64__)
#undef KX_MULX_ROW
#undef KX_MULX_PRODUCT
#undef KX_MULX_SQUARE
#undef KX_P256_STEP
#undef KX_P256_FOLD
#undef KX_P256_REDUCE
#undef KX_MONT_STEP
#undef KX_MONT_REDUCE
#endif

}  // namespace kx
