#include "cardlayer/AlgorithmFactory.h"

namespace kx {

std::unique_ptr<EncryptionAlgorithm> CreateCardEncryptor(std::uint8_t) { return nullptr; }

std::unique_ptr<EncryptionAlgorithm> CreateLocalStartEncryptor(std::uint8_t) { return nullptr; }

}  // namespace kx
