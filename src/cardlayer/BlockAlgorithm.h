// The 16-bit algorithm word shared by secure messaging and the DES library:
//   bits 0-7   cipher: 0x11 DES, 0x12 two-key and 0x13 three-key triple DES, 0x21 / 0x22 / 0x23
//              AES-128 / -192 / -256 (bit 5: AES, 16-byte blocks)
//   bits 8-11  mode: MAC 1 CBC-MAC, 2 retail MAC, 3 CMAC, 4 CBC-MAC encrypted once more under a
//              second key; encryption 1 CBC, 2 CFB, 3 OFB
//   bits 12-14 IV: 1 the IV is the starting chain, 2 the IV encrypted with the key first, 3 none
//   bit 15     no padding (else padding method 2)
// Validation, bulk encryption and decryption, and the MAC context all raise SMException codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/Des.h"
#include "crypto/Omac.h"
#include "crypto/Rijndael.h"

namespace kx {

struct AlgorithmWord {
  std::uint16_t word = 0;
  std::uint8_t cipher() const { return static_cast<std::uint8_t>(word); }
  std::uint8_t mode() const { return (word >> 8) & 0x0F; }
  std::uint8_t ivHandling() const { return (word >> 12) & 0x07; }
  bool pad() const { return (word & 0x8000) == 0; }
  bool aes() const { return (word & 0x20) != 0; }
  std::size_t block() const { return aes() ? 16 : 8; }
  // Key bytes of the cipher (0: unknown cipher).
  std::size_t keyLength() const;
  // Key bytes a MAC needs: doubled in mode 4.
  std::size_t macKeyLength() const { return mode() == 4 ? 2 * keyLength() : keyLength(); }
  // Bytes of the finished MAC: 16 for AES, 8 for DES ciphers.
  std::size_t macLength() const { return block(); }
};

// Code 10 unknown cipher, mode or IV handling, 11 key too short, 15 MAC key above 32 bytes,
// 12 CMAC misuse, 13 IV shorter than a block.
void ValidateMacWord(AlgorithmWord w, std::size_t keyLength, std::size_t ivLength);
void ValidateCipherWord(AlgorithmWord w, std::size_t keyLength, std::size_t ivLength);

// Encrypts length bytes in place under a validated word; pads unless bit 15 (the padded length
// must fit capacity, else code 2); with bit 15 the length must be a block multiple (code 1).
// Returns the new length.
std::size_t EncryptData(AlgorithmWord w, const std::uint8_t* key, const std::uint8_t* iv,
                        std::uint8_t* data, std::size_t length, std::size_t capacity);
// Decrypts in place; the length must be a block multiple (and not 0 when `nonEmpty`), and the
// padding is removed unless bit 15 (code 9 for any failure). Returns the plain length.
std::size_t DecryptData(AlgorithmWord w, const std::uint8_t* key, const std::uint8_t* iv,
                        std::uint8_t* data, std::size_t length, bool nonEmpty);

// One MAC in progress under a validated word.
class BlockMac {
 public:
  void Start(AlgorithmWord w, const std::uint8_t* key, const std::uint8_t* iv);
  void Update(const std::uint8_t* data, std::size_t length);
  // Completes the open block with padding method 2 (a pending pad).
  void Pad();
  // Writes the MAC (macLength() bytes) and returns its length.
  std::size_t Finish(std::uint8_t mac[16]);
  AlgorithmWord word() const { return word_; }

 private:
  AlgorithmWord word_;
  std::uint8_t secondKey_[32] = {};
  DES des_;
  Rijndael aes_;
  OMAC omac_;
};

// Adds one to the big-endian number of `length` bytes, wrapping after all ones.
void IncrementCounter(std::uint8_t* bytes, std::size_t length);

}  // namespace kx
