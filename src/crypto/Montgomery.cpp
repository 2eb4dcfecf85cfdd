#include "crypto/Montgomery.h"

#include <cstring>

namespace kx {

using limbs::Limb;

MontgomeryContext::MontgomeryContext(const Limb* m, std::size_t n)
    : n_(n), minv_(limbs::NegInverse(m[0])), m_(m, m + n), rr_(n), one_(n), t_(2 * n) {
  // R^2 mod m by one division of 2^(128n); R mod m from it by one reduction.
  std::vector<Limb> big(2 * n + 1, 0);
  big[2 * n] = 1;
  if (n == 1) {
    rr_[0] = limbs::DivRem1(nullptr, big.data(), big.size(), m[0]);
  } else {
    limbs::DivRem(nullptr, rr_.data(), big.data(), big.size(), m, n);
  }
  std::vector<Limb> unit(n, 0);
  unit[0] = 1;
  Mul(one_.data(), rr_.data(), unit.data());
}

void MontgomeryContext::Mul(Limb* r, const Limb* a, const Limb* b) {
  limbs::Mul(t_.data(), a, n_, b, n_);
  limbs::Redc(r, t_.data(), m_.data(), n_, minv_);
}

void MontgomeryContext::Sqr(Limb* r, const Limb* a) {
  limbs::Sqr(t_.data(), a, n_);
  limbs::Redc(r, t_.data(), m_.data(), n_, minv_);
}

void MontgomeryContext::ToMont(Limb* r, const Limb* a) { Mul(r, a, rr_.data()); }

void MontgomeryContext::FromMont(Limb* r, const Limb* a) {
  std::memcpy(t_.data(), a, n_ * sizeof(Limb));
  std::memset(t_.data() + n_, 0, n_ * sizeof(Limb));
  limbs::Redc(r, t_.data(), m_.data(), n_, minv_);
}

void MontgomeryContext::One(Limb* r) const { std::memcpy(r, one_.data(), n_ * sizeof(Limb)); }

unsigned PowerWindowBits(std::size_t bits) {
  if (bits > 671) return 6;
  if (bits > 239) return 5;
  if (bits > 79) return 4;
  if (bits > 23) return 3;
  return bits > 6 ? 2 : 1;
}

void MontgomeryPower(Limb* r, const Limb* base, const Limb* e, std::size_t en,
                     MontgomeryContext& ctx) {
  const std::size_t n = ctx.size();
  while (en > 0 && e[en - 1] == 0) --en;
  if (en == 0) {
    ctx.One(r);
    ctx.FromMont(r, r);
    return;
  }
  const std::size_t bits = 64 * en - limbs::CountLeadingZeros(e[en - 1]);
  auto bit = [&](std::size_t i) { return (e[i / 64] >> (i % 64)) & 1; };

  // Odd powers base^1, base^3, ..., base^(2^w - 1) in the Montgomery domain.
  const unsigned w = PowerWindowBits(bits);
  const std::size_t entries = std::size_t{1} << (w - 1);
  std::vector<Limb> table(entries * n);
  std::vector<Limb> acc(n);
  ctx.ToMont(table.data(), base);
  if (entries > 1) {
    ctx.Sqr(acc.data(), table.data());
    for (std::size_t k = 1; k < entries; ++k) {
      ctx.Mul(table.data() + k * n, table.data() + (k - 1) * n, acc.data());
    }
  }

  bool started = false;
  std::size_t i = bits;  // bits above i have been consumed
  while (i > 0) {
    if (!bit(i - 1)) {
      ctx.Sqr(acc.data(), acc.data());  // a zero bit never comes first: the top bit is set
      --i;
      continue;
    }
    // The window: from bit i-1 down to the lowest set bit within w bits.
    std::size_t low = i > w ? i - w : 0;
    while (!bit(low)) ++low;
    Limb value = 0;
    for (std::size_t j = i; j-- > low;) value = (value << 1) | bit(j);
    const Limb* entry = table.data() + (value >> 1) * n;
    if (started) {
      for (std::size_t j = low; j < i; ++j) ctx.Sqr(acc.data(), acc.data());
      ctx.Mul(acc.data(), acc.data(), entry);
    } else {
      std::memcpy(acc.data(), entry, n * sizeof(Limb));
      started = true;
    }
    i = low;
  }
  ctx.FromMont(r, acc.data());
}

}  // namespace kx
