#include "crypto/RsaKeyGeneration.h"

#include <optional>
#include <vector>

namespace kx {

namespace {

// p lies in [hp, hp + 1) * 2^(a-8) and q in [hq, hq + 1) * 2^(b-8), so n = p q has exactly
// a + b bits for every such p and q when hp * hq >= 2^15 (the upper end is below 2^(a+b)
// because hp, hq <= 255). The rule is the same whatever the sizes of p and q.
constexpr unsigned kLeastProduct = 1u << 15;

std::uint32_t Random32(RandomSource& random) {
  std::uint8_t b[4];
  random.Fill(b, 4);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Writes the `width` low bits of value into bits [lowest, lowest + width) of x.
void SetBits(BigNumber& x, std::size_t lowest, std::uint32_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) x.SetBit(lowest + i, (value >> i) & 1);
}

// Overwrites the top bits of a number of `bits` bits with the 16-bit top value aligned to its
// highest bit: its two most significant bytes. A number under 16 bits takes only the leading
// byte, so that random bits remain below it.
void SetTop(BigNumber& x, std::size_t bits, std::uint16_t top) {
  if (bits < 16) {
    SetBits(x, bits - 8, top >> 8, 8);
    return;
  }
  const unsigned shift = (8 - bits % 8) % 8;
  SetBits(x, bits - (16 - shift), top >> shift, 16 - shift);
}

// Candidates per leading-byte pair before a new pair is drawn: far more than a search of that
// size needs (about bits * ln 2 / 2 odd candidates on average).
std::size_t CandidateLimit(std::size_t bits) { return 16 * bits + 64; }

// A prime of `bits` bits with that top, p - 1 coprime to e; none within the candidate limit.
std::optional<BigNumber> SearchPrime(std::size_t bits, std::uint16_t top, const BigNumber& e,
                                     RandomSource& random) {
  BigNumber candidate, g;
  for (std::size_t n = 0; n < CandidateLimit(bits); ++n) {
    candidate.Random(bits, random);
    SetTop(candidate, bits, top);
    candidate.SetBit(0, false);
    g = e;
    g.Gcd(candidate);
    if (!g.EqualsWord(1)) continue;
    candidate.SetBit(0, true);
    if (candidate.IsProbablePrime(0, random)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::span<const RsaLeadingBytes> RsaLeadingBytePairs() {
  static const std::vector<RsaLeadingBytes> pairs = [] {
    std::vector<RsaLeadingBytes> all;
    for (unsigned hp = 128; hp < 256; ++hp) {
      for (unsigned hq = 128; hq < 256; ++hq) {
        if (hp * hq >= kLeastProduct) {
          all.push_back({static_cast<std::uint8_t>(hp), static_cast<std::uint8_t>(hq)});
        }
      }
    }
    return all;
  }();
  return pairs;
}

std::pair<std::size_t, std::size_t> RsaPrimeSizes(std::size_t nbits, std::size_t pbits) {
  if (pbits == 0) return {(nbits + 1) / 2, nbits / 2};
  const std::size_t other = nbits - pbits;
  return pbits >= other ? std::pair{pbits, other} : std::pair{other, pbits};
}

std::optional<RsaPrivateKey> GenerateRsaKey(const RsaKeyRequest& request, RandomSource& random,
                                            std::size_t pairs) {
  const std::span<const RsaLeadingBytes> table = RsaLeadingBytePairs();
  const std::size_t nbits = request.primeBits[0] + request.primeBits[1];
  for (std::size_t tried = 0; pairs == 0 || tried < pairs; ++tried) {
    const RsaLeadingBytes pair = table[Random32(random) % table.size()];
    std::uint8_t low[2];
    random.Fill(low, 2);
    const auto p = SearchPrime(request.primeBits[0],
                               static_cast<std::uint16_t>(pair.p << 8 | low[0]), request.e, random);
    if (!p) continue;
    const auto q = SearchPrime(request.primeBits[1],
                               static_cast<std::uint16_t>(pair.q << 8 | low[1]), request.e, random);
    if (!q || *p == *q) continue;
    auto key = RsaKeyFromPrimes(*p, *q, request.e);
    if (key && key->ModulusBits() == nbits) return key;
  }
  return std::nullopt;
}

BigNumber GeneratePrimeWithTop(std::size_t nbytes, std::uint16_t top, RandomSource& random) {
  const std::size_t bits = 8 * nbytes;
  BigNumber candidate;
  do {
    candidate.Random(bits, random);
    SetBits(candidate, bits - 16, top, 16);
    candidate.SetBit(0, true);
  } while (!candidate.IsProbablePrime(0, random));
  return candidate;
}

}  // namespace kx
