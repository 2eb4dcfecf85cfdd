// libFuzzer target for protected responses from a card: the descriptor-driven engine (with a
// descriptor list taken from the input), and the EMV, eGK and eGK3 encryptors. Input layout:
// one control byte (which receiver), one descriptor word count n, n descriptor words
// (big-endian), then the response with its status word. Given a file on the command line, it
// replays that one input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Exceptions.h"
#include "cardlayer/EmvEgkEncryptors.h"
#include "cardlayer/EncryptionParameters.h"
#include "cardlayer/SecureMessaging.h"

namespace {

class FixedParameters : public kx::EncryptionParameters {
 public:
  std::uint8_t* AlgorithmField() override { return &algorithm_; }
  std::uint8_t* KeyField() override { return key_; }
  std::uint8_t* PolynomialAField() override { return poly_; }
  std::uint8_t* PolynomialBField() override { return poly_; }
  const std::uint8_t* GetKey(int, std::uint32_t& length) override {
    length = sizeof keyBytes_;
    return keyBytes_;
  }
  std::uint32_t GetKeyLength(int) override { return sizeof keyBytes_; }

 private:
  std::uint8_t algorithm_ = 0, key_[2] = {}, poly_[4] = {};
  std::uint8_t keyBytes_[48] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t control = data[0];
  std::size_t words = data[1];
  if (2 + 2 * words > size) words = (size - 2) / 2;
  std::vector<std::uint16_t> list(words);
  for (std::size_t i = 0; i < words; ++i)
    list[i] = static_cast<std::uint16_t>(data[2 + 2 * i] << 8 | data[3 + 2 * i]);
  const std::uint8_t* rest = data + 2 + 2 * words;
  const std::size_t restSize = size - 2 - 2 * words;
  if (restSize > 10000) return 0;
  // The response in a buffer of exactly its size, as the reader's buffer would bound it.
  std::unique_ptr<std::uint8_t[]> response(new std::uint8_t[restSize + 1]);
  if (restSize != 0) std::memcpy(response.get(), rest, restSize);
  auto length = static_cast<std::uint16_t>(restSize);

  static const std::uint8_t keys[4][32] = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                           {0},
                                           {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
                                           {0}};
  try {
    if (control % 4 == 0) {
      kx::SMEncryptor sm(list, {keys[0], 32}, {keys[1], 16}, {keys[2], 32}, {keys[3], 16});
      sm.DecryptResponse(response.get(), length);
      if (length > restSize) __builtin_trap();
      std::uint8_t command[10000] = {0x00, 0xB0, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5};
      std::uint16_t commandLength = 10;
      sm.EncryptCommand(command, commandLength, sizeof command);
    } else {
      FixedParameters params;
      const std::uint8_t p1 = static_cast<std::uint8_t>(0xC0 + control % 4);
      std::unique_ptr<kx::EncryptionAlgorithm> algorithm;
      std::vector<std::uint8_t> start = {0xC0, 0x10, p1, 0x05};
      if (p1 == 0xC1) {
        algorithm = std::make_unique<kx::EMVEncryptor>(p1);
      } else {
        const std::size_t counters = p1 == 0xC3 ? 16 : 8;
        start.push_back(static_cast<std::uint8_t>(counters));
        start.resize(5 + counters, 0);
        if (p1 == 0xC2) {
          algorithm = std::make_unique<kx::eGKEncryptor>(p1, 16);
        } else {
          algorithm = std::make_unique<kx::eGK3TDESEncryptor>(p1);
        }
      }
      algorithm->Start(params, start.data(), start.size(), nullptr, 0);
      algorithm->DecryptResponse(response.get(), length);
      if (length > restSize) __builtin_trap();
    }
  } catch (const kx::SMException&) {
  } catch (const kx::CommsException&) {
  }
  return 0;
}
