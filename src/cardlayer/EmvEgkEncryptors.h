// The fixed secure-messaging schemes a START ENCRYPTION with P1 C0 to C3 switches on in the
// terminal alone (bit 3 of P1: the key is the reader value):
//   C0, C1  EMV: retail MAC chained over every command and response (C1 also encrypts the data
//           of every command after the first, triple-DES CBC with a zero IV)
//   C2      eGK: ISO/IEC 7816-4 DO87 / DO97 / DO8E with two-key triple DES and a send sequence
//           counter that starts every MAC
//   C3      eGK with three-key triple DES and separate counters for encryption (the CBC IV)
//           and for MACs
// Every size check runs before a counter or the chaining MAC changes, so a refused command
// leaves the encryptor in step with the card; MACs compare in constant time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cardlayer/EncryptionAlgorithm.h"

namespace kx {

class EMVEncryptor : public EncryptionAlgorithm {
 public:
  using EncryptionAlgorithm::EncryptionAlgorithm;
  void Start(EncryptionParameters& params, const std::uint8_t* command, std::size_t commandLength,
             const std::uint8_t* response, std::size_t responseLength) override;
  void EncryptCommand(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  bool DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) override;
  bool EndsLocally() const override { return true; }
  std::uint16_t EndResponse(std::uint8_t* buffer) override;

 private:
  std::uint8_t variant_ = 0;
  std::array<std::uint8_t, 16> encryptionKey_{};
  std::array<std::uint8_t, 16> macKey_{};
  bool first_ = true;
  std::array<std::uint8_t, 8> chainingMac_{};
};

// eGK (two-key, one counter) and eGK3 (three-key, two counters) share the frames.
class eGKEncryptor : public EncryptionAlgorithm {
 public:
  // keyLength 16: one send sequence counter for everything; 24: separate counters.
  eGKEncryptor(std::uint8_t number, std::size_t keyLength)
      : EncryptionAlgorithm(number), keyLength_(keyLength) {}
  void Start(EncryptionParameters& params, const std::uint8_t* command, std::size_t commandLength,
             const std::uint8_t* response, std::size_t responseLength) override;
  void EncryptCommand(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;
  bool DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) override;
  bool EndsLocally() const override { return true; }

  const std::array<std::uint8_t, 8>& macCounter() const { return macCounter_; }
  const std::array<std::uint8_t, 8>& encryptionCounter() const { return encryptionCounter_; }

 private:
  bool separateCounters() const { return keyLength_ == 24; }
  // The retail MAC of data started from the (already advanced) MAC counter.
  std::array<std::uint8_t, 8> Mac(const std::array<std::uint8_t, 8>& counter,
                                  const std::vector<std::uint8_t>& data);

  std::size_t keyLength_;
  std::array<std::uint8_t, 24> encryptionKey_{};
  std::array<std::uint8_t, 24> macKey_{};
  std::array<std::uint8_t, 8> macCounter_{};         // the SSC of eGK
  std::array<std::uint8_t, 8> encryptionCounter_{};  // eGK3 only
};

class eGK3TDESEncryptor : public eGKEncryptor {
 public:
  explicit eGK3TDESEncryptor(std::uint8_t number) : eGKEncryptor(number, 24) {}
};

}  // namespace kx
