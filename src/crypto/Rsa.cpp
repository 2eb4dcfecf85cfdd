#include "crypto/Rsa.h"

namespace kx {

namespace {

bool BelowThree(const BigNumber& v) { return v.BitLength() < 2 || v.EqualsWord(2); }

// e^-1 mod (prime - 1), or none.
std::optional<BigNumber> ExponentInverse(const BigNumber& e, const BigNumber& prime) {
  BigNumber m = prime;
  m.SubtractWord(1);
  BigNumber d = e;
  if (!d.ModInverse(m)) return std::nullopt;
  return d;
}

}  // namespace

std::optional<RsaPrivateKey> RsaKeyFromPrimes(const BigNumber& p, const BigNumber& q,
                                              const BigNumber& e) {
  if (BelowThree(p) || BelowThree(q) || !p.IsOdd() || !q.IsOdd() || !e.IsOdd()) {
    return std::nullopt;
  }
  auto dP = ExponentInverse(e, p);
  auto dQ = ExponentInverse(e, q);
  BigNumber qInv = q;
  if (!dP || !dQ || !qInv.ModInverse(p)) return std::nullopt;
  return RsaKeyFromParts(p, q, e, std::move(*dP), std::move(*dQ), std::move(qInv));
}

std::optional<RsaPrivateKey> RsaKeyFromParts(BigNumber p, BigNumber q, BigNumber e, BigNumber dP,
                                             BigNumber dQ, BigNumber qInv) {
  if (BelowThree(p) || BelowThree(q)) return std::nullopt;
  RsaPrivateKey key{
      std::move(p), std::move(q), std::move(e), std::move(dP), std::move(dQ), std::move(qInv), {}};
  key.n = key.p;
  key.n.Multiply(key.q);
  return key;
}

BigNumber RsaPublicOperation(const RsaPublicKey& key, const BigNumber& x) {
  BigNumber y = x;
  y.ModPow(key.e, key.n);
  return y;
}

std::optional<BigNumber> RsaPrivateOperation(const RsaPrivateKey& key, const BigNumber& x) {
  BigNumber m1 = x, m2 = x;
  m1.ModPow(key.dP, key.p);
  m2.ModPow(key.dQ, key.q);
  BigNumber t = m2;
  t.Remainder(key.p);
  if (m1 < t) m1.Add(key.p);
  m1.Subtract(t);
  m1.Multiply(key.qInv);
  m1.Remainder(key.p);
  m1.Multiply(key.q);
  m1.Add(m2);
  m1.Remainder(key.n);

  BigNumber check = RsaPublicOperation(key.Public(), m1);
  BigNumber reduced = x;
  reduced.Remainder(key.n);
  if (!(check == reduced)) return std::nullopt;
  return m1;
}

}  // namespace kx
