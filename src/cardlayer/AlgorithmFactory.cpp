/*
 * Picks the secure-messaging encryptor a START's P1 selects without asking the card: C0 and C1, C2
 * and C3 each build one class, and any other P1 gives null.
 */
#include "cardlayer/AlgorithmFactory.h"

#include "cardlayer/EmvEgkEncryptors.h"

namespace kx {

std::unique_ptr<EncryptionAlgorithm> CreateLocalStartEncryptor(std::uint8_t p1) {
  switch (p1) {
    case 0xC0:
    case 0xC1:
      return std::make_unique<EMVEncryptor>(p1);
    case 0xC2:
      return std::make_unique<eGKEncryptor>(p1, 16);
    case 0xC3:
      return std::make_unique<eGK3TDESEncryptor>(p1);
    default:
      return nullptr;
  }
}

}  // namespace kx
