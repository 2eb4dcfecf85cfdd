// Montgomery arithmetic modulo an odd number of n 64-bit limbs, R = 2^(64n). Values in the
// Montgomery domain are x * R mod m, stored in exactly n limbs.
#pragma once

#include <cstddef>
#include <vector>

#include "crypto/BigNumberLimbs.h"

namespace kx {

class MontgomeryContext {
 public:
  using Limb = limbs::Limb;

  // m[0..n) odd with m[n-1] != 0.
  MontgomeryContext(const Limb* m, std::size_t n);

  std::size_t size() const { return n_; }
  const Limb* modulus() const { return m_.data(); }

  // r = a * b / R mod m. r may alias a or b.
  void Mul(Limb* r, const Limb* a, const Limb* b);
  // r = a * a / R mod m, with the dedicated squaring. r may alias a.
  void Sqr(Limb* r, const Limb* a);
  // r = a * R mod m for a < m.
  void ToMont(Limb* r, const Limb* a);
  // r = a / R mod m.
  void FromMont(Limb* r, const Limb* a);
  // r = R mod m (one in the Montgomery domain).
  void One(Limb* r) const;

 private:
  std::size_t n_;
  Limb minv_;
  std::vector<Limb> m_;
  std::vector<Limb> rr_;   // R^2 mod m
  std::vector<Limb> one_;  // R mod m
  std::vector<Limb> t_;    // 2n limbs of scratch for the double-width product
  bool mulx_products_;     // Mul and Sqr on the BMI2/ADX rows
  bool mulx_reduction_;    // FromMont on the BMI2/ADX rows
};

// r[0..n) = base^e mod m for odd m of n limbs, base < m given in n limbs, e of en limbs
// (en may be 0: the result is then 1 mod m). Sliding-window exponentiation.
void MontgomeryPower(limbs::Limb* r, const limbs::Limb* base, const limbs::Limb* e, std::size_t en,
                     MontgomeryContext& ctx);

// Window width of the sliding-window exponentiation for an exponent of `bits` bits.
unsigned PowerWindowBits(std::size_t bits);

}  // namespace kx
