#include "cardlayer/AlgorithmFactory.h"

namespace kx {

// The secure-messaging encryptors of START P1 C0 to C3 are not built in yet.
std::unique_ptr<EncryptionAlgorithm> CreateLocalStartEncryptor(std::uint8_t) { return nullptr; }

}  // namespace kx
