// MD5 (RFC 1321) with an incremental context and a one-shot helper.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

inline constexpr std::size_t kMd5DigestSize = 16;

// A plain structure owned by its user. After Md5Final the state words hold the digest in
// output byte order: read it with Md5Digest.
struct Md5Context {
  std::uint64_t count;     // message bytes absorbed so far; count mod 64 is the buffer fill
  std::uint32_t state[4];  // A, B, C, D
  std::uint8_t block[64];  // the partial message block
};

void Md5Init(Md5Context& context);
// Absorbs `length` bytes; a null `data` absorbs `length` zero bytes.
void Md5Update(Md5Context& context, const void* data, std::size_t length);
// Pads, compresses and leaves the digest in the context. The context is not restarted.
void Md5Final(Md5Context& context);
void Md5Copy(Md5Context& destination, const Md5Context& source);
inline const std::uint8_t* Md5Digest(const Md5Context& context) {
  return reinterpret_cast<const std::uint8_t*>(context.state);
}

void Md5(const void* data, std::size_t length, std::uint8_t out[kMd5DigestSize]);

}  // namespace kx
