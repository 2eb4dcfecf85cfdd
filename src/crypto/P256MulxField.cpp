#include "crypto/P256MulxField.h"

#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kx {

bool P256MulxField::Available() {
#if defined(__x86_64__)
  static const bool available = [] {
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    unsigned eax, ebx, ecx, edx;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool bmi2 = (ebx & (1u << 8)) != 0;
    const bool adx = (ebx & (1u << 19)) != 0;
    return bmi2 && adx;
  }();
  return available;
#else
  return false;
#endif
}

bool P256MulxField::Matches(const BigNumber& p) {
  const std::vector<Limb> words = {~Limb{0}, kConstants[2], 0, kConstants[1]};
  return p.limbs() == words;
}

}  // namespace kx
