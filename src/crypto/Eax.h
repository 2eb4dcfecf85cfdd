// EAX authenticated encryption with AES (Bellare, Rogaway, Wagner): CTR encryption under the
// nonce MAC N', with CMAC over the nonce, header and ciphertext under the tweaks 0, 1 and 2.
// Header and data may come in pieces split anywhere; the whole state fits an 87-byte record
// that a Terminal program carries between library calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/Omac.h"

namespace kx {

class EAX : public OMAC {
 public:
  static constexpr std::size_t kSavedStateSize = 87;

  EAX();
  // The nonce MAC, the running values and the keystream are wiped when the object dies.
  ~EAX();
  EAX(const EAX&) = default;
  EAX& operator=(const EAX&) = default;

  // The key is set beforehand with OMAC::Init.
  void Start(const std::uint8_t* nonce, std::size_t length);
  void AddHeader(const std::uint8_t* data, std::size_t length);
  void Encrypt(std::uint8_t* data, std::size_t length);
  void Decrypt(std::uint8_t* data, std::size_t length);
  void Finish(std::uint8_t tag[16]);
  // Finishes and compares the first `length` (1..16) bytes of the tag in constant time.
  bool Verify(const std::uint8_t* expected, std::size_t length);

  // The 87-byte record: Nk, L, N', header state, ciphertext state, block index (least
  // significant byte first), keystream block. The AES key is not in it: the owner sets the
  // key (OMAC::Init or SetKey) before restoring. RestoreState refuses (returns false, object
  // unchanged) a record whose Nk is not that key's or whose counts are above 16.
  void SaveState(std::uint8_t out[kSavedStateSize]) const;
  bool RestoreState(const std::uint8_t in[kSavedStateSize]);

 private:
  void NextKeystream();

  std::uint8_t nonceMac_[16];
  std::uint8_t header_[16];
  std::uint8_t headerCount_;
  std::uint8_t cipher_[16];
  std::uint8_t cipherCount_;
  std::uint32_t index_;
  std::uint8_t keystream_[16];
};

}  // namespace kx
