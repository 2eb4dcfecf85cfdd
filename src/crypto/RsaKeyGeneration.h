// RSA key generation and prime making with the runtime's random generator.
//
// Both primes of a key start with a leading-byte pair taken uniformly from the pairs whose
// product gives the modulus exactly the bits asked for, two more random bytes each complete
// their top 16 bits, and below them random candidates are drawn (odd, p - 1 coprime to e) until
// one is a probable prime. A pair that yields no prime within a bounded number of candidates
// is replaced by a new one, so the search ends also where the top bits fix the whole prime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "crypto/BigNumber.h"
#include "crypto/RandomSource.h"
#include "crypto/Rsa.h"

namespace kx {

// A leading-byte pair (of p, of q) for a modulus of exactly a + b bits from primes of a and b
// bits: their product is at least 2^15. The table holds every such pair once.
struct RsaLeadingBytes {
  std::uint8_t p, q;
};
std::span<const RsaLeadingBytes> RsaLeadingBytePairs();

struct RsaKeyRequest {
  std::size_t primeBits[2];  // of p, of q; each at least 8
  BigNumber e;               // odd, at least 3
};

// The prime sizes for a modulus of nbits bits: pbits 0 splits evenly (p gets the odd bit),
// otherwise p gets the larger of pbits and nbits - pbits.
std::pair<std::size_t, std::size_t> RsaPrimeSizes(std::size_t nbits, std::size_t pbits);

// A key whose modulus has exactly primeBits[0] + primeBits[1] bits, p != q, from at most
// `pairs` leading-byte pairs (0: as many as it takes); none when all of them failed. Only
// primes of a few bits with an exponent sharing a factor with nearly every p - 1 can fail.
std::optional<RsaPrivateKey> GenerateRsaKey(const RsaKeyRequest& request, RandomSource& random,
                                            std::size_t pairs = 0);

// A probable prime of 8 * nbytes bits whose two most significant bytes are `top` (nbytes >= 3,
// top >= 256): random candidates with those bytes and bit 0 set until one passes.
BigNumber GeneratePrimeWithTop(std::size_t nbytes, std::uint16_t top, RandomSource& random);

}  // namespace kx
