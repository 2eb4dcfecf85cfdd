// The abstract command encryptor: one object per active encryption of a reader, created by the
// reader's Encryptor when a START ENCRYPTION succeeds and deleted when the encryption ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

class EncryptionParameters;

class EncryptionAlgorithm {
 public:
  explicit EncryptionAlgorithm(std::uint8_t number) : algorithm(number) {}
  virtual ~EncryptionAlgorithm() = default;
  EncryptionAlgorithm(const EncryptionAlgorithm&) = delete;
  EncryptionAlgorithm& operator=(const EncryptionAlgorithm&) = delete;

  // Keys the algorithm from the START command and the card's answer (response null for an
  // encryptor that starts without asking the card).
  virtual void Start(EncryptionParameters& params, const std::uint8_t* command,
                     std::size_t commandLength, const std::uint8_t* response,
                     std::size_t responseLength) = 0;
  // Transforms the command in place; the result must fit capacity (else swCommandTooLong).
  virtual void EncryptCommand(std::uint8_t* buffer, std::uint16_t& length,
                              std::uint16_t capacity) = 0;
  // Checks and decrypts the response in place; false ends the encryption.
  virtual bool DecryptResponse(std::uint8_t* buffer, std::uint16_t& length) = 0;
  // Bytes the command grows by for the given Lc and Le (-1: no Le).
  virtual std::uint32_t CommandOverhead(std::uint32_t lc, std::int32_t le) const {
    (void)lc;
    (void)le;
    return 0;
  }
  // Bytes the response grows by.
  virtual std::uint32_t ResponseOverhead(std::int32_t le) const {
    (void)le;
    return 0;
  }
  // Whether END ENCRYPTION is answered on the host.
  virtual bool EndsLocally() const { return false; }
  // Writes the data of a local END ENCRYPTION response into buffer; returns its length.
  virtual std::uint16_t EndResponse(std::uint8_t* buffer) {
    (void)buffer;
    return 0;
  }
  // Replaces the descriptor list of a secure-messaging encryptor; false for the others.
  virtual bool SetDescriptors(const std::uint16_t* list, std::size_t count) {
    (void)list;
    (void)count;
    return false;
  }
  virtual std::uint8_t QueryFlag() const { return 0; }

  // The algorithm number as negotiated (bit 3, key from the reader value, included).
  std::uint8_t algorithm;
  // Copied from the reader before every command.
  std::uint8_t protocolIsT1 = 1;
};

}  // namespace kx
