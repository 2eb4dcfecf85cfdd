// Word-level kernels of the big-number arithmetic. Numbers are arrays of 64-bit limbs, least
// significant first; every function works on caller-owned storage and allocates nothing unless
// it says so. Output arrays may alias an input only where the comment allows it.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kx::limbs {

using Limb = std::uint64_t;
using DoubleLimb = unsigned __int128;
inline constexpr unsigned kLimbBits = 64;

// r = a + b over n limbs; returns the carry out. r may alias a or b.
Limb AddN(Limb* r, const Limb* a, const Limb* b, std::size_t n);
// r = a - b over n limbs; returns the borrow out. r may alias a or b.
Limb SubN(Limb* r, const Limb* a, const Limb* b, std::size_t n);
// r = a + w over n limbs; returns the carry out. r may alias a.
Limb Add1(Limb* r, const Limb* a, std::size_t n, Limb w);
// r = a - w over n limbs; returns the borrow out. r may alias a.
Limb Sub1(Limb* r, const Limb* a, std::size_t n, Limb w);
// r = a * w over n limbs; returns the high limb. r may alias a.
Limb Mul1(Limb* r, const Limb* a, std::size_t n, Limb w);
// r += a * w over n limbs; returns the carry limb.
Limb MulAdd1(Limb* r, const Limb* a, std::size_t n, Limb w);
// r -= a * w over n limbs; returns the borrow limb.
Limb MulSub1(Limb* r, const Limb* a, std::size_t n, Limb w);
// r[0..an+bn) = a * b (schoolbook). r must not alias a or b; an, bn >= 1.
void Mul(Limb* r, const Limb* a, std::size_t an, const Limb* b, std::size_t bn);
// r[0..2n) = a * a: every cross product once, doubled, plus the squares. r must not alias a.
void Sqr(Limb* r, const Limb* a, std::size_t n);
// r = a << s with 0 < s < 64 over n limbs; returns the bits shifted out. r may alias a.
Limb ShiftLeft(Limb* r, const Limb* a, std::size_t n, unsigned s);
// r = a >> s with 0 < s < 64 over n limbs; returns the bits shifted out (in the high bits).
// r may alias a.
Limb ShiftRight(Limb* r, const Limb* a, std::size_t n, unsigned s);
// -1, 0 or 1 as a is below, equal to or above b (both n limbs).
int Compare(const Limb* a, const Limb* b, std::size_t n);
// q = a / d and returns a mod d (d != 0); q[0..n) may alias a or be null.
Limb DivRem1(Limb* q, const Limb* a, std::size_t n, Limb d);
// Knuth's algorithm D. u[0..un) divided by v[0..vn) with v[vn-1] != 0 and un >= vn >= 2:
// the quotient goes to q[0..un-vn+1) when q is not null, the remainder to r[0..vn). Uses
// temporary storage of its own. q and r must not alias u or v.
void DivRem(Limb* q, Limb* r, const Limb* u, std::size_t un, const Limb* v, std::size_t vn);
// -m^-1 mod 2^64 for odd m.
Limb NegInverse(Limb m0);
// Montgomery reduction: r[0..n) = t * 2^(-64n) mod m with t[0..2n) < m * 2^(64n); t is
// destroyed. m is odd with n limbs, minv = NegInverse(m[0]). r must not alias m.
void Redc(Limb* r, Limb* t, const Limb* m, std::size_t n, Limb minv);

// a + b + carry (0 or 1); the carry out replaces `carry`. On x86-64 an ADC chain.
[[gnu::always_inline]] inline Limb AddCarry(Limb a, Limb b, unsigned char& carry) {
#if defined(__x86_64__)
  unsigned long long r;
  carry = _addcarry_u64(carry, a, b, &r);
  return r;
#else
  const DoubleLimb s = static_cast<DoubleLimb>(a) + b + carry;
  carry = static_cast<unsigned char>(s >> 64);
  return static_cast<Limb>(s);
#endif
}
// a - b - borrow (0 or 1); the borrow out replaces `borrow`. On x86-64 an SBB chain.
[[gnu::always_inline]] inline Limb SubBorrow(Limb a, Limb b, unsigned char& borrow) {
#if defined(__x86_64__)
  unsigned long long r;
  borrow = _subborrow_u64(borrow, a, b, &r);
  return r;
#else
  const DoubleLimb d = static_cast<DoubleLimb>(a) - b - borrow;
  borrow = static_cast<unsigned char>((d >> 64) & 1);
  return static_cast<Limb>(d);
#endif
}

inline unsigned CountLeadingZeros(Limb x) {
  return x ? static_cast<unsigned>(__builtin_clzll(x)) : 64;
}
inline unsigned CountTrailingZeros(Limb x) {
  return x ? static_cast<unsigned>(__builtin_ctzll(x)) : 64;
}

}  // namespace kx::limbs
