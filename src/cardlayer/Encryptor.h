// The command encryption state of one reader: watches every command and response, recognises
// START ENCRYPTION (C0 10) and END ENCRYPTION (C0 12), creates and deletes the active
// EncryptionAlgorithm, and passes every other command and response through it.
//
// States: not encrypting -> (START sent: start pending) -> encrypting after a successful START
// response -> (END sent: end pending) -> not encrypting after a successful END response. A
// failed START response leaves the reader not encrypting; a failed END response leaves it
// encrypting and reports the card's status word; an unanswered START is abandoned at the next
// command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cardlayer/EncryptionAlgorithm.h"
#include "readers/ProcessorCardReader.h"

namespace kx {

class EncryptionParameters;

class Encryptor : public ReaderAttachment {
 public:
  static constexpr std::size_t kSavedCommandSize = 100;
  static constexpr std::size_t kReaderValueSize = 32;

  Encryptor() = default;
  ~Encryptor() override;

  // Before the transmission: may encrypt the command in place, start or end encryption, or
  // answer the command locally (answeredLocally() is then true and buffer holds the response).
  void ProcessCommand(EncryptionParameters& params, std::uint8_t* buffer, std::uint16_t& length,
                      std::uint16_t capacity);
  // After the transmission: completes a START or END, or checks and decrypts the response.
  void ProcessResponse(EncryptionParameters& params, std::uint8_t* buffer, std::uint16_t& length);
  // Deletes the algorithm and clears the algorithm and key fields of params.
  void EndEncryption(EncryptionParameters& params);
  // Installs an algorithm directly (the secure-messaging start of the DES library).
  void Install(EncryptionParameters& params, std::unique_ptr<EncryptionAlgorithm> algorithm);

  EncryptionAlgorithm* algorithm() const { return algorithm_.get(); }
  bool answeredLocally() const { return answeredLocally_; }
  bool startPending() const { return startPending_; }
  bool endPending() const { return endPending_; }
  // Set by the exchange before every command: 1 for T=1 (or no protocol object), 0 for T=0.
  void set_protocol_is_t1(bool t1) { protocolIsT1_ = t1 ? 1 : 0; }
  std::uint8_t protocol_is_t1() const { return protocolIsT1_; }

  // The key value stored on the reader (32 bytes, zero-padded); present once a non-empty
  // value was stored. Longer values are cut to 32 bytes.
  void SetReaderValue(const std::uint8_t* bytes, std::size_t length);
  bool readerValuePresent() const { return readerValuePresent_ != 0; }
  const std::array<std::uint8_t, kReaderValueSize>& readerValue() const { return readerValue_; }

 private:
  void BindParameters(EncryptionParameters& params);
  void StartAlgorithm(EncryptionParameters& params, std::unique_ptr<EncryptionAlgorithm> created,
                      const std::uint8_t* command, std::size_t commandLength,
                      const std::uint8_t* response, std::size_t responseLength);
  void EncryptWithAlgorithm(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity);

  std::unique_ptr<EncryptionAlgorithm> algorithm_;
  std::uint8_t startPending_ = 0;
  std::uint8_t endPending_ = 0;
  std::uint8_t protocolIsT1_ = 1;
  std::array<std::uint8_t, kSavedCommandSize> savedCommand_{};
  std::uint16_t savedLength_ = 0;
  std::uint8_t answeredLocally_ = 0;
  std::array<std::uint8_t, kReaderValueSize> readerValue_{};
  std::uint8_t readerValuePresent_ = 0;
  // The parameters whose active encryptor this is, kept to unlink them on destruction.
  EncryptionParameters* boundParams_ = nullptr;
  friend class EncryptionParameters;
};

// The encryptor of a reader, created on first use.
Encryptor& ReaderEncryptor(ProcessorCardReader& reader);

}  // namespace kx
