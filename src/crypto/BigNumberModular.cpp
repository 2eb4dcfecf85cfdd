// Modular operations of BigNumber: power, gcd, inverse and the Jacobi symbol.
#include <utility>

#include "crypto/BigNumber.h"
#include "crypto/BigNumberLimbs.h"
#include "crypto/Montgomery.h"

namespace kx {

using Limb = BigNumber::Limb;

namespace {

// base^e mod m for an even modulus: the same sliding window, each product reduced by division.
BigNumber PowerByDivision(const BigNumber& base, const BigNumber& e, const BigNumber& m) {
  const std::size_t bits = e.BitLength();
  const unsigned w = PowerWindowBits(bits);
  const std::size_t entries = std::size_t{1} << (w - 1);
  std::vector<BigNumber> table(entries);
  table[0] = base;
  if (entries > 1) {
    BigNumber square = base;
    square.Square();
    square.Remainder(m);
    for (std::size_t k = 1; k < entries; ++k) {
      table[k] = table[k - 1];
      table[k].Multiply(square);
      table[k].Remainder(m);
    }
  }
  BigNumber acc;
  bool started = false;
  std::size_t i = bits;
  while (i > 0) {
    if (!e.GetBit(i - 1)) {
      acc.Square();
      acc.Remainder(m);
      --i;
      continue;
    }
    std::size_t low = i > w ? i - w : 0;
    while (!e.GetBit(low)) ++low;
    std::size_t value = 0;
    for (std::size_t j = i; j-- > low;) value = (value << 1) | (e.GetBit(j) ? 1 : 0);
    if (started) {
      for (std::size_t j = low; j < i; ++j) {
        acc.Square();
        acc.Remainder(m);
      }
      acc.Multiply(table[value >> 1]);
      acc.Remainder(m);
    } else {
      acc = table[value >> 1];
      started = true;
    }
    i = low;
  }
  return acc;
}

// Jacobi symbol (a / n) for odd n on single limbs.
int JacobiLimb(Limb a, Limb n, int sign) {
  a %= n;
  while (a != 0) {
    const unsigned twos = limbs::CountTrailingZeros(a);
    a >>= twos;
    if ((twos & 1) && ((n & 7) == 3 || (n & 7) == 5)) sign = -sign;
    if ((a & 3) == 3 && (n & 3) == 3) sign = -sign;
    std::swap(a, n);
    a %= n;
  }
  return n == 1 ? sign : 0;
}

}  // namespace

void BigNumber::ModPow(const BigNumber& e, const BigNumber& m) {
  if (m.IsZero()) throw BigNumberException(BigNumberException::kDivisionByZero);
  if (m.EqualsWord(1)) {
    limbs_.clear();
    return;
  }
  BigNumber base = *this;
  base.Remainder(m);
  if (e.IsZero()) {
    Assign(1);
    return;
  }
  if (!m.IsOdd()) {
    *this = PowerByDivision(base, e, m);
    return;
  }
  const std::size_t n = m.limbs_.size();
  MontgomeryContext ctx(m.limbs_.data(), n);
  base.limbs_.resize(n, 0);
  std::vector<Limb> result(n);  // e may be this number: it is read to the end
  MontgomeryPower(result.data(), base.limbs_.data(), e.limbs_.data(), e.limbs_.size(), ctx);
  limbs_.swap(result);
  Normalize();
}

void BigNumber::Gcd(const BigNumber& b) {
  BigNumber x = *this;
  BigNumber y = b;
  while (!y.IsZero()) {
    x.Remainder(y);
    std::swap(x, y);
  }
  *this = std::move(x);
}

bool BigNumber::ModInverse(const BigNumber& m) {
  if (m.IsZero()) throw BigNumberException(BigNumberException::kDivisionByZero);
  // Extended Euclid with non-negative cofactors: u1 * a = +-u3 (mod m) with the sign
  // alternating at each step. u3 ends as the last non-zero remainder, gcd(a mod m, m).
  BigNumber u3 = *this;
  u3.Remainder(m);
  BigNumber v3 = m;
  BigNumber u1(1), v1(0);
  BigNumber q;
  bool negative = false;
  while (!v3.IsZero()) {
    u3.DivideWithRemainder(v3, &q);  // u3 := u3 mod v3
    q.Multiply(v1);
    q.Add(u1);  // u1 + q * v1
    u1 = std::move(v1);
    v1 = std::move(q);
    std::swap(u3, v3);
    negative = !negative;
  }
  // Modulo 1 the remainder sequence ends in 1 too, but there is no inverse to give.
  if (!u3.EqualsWord(1) || m.EqualsWord(1)) {
    *this = std::move(u3);
    return false;
  }
  if (negative) {
    BigNumber r = m;
    r.Subtract(u1);
    *this = std::move(r);
  } else {
    *this = std::move(u1);
  }
  return true;
}

int BigNumber::Jacobi(const BigNumber& n) const {
  if (!n.IsOdd()) throw BigNumberException(BigNumberException::kJacobiModulus);
  BigNumber a = *this;
  BigNumber b = n;
  int sign = 1;
  a.Remainder(b);
  while (b.limbs_.size() > 1) {
    if (a.IsZero()) return 0;  // b > 1 here
    std::size_t twos = 0;
    while (a.limbs_[twos / 64] == 0) twos += 64;
    twos += limbs::CountTrailingZeros(a.limbs_[twos / 64]);
    a.ShiftRight(twos);
    const Limb b8 = b.limbs_[0] & 7;
    if ((twos & 1) && (b8 == 3 || b8 == 5)) sign = -sign;
    if ((a.limbs_[0] & 3) == 3 && (b8 & 3) == 3) sign = -sign;
    std::swap(a, b);
    a.Remainder(b);
  }
  return JacobiLimb(a.IsZero() ? 0 : a.limbs_[0], b.limbs_[0], sign);
}

}  // namespace kx
