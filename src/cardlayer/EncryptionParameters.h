// What an owner (the P-code machine or a ProcessorCardInterface) supplies to command
// encryption: keys by number, a list of keys by 16-bit identifier, the LFSR polynomials, the
// fields in which the active algorithm and key are reported, and random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/RandomSource.h"

namespace kx {

class Encryptor;

class EncryptionParameters {
 public:
  struct KeyRecord {
    std::uint16_t id = 0;
    std::vector<std::uint8_t> bytes;
  };

  EncryptionParameters() = default;
  // Unlinks the active encryptor, which outlives these parameters when its reader does.
  virtual ~EncryptionParameters();
  EncryptionParameters(const EncryptionParameters&) = delete;
  EncryptionParameters& operator=(const EncryptionParameters&) = delete;

  // One byte: the active algorithm number (0 when not encrypting).
  virtual std::uint8_t* AlgorithmField() = 0;
  // Two bytes, big-endian: the key of the active algorithm.
  virtual std::uint8_t* KeyField() = 0;
  // Four bytes each, big-endian: the LFSR polynomials (FFFFFFFF when not loaded).
  virtual std::uint8_t* PolynomialAField() = 0;
  virtual std::uint8_t* PolynomialBField() = 0;
  // Key number 0..255: its bytes and length, or null when the key does not exist.
  virtual const std::uint8_t* GetKey(int number, std::uint32_t& length) = 0;
  virtual std::uint32_t GetKeyLength(int number) = 0;
  // Random bytes for the frames that carry them; the operating system's by default.
  virtual RandomSource& Random();

  // The key list: adding replaces a record with the same identifier.
  void AddKey(std::uint16_t id, const std::uint8_t* bytes, std::size_t length);
  void RemoveKey(std::uint16_t id);
  const KeyRecord* FindKey(std::uint16_t id) const;

  // Whether the encryptor acts on START and END ENCRYPTION (1 after construction).
  std::uint8_t interpretCommands = 1;

  // The reader encryptor that last started an algorithm with these parameters, or null. The
  // encryptor keeps this link up to date (it clears it when it is destroyed).
  Encryptor* activeEncryptor() const { return activeEncryptor_; }

 private:
  friend class Encryptor;
  std::vector<KeyRecord> keys_;
  Encryptor* activeEncryptor_ = nullptr;
};

}  // namespace kx
