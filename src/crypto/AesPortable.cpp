// Portable AES without tables: every byte substitution and column mix is computed with the
// field arithmetic of FIPS 197 on four bytes packed in a word, so that no memory address and no
// branch depends on the key or the data (a table lookup indexed by them leaks through the cache).
// Words hold a column big-endian: row 0 in the top byte.
#include <cstring>

#include "crypto/AesCore.h"

namespace kx::aes {
namespace {

// Multiplication in GF(2^8) for the public round constants.
constexpr std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return product;
}

constexpr std::uint32_t kLow = 0x01010101u;

// Each byte times x.
inline std::uint32_t XTime(std::uint32_t a) {
  return ((a & 0x7F7F7F7Fu) << 1) ^ (((a >> 7) & kLow) * 0x1Bu);
}

// Each byte of a times the byte of b in the same place.
inline std::uint32_t Mul4(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (int i = 0; i < 8; ++i) {
    product ^= a & (((b >> i) & kLow) * 0xFFu);
    a = XTime(a);
  }
  return product;
}

// Each byte's inverse (0 for 0): x^254 by 7 squarings and 4 multiplications.
inline std::uint32_t Inverse4(std::uint32_t x) {
  const std::uint32_t x2 = Mul4(x, x), x3 = Mul4(x2, x), x6 = Mul4(x3, x3), x12 = Mul4(x6, x6);
  const std::uint32_t x15 = Mul4(x12, x3), x30 = Mul4(x15, x15), x60 = Mul4(x30, x30);
  const std::uint32_t x120 = Mul4(x60, x60), x240 = Mul4(x120, x120);
  return Mul4(Mul4(x240, x12), x2);
}

// Each byte rotated left by n bits.
inline std::uint32_t RotateBytes(std::uint32_t x, int n) {
  const std::uint32_t high = (0xFFu << n & 0xFFu) * kLow;
  return ((x << n) & high) | ((x >> (8 - n)) & ~high);
}

inline std::uint32_t SubBytes(std::uint32_t w) {
  const std::uint32_t b = Inverse4(w);
  return b ^ RotateBytes(b, 1) ^ RotateBytes(b, 2) ^ RotateBytes(b, 3) ^ RotateBytes(b, 4) ^
         0x63u * kLow;
}

inline std::uint32_t InvSubBytes(std::uint32_t w) {
  return Inverse4(RotateBytes(w, 1) ^ RotateBytes(w, 3) ^ RotateBytes(w, 6) ^ 0x05u * kLow);
}

inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t MixColumn(std::uint32_t w) {
  const std::uint32_t doubled = XTime(w);
  return doubled ^ Rotl(doubled ^ w, 8) ^ Rotl(w, 16) ^ Rotl(w, 24);
}

// InvMixColumns as a premultiplication by 4 x^2 + 5 followed by MixColumns.
inline std::uint32_t InvMixColumn(std::uint32_t w) {
  return MixColumn(w ^ XTime(XTime(w ^ Rotl(w, 16))));
}

inline std::uint32_t SubWord(std::uint32_t w) { return SubBytes(w); }

inline std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24), p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8), p[3] = static_cast<std::uint8_t>(v);
}

// Row r of column a, rows of the others: the column of ShiftRows (a, b, c, d = columns c,
// c+1, c+2, c+3) or InvShiftRows (a, b, c, d = columns c, c-1, c-2, c-3).
inline std::uint32_t Rows(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a & 0xFF000000u) | (b & 0x00FF0000u) | (c & 0x0000FF00u) | (d & 0x000000FFu);
}

}  // namespace

void ExpandKey(const std::uint8_t* key, int nk, std::uint8_t* encryptKeys,
               std::uint8_t* decryptKeys) {
  const int nr = nk + 6, words = 4 * (nr + 1);
  std::uint32_t w[60] = {};
  for (int i = 0; i < nk; ++i) w[i] = Load32(key + 4 * i);
  std::uint32_t rcon = 1;
  for (int i = nk; i < words; ++i) {
    std::uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = SubWord((t << 8) | (t >> 24)) ^ (rcon << 24);
      rcon = Mul(static_cast<std::uint8_t>(rcon), 2);
    } else if (nk > 6 && i % nk == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  for (int i = 0; i < words; ++i) Store32(encryptKeys + 4 * i, w[i]);
  for (int round = 0; round <= nr; ++round) {
    for (int c = 0; c < 4; ++c) {
      std::uint32_t word = w[4 * (nr - round) + c];
      if (round != 0 && round != nr) word = InvMixColumn(word);
      Store32(decryptKeys + 16 * round + 4 * c, word);
    }
  }
  std::memset(w, 0, sizeof w);
}

namespace portable {

void EncryptBlock(const std::uint8_t* rk, int nr, std::uint8_t* block) {
  std::uint32_t s[4];
  for (int c = 0; c < 4; ++c) s[c] = SubBytes(Load32(block + 4 * c) ^ Load32(rk + 4 * c));
  for (int round = 1; round <= nr; ++round) {
    rk += 16;
    std::uint32_t t[4];
    for (int c = 0; c < 4; ++c) {
      t[c] = Rows(s[c], s[(c + 1) & 3], s[(c + 2) & 3], s[(c + 3) & 3]);
      if (round != nr) t[c] = MixColumn(t[c]);
      t[c] ^= Load32(rk + 4 * c);
    }
    for (int c = 0; c < 4; ++c) s[c] = round != nr ? SubBytes(t[c]) : t[c];
  }
  for (int c = 0; c < 4; ++c) Store32(block + 4 * c, s[c]);
}

// The equivalent inverse cipher: the decryption round keys carry InvMixColumns already.
void DecryptBlock(const std::uint8_t* dk, int nr, std::uint8_t* block) {
  std::uint32_t s[4];
  for (int c = 0; c < 4; ++c) s[c] = InvSubBytes(Load32(block + 4 * c) ^ Load32(dk + 4 * c));
  for (int round = 1; round <= nr; ++round) {
    dk += 16;
    std::uint32_t t[4];
    for (int c = 0; c < 4; ++c) {
      t[c] = Rows(s[c], s[(c + 3) & 3], s[(c + 2) & 3], s[(c + 1) & 3]);
      if (round != nr) t[c] = InvMixColumn(t[c]);
      t[c] ^= Load32(dk + 4 * c);
    }
    for (int c = 0; c < 4; ++c) s[c] = round != nr ? InvSubBytes(t[c]) : t[c];
  }
  for (int c = 0; c < 4; ++c) Store32(block + 4 * c, s[c]);
}

}  // namespace portable
}  // namespace kx::aes
