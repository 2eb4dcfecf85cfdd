// IDEA (Lai and Massey): a 64-bit block cipher with a 128-bit key, eight rounds and an output
// transformation, built from addition modulo 2^16, multiplication modulo 2^16 + 1 (the word 0
// standing for 2^16) and exclusive or. Key and data are big-endian 16-bit words.
//
// A plain value: owners embed or copy it whole. Using it unkeyed is an internal error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kx {

class Idea {
 public:
  static constexpr std::size_t kBlockSize = 8;
  static constexpr std::size_t kKeySize = 16;
  static constexpr std::size_t kSubkeys = 52;
  using Subkeys = std::array<std::uint16_t, kSubkeys>;

  Idea() = default;
  // The subkeys are wiped when the object dies.
  ~Idea();
  Idea(const Idea&) = default;
  Idea& operator=(const Idea&) = default;

  // Expands the 16-byte key into the encryption subkeys and their inverses for decryption.
  void SetKey(const std::uint8_t key[kKeySize]);
  bool keyed() const { return keyed_; }

  void EncryptBlock(std::uint8_t block[kBlockSize]) const;
  void DecryptBlock(std::uint8_t block[kBlockSize]) const;

  const Subkeys& encryptionKeys() const { return encrypt_; }
  const Subkeys& decryptionKeys() const { return decrypt_; }

  // a * b modulo 65537, 0 standing for 65536; no branch on the operands.
  static std::uint16_t Multiply(std::uint16_t a, std::uint16_t b);
  // The multiplicative inverse modulo 65537 in the same representation (0 is its own).
  static std::uint16_t Inverse(std::uint16_t a);

 private:
  static void Crypt(const Subkeys& keys, std::uint8_t block[kBlockSize]);
  void RequireKey() const;

  Subkeys encrypt_{};
  Subkeys decrypt_{};
  bool keyed_ = false;
};

}  // namespace kx
