/*
 * Runtime checks for the MULX P-256 field: processor support, and whether a modulus's limbs equal
 * the P-256 prime.
 */
#include "crypto/P256MulxField.h"

#include <vector>

#include "crypto/MontgomeryMulx.h"

namespace kx {

bool P256MulxField::Available() { return mulx::Available(); }

bool P256MulxField::Matches(const BigNumber& p) {
  const std::vector<Limb> words = {~Limb{0}, kConstants[2], 0, kConstants[1]};
  return p.limbs() == words;
}

}  // namespace kx
