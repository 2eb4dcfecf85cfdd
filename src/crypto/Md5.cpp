/*
 * Computes MD5 digests: Md5Update pushes bytes through hash::Absorb, which buffers partial input
 * in the context's 64-byte block and hands whole blocks to Md5Blocks, the compression function.
 * Md5Final pads the tail, compresses it and overwrites the state words with the digest bytes. A
 * message needs Md5Init first, then any number of Md5Update calls, then Md5Final. After Md5Final
 * the state no longer holds a chaining value, so a new message must start again with Md5Init.
 */
#include "crypto/Md5.h"

#include <cstring>

#include "crypto/HashCommon.h"

namespace kx {
namespace {

using hash::Rotl32;

// F picks y where x has a bit set and z elsewhere, written without a complement; G makes the same
// choice with z choosing between x and y.
#define KX_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define KX_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define KX_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define KX_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// a := b + rotl(a + F(b, c, d) + X[k] + T, s)
#define KX_MD5_STEP(F, a, b, c, d, k, s, t) \
  do {                                      \
    a += F(b, c, d) + x[k] + (t);           \
    a = Rotl32(a, s) + b;                   \
  } while (0)

// Runs the 64 steps over each of `blocks` consecutive 64-byte blocks and adds the result into
// `state`. Each step rotates the register roles, so a, b, c, d become d, a, b, c on the next line.
// `data` must hold 64 * blocks bytes; zero blocks leaves the state unchanged.
void Md5Blocks(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = le::Load32(data + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    KX_MD5_STEP(KX_MD5_F, a, b, c, d, 0, 7, 0xd76aa478u);
    KX_MD5_STEP(KX_MD5_F, d, a, b, c, 1, 12, 0xe8c7b756u);
    KX_MD5_STEP(KX_MD5_F, c, d, a, b, 2, 17, 0x242070dbu);
    KX_MD5_STEP(KX_MD5_F, b, c, d, a, 3, 22, 0xc1bdceeeu);
    KX_MD5_STEP(KX_MD5_F, a, b, c, d, 4, 7, 0xf57c0fafu);
    KX_MD5_STEP(KX_MD5_F, d, a, b, c, 5, 12, 0x4787c62au);
    KX_MD5_STEP(KX_MD5_F, c, d, a, b, 6, 17, 0xa8304613u);
    KX_MD5_STEP(KX_MD5_F, b, c, d, a, 7, 22, 0xfd469501u);
    KX_MD5_STEP(KX_MD5_F, a, b, c, d, 8, 7, 0x698098d8u);
    KX_MD5_STEP(KX_MD5_F, d, a, b, c, 9, 12, 0x8b44f7afu);
    KX_MD5_STEP(KX_MD5_F, c, d, a, b, 10, 17, 0xffff5bb1u);
    KX_MD5_STEP(KX_MD5_F, b, c, d, a, 11, 22, 0x895cd7beu);
    KX_MD5_STEP(KX_MD5_F, a, b, c, d, 12, 7, 0x6b901122u);
    KX_MD5_STEP(KX_MD5_F, d, a, b, c, 13, 12, 0xfd987193u);
    KX_MD5_STEP(KX_MD5_F, c, d, a, b, 14, 17, 0xa679438eu);
    KX_MD5_STEP(KX_MD5_F, b, c, d, a, 15, 22, 0x49b40821u);

    // The message word indices follow (1 + 5i) mod 16 in this round, (5 + 3i) mod 16 in the next
    // and 7i mod 16 in the last.
    KX_MD5_STEP(KX_MD5_G, a, b, c, d, 1, 5, 0xf61e2562u);
    KX_MD5_STEP(KX_MD5_G, d, a, b, c, 6, 9, 0xc040b340u);
    KX_MD5_STEP(KX_MD5_G, c, d, a, b, 11, 14, 0x265e5a51u);
    KX_MD5_STEP(KX_MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aau);
    KX_MD5_STEP(KX_MD5_G, a, b, c, d, 5, 5, 0xd62f105du);
    KX_MD5_STEP(KX_MD5_G, d, a, b, c, 10, 9, 0x02441453u);
    KX_MD5_STEP(KX_MD5_G, c, d, a, b, 15, 14, 0xd8a1e681u);
    KX_MD5_STEP(KX_MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8u);
    KX_MD5_STEP(KX_MD5_G, a, b, c, d, 9, 5, 0x21e1cde6u);
    KX_MD5_STEP(KX_MD5_G, d, a, b, c, 14, 9, 0xc33707d6u);
    KX_MD5_STEP(KX_MD5_G, c, d, a, b, 3, 14, 0xf4d50d87u);
    KX_MD5_STEP(KX_MD5_G, b, c, d, a, 8, 20, 0x455a14edu);
    KX_MD5_STEP(KX_MD5_G, a, b, c, d, 13, 5, 0xa9e3e905u);
    KX_MD5_STEP(KX_MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8u);
    KX_MD5_STEP(KX_MD5_G, c, d, a, b, 7, 14, 0x676f02d9u);
    KX_MD5_STEP(KX_MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8au);

    KX_MD5_STEP(KX_MD5_H, a, b, c, d, 5, 4, 0xfffa3942u);
    KX_MD5_STEP(KX_MD5_H, d, a, b, c, 8, 11, 0x8771f681u);
    KX_MD5_STEP(KX_MD5_H, c, d, a, b, 11, 16, 0x6d9d6122u);
    KX_MD5_STEP(KX_MD5_H, b, c, d, a, 14, 23, 0xfde5380cu);
    KX_MD5_STEP(KX_MD5_H, a, b, c, d, 1, 4, 0xa4beea44u);
    KX_MD5_STEP(KX_MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9u);
    KX_MD5_STEP(KX_MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60u);
    KX_MD5_STEP(KX_MD5_H, b, c, d, a, 10, 23, 0xbebfbc70u);
    KX_MD5_STEP(KX_MD5_H, a, b, c, d, 13, 4, 0x289b7ec6u);
    KX_MD5_STEP(KX_MD5_H, d, a, b, c, 0, 11, 0xeaa127fau);
    KX_MD5_STEP(KX_MD5_H, c, d, a, b, 3, 16, 0xd4ef3085u);
    KX_MD5_STEP(KX_MD5_H, b, c, d, a, 6, 23, 0x04881d05u);
    KX_MD5_STEP(KX_MD5_H, a, b, c, d, 9, 4, 0xd9d4d039u);
    KX_MD5_STEP(KX_MD5_H, d, a, b, c, 12, 11, 0xe6db99e5u);
    KX_MD5_STEP(KX_MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8u);
    KX_MD5_STEP(KX_MD5_H, b, c, d, a, 2, 23, 0xc4ac5665u);

    KX_MD5_STEP(KX_MD5_I, a, b, c, d, 0, 6, 0xf4292244u);
    KX_MD5_STEP(KX_MD5_I, d, a, b, c, 7, 10, 0x432aff97u);
    KX_MD5_STEP(KX_MD5_I, c, d, a, b, 14, 15, 0xab9423a7u);
    KX_MD5_STEP(KX_MD5_I, b, c, d, a, 5, 21, 0xfc93a039u);
    KX_MD5_STEP(KX_MD5_I, a, b, c, d, 12, 6, 0x655b59c3u);
    KX_MD5_STEP(KX_MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92u);
    KX_MD5_STEP(KX_MD5_I, c, d, a, b, 10, 15, 0xffeff47du);
    KX_MD5_STEP(KX_MD5_I, b, c, d, a, 1, 21, 0x85845dd1u);
    KX_MD5_STEP(KX_MD5_I, a, b, c, d, 8, 6, 0x6fa87e4fu);
    KX_MD5_STEP(KX_MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0u);
    KX_MD5_STEP(KX_MD5_I, c, d, a, b, 6, 15, 0xa3014314u);
    KX_MD5_STEP(KX_MD5_I, b, c, d, a, 13, 21, 0x4e0811a1u);
    KX_MD5_STEP(KX_MD5_I, a, b, c, d, 4, 6, 0xf7537e82u);
    KX_MD5_STEP(KX_MD5_I, d, a, b, c, 11, 10, 0xbd3af235u);
    KX_MD5_STEP(KX_MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bbu);
    KX_MD5_STEP(KX_MD5_I, b, c, d, a, 9, 21, 0xeb86d391u);

    // Adding the incoming chaining value (mod 2^32) is what makes each block's step one-way.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
}

#undef KX_MD5_F
#undef KX_MD5_G
#undef KX_MD5_H
#undef KX_MD5_I
#undef KX_MD5_STEP

}  // namespace

// Resetting count empties the buffer, since its fill is count mod 64, so stale block bytes need no
// clearing.
void Md5Init(Md5Context& context) {
  context.count = 0;
  context.state[0] = 0x67452301u;
  context.state[1] = 0xefcdab89u;
  context.state[2] = 0x98badcfeu;
  context.state[3] = 0x10325476u;
}

void Md5Update(Md5Context& context, const void* data, std::size_t length) {
  if (length == 0) return;
  // The fill is read before count grows. For count 70 and length 100: used is 6, Absorb adds 58
  // bytes to finish that block and compresses it, then buffers the other 42, which matches the new
  // count of 170 mod 64.
  std::size_t used = static_cast<std::size_t>(context.count % 64);
  context.count += length;
  hash::Absorb<64>(context.block, used, static_cast<const std::uint8_t*>(data), length,
                   [&](const std::uint8_t* p, std::size_t n) { Md5Blocks(context.state, p, n); });
}

void Md5Final(Md5Context& context) {
  // The shift keeps the bit length mod 2^64 and drops the top three bits of count.
  const std::uint64_t bits = context.count << 3;
  std::size_t used = static_cast<std::size_t>(context.count % 64);
  context.block[used++] = 0x80;
  // The 8-byte length needs bytes 56 to 63. With count mod 64 = 56, used becomes 57, so this block
  // is zero-filled and compressed and the length goes in a fresh block. With 55, used becomes 56
  // and the length fits after a zero-length fill.
  if (used > 56) {
    std::memset(context.block + used, 0, 64 - used);
    Md5Blocks(context.state, context.block, 1);
    used = 0;
  }
  std::memset(context.block + used, 0, 56 - used);
  // The bit length goes in little-endian, low word first.
  le::Store32(context.block + 56, static_cast<std::uint32_t>(bits));
  le::Store32(context.block + 60, static_cast<std::uint32_t>(bits >> 32));
  Md5Blocks(context.state, context.block, 1);
  std::uint8_t digest[kMd5DigestSize];
  for (int i = 0; i < 4; ++i) le::Store32(digest + 4 * i, context.state[i]);
  // Copying the little-endian bytes over the state lets Md5Digest read them in output order on any
  // host byte order.
  std::memcpy(context.state, digest, sizeof digest);
}

void Md5Copy(Md5Context& destination, const Md5Context& source) { destination = source; }

// A null `data` with a nonzero length hashes that many zero bytes, as Md5Update does.
void Md5(const void* data, std::size_t length, std::uint8_t out[kMd5DigestSize]) {
  Md5Context context;
  Md5Init(context);
  Md5Update(context, data, length);
  Md5Final(context);
  std::memcpy(out, Md5Digest(context), kMd5DigestSize);
}

}  // namespace kx
