// AES with the CPU's AES instructions. Every function carries its own target attribute, so
// the rest of the build needs no -maes; callers check Available() first. ECB and CBC
// decryption run eight independent blocks at a time to keep the AES unit busy. The key
// expansion takes SubWord from AESENCLAST on a vector whose four columns are equal, where
// ShiftRows changes nothing (a shorter dependency chain than AESKEYGENASSIST).
#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#include "crypto/AesCore.h"

#define KX_AESNI __attribute__((target("aes,ssse3,sse4.1")))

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

// SubWord(RotWord(w3)) ^ rcon (rotate) or SubWord(w3) (no rotation, rcon 0) in all four
// columns: w3 copied to every column, then AESENCLAST's SubBytes with the round constant as
// the round key. Bytes are in memory order, so the rotation moves bytes 13, 14, 15, 12 down.
template <bool kRotate>
KX_AESNI inline __m128i SubLastWord(__m128i k, std::uint32_t rcon) {
  const __m128i spread = kRotate ? _mm_set1_epi32(0x0c0f0e0d) : _mm_set1_epi32(0x0f0e0d0c);
  return _mm_aesenclast_si128(_mm_shuffle_epi8(k, spread), _mm_set1_epi32(static_cast<int>(rcon)));
}

// w0..w3 of the next four words: each word is the one four back xor the one before it, so
// the prefix xor of the previous four words, xored with t (the same in every column).
KX_AESNI inline __m128i NextFour(__m128i previous, __m128i t) {
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 4));
  previous = _mm_xor_si128(previous, _mm_slli_si128(previous, 8));
  return _mm_xor_si128(previous, t);
}

constexpr std::uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// The FIPS 197 expansion one word at a time, SubWord on the AES unit: the 192-bit key, whose
// six-word period does not fall on the round keys' four.
KX_AESNI std::uint32_t SubWord(std::uint32_t w) {
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(
      _mm_aesenclast_si128(_mm_set1_epi32(static_cast<int>(w)), _mm_setzero_si128())));
}

KX_AESNI void ExpandWords(const std::uint8_t* key, int nk, std::uint8_t* rk) {
  const int words = 4 * (nk + 7);
  std::uint32_t w[60];
  std::memcpy(w, key, 4 * static_cast<std::size_t>(nk));
  for (int i = nk; i < words; ++i) {
    std::uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = SubWord((t >> 8) | (t << 24)) ^ kRcon[i / nk - 1];  // little-endian memory words
    } else if (nk > 6 && i % nk == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  std::memcpy(rk, w, 4 * static_cast<std::size_t>(words));
  std::memset(w, 0, sizeof w);
}

}  // namespace

KX_AESNI void ExpandKey(const std::uint8_t* key, int nk, std::uint8_t* encryptKeys,
                        std::uint8_t* decryptKeys) {
  const int nr = nk + 6;
  __m128i k[15] = {};
  if (nk == 4) {
    k[0] = Load(key);
    for (int r = 1; r <= 10; ++r)
      k[r] = NextFour(k[r - 1], SubLastWord<true>(k[r - 1], kRcon[r - 1]));
  } else if (nk == 8) {
    k[0] = Load(key);
    k[1] = Load(key + 16);
    for (int r = 2; r <= 14; ++r) {
      k[r] = (r & 1) == 0 ? NextFour(k[r - 2], SubLastWord<true>(k[r - 1], kRcon[r / 2 - 1]))
                          : NextFour(k[r - 2], SubLastWord<false>(k[r - 1], 0));
    }
  } else {
    std::uint8_t words[16 * 13];
    ExpandWords(key, nk, words);
    for (int r = 0; r <= nr; ++r) k[r] = Load(words + 16 * r);
    std::memset(words, 0, sizeof words);
  }
  // The equivalent inverse cipher's keys: the rounds reversed, InvMixColumns on the inner ones.
  Store(decryptKeys, k[nr]);
  for (int r = 1; r < nr; ++r) Store(decryptKeys + 16 * r, _mm_aesimc_si128(k[nr - r]));
  Store(decryptKeys + 16 * nr, k[0]);
  for (int r = 0; r <= nr; ++r) Store(encryptKeys + 16 * r, k[r]);
}

bool Available() {
  // CPUID leaf 1, ECX: AES (bit 25), SSE4.1 (bit 19), SSSE3 (bit 9).
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const unsigned need = (1u << 25) | (1u << 19) | (1u << 9);
  return (ecx & need) == need;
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
