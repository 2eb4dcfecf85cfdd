/*
 * Drives the reader's encryption state from the commands and responses passing through.
 * ProcessCommand runs before each transmission and ProcessResponse after it, and the pending flags
 * carry a START or END from one to the other. A START for C0 to C3 is answered here. Any other
 * START is saved and sent in the clear, and the card's answer creates the algorithm. Encryptor and
 * EncryptionParameters keep a mutual link that the two destructors and BindParameters maintain.
 */
#include "cardlayer/Encryptor.h"

#include <algorithm>
#include <cstring>

#include "cardlayer/AlgorithmFactory.h"
#include "cardlayer/EncryptionParameters.h"
#include "protocol/Codes.h"
#include "protocol/CommandApdu.h"
#include "protocol/Exceptions.h"

namespace kx {

namespace {

constexpr std::uint8_t kClaCard = 0xC0;
constexpr std::uint8_t kInsStart = 0x10;
constexpr std::uint8_t kInsEnd = 0x12;
constexpr std::uint8_t kReaderValueBit = 0x08;

bool Success(std::uint16_t sw) { return sw == 0x9000 || (sw >> 8) == 0x61; }

std::uint16_t StatusOf(const std::uint8_t* buffer, std::size_t length) {
  // A response shorter than 2 bytes yields 0, which is not a success.
  return length < 2 ? 0 : static_cast<std::uint16_t>(buffer[length - 2] << 8 | buffer[length - 1]);
}

// This takes P1 with bit 3 already removed, so C8 to CB also start locally.
bool IsLocalStart(std::uint8_t p1) { return p1 >= 0xC0 && p1 <= 0xC3; }

// The key a START names must exist and have at least 8 bytes.
void CheckStartKey(EncryptionParameters& params, std::uint8_t p1, std::uint8_t p2) {
  // With the reader value, P2 must be FF. The value itself is checked later by the algorithm's
  // Start.
  if (p1 & kReaderValueBit) {
    if (p2 != 0xFF) throw CommsException(swP1P2Error);
    return;
  }
  std::size_t length = 0;
  // A P1 high nibble of 7 looks in the key list under P1P2. For example, P1 71 with P2 05 gives id
  // 0x7105. Otherwise numbered key P2 is used.
  if ((p1 >> 4) == 7) {
    const auto* record = params.FindKey(static_cast<std::uint16_t>(p1 << 8 | p2));
    if (record != nullptr) length = record->bytes.size();
  } else {
    std::uint32_t keyLength = 0;
    if (params.GetKey(p2, keyLength) != nullptr) length = keyLength;
  }
  if (length == 0) throw CommsException(swKeyNotLoaded);
  if (length < 8) throw CommsException(swKeyTooShort);
}

}  // namespace

Encryptor::~Encryptor() {
  // Only a link that still points to this encryptor is cleared.
  if (boundParams_ != nullptr && boundParams_->activeEncryptor_ == this) {
    boundParams_->activeEncryptor_ = nullptr;
  }
}

EncryptionParameters::~EncryptionParameters() {
  if (activeEncryptor_ != nullptr) activeEncryptor_->boundParams_ = nullptr;
}

void Encryptor::BindParameters(EncryptionParameters& params) {
  // The link is one to one: the params' previous encryptor and this encryptor's previous params
  // are both unlinked.
  if (params.activeEncryptor_ != nullptr && params.activeEncryptor_ != this) {
    params.activeEncryptor_->boundParams_ = nullptr;
  }
  if (boundParams_ != nullptr && boundParams_ != &params &&
      boundParams_->activeEncryptor_ == this) {
    boundParams_->activeEncryptor_ = nullptr;
  }
  params.activeEncryptor_ = this;
  boundParams_ = &params;
}

void Encryptor::EndEncryption(EncryptionParameters& params) {
  // The params link stays, so LocalStartKey still finds this encryptor.
  algorithm_.reset();
  *params.AlgorithmField() = 0;
  std::uint8_t* key = params.KeyField();
  key[0] = 0;
  key[1] = 0;
}

void Encryptor::StartAlgorithm(EncryptionParameters& params,
                               std::unique_ptr<EncryptionAlgorithm> created,
                               const std::uint8_t* command, std::size_t commandLength,
                               const std::uint8_t* response, std::size_t responseLength) {
  algorithm_ = std::move(created);
  // The bind comes before Start so that LocalStartKey can reach this encryptor's reader value.
  BindParameters(params);
  try {
    algorithm_->Start(params, command, commandLength, response, responseLength);
  } catch (const CommsException&) {
    // A CommsException from Start deletes the new algorithm and clears the fields before it is
    // rethrown.
    EndEncryption(params);
    throw;
  }
}

void Encryptor::Install(EncryptionParameters& params,
                        std::unique_ptr<EncryptionAlgorithm> algorithm) {
  // This replaces any algorithm without calling Start and leaves the algorithm and key fields
  // alone.
  startPending_ = endPending_ = 0;
  algorithm_ = std::move(algorithm);
  BindParameters(params);
}

void Encryptor::EncryptWithAlgorithm(std::uint8_t* buffer, std::uint16_t& length,
                                     std::uint16_t capacity) {
  algorithm_->protocolIsT1 = protocolIsT1_;
  algorithm_->EncryptCommand(buffer, length, capacity);
}

void Encryptor::ProcessCommand(EncryptionParameters& params, std::uint8_t* buffer,
                               std::uint16_t& length, std::uint16_t capacity) {
  answeredLocally_ = 0;
  if (startPending_) EndEncryption(params);  // an unanswered START is abandoned
  startPending_ = endPending_ = 0;

  // Only CLA C0 commands of at least 4 bytes are examined.
  const bool interpret = params.interpretCommands != 0 && length >= 4 && buffer[0] == kClaCard;
  // A START while encrypting is not recognised and is encrypted like any other command.
  if (interpret && buffer[1] == kInsStart && !algorithm_) {
    const std::uint8_t p1 = buffer[2], p2 = buffer[3];
    // The key is checked before any state changes.
    CheckStartKey(params, p1, p2);
    const std::uint8_t selector = p1 & static_cast<std::uint8_t>(~kReaderValueBit);
    if (IsLocalStart(selector)) {
      auto created = CreateLocalStartEncryptor(selector);
      if (!created) throw CommsException(swUnknownAlgorithm);
      StartAlgorithm(params, std::move(created), buffer, length, nullptr, 0);
      // The algorithm is already started at this point, so a tiny buffer reports an error while
      // encryption is active.
      if (capacity < 2) throw CommsException(swResponseTooLong);
      buffer[0] = 0x90;
      buffer[1] = 0x00;
      length = 2;
      answeredLocally_ = 1;
      return;
    }
    // The START is saved so ProcessResponse can pass it to the algorithm.
    if (length > kSavedCommandSize) throw CommsException(swLcLeError);
    std::memcpy(savedCommand_.data(), buffer, length);
    savedLength_ = length;
    startPending_ = 1;
    return;  // sent in the clear
  }

  if (interpret && buffer[1] == kInsEnd && algorithm_) {
    if (algorithm_->EndsLocally()) {
      // Only the 4-byte form (no Le) and the 5-byte form (Le) are accepted.
      if (length >= 6) throw CommsException(swLcLeError);
      std::uint16_t n = 0;
      if (length == 5) {
        std::uint8_t data[256];
        // EMV returns its 8-byte chaining MAC, giving 10 response bytes. eGK returns nothing,
        // giving only 9000.
        n = algorithm_->EndResponse(data);
        n = std::min<std::uint16_t>(n, sizeof data);
        if (n + 2u > capacity) throw CommsException(swResponseTooLong);
        std::memcpy(buffer, data, n);
      } else if (capacity < 2) {
        throw CommsException(swResponseTooLong);
      }
      buffer[n] = 0x90;
      buffer[n + 1] = 0x00;
      length = static_cast<std::uint16_t>(n + 2);
      EndEncryption(params);
      answeredLocally_ = 1;
      return;
    }
    // A card-answered END is recognised only in its 4-byte form. A 5-byte END is encrypted as an
    // ordinary command with no end pending.
    if (length == 4) {
      endPending_ = 1;
      EncryptWithAlgorithm(buffer, length, capacity);
      if (!protocolIsT1_) {
        // T=0 sends no Le with END ENCRYPTION.
        const CommandApdu apdu = ParseCommandApdu(buffer, length);
        if (apdu.HasLe()) length = static_cast<std::uint16_t>(length - (apdu.Extended ? 2 : 1));
      }
      return;
    }
  }

  if (algorithm_) EncryptWithAlgorithm(buffer, length, capacity);
}

void Encryptor::ProcessResponse(EncryptionParameters& params, std::uint8_t* buffer,
                                std::uint16_t& length) {
  const std::uint16_t sw = StatusOf(buffer, length);
  if (!algorithm_) {
    if (!startPending_) return;
    startPending_ = 0;
    if (!Success(sw)) return;  // the card refused
    // A successful START must carry data besides the status word.
    if (length == 2) throw CommsException(swLcLeError);
    // The number comes from the saved P1 when the response is 6 bytes long, otherwise from its
    // first byte.
    std::uint8_t number = length == 6 ? savedCommand_[2] : buffer[0];
    auto created = CreateCardEncryptor(number);
    if (!created) throw CommsException(swUnknownAlgorithm);
    StartAlgorithm(params, std::move(created), savedCommand_.data(), savedLength_, buffer, length);
    return;
  }
  if (!endPending_) {
    // A false result from the algorithm ends the encryption.
    if (!algorithm_->DecryptResponse(buffer, length)) EndEncryption(params);
    return;
  }
  endPending_ = 0;
  if (!Success(sw)) throw CommsException(sw);  // encryption stays active
  EndEncryption(params);
}

void Encryptor::SetReaderValue(const std::uint8_t* bytes, std::size_t length) {
  // Filling with zeros first pads a short value. An empty value clears the stored value and marks
  // it absent.
  readerValue_.fill(0);
  const std::size_t n = std::min(length, readerValue_.size());
  if (n != 0) std::memcpy(readerValue_.data(), bytes, n);
  readerValuePresent_ = n != 0 ? 1 : 0;
}

Encryptor& ReaderEncryptor(ProcessorCardReader& reader) {
  auto& slot = reader.encryptor_slot();
  if (!slot) slot = std::make_unique<Encryptor>();
  // The cast relies on the slot holding an Encryptor.
  return static_cast<Encryptor&>(*slot);
}

}  // namespace kx
