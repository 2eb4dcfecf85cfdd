/*
 * Word-level kernels for big numbers held as arrays of 64-bit limbs, least significant first.
 * Carry and borrow chains hand back their final carry rather than storing it, and 128-bit
 * DoubleLimb arithmetic supplies the high half of each product. The larger routines are built from
 * the smaller ones. Mul and Sqr stack rows of Mul1 and MulAdd1. DivRem normalises with the shifts
 * and settles each quotient limb with MulSub1 and AddN. Redc clears one low limb per MulAdd1 pass,
 * then finishes with Compare and SubN.
 */
#include "crypto/BigNumberLimbs.h"

#include <cstring>
#include <vector>

namespace kx::limbs {

Limb AddN(Limb* r, const Limb* a, const Limb* b, std::size_t n) {
  Limb carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    DoubleLimb s = static_cast<DoubleLimb>(a[i]) + b[i] + carry;
    r[i] = static_cast<Limb>(s);
    carry = static_cast<Limb>(s >> 64);
  }
  return carry;
}

Limb SubN(Limb* r, const Limb* a, const Limb* b, std::size_t n) {
  Limb borrow = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Limb x = a[i], y = b[i];
    Limb d = x - y - borrow;
    // Borrow out is 1 when x < y, or when x == y with a borrow in, since x - y - 1 then wraps;
    // e.g. x = y = 5 with borrow 1 gives d = 2^64-1 and borrow 1.
    borrow = (x < y) | ((x == y) & borrow);
    r[i] = d;
  }
  return borrow;
}

Limb Add1(Limb* r, const Limb* a, std::size_t n, Limb w) {
  for (std::size_t i = 0; i < n; ++i) {
    Limb s = a[i] + w;
    // s < w exactly when a[i] + w wrapped; after the first limb w is only the carry 0 or 1, so
    // once it is 0 the remaining limbs are copied unchanged.
    w = s < w;
    r[i] = s;
  }
  return w;
}

Limb Sub1(Limb* r, const Limb* a, std::size_t n, Limb w) {
  for (std::size_t i = 0; i < n; ++i) {
    Limb x = a[i];
    r[i] = x - w;
    w = x < w;
  }
  return w;
}

Limb Mul1(Limb* r, const Limb* a, std::size_t n, Limb w) {
  Limb carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    DoubleLimb p = static_cast<DoubleLimb>(a[i]) * w + carry;
    r[i] = static_cast<Limb>(p);
    carry = static_cast<Limb>(p >> 64);
  }
  return carry;
}

Limb MulAdd1(Limb* r, const Limb* a, std::size_t n, Limb w) {
  Limb carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // With the extra r[i] the largest value is (2^64-1)^2 + 2(2^64-1) = 2^128-1, exactly the
    // DoubleLimb range, so nothing overflows.
    DoubleLimb p = static_cast<DoubleLimb>(a[i]) * w + r[i] + carry;
    r[i] = static_cast<Limb>(p);
    carry = static_cast<Limb>(p >> 64);
  }
  return carry;
}

Limb MulSub1(Limb* r, const Limb* a, std::size_t n, Limb w) {
  Limb borrow = 0;
  for (std::size_t i = 0; i < n; ++i) {
    DoubleLimb p = static_cast<DoubleLimb>(a[i]) * w + borrow;
    Limb lo = static_cast<Limb>(p);
    borrow = static_cast<Limb>(p >> 64);
    Limb x = r[i];
    r[i] = x - lo;
    // The high half of p is at most 2^64-2, so adding the borrow from the low-limb subtraction
    // cannot wrap.
    borrow += x < lo;
  }
  return borrow;
}

void Mul(Limb* r, const Limb* a, std::size_t an, const Limb* b, std::size_t bn) {
  // Row 0 sets r[0..an]; each later row i adds into r[i..i+an) and puts its carry in the
  // still-unwritten r[an+i], so r needs an+bn limbs but no zeroing.
  r[an] = Mul1(r, a, an, b[0]);
  for (std::size_t i = 1; i < bn; ++i) r[an + i] = MulAdd1(r + i, a, an, b[i]);
}

void Sqr(Limb* r, const Limb* a, std::size_t n) {
  if (n == 1) {
    DoubleLimb p = static_cast<DoubleLimb>(a[0]) * a[0];
    r[0] = static_cast<Limb>(p);
    r[1] = static_cast<Limb>(p >> 64);
    return;
  }
  // Cross products a[i]*a[j], i < j, each once at position i + j.
  r[0] = 0;
  r[n] = Mul1(r + 1, a + 1, n - 1, a[0]);
  // Row i adds a[i]*a[i+1..n) at offset 2i+1 = i+(i+1), and every limb it reads was set by an
  // earlier row; for n = 2 the loop does not run.
  for (std::size_t i = 1; i + 1 < n; ++i)
    r[n + i] = MulAdd1(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
  r[2 * n - 1] = 0;
  // Double them and add the squares a[i]^2 at position 2i, in one pass.
  Limb shiftIn = 0;
  Limb carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Limb lo = r[2 * i], hi = r[2 * i + 1];
    Limb dlo = (lo << 1) | shiftIn;
    Limb dhi = (hi << 1) | (lo >> 63);
    shiftIn = hi >> 63;
    DoubleLimb sq = static_cast<DoubleLimb>(a[i]) * a[i];
    DoubleLimb s = static_cast<DoubleLimb>(dlo) + static_cast<Limb>(sq) + carry;
    r[2 * i] = static_cast<Limb>(s);
    s = static_cast<DoubleLimb>(dhi) + static_cast<Limb>(sq >> 64) + static_cast<Limb>(s >> 64);
    r[2 * i + 1] = static_cast<Limb>(s);
    carry = static_cast<Limb>(s >> 64);
  }
}

Limb ShiftLeft(Limb* r, const Limb* a, std::size_t n, unsigned s) {
  Limb out = a[n - 1] >> (64 - s);
  // Working from the top limb down lets r alias a: a[i-1] is read before r[i-1] is overwritten.
  for (std::size_t i = n - 1; i > 0; --i) r[i] = (a[i] << s) | (a[i - 1] >> (64 - s));
  r[0] = a[0] << s;
  return out;
}

Limb ShiftRight(Limb* r, const Limb* a, std::size_t n, unsigned s) {
  Limb out = a[0] << (64 - s);
  for (std::size_t i = 0; i + 1 < n; ++i) r[i] = (a[i] >> s) | (a[i + 1] << (64 - s));
  r[n - 1] = a[n - 1] >> s;
  return out;
}

int Compare(const Limb* a, const Limb* b, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

Limb DivRem1(Limb* q, const Limb* a, std::size_t n, Limb d) {
  Limb r = 0;
  for (std::size_t i = n; i-- > 0;) {
    DoubleLimb x = (static_cast<DoubleLimb>(r) << 64) | a[i];
    // r < d keeps x/d below 2^64, so the quotient limb is never truncated.
    Limb qi = static_cast<Limb>(x / d);
    r = static_cast<Limb>(x - static_cast<DoubleLimb>(qi) * d);
    if (q) q[i] = qi;
  }
  return r;
}

void DivRem(Limb* q, Limb* r, const Limb* u, std::size_t un, const Limb* v, std::size_t vn) {
  // Normalise: shift both so that the divisor's top limb has its top bit set.
  const unsigned shift = CountLeadingZeros(v[vn - 1]);
  // One buffer holds the shifted dividend (un+1 limbs, the last taking the bits shifted out)
  // followed by the shifted divisor.
  std::vector<Limb> work(un + 1 + vn);
  Limb* nu = work.data();
  Limb* nv = work.data() + un + 1;
  if (shift) {
    ShiftLeft(nv, v, vn, shift);
    nu[un] = ShiftLeft(nu, u, un, shift);
  } else {
    std::memcpy(nv, v, vn * sizeof(Limb));
    std::memcpy(nu, u, un * sizeof(Limb));
    nu[un] = 0;
  }
  const Limb d1 = nv[vn - 1], d0 = nv[vn - 2];
  for (std::size_t j = un - vn + 1; j-- > 0;) {
    // Estimate the quotient limb from the top three limbs of the running remainder and the
    // top two of the divisor; the estimate is then at most one too large.
    const Limb u2 = nu[j + vn], u1 = nu[j + vn - 1], u0 = nu[j + vn - 2];
    Limb qhat, rhat;
    bool rhatOverflow = false;
    // After normalisation the window top never exceeds d1, so this is the case u2 == d1, where
    // u2:u1 / d1 would not fit a limb and qhat is capped at 2^64-1.
    if (u2 >= d1) {
      qhat = ~Limb{0};
      DoubleLimb rr = static_cast<DoubleLimb>(u1) + d1;  // (u2:u1) - qhat*d1 with u2 == d1
      rhat = static_cast<Limb>(rr);
      rhatOverflow = (rr >> 64) != 0;
    } else {
      DoubleLimb x = (static_cast<DoubleLimb>(u2) << 64) | u1;
      qhat = static_cast<Limb>(x / d1);
      rhat = static_cast<Limb>(x - static_cast<DoubleLimb>(qhat) * d1);
    }
    // Once rhat has passed 2^64, rhat:u0 exceeds any qhat*d0, so the test stops.
    while (!rhatOverflow &&
           static_cast<DoubleLimb>(qhat) * d0 > ((static_cast<DoubleLimb>(rhat) << 64) | u0)) {
      --qhat;
      Limb old = rhat;
      rhat += d1;
      rhatOverflow = rhat < old;
    }
    const Limb borrow = MulSub1(nu + j, nv, vn, qhat);
    const Limb top = nu[j + vn];
    nu[j + vn] = top - borrow;
    // A borrow here means qhat was one too large: adding the divisor back restores the window, and
    // the add's carry cancels the wrap in the top limb.
    if (top < borrow) {
      --qhat;
      nu[j + vn] += AddN(nu + j, nu + j, nv, vn);
    }
    if (q) q[j] = qhat;
  }
  // The remainder was formed from shifted values, so it is shifted back; nu[vn] is zero by now and
  // supplies no bits.
  if (shift) {
    ShiftRight(r, nu, vn, shift);
  } else {
    std::memcpy(r, nu, vn * sizeof(Limb));
  }
}

Limb NegInverse(Limb m0) {
  // Newton iteration: each step doubles the number of correct low bits (3 -> 6 -> ... -> 96).
  Limb x = m0;  // correct to 3 bits for odd m0
  // If x*m0 = 1 mod 2^k, one step makes it 1 mod 2^2k; every odd m0 has m0*m0 = 1 mod 8, which
  // gives the 3 starting bits.
  for (int i = 0; i < 5; ++i) x *= 2 - m0 * x;
  return ~x + 1;
}

void Redc(Limb* r, Limb* t, const Limb* m, std::size_t n, Limb minv) {
  Limb hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Since minv = -m[0]^-1, u makes t[i] + u*m[0] vanish mod 2^64, so each pass clears one low
    // limb.
    const Limb u = t[i] * minv;
    const Limb c = MulAdd1(t + i, m, n, u);
    // hi is the carry into t[i+n+1], which the next pass adds in; after the last pass it is the
    // bit above t[2n-1].
    DoubleLimb s = static_cast<DoubleLimb>(t[i + n]) + c + hi;
    t[i + n] = static_cast<Limb>(s);
    hi = static_cast<Limb>(s >> 64);
  }
  // The result t[n..2n) + hi * 2^(64n) is below 2m: one conditional subtraction.
  if (hi || Compare(t + n, m, n) >= 0) {
    SubN(r, t + n, m, n);
  } else {
    std::memcpy(r, t + n, n * sizeof(Limb));
  }
}

}  // namespace kx::limbs
