// Encryption parameters for card-layer tests: keys by number, the key list, the polynomials
// (not loaded: FFFFFFFF), the reported algorithm and key fields, and a fixed random source.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "cardlayer/EncryptionParameters.h"
#include "crypto/RandomSource.h"

namespace kx::test {

class TestEncryptionParameters : public EncryptionParameters, public RandomSource {
 public:
  std::uint8_t* AlgorithmField() override { return &algorithm; }
  std::uint8_t* KeyField() override { return key; }
  std::uint8_t* PolynomialAField() override { return polyA; }
  std::uint8_t* PolynomialBField() override { return polyB; }
  const std::uint8_t* GetKey(int number, std::uint32_t& length) override {
    auto it = keys.find(number);
    length = it == keys.end() ? 0 : static_cast<std::uint32_t>(it->second.size());
    return it == keys.end() ? nullptr : it->second.data();
  }
  std::uint32_t GetKeyLength(int number) override {
    std::uint32_t length = 0;
    GetKey(number, length);
    return length;
  }
  RandomSource& Random() override { return *this; }
  void Fill(std::uint8_t* out, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
  }

  std::map<int, std::vector<std::uint8_t>> keys;
  std::uint8_t algorithm = 0xEE, key[2] = {0xEE, 0xEE};
  std::uint8_t polyA[4] = {0xFF, 0xFF, 0xFF, 0xFF}, polyB[4] = {0xFF, 0xFF, 0xFF, 0xFF};
};

}  // namespace kx::test
