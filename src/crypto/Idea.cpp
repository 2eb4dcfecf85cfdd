#include "crypto/Idea.h"

#include "base/ByteOrder.h"
#include "base/Exceptions.h"
#include "base/SecretMarks.h"

namespace kx {

std::uint16_t Idea::Multiply(std::uint16_t a, std::uint16_t b) {
  // 0 becomes 65536: bit 16 is set exactly when a - 1 wraps.
  const std::uint64_t x = a | ((std::uint32_t{a} - 1) & 0x10000u);
  const std::uint64_t y = b | ((std::uint32_t{b} - 1) & 0x10000u);
  const std::uint64_t p = x * y;  // up to 2^32
  // 2^16 = -1 modulo 65537: p = hi * 2^16 + lo = lo - hi.
  const std::int64_t r = static_cast<std::int64_t>(p & 0xFFFF) - static_cast<std::int64_t>(p >> 16);
  const std::int64_t fixed = r + (65537 & -static_cast<std::int64_t>(r < 0));
  return static_cast<std::uint16_t>(fixed);  // 65536 becomes 0
}

std::uint16_t Idea::Inverse(std::uint16_t a) {
  // a^(65537 - 2) by square and multiply (Fermat; 65537 is prime).
  std::uint16_t result = 1;
  std::uint16_t power = a;
  for (std::uint32_t e = 65535; e != 0; e >>= 1) {
    if (e & 1) result = Multiply(result, power);
    power = Multiply(power, power);
  }
  return result;
}

Idea::~Idea() {
  WipeSecret(encrypt_.data(), sizeof encrypt_);
  WipeSecret(decrypt_.data(), sizeof decrypt_);
}

void Idea::SetKey(const std::uint8_t key[kKeySize]) {
  // The first eight subkeys are the key's words; each further eight come from the 128-bit key
  // rotated left by 25 bits more.
  std::uint64_t high = be::Load64(key);
  std::uint64_t low = be::Load64(key + 8);
  for (std::size_t i = 0; i < kSubkeys; i += 8) {
    for (std::size_t j = 0; j < 8 && i + j < kSubkeys; ++j) {
      const std::uint64_t half = j < 4 ? high : low;
      encrypt_[i + j] = static_cast<std::uint16_t>(half >> (48 - 16 * (j % 4)));
    }
    const std::uint64_t h = (high << 25) | (low >> 39);
    const std::uint64_t l = (low << 25) | (high >> 39);
    high = h;
    low = l;
  }

  // Decryption runs the same rounds backwards: round i of decryption takes the inverses of the
  // multiplied keys and the negatives of the added keys of the output step that precedes it in
  // encryption order (the added pair swapped inside the rounds), and the MA keys of round 7 - i.
  const auto negate = [](std::uint16_t k) { return static_cast<std::uint16_t>(0u - k); };
  for (std::size_t i = 0; i <= 8; ++i) {
    const std::size_t from = 6 * (8 - i);  // Z1..Z4 of encryption round 8 - i (8: output)
    const bool swap = i != 0 && i != 8;
    decrypt_[6 * i] = Inverse(encrypt_[from]);
    decrypt_[6 * i + 1] = negate(encrypt_[from + (swap ? 2 : 1)]);
    decrypt_[6 * i + 2] = negate(encrypt_[from + (swap ? 1 : 2)]);
    decrypt_[6 * i + 3] = Inverse(encrypt_[from + 3]);
    if (i < 8) {
      decrypt_[6 * i + 4] = encrypt_[from - 2];
      decrypt_[6 * i + 5] = encrypt_[from - 1];
    }
  }
  keyed_ = true;
}

void Idea::RequireKey() const {
  if (!keyed_) throw KX_INTERNAL_ERROR("Idea");
}

void Idea::Crypt(const Subkeys& keys, std::uint8_t block[kBlockSize]) {
  std::uint16_t x1 = be::Load16(block), x2 = be::Load16(block + 2);
  std::uint16_t x3 = be::Load16(block + 4), x4 = be::Load16(block + 6);
  const std::uint16_t* k = keys.data();
  for (int round = 0; round < 8; ++round, k += 6) {
    x1 = Multiply(x1, k[0]);
    x2 = static_cast<std::uint16_t>(x2 + k[1]);
    x3 = static_cast<std::uint16_t>(x3 + k[2]);
    x4 = Multiply(x4, k[3]);
    // The multiply-add structure on (x1 ^ x3, x2 ^ x4), then the middle words swap.
    const std::uint16_t t0 = Multiply(static_cast<std::uint16_t>(x1 ^ x3), k[4]);
    const std::uint16_t t1 =
        Multiply(static_cast<std::uint16_t>(t0 + static_cast<std::uint16_t>(x2 ^ x4)), k[5]);
    const auto t2 = static_cast<std::uint16_t>(t0 + t1);
    x1 ^= t1;
    x4 ^= t2;
    const auto middle = static_cast<std::uint16_t>(x2 ^ t2);
    x2 = static_cast<std::uint16_t>(x3 ^ t1);
    x3 = middle;
  }
  // The output step undoes the last swap.
  be::Store16(block, Multiply(x1, k[0]));
  be::Store16(block + 2, static_cast<std::uint16_t>(x3 + k[1]));
  be::Store16(block + 4, static_cast<std::uint16_t>(x2 + k[2]));
  be::Store16(block + 6, Multiply(x4, k[3]));
}

void Idea::EncryptBlock(std::uint8_t block[kBlockSize]) const {
  RequireKey();
  Crypt(encrypt_, block);
}

void Idea::DecryptBlock(std::uint8_t block[kBlockSize]) const {
  RequireKey();
  Crypt(decrypt_, block);
}

}  // namespace kx
