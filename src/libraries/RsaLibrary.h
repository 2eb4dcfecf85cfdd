// Library 4 (RSA): probable primes, key generation, the raw operations, PKCS #1 v1.5 and OAEP
// encryption, PKCS #1 v1.5 and PSS signatures. The functions take and give the byte strings of
// the Terminal program and report a failure by throwing LibErrorException with its LibError
// value (0x44xx) before writing any output.
//
// Keys come as separate numbers (a public key as n and e; a private key as p, q and e, its CRT
// values computed and checked here) or as DER strings:
//   private key: SEQUENCE { INTEGER modulus bits, p, q, e, dP, dQ, qInv } (trailing bytes after
//                the SEQUENCE allowed; the bit length is not read)
//   public key:  SEQUENCE { INTEGER n, e }, nothing after it
// A key string that does not parse, or a key that cannot work (p, q or n below 3, an inverse
// that does not exist, a private operation whose result does not check out) is 0x4403.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/BigNumber.h"
#include "crypto/RandomSource.h"
#include "crypto/Rsa.h"

namespace kx {

class RsaLibrary {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using ByteSpan = std::span<const std::uint8_t>;

  static constexpr std::uint16_t kBadArgument = 0x4401;      // sizes, lengths, hash, exponent
  static constexpr std::uint16_t kTooLong = 0x4402;          // result too long, nbits over 4096
  static constexpr std::uint16_t kBadKey = 0x4403;           // invalid or unusable key
  static constexpr std::uint16_t kModulusTooSmall = 0x4404;  // nbits or modulus too small
  static constexpr std::uint16_t kNumberTooLong = 0x4F02;    // a number result over 32767 bytes
  static constexpr std::size_t kMaxResultBytes = 32767;
  static constexpr int kMaxModulusBits = 4096;
  // Function 120 makes primes for keys of up to that size: at most 512 bytes.
  static constexpr int kMaxPrimeBytes = kMaxModulusBits / 8;

  explicit RsaLibrary(RandomSource& random) : random_(random) {}

  // --- Keys ----------------------------------------------------------------------------------
  static RsaPublicKey PublicKey(ByteSpan n, ByteSpan e);
  // The checks of function 121: p, q, e odd, p and q at least 3, every inverse exists.
  static RsaPrivateKey PrivateKey(ByteSpan p, ByteSpan q, ByteSpan e);
  static RsaPublicKey ParsePublicKey(ByteSpan der);
  static RsaPrivateKey ParsePrivateKey(ByteSpan der);
  // The DER strings; kTooLong when longer than a string can hold.
  static Bytes EncodePublicKey(const RsaPublicKey& key);
  static Bytes EncodePrivateKey(const RsaPrivateKey& key);

  // --- Primes and keys -----------------------------------------------------------------------
  // 0, 100: rounds as given (at least 1; the caller resolves 0 to the size table).
  bool IsProbablePrime(ByteSpan x, int rounds);
  // 1: a balanced key with a random odd e of ebits bits.
  RsaPrivateKey GenerateKey(int nbits, int ebits);
  // 101: pbits 0 for balanced primes; ebits 0 takes e (empty: 65537).
  RsaPrivateKey GenerateKey(int nbits, int pbits, int ebits, ByteSpan e);
  // 120: a probable prime of nbytes bytes beginning with the two bytes of top.
  BigNumber GeneratePrime(int nbytes, int top);
  // 2: p * q; kTooLong beyond 32767 bytes.
  static BigNumber Modulus(ByteSpan p, ByteSpan q);

  // --- Raw operations ------------------------------------------------------------------------
  static BigNumber Public(const RsaPublicKey& key, ByteSpan x);
  static BigNumber Private(const RsaPrivateKey& key, ByteSpan x);

  // --- Signatures ----------------------------------------------------------------------------
  // The hash length chooses the DigestInfo; another length is kBadArgument, a modulus too short
  // for the block is `tooShort`.
  static Bytes SignPkcs1(const RsaPrivateKey& key, ByteSpan hash, std::uint16_t tooShort);
  // sig exactly k bytes and a known hash length, else kBadArgument; a modulus too short for the
  // block verifies nothing.
  static bool VerifyPkcs1(const RsaPublicKey& key, ByteSpan hash, ByteSpan signature);
  // slen negative or too long for the modulus: kBadArgument.
  Bytes SignPss(const RsaPrivateKey& key, ByteSpan hash, int saltLength);
  // As VerifyPkcs1; a salt length that cannot fit verifies nothing.
  static bool VerifyPss(const RsaPublicKey& key, ByteSpan hash, int saltLength, ByteSpan signature);

  // --- Encryption ----------------------------------------------------------------------------
  Bytes EncryptPkcs1(const RsaPublicKey& key, ByteSpan message);
  // c exactly k bytes, else kBadArgument; none for any decoding failure.
  static std::optional<Bytes> DecryptPkcs1(const RsaPrivateKey& key, ByteSpan ciphertext);
  // hashLength one of the five; needs k >= |m| + 2 hLen + 2.
  Bytes EncryptOaep(const RsaPublicKey& key, int hashLength, ByteSpan message, ByteSpan label);
  static std::optional<Bytes> DecryptOaep(const RsaPrivateKey& key, int hashLength,
                                          ByteSpan ciphertext, ByteSpan label);

 private:
  RandomSource& random_;
};

}  // namespace kx
