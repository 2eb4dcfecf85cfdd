#include "crypto/Rsa.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/BigNumberLimbs.h"
#include "crypto/Montgomery.h"
#include "crypto/RsaIfma.h"

namespace kx {

namespace {

using Limbs1024 = std::array<std::uint64_t, ifma::kLimbs64>;

Limbs1024 LimbsOf(const BigNumber& v) {
  Limbs1024 out{};
  for (std::size_t i = 0; i < v.limbs().size(); ++i) out[i] = v.limbs()[i];
  return out;
}

// The half of the CRT on the IFMA path: its operands in 16 limbs, and the result brought below
// the modulus by a subtraction chosen by mask.
struct IfmaHalf {
  Limbs1024 base, exponent, modulus, rr, result;

  IfmaHalf(const BigNumber& x, const BigNumber& d, const BigNumber& m)
      : exponent(LimbsOf(d)), modulus(LimbsOf(m)) {
    BigNumber reduced = x;
    reduced.Remainder(m);
    base = LimbsOf(reduced);
    BigNumber r2(1);
    r2.ShiftLeft(2 * ifma::kRadixBits);
    r2.Remainder(m);
    rr = LimbsOf(r2);
  }
  ifma::PowerOperand Operand() {
    return {base.data(), exponent.data(), modulus.data(), rr.data(), result.data()};
  }
  BigNumber Result() {
    Limbs1024 less;
    const std::uint64_t keep = 0 - limbs::SubN(less.data(), result.data(), modulus.data(),
                                               result.size());  // all ones when below m
    std::array<std::uint8_t, 8 * ifma::kLimbs64> bytes;
    for (std::size_t i = 0; i < result.size(); ++i) {
      const std::uint64_t v = (result[i] & keep) | (less[i] & ~keep);
      for (std::size_t b = 0; b < 8; ++b)
        bytes[8 * i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    return BigNumber::FromLittleEndian(bytes.data(), bytes.size());
  }
};

// m1 = x^dP mod p and m2 = x^dQ mod q on AVX-512 IFMA, both powers at once: for primes of 961
// to 1024 bits (RSA-2048) with exponents that fit them, when the processor has it.
bool IfmaPowers(const RsaPrivateKey& key, const BigNumber& x, BigNumber& m1, BigNumber& m2) {
  auto fits = [](const BigNumber& v) { return v.limbs().size() <= ifma::kLimbs64; };
  if (key.p.limbs().size() != ifma::kLimbs64 || key.q.limbs().size() != ifma::kLimbs64 ||
      !key.p.IsOdd() || !key.q.IsOdd() || !fits(key.dP) || !fits(key.dQ) || !ifma::Available()) {
    return false;
  }
  IfmaHalf hp(x, key.dP, key.p), hq(x, key.dQ, key.q);
  ifma::DualPower1024(hp.Operand(), hq.Operand());
  m1 = hp.Result();
  m2 = hq.Result();
  return true;
}

// The Montgomery contexts (R^2 and R mod n, -n^-1 mod 2^64) of the last public moduli used on
// this thread, so that verifying or encrypting again with the same key skips the two
// divisions that set a context up. The entries belong to the thread: no locking, and the
// contexts' scratch space is never shared.
MontgomeryContext& PublicContext(const BigNumber& n) {
  struct Entry {
    std::vector<limbs::Limb> modulus;
    std::unique_ptr<MontgomeryContext> context;
  };
  constexpr std::size_t kEntries = 4;
  thread_local std::array<Entry, kEntries> entries;
  thread_local std::size_t next = 0;
  for (Entry& entry : entries) {
    if (entry.context && entry.modulus == n.limbs()) return *entry.context;
  }
  Entry& entry = entries[next];
  next = (next + 1) % kEntries;
  entry.context.reset();  // a failing allocation below leaves no half-made entry
  entry.modulus = n.limbs();
  entry.context = std::make_unique<MontgomeryContext>(n.limbs().data(), n.limbs().size());
  return *entry.context;
}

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
  // An odd modulus (every RSA modulus) takes the kept context; anything else goes the general
  // way, which also handles an exponent of zero and a modulus of one.
  if (!key.n.IsOdd() || key.n.EqualsWord(1) || key.e.IsZero()) {
    y.ModPow(key.e, key.n);
    return y;
  }
  y.Remainder(key.n);
  MontgomeryContext& context = PublicContext(key.n);
  std::vector<limbs::Limb> base(context.size(), 0), result(context.size());
  std::copy(y.limbs().begin(), y.limbs().end(), base.begin());
  MontgomeryPower(result.data(), base.data(), key.e.limbs().data(), key.e.limbs().size(), context);
  std::vector<std::uint8_t> bytes(8 * result.size());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(result[i / 8] >> (8 * (i % 8)));
  return BigNumber::FromLittleEndian(bytes.data(), bytes.size());
}

std::optional<BigNumber> RsaPrivateOperation(const RsaPrivateKey& key, const BigNumber& x) {
  BigNumber m1, m2;
  if (!IfmaPowers(key, x, m1, m2)) {
    m1 = x;
    m2 = x;
    m1.ModPow(key.dP, key.p);
    m2.ModPow(key.dQ, key.q);
  }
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
