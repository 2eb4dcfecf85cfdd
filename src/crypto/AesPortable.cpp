// Portable AES: tables generated at compile time from the field arithmetic of FIPS 197.
#include <array>
#include <cstring>

#include "crypto/AesCore.h"

namespace kx::aes {
namespace {

constexpr std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return product;
}

struct Tables {
  std::uint8_t sbox[256];
  std::uint8_t inverse[256];
  std::uint32_t te[4][256];
  std::uint32_t td[4][256];
};

constexpr std::uint32_t Rotr8(std::uint32_t x, int n) {
  return n == 0 ? x : (x >> n) | (x << (32 - n));
}

constexpr Tables MakeTables() {
  Tables t{};
  for (int x = 0; x < 256; ++x) {
    std::uint8_t inv = 0;
    for (int y = 1; y < 256 && x != 0; ++y) {
      if (Mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) {
        inv = static_cast<std::uint8_t>(y);
        break;
      }
    }
    std::uint8_t s = inv;
    for (int i = 1; i <= 4; ++i) {
      s ^= static_cast<std::uint8_t>((inv << i) | (inv >> (8 - i)));
    }
    s ^= 0x63;
    t.sbox[x] = s;
    t.inverse[s] = static_cast<std::uint8_t>(x);
  }
  for (int x = 0; x < 256; ++x) {
    const std::uint8_t s = t.sbox[x], i = t.inverse[x];
    const std::uint32_t e =
        std::uint32_t{Mul(s, 2)} << 24 | std::uint32_t{s} << 16 | std::uint32_t{s} << 8 | Mul(s, 3);
    const std::uint32_t d = std::uint32_t{Mul(i, 14)} << 24 | std::uint32_t{Mul(i, 9)} << 16 |
                            std::uint32_t{Mul(i, 13)} << 8 | Mul(i, 11);
    for (int r = 0; r < 4; ++r) {
      t.te[r][x] = Rotr8(e, 8 * r);
      t.td[r][x] = Rotr8(d, 8 * r);
    }
  }
  return t;
}

constexpr Tables kT = MakeTables();

inline std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24), p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8), p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t SubWord(std::uint32_t w) {
  return std::uint32_t{kT.sbox[w >> 24]} << 24 | std::uint32_t{kT.sbox[(w >> 16) & 255]} << 16 |
         std::uint32_t{kT.sbox[(w >> 8) & 255]} << 8 | kT.sbox[w & 255];
}

// InvMixColumns of one column, through the decryption tables: td[r][sbox[b]] is the column
// mix of b in row r.
inline std::uint32_t InvMixColumn(std::uint32_t w) {
  return kT.td[0][kT.sbox[w >> 24]] ^ kT.td[1][kT.sbox[(w >> 16) & 255]] ^
         kT.td[2][kT.sbox[(w >> 8) & 255]] ^ kT.td[3][kT.sbox[w & 255]];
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
  std::uint32_t s0 = Load32(block) ^ Load32(rk), s1 = Load32(block + 4) ^ Load32(rk + 4),
                s2 = Load32(block + 8) ^ Load32(rk + 8), s3 = Load32(block + 12) ^ Load32(rk + 12);
  const auto& te = kT.te;
  for (int round = 1; round < nr; ++round) {
    rk += 16;
    const std::uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 255] ^ te[2][(s2 >> 8) & 255] ^
                             te[3][s3 & 255] ^ Load32(rk);
    const std::uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 255] ^ te[2][(s3 >> 8) & 255] ^
                             te[3][s0 & 255] ^ Load32(rk + 4);
    const std::uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 255] ^ te[2][(s0 >> 8) & 255] ^
                             te[3][s1 & 255] ^ Load32(rk + 8);
    const std::uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 255] ^ te[2][(s1 >> 8) & 255] ^
                             te[3][s2 & 255] ^ Load32(rk + 12);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 16;
  const std::uint8_t* s = kT.sbox;
  auto last = [s](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return std::uint32_t{s[a >> 24]} << 24 | std::uint32_t{s[(b >> 16) & 255]} << 16 |
           std::uint32_t{s[(c >> 8) & 255]} << 8 | s[d & 255];
  };
  Store32(block, last(s0, s1, s2, s3) ^ Load32(rk));
  Store32(block + 4, last(s1, s2, s3, s0) ^ Load32(rk + 4));
  Store32(block + 8, last(s2, s3, s0, s1) ^ Load32(rk + 8));
  Store32(block + 12, last(s3, s0, s1, s2) ^ Load32(rk + 12));
}

void DecryptBlock(const std::uint8_t* dk, int nr, std::uint8_t* block) {
  std::uint32_t s0 = Load32(block) ^ Load32(dk), s1 = Load32(block + 4) ^ Load32(dk + 4),
                s2 = Load32(block + 8) ^ Load32(dk + 8), s3 = Load32(block + 12) ^ Load32(dk + 12);
  const auto& td = kT.td;
  for (int round = 1; round < nr; ++round) {
    dk += 16;
    const std::uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 255] ^ td[2][(s2 >> 8) & 255] ^
                             td[3][s1 & 255] ^ Load32(dk);
    const std::uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 255] ^ td[2][(s3 >> 8) & 255] ^
                             td[3][s2 & 255] ^ Load32(dk + 4);
    const std::uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 255] ^ td[2][(s0 >> 8) & 255] ^
                             td[3][s3 & 255] ^ Load32(dk + 8);
    const std::uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 255] ^ td[2][(s1 >> 8) & 255] ^
                             td[3][s0 & 255] ^ Load32(dk + 12);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  dk += 16;
  const std::uint8_t* v = kT.inverse;
  auto last = [v](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return std::uint32_t{v[a >> 24]} << 24 | std::uint32_t{v[(b >> 16) & 255]} << 16 |
           std::uint32_t{v[(c >> 8) & 255]} << 8 | v[d & 255];
  };
  Store32(block, last(s0, s3, s2, s1) ^ Load32(dk));
  Store32(block + 4, last(s1, s0, s3, s2) ^ Load32(dk + 4));
  Store32(block + 8, last(s2, s1, s0, s3) ^ Load32(dk + 8));
  Store32(block + 12, last(s3, s2, s1, s0) ^ Load32(dk + 12));
}

}  // namespace portable
}  // namespace kx::aes
