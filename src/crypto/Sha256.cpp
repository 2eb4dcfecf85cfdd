/*
 * SHA-256 and SHA-224 sharing one context, one update and one final step; they differ only in the
 * initial chaining value Start loads and in how many digest bytes the one-shot helpers copy out.
 * Sha256Update hands whole 64-byte blocks to hash::sha256Blocks and keeps the rest in the context
 * buffer, Sha256Final pads and leaves big-endian digest bytes in h, so each message needs an Init,
 * any number of Updates, then one Final. The portable compression function unrolls all 64 rounds
 * with a 16-word rolling schedule.
 */
#include "crypto/Sha256.h"

#include <cstring>

#include "crypto/HashCommon.h"

namespace kx {
namespace hash {

// Declaring the definition extern gives the table external linkage, which a const at namespace
// scope would otherwise lack, so other translation units can refer to it.
alignas(16) extern const std::uint32_t kSha256Constants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// Round i: t1 = h + S1(e) + Ch(e, f, g) + K[i] + w[i]; d += t1; h = t1 + S0(a) + Maj(a, b, c).
// Rounds from 16 on extend the rolling 16-word schedule in place.
#define KX_SHA256_ROUND(a, b, c, d, e, f, g, h, i, j)                                    \
  do {                                                                                   \
    std::uint32_t wi;                                                                    \
    if ((i) + (j) < 16) {                                                                \
      wi = w[j];                                                                         \
    } else {                                                                             \
      const std::uint32_t w15 = w[((j) + 1) & 15], w2 = w[((j) + 14) & 15];              \
      wi = w[j] += (Rotr32(w2, 17) ^ Rotr32(w2, 19) ^ (w2 >> 10)) + w[((j) + 9) & 15] +  \
                   (Rotr32(w15, 7) ^ Rotr32(w15, 18) ^ (w15 >> 3));                      \
    }                                                                                    \
    const std::uint32_t t1 = h + (Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25)) +        \
                             (g ^ (e & (f ^ g))) + kSha256Constants[(i) + (j)] + wi;     \
    d += t1;                                                                             \
    h = t1 + (Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22)) + ((a & b) | (c & (a | b))); \
  } while (0)

// In a round, i + j is the round number and j the schedule slot: slot j holds w[t - 16], slots j +
// 1, j + 9 and j + 14 modulo 16 hold w[t - 15], w[t - 7] and w[t - 2], so round 16 reads slots 1,
// 9 and 14. The eight variables move one place per round, so sixteen rounds return them to their
// roles and four such groups give the 64 rounds.
#define KX_SHA256_SIXTEEN(i)                      \
  KX_SHA256_ROUND(a, b, c, d, e, f, g, h, i, 0);  \
  KX_SHA256_ROUND(h, a, b, c, d, e, f, g, i, 1);  \
  KX_SHA256_ROUND(g, h, a, b, c, d, e, f, i, 2);  \
  KX_SHA256_ROUND(f, g, h, a, b, c, d, e, i, 3);  \
  KX_SHA256_ROUND(e, f, g, h, a, b, c, d, i, 4);  \
  KX_SHA256_ROUND(d, e, f, g, h, a, b, c, i, 5);  \
  KX_SHA256_ROUND(c, d, e, f, g, h, a, b, i, 6);  \
  KX_SHA256_ROUND(b, c, d, e, f, g, h, a, i, 7);  \
  KX_SHA256_ROUND(a, b, c, d, e, f, g, h, i, 8);  \
  KX_SHA256_ROUND(h, a, b, c, d, e, f, g, i, 9);  \
  KX_SHA256_ROUND(g, h, a, b, c, d, e, f, i, 10); \
  KX_SHA256_ROUND(f, g, h, a, b, c, d, e, i, 11); \
  KX_SHA256_ROUND(e, f, g, h, a, b, c, d, i, 12); \
  KX_SHA256_ROUND(d, e, f, g, h, a, b, c, i, 13); \
  KX_SHA256_ROUND(c, d, e, f, g, h, a, b, i, 14); \
  KX_SHA256_ROUND(b, c, d, e, f, g, h, a, i, 15)

void Sha256BlocksPortable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = be::Load32(data + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    KX_SHA256_SIXTEEN(0);
    KX_SHA256_SIXTEEN(16);
    KX_SHA256_SIXTEEN(32);
    KX_SHA256_SIXTEEN(48);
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

#undef KX_SHA256_ROUND
#undef KX_SHA256_SIXTEEN

}  // namespace hash

namespace {

// The block buffer is left as it is: a count of 0 already marks it empty.
void Start(Sha256Context& context, const std::uint32_t (&initial)[8]) {
  std::memcpy(context.h, initial, sizeof initial);
  context.count = 0;
}

}  // namespace

// The SHA-224 start differs from Sha256Init only in these words; the rest of the path is shared.
void Sha224Init(Sha256Context& context) {
  static constexpr std::uint32_t kInitial[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                                                0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
  Start(context, kInitial);
}

void Sha256Init(Sha256Context& context) {
  static constexpr std::uint32_t kInitial[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                                0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  Start(context, kInitial);
}

void Sha256Update(Sha256Context& context, const void* data, std::size_t length) {
  if (length == 0) return;
  // Taken before count grows, since it is the fill before these bytes.
  std::size_t used = static_cast<std::size_t>(context.count % 64);
  context.count += length;
  const hash::BlockFunction32 blocks = hash::sha256Blocks;
  hash::Absorb<64>(context.block, used, static_cast<const std::uint8_t*>(data), length,
                   [&](const std::uint8_t* p, std::size_t n) { blocks(context.h, p, n); });
}

void Sha256Final(Sha256Context& context) {
  const std::uint64_t bits = context.count << 3;
  std::size_t used = static_cast<std::size_t>(context.count % 64);
  context.block[used++] = 0x80;
  // The 8-byte length needs bytes 56 to 63: count 60 leaves used 61 after the 0x80, so an extra
  // zero-filled block is compressed first; count 55 leaves used 56 and fits in one.
  if (used > 56) {
    std::memset(context.block + used, 0, 64 - used);
    hash::sha256Blocks(context.h, context.block, 1);
    used = 0;
  }
  std::memset(context.block + used, 0, 56 - used);
  be::Store64(context.block + 56, bits);
  hash::sha256Blocks(context.h, context.block, 1);
  std::uint8_t digest[kSha256DigestSize];
  // Rewriting h as big-endian bytes in place is what lets Sha256Digest hand out a pointer to it.
  for (int i = 0; i < 8; ++i) be::Store32(digest + 4 * i, context.h[i]);
  std::memcpy(context.h, digest, sizeof digest);
}

void Sha256Copy(Sha256Context& destination, const Sha256Context& source) { destination = source; }

void Sha224(const void* data, std::size_t length, std::uint8_t out[kSha224DigestSize]) {
  Sha256Context context;
  Sha224Init(context);
  Sha256Update(context, data, length);
  Sha256Final(context);
  // Final wrote all 32 bytes; SHA-224 keeps the first 28.
  std::memcpy(out, Sha256Digest(context), kSha224DigestSize);
}

void Sha256(const void* data, std::size_t length, std::uint8_t out[kSha256DigestSize]) {
  Sha256Context context;
  Sha256Init(context);
  Sha256Update(context, data, length);
  Sha256Final(context);
  std::memcpy(out, Sha256Digest(context), kSha256DigestSize);
}

}  // namespace kx
