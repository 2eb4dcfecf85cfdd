// Encryption parameters with no keys and no algorithm, for card exchanges without encryption.
#pragma once

#include <cstdint>

#include "cardlayer/EncryptionParameters.h"

namespace kx {

class NoKeyParameters : public EncryptionParameters {
 public:
  std::uint8_t* AlgorithmField() override { return &algorithm; }
  std::uint8_t* KeyField() override { return key; }
  std::uint8_t* PolynomialAField() override { return polyA; }
  std::uint8_t* PolynomialBField() override { return polyB; }
  const std::uint8_t* GetKey(int, std::uint32_t& length) override {
    length = 0;
    return nullptr;
  }
  std::uint32_t GetKeyLength(int) override { return 0; }
  std::uint8_t algorithm = 0, key[2] = {}, polyA[4] = {}, polyB[4] = {};
};

}  // namespace kx
