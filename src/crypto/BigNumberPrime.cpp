// Random numbers and the probable-prime test of BigNumber.
#include <array>
#include <vector>

#include "crypto/BigNumber.h"
#include "crypto/BigNumberLimbs.h"
#include "crypto/Montgomery.h"

namespace kx {

using Limb = BigNumber::Limb;

namespace {

// The 53 odd primes from 3 to 251.
constexpr std::array<std::uint32_t, 53> kSmallPrimes = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,
    71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157,
    163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};

// Miller-Rabin rounds: the first entry whose threshold the bit length reaches.
struct RoundsEntry {
  std::size_t minBits;
  int rounds;
};
// Thresholds fall from entry to entry, so the first match is the largest threshold not above the
// bit length; {0, 50} matches any size. E.g. 500 bits passes 543 and takes 8 rounds at 480.
constexpr std::array<RoundsEntry, 34> kRoundsTable = {{
    {1854, 2}, {1233, 3}, {927, 4},  {747, 5},  {627, 6},  {543, 7},  {480, 8},
    {431, 9},  {393, 10}, {361, 11}, {335, 12}, {314, 13}, {295, 14}, {279, 15},
    {265, 16}, {253, 17}, {242, 18}, {232, 19}, {223, 20}, {216, 21}, {209, 22},
    {202, 23}, {196, 24}, {191, 25}, {186, 26}, {182, 27}, {178, 28}, {174, 29},
    {170, 30}, {167, 31}, {164, 32}, {161, 33}, {160, 34}, {0, 50},
}};

// The small primes grouped into products below 2^32, so one remainder by word serves several.
struct PrimeGroup {
  std::uint32_t product;
  std::size_t first, count;
};

// Packs consecutive primes greedily while the product stays at or below 2^32-1; the 64-bit product
// cannot overflow, since it is below 2^32 and each prime is below 256.
std::vector<PrimeGroup> MakePrimeGroups() {
  std::vector<PrimeGroup> groups;
  std::size_t i = 0;
  while (i < kSmallPrimes.size()) {
    PrimeGroup g{1, i, 0};
    std::uint64_t product = 1;
    while (i < kSmallPrimes.size() && product * kSmallPrimes[i] <= 0xFFFFFFFFu) {
      product *= kSmallPrimes[i++];
      ++g.count;
    }
    g.product = static_cast<std::uint32_t>(product);
    groups.push_back(g);
  }
  return groups;
}

bool DivisibleBySmallPrime(const BigNumber& n) {
  // Built on the first call; a static local is initialised exactly once, even across threads.
  static const std::vector<PrimeGroup> groups = MakePrimeGroups();
  for (const PrimeGroup& g : groups) {
    const std::uint32_t r = n.RemainderWord(g.product);
    for (std::size_t k = g.first; k < g.first + g.count; ++k) {
      // Each prime of the group divides g.product, so n mod prime equals r mod prime.
      if (r % kSmallPrimes[k] == 0) return true;
    }
  }
  return false;
}

}  // namespace

void BigNumber::Random(std::size_t bits, RandomSource& random) {
  limbs_.clear();
  if (bits == 0) return;
  // Draws whole 32-bit words of randomness and packs the bytes little-endian into limbs before
  // trimming to the requested length.
  const std::size_t words = (bits + 31) / 32;
  std::vector<std::uint8_t> bytes(4 * words);
  random.Fill(bytes.data(), bytes.size());
  limbs_.assign((words + 1) / 2, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    limbs_[i / 8] |= static_cast<Limb>(bytes[i]) << (8 * (i % 8));
  }
  // Keep bits 0..bits-1 and set the top one.
  const std::size_t top = bits - 1;
  limbs_.resize(top / 64 + 1);
  // Clears bits at and above `bits`; skipped when top % 64 == 63, where the mask would need a
  // shift by 64. E.g. bits = 70 gives two limbs, keeps limb 1's low 6 bits and sets its bit 5.
  if (top % 64 != 63) limbs_.back() &= (Limb{1} << (top % 64 + 1)) - 1;
  limbs_.back() |= Limb{1} << (top % 64);
}

int BigNumber::RoundsForSize() const {
  const std::size_t bits = BitLength();
  for (const RoundsEntry& e : kRoundsTable) {
    if (bits >= e.minBits) return e.rounds;
  }
  return 50;
}

bool BigNumber::IsProbablePrime(int rounds, RandomSource& random) const {
  // Zero, which has no limbs, and one are not prime.
  if (limbs_.empty() || EqualsWord(1)) return false;
  const bool oneWord = WordLength() == 1;
  if (oneWord && limbs_[0] < 256) {
    if (limbs_[0] == 2) return true;
    for (std::uint32_t p : kSmallPrimes) {
      if (limbs_[0] == p) return true;
    }
    return false;
  }
  if (!IsOdd() || DivisibleBySmallPrime(*this)) return false;
  // Odd values below 65536 with no prime factor up to 251 are prime, since any composite below
  // 2^16 has a factor below 256.
  if (oneWord && limbs_[0] < 65536) return true;

  // Miller-Rabin: n - 1 = d * 2^s with d odd.
  BigNumber nMinus1 = *this;
  nMinus1.SubtractWord(1);
  std::size_t s = 0;
  while (!nMinus1.GetBit(s)) ++s;
  BigNumber d = nMinus1;
  d.ShiftRight(s);
  if (rounds == 0) rounds = RoundsForSize();

  const std::size_t n = limbs_.size();
  MontgomeryContext ctx(limbs_.data(), n);
  std::vector<Limb> oneMont(n), minusOneMont(n), x(n), witness(n, 0);
  ctx.One(oneMont.data());
  std::vector<Limb> nm1 = nMinus1.limbs_;
  nm1.resize(n, 0);
  // Both reference values are in Montgomery form, so the loop compares without converting back.
  ctx.ToMont(minusOneMont.data(), nm1.data());
  auto equals = [n](const std::vector<Limb>& a, const std::vector<Limb>& b) {
    return limbs::Compare(a.data(), b.data(), n) == 0;
  };

  for (int round = 0; round < rounds; ++round) {
    BigNumber a;
    // Random(32) sets the top bit, so the drawn value lies in [2^31, 2^32).
    a.Random(32, random);
    if (oneWord) {
      a.Assign(a.RemainderWord(static_cast<std::uint32_t>(limbs_[0] - 3)));
      a.AddWord(2);
    }
    // Clearing first leaves every limb beyond a's single limb at zero.
    std::fill(witness.begin(), witness.end(), 0);
    std::copy(a.limbs_.begin(), a.limbs_.end(), witness.begin());
    MontgomeryPower(x.data(), witness.data(), d.limbs_.data(), d.limbs_.size(), ctx);
    // Converting the power to Montgomery form lets ctx.Sqr square it and lets it be compared with
    // oneMont and minusOneMont directly.
    ctx.ToMont(x.data(), x.data());
    if (equals(x, oneMont) || equals(x, minusOneMont)) continue;
    bool passed = false;
    // At most s-1 squarings reach a^(d*2^(s-1)); for s = 1 none run and the round fails at once.
    for (std::size_t k = 1; k < s; ++k) {
      ctx.Sqr(x.data(), x.data());
      if (equals(x, minusOneMont)) {
        passed = true;
        break;
      }
      // Reaching 1 without passing through -1 shows a square root of 1 other than +-1, so n is
      // composite.
      if (equals(x, oneMont)) return false;
    }
    if (!passed) return false;
  }
  return true;
}

}  // namespace kx
