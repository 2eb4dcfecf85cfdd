// SHA-512 and SHA-384 (FIPS 180-4) with an incremental context and one-shot helpers. SHA-384 is
// a Sha512Context started with its own initial value; its digest is the first 48 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

inline constexpr std::size_t kSha384DigestSize = 48;
inline constexpr std::size_t kSha512DigestSize = 64;

// A plain structure owned by its user. After Sha512Final the chaining words hold the digest in
// output byte order: read it with Sha512Digest.
struct Sha512Context {
  std::uint64_t h[8];       // chaining value H0..H7
  std::uint64_t count[2];   // 128-bit count of message bytes: low half, then high half
  std::uint8_t block[128];  // the partial message block
};

void Sha384Init(Sha512Context& context);
void Sha512Init(Sha512Context& context);
// Absorbs `length` bytes; a null `data` absorbs `length` zero bytes.
void Sha512Update(Sha512Context& context, const void* data, std::size_t length);
// Pads, compresses the last block or blocks and leaves the 64 digest bytes in the context
// (SHA-384 uses the first 48). The context is not restarted.
void Sha512Final(Sha512Context& context);
void Sha512Copy(Sha512Context& destination, const Sha512Context& source);
inline const std::uint8_t* Sha512Digest(const Sha512Context& context) {
  return reinterpret_cast<const std::uint8_t*>(context.h);
}

void Sha384(const void* data, std::size_t length, std::uint8_t out[kSha384DigestSize]);
void Sha512(const void* data, std::size_t length, std::uint8_t out[kSha512DigestSize]);

}  // namespace kx
