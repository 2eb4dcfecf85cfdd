// A command channel with readers and encryption parameters of its own: the ports it opens
// belong to its reader manager, the keys to its key table.
#pragma once

#include <array>
#include <cstdint>

#include "cardlayer/CardCommandChannel.h"
#include "cardlayer/EncryptionParameters.h"
#include "keys/KeyData.h"
#include "readers/CardReaderManager.h"
#include "readers/ProcessorCardReader.h"

namespace kx {

class ProcessorCardInterface : public ProcessorCardReaderManager,
                               public EncryptionParameters,
                               public KeyData,
                               public CardCommandChannel {
 public:
  explicit ProcessorCardInterface(ReaderFactory& factory = DefaultReaderFactory());
  ~ProcessorCardInterface() override;

  // Records status 9000, then cold-resets the card in the reader of Port.
  virtual void ResetCard();

  // EncryptionParameters, answered from the own fields and the key table.
  std::uint8_t* AlgorithmField() override { return &algorithm_; }
  std::uint8_t* KeyField() override { return key_.data(); }
  std::uint8_t* PolynomialAField() override;
  std::uint8_t* PolynomialBField() override;
  const std::uint8_t* GetKey(int number, std::uint32_t& length) override {
    return KeyData::GetKey(number, length);
  }
  std::uint32_t GetKeyLength(int number) override { return KeyData::GetKeyLength(number); }

 protected:
  ProcessorCardReader& PortReader() override;
  EncryptionParameters& CommandParameters() override { return *this; }

 private:
  std::uint8_t algorithm_ = 0;
  std::array<std::uint8_t, 2> key_{};
  std::array<std::uint8_t, 4> polynomialA_{};
  std::array<std::uint8_t, 4> polynomialB_{};
};

}  // namespace kx
