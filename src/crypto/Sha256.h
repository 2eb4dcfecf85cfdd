// SHA-256 and SHA-224 (FIPS 180-4) with an incremental context and one-shot helpers. SHA-224 is
// a Sha256Context started with its own initial value; its digest is the first 28 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

inline constexpr std::size_t kSha224DigestSize = 28;
inline constexpr std::size_t kSha256DigestSize = 32;

// A plain structure owned by its user. After Sha256Final the chaining words hold the digest in
// output byte order: read it with Sha256Digest.
struct Sha256Context {
  std::uint32_t h[8];      // chaining value H0..H7
  std::uint64_t count;     // message bytes absorbed so far; count mod 64 is the buffer fill
  std::uint8_t block[64];  // the partial message block
};

void Sha224Init(Sha256Context& context);
void Sha256Init(Sha256Context& context);
// Absorbs `length` bytes; a null `data` absorbs `length` zero bytes.
void Sha256Update(Sha256Context& context, const void* data, std::size_t length);
// Pads, compresses the last block or blocks and leaves the 32 digest bytes in the context
// (SHA-224 uses the first 28). The context is not restarted.
void Sha256Final(Sha256Context& context);
void Sha256Copy(Sha256Context& destination, const Sha256Context& source);
inline const std::uint8_t* Sha256Digest(const Sha256Context& context) {
  return reinterpret_cast<const std::uint8_t*>(context.h);
}

void Sha224(const void* data, std::size_t length, std::uint8_t out[kSha224DigestSize]);
void Sha256(const void* data, std::size_t length, std::uint8_t out[kSha256DigestSize]);

}  // namespace kx
