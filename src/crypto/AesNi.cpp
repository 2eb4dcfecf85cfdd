// AES with the CPU's AES instructions. Every function carries its own target attribute, so
// the rest of the build needs no -maes; callers check Available() first. ECB and CBC
// decryption run eight independent blocks at a time to keep the AES unit busy.
#include <immintrin.h>

#include "crypto/AesCore.h"

#define KX_AESNI __attribute__((target("aes,sse4.1")))

namespace kx::aes::ni {
namespace {

constexpr std::size_t kLanes = 8;

struct Keys {
  __m128i k[15];
};

KX_AESNI inline void LoadKeys(const std::uint8_t* rk, int nr, Keys& keys) {
  for (int i = 0; i <= nr; ++i) {
    keys.k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * i));
  }
}

KX_AESNI inline __m128i Load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
KX_AESNI inline void Store(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

KX_AESNI inline __m128i Encrypt1(const Keys& keys, int nr, __m128i b) {
  b = _mm_xor_si128(b, keys.k[0]);
  for (int r = 1; r < nr; ++r) b = _mm_aesenc_si128(b, keys.k[r]);
  return _mm_aesenclast_si128(b, keys.k[nr]);
}

KX_AESNI inline __m128i Decrypt1(const Keys& keys, int nr, __m128i b) {
  b = _mm_xor_si128(b, keys.k[0]);
  for (int r = 1; r < nr; ++r) b = _mm_aesdec_si128(b, keys.k[r]);
  return _mm_aesdeclast_si128(b, keys.k[nr]);
}

// Eight independent blocks through all rounds, kept in registers.
#define KX_EACH8(stmt) \
  stmt(0);             \
  stmt(1);             \
  stmt(2);             \
  stmt(3);             \
  stmt(4);             \
  stmt(5);             \
  stmt(6);             \
  stmt(7)

template <bool kDecrypt>
KX_AESNI inline void Crypt8(const std::uint8_t* rk, int nr, __m128i* b) {
  __m128i b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3], b4 = b[4], b5 = b[5], b6 = b[6], b7 = b[7];
  __m128i k = Load(rk);
#define KX_XOR(j) b##j = _mm_xor_si128(b##j, k)
#define KX_ROUND(j) b##j = kDecrypt ? _mm_aesdec_si128(b##j, k) : _mm_aesenc_si128(b##j, k)
#define KX_LAST(j) b##j = kDecrypt ? _mm_aesdeclast_si128(b##j, k) : _mm_aesenclast_si128(b##j, k)
  KX_EACH8(KX_XOR);
  for (int r = 1; r < nr; ++r) {
    k = Load(rk + 16 * r);
    KX_EACH8(KX_ROUND);
  }
  k = Load(rk + 16 * nr);
  KX_EACH8(KX_LAST);
#define KX_STORE(j) b[j] = b##j
  KX_EACH8(KX_STORE);
#undef KX_XOR
#undef KX_ROUND
#undef KX_LAST
#undef KX_STORE
}

}  // namespace

bool Available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

KX_AESNI void EncryptBlock(const std::uint8_t* rk, int nr, std::uint8_t* block) {
  __m128i b = _mm_xor_si128(Load(block), Load(rk));
  for (int r = 1; r < nr; ++r) b = _mm_aesenc_si128(b, Load(rk + 16 * r));
  Store(block, _mm_aesenclast_si128(b, Load(rk + 16 * nr)));
}

KX_AESNI void DecryptBlock(const std::uint8_t* dk, int nr, std::uint8_t* block) {
  __m128i b = _mm_xor_si128(Load(block), Load(dk));
  for (int r = 1; r < nr; ++r) b = _mm_aesdec_si128(b, Load(dk + 16 * r));
  Store(block, _mm_aesdeclast_si128(b, Load(dk + 16 * nr)));
}

template <bool kDecrypt>
KX_AESNI static void Ecb(const std::uint8_t* rk, int nr, std::uint8_t* data, std::size_t blocks) {
  Keys keys{};
  LoadKeys(rk, nr, keys);
  for (; blocks >= kLanes; blocks -= kLanes, data += 16 * kLanes) {
    __m128i b[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) b[j] = Load(data + 16 * j);
    Crypt8<kDecrypt>(rk, nr, b);
    for (std::size_t j = 0; j < kLanes; ++j) Store(data + 16 * j, b[j]);
  }
  for (; blocks > 0; --blocks, data += 16) {
    Store(data, kDecrypt ? Decrypt1(keys, nr, Load(data)) : Encrypt1(keys, nr, Load(data)));
  }
}

KX_AESNI void EncryptEcb(const std::uint8_t* rk, int nr, std::uint8_t* data, std::size_t blocks) {
  Ecb<false>(rk, nr, data, blocks);
}

KX_AESNI void DecryptEcb(const std::uint8_t* dk, int nr, std::uint8_t* data, std::size_t blocks) {
  Ecb<true>(dk, nr, data, blocks);
}

KX_AESNI void EncryptCbc(const std::uint8_t* rk, int nr, std::uint8_t* chain, std::uint8_t* data,
                         std::size_t blocks) {
  Keys keys{};
  LoadKeys(rk, nr, keys);
  __m128i c = Load(chain);
  for (; blocks > 0; --blocks, data += 16) {
    c = Encrypt1(keys, nr, _mm_xor_si128(c, Load(data)));
    Store(data, c);
  }
  Store(chain, c);
}

KX_AESNI void DecryptCbc(const std::uint8_t* dk, int nr, std::uint8_t* chain, std::uint8_t* data,
                         std::size_t blocks) {
  Keys keys{};
  LoadKeys(dk, nr, keys);
  __m128i c = Load(chain);
  for (; blocks >= kLanes; blocks -= kLanes, data += 16 * kLanes) {
    __m128i in[kLanes], b[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) b[j] = in[j] = Load(data + 16 * j);
    Crypt8<true>(dk, nr, b);
    Store(data, _mm_xor_si128(b[0], c));
    for (std::size_t j = 1; j < kLanes; ++j) Store(data + 16 * j, _mm_xor_si128(b[j], in[j - 1]));
    c = in[kLanes - 1];
  }
  for (; blocks > 0; --blocks, data += 16) {
    const __m128i in = Load(data);
    Store(data, _mm_xor_si128(Decrypt1(keys, nr, in), c));
    c = in;
  }
  Store(chain, c);
}

}  // namespace kx::aes::ni
