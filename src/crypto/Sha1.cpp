/*
 * SHA-1 over a byte-counting context: Sha1Init loads the chaining value, Sha1Update passes whole
 * 64-byte blocks to hash::sha1Blocks and keeps the remainder in the buffer, and Sha1Final pads and
 * turns the chaining words into digest bytes. Sha1 runs that sequence once.
 */
#include "crypto/Sha1.h"

#include <cstring>

#include "crypto/HashCommon.h"

namespace kx {
namespace hash {

// Round r of the 80: e += rotl(a, 5) + f(b, c, d) + k + w[r]; b := rotl(b, 30). The schedule is
// a rolling window of 16 words.
#define KX_SHA1_W(r)               \
  ((r) < 16 ? w[(r)&15]            \
            : (w[(r)&15] = Rotl32( \
                   w[((r) + 13) & 15] ^ w[((r) + 8) & 15] ^ w[((r) + 2) & 15] ^ w[(r)&15], 1)))
// The slot w[r & 15] holds w[r - 16] and is overwritten with w[r]; offsets 13, 8 and 2 modulo 16
// reach w[r - 3], w[r - 8] and w[r - 14], so round 16 reads slots 13, 8, 2 and 0.
#define KX_SHA1_ROUND(a, b, c, d, e, f, k, r)     \
  do {                                            \
    e += Rotl32(a, 5) + (f) + (k) + KX_SHA1_W(r); \
    b = Rotl32(b, 30);                            \
  } while (0)
#define KX_SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define KX_SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define KX_SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Each call shifts the five variables one place, so the one that just took the sum acts as a next;
// after five rounds the roles are back where they began, which lets FIVE and TWENTY be chained.
#define KX_SHA1_FIVE(F, k, r)                           \
  KX_SHA1_ROUND(a, b, c, d, e, F(b, c, d), k, (r));     \
  KX_SHA1_ROUND(e, a, b, c, d, F(a, b, c), k, (r) + 1); \
  KX_SHA1_ROUND(d, e, a, b, c, F(e, a, b), k, (r) + 2); \
  KX_SHA1_ROUND(c, d, e, a, b, F(d, e, a), k, (r) + 3); \
  KX_SHA1_ROUND(b, c, d, e, a, F(c, d, e), k, (r) + 4)
#define KX_SHA1_TWENTY(F, k, r) \
  KX_SHA1_FIVE(F, k, (r));      \
  KX_SHA1_FIVE(F, k, (r) + 5);  \
  KX_SHA1_FIVE(F, k, (r) + 10); \
  KX_SHA1_FIVE(F, k, (r) + 15)

void Sha1BlocksPortable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = be::Load32(data + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    KX_SHA1_TWENTY(KX_SHA1_CH, 0x5A827999u, 0);
    KX_SHA1_TWENTY(KX_SHA1_PARITY, 0x6ED9EBA1u, 20);
    KX_SHA1_TWENTY(KX_SHA1_MAJ, 0x8F1BBCDCu, 40);
    KX_SHA1_TWENTY(KX_SHA1_PARITY, 0xCA62C1D6u, 60);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#undef KX_SHA1_W
#undef KX_SHA1_ROUND
#undef KX_SHA1_CH
#undef KX_SHA1_PARITY
#undef KX_SHA1_MAJ
#undef KX_SHA1_FIVE
#undef KX_SHA1_TWENTY

}  // namespace hash

void Sha1Init(Sha1Context& context) {
  static constexpr std::uint32_t kInitial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                                0xC3D2E1F0u};
  std::memcpy(context.h, kInitial, sizeof kInitial);
  context.count = 0;
}

void Sha1Update(Sha1Context& context, const void* data, std::size_t length) {
  if (length == 0) return;
  // The fill is read before count grows, as it describes the buffer before these bytes.
  std::size_t used = static_cast<std::size_t>(context.count % 64);
  context.count += length;
  const hash::BlockFunction32 blocks = hash::sha1Blocks;
  hash::Absorb<64>(context.block, used, static_cast<const std::uint8_t*>(data), length,
                   [&](const std::uint8_t* p, std::size_t n) { blocks(context.h, p, n); });
}

void Sha1Final(Sha1Context& context) {
  // The length field carries the full 64-bit bit count.
  const std::uint64_t bits = context.count << 3;
  std::size_t used = static_cast<std::size_t>(context.count % 64);
  context.block[used++] = 0x80;
  // The 8-byte length needs bytes 56 to 63: count 60 gives used 61 after the 0x80, so that block
  // is zero-filled and compressed and the length goes in a second; count 55 gives used 56 and one
  // block.
  if (used > 56) {
    std::memset(context.block + used, 0, 64 - used);
    hash::sha1Blocks(context.h, context.block, 1);
    used = 0;
  }
  std::memset(context.block + used, 0, 56 - used);
  be::Store64(context.block + 56, bits);
  hash::sha1Blocks(context.h, context.block, 1);
  std::uint8_t digest[kSha1DigestSize];
  // The words are rewritten as big-endian bytes in place, which is what Sha1Digest reads.
  for (int i = 0; i < 5; ++i) be::Store32(digest + 4 * i, context.h[i]);
  std::memcpy(context.h, digest, sizeof digest);
}

void Sha1Copy(Sha1Context& destination, const Sha1Context& source) { destination = source; }

void Sha1(const void* data, std::size_t length, std::uint8_t out[kSha1DigestSize]) {
  Sha1Context context;
  Sha1Init(context);
  Sha1Update(context, data, length);
  Sha1Final(context);
  std::memcpy(out, Sha1Digest(context), kSha1DigestSize);
}

}  // namespace kx
