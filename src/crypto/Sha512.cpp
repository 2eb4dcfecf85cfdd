/*
 * SHA-512 and SHA-384 over one 128-byte-block context that differs from the SHA-256 one in word
 * size, block size and a byte count kept as two 64-bit words. Sha384Init and Sha512Init load
 * different chaining values through Start; Sha512Update carries the count across its two words and
 * feeds whole blocks to hash::sha512Blocks; Sha512Final writes a 16-byte bit length and rewrites h
 * as big-endian digest bytes. The one-shot helpers run Init, Update and Final and copy 48 or 64
 * bytes. The portable compression function unrolls 80 rounds with a rolling 16-word schedule.
 */
#include "crypto/Sha512.h"

#include <cstring>

#include "crypto/HashCommon.h"

namespace kx {
namespace hash {

// Declared extern so the definition keeps external linkage despite being const, letting code in
// other translation units read the same 80 constants.
alignas(16) extern const std::uint64_t kSha512Constants[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

}  // namespace hash

namespace {

using hash::kSha512Constants;
using hash::Rotr64;

// Round i: t1 = h + S1(e) + Ch(e, f, g) + K[i] + w[i]; d += t1; h = t1 + S0(a) + Maj(a, b, c).
// Rounds from 16 on extend the rolling 16-word schedule in place.
#define KX_SHA512_ROUND(a, b, c, d, e, f, g, h, i, j)                                     \
  do {                                                                                    \
    std::uint64_t wi;                                                                     \
    if ((i) + (j) < 16) {                                                                 \
      wi = w[j];                                                                          \
    } else {                                                                              \
      const std::uint64_t w15 = w[((j) + 1) & 15], w2 = w[((j) + 14) & 15];               \
      wi = w[j] += (Rotr64(w2, 19) ^ Rotr64(w2, 61) ^ (w2 >> 6)) + w[((j) + 9) & 15] +    \
                   (Rotr64(w15, 1) ^ Rotr64(w15, 8) ^ (w15 >> 7));                        \
    }                                                                                     \
    const std::uint64_t t1 = h + (Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41)) +        \
                             (g ^ (e & (f ^ g))) + kSha512Constants[(i) + (j)] + wi;      \
    d += t1;                                                                              \
    h = t1 + (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + ((a & b) | (c & (a | b))); \
  } while (0)

// Round number is i + j; slot j holds w[t - 16] and becomes w[t], slots j + 1, j + 9 and j + 14
// modulo 16 give w[t - 15], w[t - 7] and w[t - 2]. Sixteen rounds rotate the eight variables twice
// round, leaving them in their starting roles, so five groups give the 80 rounds.
#define KX_SHA512_SIXTEEN(i)                      \
  KX_SHA512_ROUND(a, b, c, d, e, f, g, h, i, 0);  \
  KX_SHA512_ROUND(h, a, b, c, d, e, f, g, i, 1);  \
  KX_SHA512_ROUND(g, h, a, b, c, d, e, f, i, 2);  \
  KX_SHA512_ROUND(f, g, h, a, b, c, d, e, i, 3);  \
  KX_SHA512_ROUND(e, f, g, h, a, b, c, d, i, 4);  \
  KX_SHA512_ROUND(d, e, f, g, h, a, b, c, i, 5);  \
  KX_SHA512_ROUND(c, d, e, f, g, h, a, b, i, 6);  \
  KX_SHA512_ROUND(b, c, d, e, f, g, h, a, i, 7);  \
  KX_SHA512_ROUND(a, b, c, d, e, f, g, h, i, 8);  \
  KX_SHA512_ROUND(h, a, b, c, d, e, f, g, i, 9);  \
  KX_SHA512_ROUND(g, h, a, b, c, d, e, f, i, 10); \
  KX_SHA512_ROUND(f, g, h, a, b, c, d, e, i, 11); \
  KX_SHA512_ROUND(e, f, g, h, a, b, c, d, i, 12); \
  KX_SHA512_ROUND(d, e, f, g, h, a, b, c, i, 13); \
  KX_SHA512_ROUND(c, d, e, f, g, h, a, b, i, 14); \
  KX_SHA512_ROUND(b, c, d, e, f, g, h, a, i, 15)

}  // namespace

void hash::Sha512BlocksPortable(std::uint64_t* state, const std::uint8_t* data,
                                std::size_t blocks) {
  // Each block is 128 bytes read as sixteen big-endian 64-bit words.
  for (; blocks != 0; --blocks, data += 128) {
    std::uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = be::Load64(data + 8 * i);
    std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    KX_SHA512_SIXTEEN(0);
    KX_SHA512_SIXTEEN(16);
    KX_SHA512_SIXTEEN(32);
    KX_SHA512_SIXTEEN(48);
    KX_SHA512_SIXTEEN(64);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#undef KX_SHA512_ROUND
#undef KX_SHA512_SIXTEEN

namespace {

// The buffer needs no clearing: both count words at 0 mark it empty.
void Start(Sha512Context& context, const std::uint64_t (&initial)[8]) {
  std::memcpy(context.h, initial, sizeof initial);
  context.count[0] = 0;
  context.count[1] = 0;
}

}  // namespace

void Sha384Init(Sha512Context& context) {
  static constexpr std::uint64_t kInitial[8] = {
      0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
      0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
  Start(context, kInitial);
}

void Sha512Init(Sha512Context& context) {
  static constexpr std::uint64_t kInitial[8] = {
      0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
      0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
  Start(context, kInitial);
}

void Sha512Update(Sha512Context& context, const void* data, std::size_t length) {
  if (length == 0) return;
  // The fill depends only on the low word, as 128 divides 2^64.
  std::size_t used = static_cast<std::size_t>(context.count[0] % 128);
  const std::uint64_t low = context.count[0] + length;
  // A sum below the old low word means it wrapped: count[0] = 2^64 - 10 plus 20 gives 10, so
  // count[1] gains one.
  if (low < context.count[0]) ++context.count[1];
  context.count[0] = low;
  hash::Absorb<128>(
      context.block, used, static_cast<const std::uint8_t*>(data), length,
      [&](const std::uint8_t* p, std::size_t n) { hash::sha512Blocks(context.h, p, n); });
}

void Sha512Final(Sha512Context& context) {
  // The 128-bit bit length: the byte count shifted left by 3.
  const std::uint64_t bitsHigh = (context.count[1] << 3) | (context.count[0] >> 61);
  const std::uint64_t bitsLow = context.count[0] << 3;
  std::size_t used = static_cast<std::size_t>(context.count[0] % 128);
  context.block[used++] = 0x80;
  // The length fills bytes 112 to 127, so more than 112 used bytes after the 0x80 forces an extra
  // block: count 112 gives used 113 and two blocks, count 111 gives used 112 and one.
  if (used > 112) {
    std::memset(context.block + used, 0, 128 - used);
    hash::sha512Blocks(context.h, context.block, 1);
    used = 0;
  }
  std::memset(context.block + used, 0, 112 - used);
  be::Store64(context.block + 112, bitsHigh);
  be::Store64(context.block + 120, bitsLow);
  hash::sha512Blocks(context.h, context.block, 1);
  std::uint8_t digest[kSha512DigestSize];
  // h is overwritten with big-endian digest bytes so Sha512Digest can return a pointer into it.
  for (int i = 0; i < 8; ++i) be::Store64(digest + 8 * i, context.h[i]);
  std::memcpy(context.h, digest, sizeof digest);
}

void Sha512Copy(Sha512Context& destination, const Sha512Context& source) { destination = source; }

void Sha384(const void* data, std::size_t length, std::uint8_t out[kSha384DigestSize]) {
  Sha512Context context;
  Sha384Init(context);
  Sha512Update(context, data, length);
  Sha512Final(context);
  // Final wrote 64 bytes; SHA-384 takes the first 48.
  std::memcpy(out, Sha512Digest(context), kSha384DigestSize);
}

void Sha512(const void* data, std::size_t length, std::uint8_t out[kSha512DigestSize]) {
  Sha512Context context;
  Sha512Init(context);
  Sha512Update(context, data, length);
  Sha512Final(context);
  std::memcpy(out, Sha512Digest(context), kSha512DigestSize);
}

}  // namespace kx
