// RSA keys and the two raw operations (RFC 8017 RSAEP/RSADP). The private operation works by
// the Chinese remainder theorem and checks its result with the public exponent before handing
// it out: a key whose dP, dQ or qInv was damaged would otherwise give a result from which one
// prime factor follows (gcd(result^e - x, n)).
#pragma once

#include <cstddef>
#include <optional>

#include "crypto/BigNumber.h"

namespace kx {

struct RsaPublicKey {
  BigNumber n, e;  // n >= 3
  std::size_t ModulusBytes() const { return n.ByteLength(); }
  std::size_t ModulusBits() const { return n.BitLength(); }
};

struct RsaPrivateKey {
  BigNumber p, q, e;
  BigNumber dP, dQ, qInv;  // e^-1 mod (p-1), e^-1 mod (q-1), q^-1 mod p
  BigNumber n;             // p * q
  std::size_t ModulusBytes() const { return n.ByteLength(); }
  std::size_t ModulusBits() const { return n.BitLength(); }
  RsaPublicKey Public() const { return {n, e}; }
};

// The key of p, q and e with its CRT values computed; none when p or q is below 3, p, q or e
// is even, or one of the inverses does not exist (p = q among them).
std::optional<RsaPrivateKey> RsaKeyFromPrimes(const BigNumber& p, const BigNumber& q,
                                              const BigNumber& e);

// The key with the CRT values given (as a stored key carries them); none when p or q is below
// 3. The values are not checked here: the private operation checks its results.
std::optional<RsaPrivateKey> RsaKeyFromParts(BigNumber p, BigNumber q, BigNumber e, BigNumber dP,
                                             BigNumber dQ, BigNumber qInv);

// x^e mod n.
BigNumber RsaPublicOperation(const RsaPublicKey& key, const BigNumber& x);

// x^d mod n by the CRT: m1 = x^dP mod p, m2 = x^dQ mod q, h = (m1 - m2) qInv mod p,
// result h q + m2. None when result^e mod n is not x mod n (a damaged or inconsistent key).
// Primes of 961 to 1024 bits (RSA-2048) take both powers at once on AVX-512 IFMA where the
// processor has it (crypto/RsaIfma.h), with a fixed window read by mask.
std::optional<BigNumber> RsaPrivateOperation(const RsaPrivateKey& key, const BigNumber& x);

}  // namespace kx
