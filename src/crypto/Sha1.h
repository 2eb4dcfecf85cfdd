// SHA-1 (FIPS 180-4) with an incremental context and a one-shot helper.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

inline constexpr std::size_t kSha1DigestSize = 20;

// A plain structure owned by its user. After Sha1Final the chaining words hold the digest in
// output byte order: read it with Sha1Digest.
struct Sha1Context {
  std::uint32_t h[5];      // chaining value H0..H4
  std::uint64_t count;     // message bytes absorbed so far; count mod 64 is the buffer fill
  std::uint8_t block[64];  // the partial message block
};

void Sha1Init(Sha1Context& context);
// Absorbs `length` bytes; a null `data` absorbs `length` zero bytes.
void Sha1Update(Sha1Context& context, const void* data, std::size_t length);
// Pads, compresses the last block or blocks and leaves the digest in the context. The context
// is not restarted: the next message begins with Sha1Init.
void Sha1Final(Sha1Context& context);
void Sha1Copy(Sha1Context& destination, const Sha1Context& source);
inline const std::uint8_t* Sha1Digest(const Sha1Context& context) {
  return reinterpret_cast<const std::uint8_t*>(context.h);
}

// One-shot: out receives the 20-byte digest of data[0..length).
void Sha1(const void* data, std::size_t length, std::uint8_t out[kSha1DigestSize]);

}  // namespace kx
