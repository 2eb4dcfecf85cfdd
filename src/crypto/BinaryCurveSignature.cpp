/*
 * Computes and checks Nyberg-Rueppel and ECDSA signatures over a binary curve group. The scalar
 * arithmetic is done mod the group order n with small helpers that each reduce after one
 * operation. Inverses come from Fermat's exponent n-2, which relies on n being prime. Signing
 * retries nonces k, k+1, ... mod n until NonceX and the caller's XCoordinateNumber yield an
 * acceptable r (and, for ECDSA, s). Verification rejects out-of-range values, then compares the
 * x-coordinate of uG + vQ from SumX.
 */
#include "crypto/BinaryCurveSignature.h"

namespace kx {

namespace {

BigNumber Mod(BigNumber a, const BigNumber& n) {
  a.Remainder(n);
  return a;
}

BigNumber MulMod(BigNumber a, const BigNumber& b, const BigNumber& n) {
  a.Multiply(b);
  a.Remainder(n);
  return a;
}

BigNumber AddMod(BigNumber a, const BigNumber& b, const BigNumber& n) {
  a.Add(b);
  a.Remainder(n);
  return a;
}

// (a - b) mod n for a, b < n.
BigNumber SubMod(BigNumber a, const BigNumber& b, const BigNumber& n) {
  // Adding n first keeps the subtraction non-negative: for a, b < n, a + n - b lies in [1, 2n).
  a.Add(n);
  a.Subtract(b);
  a.Remainder(n);
  return a;
}

// a^-1 mod n for prime n by Fermat, a power with a fixed exponent.
BigNumber InverseMod(BigNumber a, const BigNumber& n) {
  // a^(n-2) = a^-1 mod n when n is prime and does not divide a.
  BigNumber e = n;
  e.SubtractWord(2);
  a.ModPow(e, n);
  return a;
}

// x(kG) for 0 < k < n, nothing at infinity.
std::optional<Gf2mElement> NonceX(const BinaryCurveGroup& g, const BigNumber& k) {
  return g.curve.MultiplyX(k, g.generator, g.scalarBits);
}

// The x-coordinate of uG + vQ as a number; nothing at infinity.
std::optional<BigNumber> SumX(const BinaryCurveGroup& g, const BigNumber& u, const Gf2mPoint& q,
                              const BigNumber& v, const XCoordinateNumber& xNumber) {
  const Gf2mPoint p = g.curve.MultiplyAdd(u, g.generator, v, q, g.scalarBits);
  if (p.infinity) return std::nullopt;
  return xNumber(p.x);
}

void NextNonce(BigNumber& k, const BigNumber& n) {
  k.AddWord(1);
  k.Remainder(n);
}

}  // namespace

BinaryCurveSignature SignNybergRueppel(const BinaryCurveGroup& group, const BigNumber& d,
                                       const BigNumber& e, BigNumber k,
                                       const XCoordinateNumber& xNumber) {
  const BigNumber& n = group.order;
  k.Remainder(n);
  for (;; NextNonce(k, n)) {
    const std::optional<Gf2mElement> x = NonceX(group, k);
    if (!x) continue;
    BigNumber r = AddMod(xNumber(*x), e, n);
    if (r.IsZero()) continue;
    // k and d*r mod n are both below n, as SubMod requires.
    BigNumber s = SubMod(k, MulMod(d, r, n), n);
    return {std::move(r), std::move(s)};
  }
}

bool VerifyNybergRueppel(const BinaryCurveGroup& group, const Gf2mPoint& q, const BigNumber& e,
                         const BigNumber& r, const BigNumber& s, const XCoordinateNumber& xNumber) {
  const BigNumber& n = group.order;
  // Only r must be nonzero here; s = 0 is accepted.
  if (r.IsZero() || r >= n || s >= n || q.infinity) return false;
  const std::optional<BigNumber> x = SumX(group, s, q, r, xNumber);
  if (!x) return false;
  // SubMod gives a value below n, so e matches only if it is already reduced.
  return SubMod(r, Mod(*x, n), n) == e;
}

BinaryCurveSignature SignEcdsa(const BinaryCurveGroup& group, const BigNumber& d,
                               const BigNumber& e, BigNumber k, const XCoordinateNumber& xNumber) {
  const BigNumber& n = group.order;
  k.Remainder(n);
  // e is reduced once, outside the retry loop.
  const BigNumber em = Mod(e, n);
  for (;; NextNonce(k, n)) {
    const std::optional<Gf2mElement> x = NonceX(group, k);
    if (!x) continue;
    BigNumber r = Mod(xNumber(*x), n);
    if (r.IsZero()) continue;
    BigNumber s = MulMod(InverseMod(k, n), AddMod(em, MulMod(d, r, n), n), n);
    if (s.IsZero()) continue;
    return {std::move(r), std::move(s)};
  }
}

bool VerifyEcdsa(const BinaryCurveGroup& group, const Gf2mPoint& q, const BigNumber& e,
                 const BigNumber& r, const BigNumber& s, const XCoordinateNumber& xNumber) {
  const BigNumber& n = group.order;
  if (r.IsZero() || s.IsZero() || r >= n || s >= n || q.infinity) return false;
  // s lies in 1..n-1, so its Fermat inverse exists for prime n.
  const BigNumber w = InverseMod(s, n);
  const BigNumber u1 = MulMod(Mod(e, n), w, n);
  const BigNumber u2 = MulMod(r, w, n);
  const std::optional<BigNumber> x = SumX(group, u1, q, u2, xNumber);
  return x && Mod(*x, n) == r;
}

}  // namespace kx
