/*
 * Implements DES and two- or three-key triple DES on 8-byte blocks, with buffer, padded,
 * ciphertext-stealing and MAC operations built on the shared chaining modes. SetKey expands each
 * key into round keys laid out in the byte lanes that F reads. F takes S-box outputs from bit
 * columns rather than from indexed tables. EncryptRaw and DecryptRaw run one initial permutation,
 * 16 or 48 rounds and one final permutation. chain_, mode_ and the MAC counters persist between
 * calls, so MacStart, MacUpdate and MacFinish must run in that order.
 */
#include "crypto/Des.h"

#include <array>
#include <cstring>

#include "base/Exceptions.h"
#include "base/SecretMarks.h"

namespace kx {
namespace {

// FIPS 46-3 tables, 1-based bit positions as printed in the standard.
constexpr std::uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};
constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr std::uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr std::uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// n must lie in 1..31, because a shift by 32 is undefined; the callers here use only 1 and 4.
constexpr std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// SP-boxes: S-box s on a 6-bit input, its 4 output bits put through P, and the word rotated
// left by one bit, the form in which the halves are kept between the permutations.
constexpr std::array<std::array<std::uint32_t, 64>, 8> MakeSp() {
  std::array<std::array<std::uint32_t, 64>, 8> sp{};
  for (int s = 0; s < 8; ++s) {
    for (int v = 0; v < 64; ++v) {
      // The row comes from the outer bits 5 and 0 of the input and the column from bits 4..1; for
      // v = 33 (binary 100001) this gives row 3 and column 0.
      const int row = ((v >> 4) & 2) | (v & 1), column = (v >> 1) & 15;
      // S1 lands in the top nibble and S8 in the bottom one, so bit 1 in the standard's numbering
      // is bit 31 here.
      const std::uint32_t raw = std::uint32_t{kSBox[s][row * 16 + column]} << (28 - 4 * s);
      std::uint32_t permuted = 0;
      for (int i = 0; i < 32; ++i) {
        // Output bit i+1 of P takes input bit kP[i], with both counted from the most significant
        // end.
        if ((raw >> (32 - kP[i])) & 1) permuted |= 1u << (31 - i);
      }
      sp[s][v] = Rotl(permuted, 1);
    }
  }
  return sp;
}
constexpr auto kSp = MakeSp();

// The initial permutation as five bit-group swaps; the halves come out rotated left by one.
inline void InitialPermutation(std::uint32_t& l, std::uint32_t& r) {
  std::uint32_t w;
  // Each line swaps the bits chosen by the mask between l and the other half shifted by the given
  // amount.
  w = ((l >> 4) ^ r) & 0x0f0f0f0fu, r ^= w, l ^= w << 4;
  w = ((l >> 16) ^ r) & 0x0000ffffu, r ^= w, l ^= w << 16;
  w = ((r >> 2) ^ l) & 0x33333333u, l ^= w, r ^= w << 2;
  w = ((r >> 8) ^ l) & 0x00ff00ffu, l ^= w, r ^= w << 8;
  r = Rotl(r, 1);
  w = (l ^ r) & 0xaaaaaaaau, l ^= w, r ^= w;
  l = Rotl(l, 1);
}

inline void FinalPermutation(std::uint32_t& l, std::uint32_t& r) {
  std::uint32_t w;
  // Runs the swaps of InitialPermutation in reverse order and undoes each rotation; every swap is
  // its own inverse, so the result is exactly the inverse permutation.
  l = Rotr(l, 1);
  w = (l ^ r) & 0xaaaaaaaau, l ^= w, r ^= w;
  r = Rotr(r, 1);
  w = ((r >> 8) ^ l) & 0x00ff00ffu, l ^= w, r ^= w << 8;
  w = ((r >> 2) ^ l) & 0x33333333u, l ^= w, r ^= w << 2;
  w = ((l >> 16) ^ r) & 0x0000ffffu, r ^= w, l ^= w << 16;
  w = ((l >> 4) ^ r) & 0x0f0f0f0fu, r ^= w, l ^= w << 4;
}

// The SP-boxes as bit columns, read without a table lookup: each box sets four bits of the
// word, and column j of box s has bit v set when entry v of the box sets its j-th bit, at
// position[s][j]. Shifting a column right by the 6-bit input selects the bit in constant time,
// so neither an address nor a branch depends on the key or the data (a lookup indexed by them
// would leak through the cache).
struct SpColumns {
  std::uint64_t column[8][4];
  std::uint8_t position[8][4];
};

constexpr SpColumns MakeColumns() {
  SpColumns c{};
  for (int s = 0; s < 8; ++s) {
    std::uint32_t used = 0;
    // used collects every bit that any entry of box s can set.
    for (int v = 0; v < 64; ++v) used |= kSp[s][v];
    int j = 0;
    for (int p = 0; p < 32; ++p) {
      if (((used >> p) & 1) == 0) continue;
      // A throw inside a constant expression stops compilation, so a box with more than four
      // output bits fails the build instead of silently losing a bit.
      if (j == 4) throw "an SP-box sets more than four bits";
      c.position[s][j] = static_cast<std::uint8_t>(p);
      for (int v = 0; v < 64; ++v) {
        // Bit v of the column is set when entry v sets bit p, so (column >> 37) & 1 tells whether
        // kSp[s][37] has bit p.
        if ((kSp[s][v] >> p) & 1) c.column[s][j] |= std::uint64_t{1} << v;
      }
      ++j;
    }
  }
  return c;
}
constexpr SpColumns kColumns = MakeColumns();

// f(R, K) in the rotated form: `a` carries the key groups of S1 S3 S5 S7, `b` of S2 S4 S6 S8.
inline std::uint32_t F(std::uint32_t r, std::uint32_t a, std::uint32_t b) {
  // Rotating r right by four puts the input bits of S1, S3, S5 and S7 into the byte lanes that r
  // already gives S2, S4, S6 and S8, so each box reads its six bits from one lane.
  const std::uint32_t x = Rotr(r, 4) ^ a, y = r ^ b;
  const std::uint32_t index[8] = {(x >> 24) & 63, (y >> 24) & 63, (x >> 16) & 63, (y >> 16) & 63,
                                  (x >> 8) & 63,  (y >> 8) & 63,  x & 63,         y & 63};
  std::uint32_t out = 0;
  for (int s = 0; s < 8; ++s) {
    for (int j = 0; j < 4; ++j) {
      // Every column is shifted and read whatever the index, so each call does the same 32 steps
      // for any key or data.
      const auto bit = static_cast<std::uint32_t>((kColumns.column[s][j] >> index[s]) & 1);
      out |= bit << kColumns.position[s][j];
    }
  }
  return out;
}

// Sixteen rounds on the rotated halves, ending with the halves swapped (the preoutput R L).
template <bool kDecrypt>
inline void Rounds(std::uint32_t& l, std::uint32_t& r, const std::uint32_t* k) {
  // Each iteration runs two rounds and uses two round keys of two words each. Decryption walks the
  // same 32 words from round 16 down to round 1.
  if constexpr (!kDecrypt) {
    for (int i = 0; i < 32; i += 4) {
      l ^= F(r, k[i], k[i + 1]);
      r ^= F(l, k[i + 2], k[i + 3]);
    }
  } else {
    for (int i = 30; i >= 0; i -= 4) {
      l ^= F(r, k[i], k[i + 1]);
      r ^= F(l, k[i - 2], k[i - 1]);
    }
  }
  // After the swap the result is the preoutput, so one stage's output can feed the next Rounds
  // call directly in triple DES.
  const std::uint32_t t = l;
  l = r;
  r = t;
}

inline std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24), p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8), p[3] = static_cast<std::uint8_t>(v);
}

// FIPS 46-3 key schedule, bit by bit (it runs once per key); each 48-bit round key is stored
// as two words of four 6-bit groups in the byte lanes F() indexes.
void Schedule(const std::uint8_t* key, std::uint32_t* out) {
  // Positions are 1-based from the most significant bit of key[0]. kPc1 names no multiple of 8, so
  // the parity bits are dropped.
  auto keyBit = [key](int position) {
    return (key[(position - 1) / 8] >> (7 - (position - 1) % 8)) & 1;
  };
  std::uint32_t c = 0, d = 0;
  for (int i = 0; i < 28; ++i) c = c << 1 | keyBit(kPc1[i]);
  for (int i = 28; i < 56; ++i) d = d << 1 | keyBit(kPc1[i]);
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      // This rotates a 28-bit register left by one and masks off bit 28. The kShifts entries add
      // up to 28, so both registers return to their start after round 16.
      c = ((c << 1) | (c >> 27)) & 0x0fffffffu;
      d = ((d << 1) | (d >> 27)) & 0x0fffffffu;
    }
    const std::uint64_t cd = std::uint64_t{c} << 28 | d;  // bit 1 of C D is bit 55
    std::uint32_t groups[8] = {};
    for (int i = 0; i < 48; ++i) {
      const std::uint32_t bit = (cd >> (56 - kPc2[i])) & 1;
      // Output bit i goes to bit 5 - i%6 of group i/6, which matches the order, most significant
      // bit first, of the S-box index in F.
      groups[i / 6] |= bit << (5 - i % 6);
    }
    out[2 * round] = groups[0] << 24 | groups[2] << 16 | groups[4] << 8 | groups[6];
    out[2 * round + 1] = groups[1] << 24 | groups[3] << 16 | groups[5] << 8 | groups[7];
  }
}

}  // namespace

DES::~DES() {
  WipeSecret(schedule_, sizeof schedule_);
  WipeSecret(chain_, sizeof chain_);
  WipeSecret(spare_, sizeof spare_);
}

// Setting keyLength_ to 0 makes RequireKey throw, so the object needs SetKey before any further
// block or MAC operation.
void DES::Reset() {
  mode_ = kEcb;
  keyLength_ = 0;
  std::memset(schedule_, 0, sizeof schedule_);
  std::memset(chain_, 0, sizeof chain_);
  std::memset(spare_, 0, sizeof spare_);
  count_ = 0;
  singleChain_ = 0;
}

void DES::SetKey(const std::uint8_t* key, int length) {
  if (key == nullptr || (length != 8 && length != 16 && length != 24)) {
    throw KX_INTERNAL_ERROR("DES");
  }
  Schedule(key, schedule_[0]);
  // Copying K1 into the other slots does no harm: with keyLength_ 8 the raw operations use only
  // the first schedule.
  if (length == 8) {  // single DES: only K1 exists
    std::memcpy(schedule_[1], schedule_[0], sizeof schedule_[0]);
    std::memcpy(schedule_[2], schedule_[0], sizeof schedule_[0]);
  } else {
    // A 16-byte key uses K1 again as K3, while a 24-byte key takes K3 from its last eight bytes.
    Schedule(key + 8, schedule_[1]);
    Schedule(length == 24 ? key + 16 : key, schedule_[2]);
  }
  keyLength_ = length;
}

void DES::SetMode(std::int32_t mode) {
  if (!modes::ValidMode(mode)) throw KX_INTERNAL_ERROR("DES");
  mode_ = mode;
}

void DES::SetChain(const std::uint8_t* iv) {
  if (iv != nullptr) {
    std::memcpy(chain_, iv, 8);
  } else {
    std::memset(chain_, 0, 8);
  }
}

void DES::RequireKey() const {
  if (keyLength_ == 0) throw KX_INTERNAL_ERROR("DES");
}

void DES::KeyIfGiven(const std::uint8_t* key, int keyLength) {
  if (key != nullptr) SetKey(key, keyLength);
  RequireKey();
}

void DES::EncryptRaw(std::uint8_t* block) const {
  std::uint32_t l = Load32(block), r = Load32(block + 4);
  InitialPermutation(l, r);
  Rounds<false>(l, r, schedule_[0]);
  // Triple DES is encrypt with K1, decrypt with K2 and encrypt with K3. The inner final and
  // initial permutations would cancel, so all 48 rounds run between one IP and one FP.
  if (keyLength_ != 8) {
    Rounds<true>(l, r, schedule_[1]);
    Rounds<false>(l, r, schedule_[2]);
  }
  FinalPermutation(l, r);
  Store32(block, l);
  Store32(block + 4, r);
}

void DES::DecryptRaw(std::uint8_t* block) const {
  std::uint32_t l = Load32(block), r = Load32(block + 4);
  InitialPermutation(l, r);
  // Decryption undoes the stages in reverse order: decrypt with K3, encrypt with K2, decrypt with
  // K1.
  if (keyLength_ != 8) {
    Rounds<true>(l, r, schedule_[2]);
    Rounds<false>(l, r, schedule_[1]);
  }
  Rounds<true>(l, r, schedule_[0]);
  FinalPermutation(l, r);
  Store32(block, l);
  Store32(block + 4, r);
}

void DES::EncryptIntermediate(std::uint8_t* block) const {
  // When singleChain_ is set and the key has several parts, intermediate MAC blocks use single DES
  // under K1 only. MacFinish still encrypts the last block with the full key.
  if (singleChain_ && keyLength_ != 8) {
    std::uint32_t l = Load32(block), r = Load32(block + 4);
    InitialPermutation(l, r);
    Rounds<false>(l, r, schedule_[0]);
    FinalPermutation(l, r);
    Store32(block, l);
    Store32(block + 4, r);
  } else {
    EncryptRaw(block);
  }
}

void DES::EncryptBlock(std::uint8_t* block) const {
  RequireKey();
  EncryptRaw(block);
}

void DES::DecryptBlock(std::uint8_t* block) const {
  RequireKey();
  DecryptRaw(block);
}

void DES::EncryptInMode(std::uint8_t* block) {
  RequireKey();
  modes::EncryptInMode(*this, mode_, chain_, block);
}

void DES::DecryptInMode(std::uint8_t* block) {
  RequireKey();
  modes::DecryptInMode(*this, mode_, chain_, block);
}

void DES::EncryptBuffer(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                        std::uint8_t* data, std::size_t length) {
  KeyIfGiven(key, keyLength);
  // SetChain overwrites chain_ on every call and zeroes it when iv is null, so chaining does not
  // carry over from an earlier buffer.
  SetChain(iv);
  // Only whole blocks are processed; up to seven trailing bytes are left as they are.
  for (std::size_t i = 0; i + 8 <= length; i += 8) {
    modes::EncryptInMode(*this, mode_, chain_, data + i);
  }
}

void DES::DecryptBuffer(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                        std::uint8_t* data, std::size_t length) {
  KeyIfGiven(key, keyLength);
  SetChain(iv);
  for (std::size_t i = 0; i + 8 <= length; i += 8) {
    modes::DecryptInMode(*this, mode_, chain_, data + i);
  }
}

int DES::EncryptPadded(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                       std::uint8_t* data, int length, int capacity, bool pad) {
  KeyIfGiven(key, keyLength);
  if (length < 0) throw KX_INTERNAL_ERROR("DES");
  // mode_ stays CBC for later calls. An empty input returns 0 without padding and without touching
  // chain_.
  mode_ = kCbc;
  if (length == 0) return 0;
  std::size_t total = static_cast<std::size_t>(length);
  if (pad) {
    // Padding always adds at least one byte: 13 bytes need a capacity of 16, and 16 bytes need 24.
    if (capacity < 0 || static_cast<std::size_t>(capacity) < (total / 8 + 1) * 8) {
      throw KX_INTERNAL_ERROR("DES");
    }
    total = modes::PadMethod2<8>(data, total);
  } else if (total % 8 != 0) {
    return -1;
  }
  EncryptBuffer(nullptr, 0, iv, data, total);
  return static_cast<int>(total);
}

int DES::DecryptPadded(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                       std::uint8_t* data, int length, bool pad) {
  KeyIfGiven(key, keyLength);
  if (length < 0) throw KX_INTERNAL_ERROR("DES");
  mode_ = kCbc;
  // With padding, an empty input is invalid, because padded data is at least one block long.
  if (length == 0) return pad ? -1 : 0;
  if (length % 8 != 0) return -1;
  SetChain(iv);
  const std::size_t blocks = static_cast<std::size_t>(length) / 8;
  std::uint8_t last[8];
  // The last ciphertext block is saved before the in-place decryption overwrites it, so that
  // chain_ ends up holding it.
  std::memcpy(last, data + length - 8, 8);
  modes::CbcDecryptBackwards(*this, chain_, data, blocks);
  std::memcpy(chain_, last, 8);
  if (!pad) return length;
  // Returns the offset of the 0x80 byte, which is the data length: 16 bytes ending in 0x80 0x00
  // 0x00 give 13. A last block with no valid marker gives -1.
  return static_cast<int>(modes::UnpadMethod2<8>(data, static_cast<std::size_t>(length)));
}

void DES::EncryptCts(const std::uint8_t* key, int keyLength, std::uint8_t* chain,
                     std::uint8_t* data, std::size_t length) {
  KeyIfGiven(key, keyLength);
  // Ciphertext stealing needs at least one whole block, so 1 to 7 bytes are refused and 0 does
  // nothing. The caller's chain buffer, not chain_, carries the IV and the last output block.
  if (length > 0 && length < 8) throw KX_INTERNAL_ERROR("DES");
  modes::CtsEncrypt(*this, chain, data, length);
}

void DES::DecryptCts(const std::uint8_t* key, int keyLength, std::uint8_t* chain,
                     std::uint8_t* data, std::size_t length) {
  KeyIfGiven(key, keyLength);
  if (length > 0 && length < 8) throw KX_INTERNAL_ERROR("DES");
  modes::CtsDecrypt(*this, chain, data, length);
}

void DES::Mac(const std::uint8_t* key, int keyLength, const std::uint8_t* data, std::size_t length,
              std::uint8_t mac[8]) {
  KeyIfGiven(key, keyLength);
  // This MAC always starts from a zero chaining value, ignores mode_ and always pads.
  std::memset(chain_, 0, 8);
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    modes::XorBlock<8>(chain_, data + i);
    EncryptRaw(chain_);
  }
  const std::size_t tail = length - i;
  for (std::size_t j = 0; j < tail; ++j) chain_[j] ^= data[i + j];
  // tail is at most 7, so the 0x80 marker stays inside the block. An input that is a multiple of 8
  // bytes gets a whole extra block of 0x80 followed by zeros.
  chain_[tail] ^= 0x80;
  EncryptRaw(chain_);
  std::memcpy(mac, chain_, 8);
}

void DES::MacStart(const std::uint8_t* key, int keyLength, const std::uint8_t* iv, bool singleChain,
                   bool encryptIv) {
  KeyIfGiven(key, keyLength);
  mode_ = kCbc;
  count_ = 0;
  singleChain_ = singleChain ? 1 : 0;
  SetChain(iv);
  // singleChain_ is set before this step, so an encrypted IV goes through the same cipher as the
  // intermediate blocks. encryptIv has no effect when there is no IV.
  if (iv != nullptr && encryptIv) EncryptIntermediate(chain_);
}

void DES::MacUpdate(const std::uint8_t* data, std::size_t length) {
  RequireKey();
  while (length > 0) {
    // A full block is encrypted only when more input arrives, so the last block waits in chain_
    // for MacPad or MacFinish. Eight bytes leave count_ at 8 with nothing encrypted; a ninth byte
    // first encrypts that block.
    if (count_ == 8) {
      EncryptIntermediate(chain_);
      count_ = 0;
    }
    const std::size_t take = length < std::size_t(8 - count_) ? length : std::size_t(8 - count_);
    // XORing input into chain_ at offset count_ does CBC's chaining-value XOR plaintext one byte
    // at a time.
    for (std::size_t j = 0; j < take; ++j) chain_[count_ + j] ^= data[j];
    count_ += static_cast<std::int32_t>(take);
    data += take;
    length -= take;
  }
}

void DES::MacPad() {
  RequireKey();
  if (count_ == 8) {
    EncryptIntermediate(chain_);
    count_ = 0;
  }
  // Setting count_ to 8 makes the padded block count as full.
  chain_[count_] ^= 0x80;
  count_ = 8;
}

void DES::MacFinish(bool pad, const std::uint8_t* secondKey, std::uint8_t mac[8]) {
  RequireKey();
  if (pad) MacPad();
  // Without padding, a partial block acts as if it were zero-filled, since the bytes not XORed
  // keep the chaining value. The final block always gets the full key.
  EncryptRaw(chain_);
  if (secondKey != nullptr) {
    // The second key, with the same length, replaces the object's schedule and stays in effect for
    // later calls.
    SetKey(secondKey, keyLength_);
    EncryptRaw(chain_);
  }
  std::memcpy(mac, chain_, 8);
}

void DES::MacAll(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                 const std::uint8_t* data, std::size_t length, bool singleChain, bool encryptIv,
                 bool pad, const std::uint8_t* secondKey, std::uint8_t mac[8]) {
  MacStart(key, keyLength, iv, singleChain, encryptIv);
  MacUpdate(data, length);
  MacFinish(pad, secondKey, mac);
}

}  // namespace kx
