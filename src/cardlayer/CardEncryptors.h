// The encryptors of the card family's own protocol, negotiated by START ENCRYPTION:
//   0x11, 0x12        shrinking generator (plain XOR; with random bytes and CRC-16)
//   0x21 .. 0x25, 0   DES and triple DES, CBC with ciphertext stealing (first or CRC frame)
//   0x31 .. 0x33      AES-128/192/256, CBC with ciphertext stealing, CRC frame
//   0x41 .. 0x43      EAX with AES
//   0x81 .. 0x83      CMAC with AES
// The chaining value (or EAX nonce) runs on across every command and response of one
// encryption.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cardlayer/EncryptionAlgorithm.h"
#include "crypto/Des.h"
#include "crypto/Eax.h"
#include "crypto/Omac.h"
#include "crypto/RandomSource.h"
#include "crypto/Rijndael.h"
#include "crypto/SgLfsr.h"
#include "protocol/CommandApdu.h"

namespace kx {

// One row per algorithm number (bit 3 cleared): the key length it needs and how much it adds
// to commands and responses. Key length 0: chosen by the key (DES number 0).
struct CardAlgorithm {
  std::uint8_t number;
  std::uint8_t keyLength;
  std::uint8_t commandOverhead;
  std::uint8_t responseOverhead;
};
const CardAlgorithm* FindCardAlgorithm(std::uint8_t number);

// DES, AES, EAX and OMAC share the key selection of START and the reply to it.
class KeyedCardEncryptor : public EncryptionAlgorithm {
 public:
  using EncryptionAlgorithm::EncryptionAlgorithm;
  std::uint32_t CommandOverhead(std::uint32_t, std::int32_t) const override;
  std::uint32_t ResponseOverhead(std::int32_t) const override;

 protected:
  struct StartInput {
    const std::uint8_t* key = nullptr;
    std::size_t keyLength = 0;  // the length the algorithm uses
    const std::uint8_t* ra = nullptr;
    const std::uint8_t* rb = nullptr;  // null for OMAC
  };
  // Checks the START command and response and selects the key. raLength and rbLength are the
  // random lengths of the frame (RB 0: the response is the algorithm byte alone).
  StartInput SelectKey(EncryptionParameters& params, const std::uint8_t* command,
                       std::size_t commandLength, const std::uint8_t* response,
                       std::size_t responseLength, std::size_t raLength, std::size_t rbLength,
                       std::uint8_t family);
  // Le as the encrypted command asks for it: the overhead without Le, 0 for Le 0, else Le plus
  // the overhead (0 when that exceeds the form's range).
  static std::uint32_t ExpectedLe(std::int32_t le, std::uint32_t overhead, bool extended);
  // Converts the command to the extended form when Lc or Le exceeds limit; returns its parse.
  static CommandApdu Normalise(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity,
                               std::uint32_t limit);
  // The response check common to every frame: a bare success status is malformed, a bare
  // error status passes; anything shorter than minimum is malformed. Returns false for a
  // response that passes unchanged.
  static bool NeedsCheck(const std::uint8_t* buffer, std::uint16_t length, std::uint16_t minimum);

  // The algorithm agreed on at START (DES number 0 resolved by the key length).
  std::uint8_t agreed_ = 0;
};

// DES and AES in CBC with ciphertext stealing.
template <class Cipher>
class CbcCardEncryptor : public KeyedCardEncryptor {
 public:
  static constexpr std::size_t kBlock = Cipher::kBlockSize;
  using KeyedCardEncryptor::KeyedCardEncryptor;
  void Start(EncryptionParameters& params, const std::uint8_t* command, std::size_t commandLength,
             const std::uint8_t* response, std::size_t responseLength) override;
  void EncryptCommand(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  bool DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) override;

 private:
  bool FirstFormat() const;
  std::uint16_t BadResponse() const;

  Cipher cipher_;
  std::array<std::uint8_t, kBlock> chain_{};
};

using DesEncryptor = CbcCardEncryptor<DES>;
using AesEncryptor = CbcCardEncryptor<Rijndael>;

class OMACEncryptor : public KeyedCardEncryptor {
 public:
  using KeyedCardEncryptor::KeyedCardEncryptor;
  void Start(EncryptionParameters& params, const std::uint8_t* command, std::size_t commandLength,
             const std::uint8_t* response, std::size_t responseLength) override;
  void EncryptCommand(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  bool DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) override;

 private:
  OMAC omac_;
};

class EAXEncryptor : public KeyedCardEncryptor {
 public:
  using KeyedCardEncryptor::KeyedCardEncryptor;
  void Start(EncryptionParameters& params, const std::uint8_t* command, std::size_t commandLength,
             const std::uint8_t* response, std::size_t responseLength) override;
  void EncryptCommand(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  bool DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) override;

 private:
  EAX eax_;
};

class SG_LFSR_Encryptor : public EncryptionAlgorithm {
 public:
  using EncryptionAlgorithm::EncryptionAlgorithm;
  void Start(EncryptionParameters& params, const std::uint8_t* command, std::size_t commandLength,
             const std::uint8_t* response, std::size_t responseLength) override;
  void EncryptCommand(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  bool DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) override;
  std::uint32_t CommandOverhead(std::uint32_t, std::int32_t) const override;
  std::uint32_t ResponseOverhead(std::int32_t) const override;

 private:
  bool WithCrc() const { return (algorithm & 0xF7) == 0x12; }
  SG_LFSR lfsr_;
  RandomSource* random_ = nullptr;
};

}  // namespace kx
