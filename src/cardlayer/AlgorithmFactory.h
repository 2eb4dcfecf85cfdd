// Where the Encryptor gets its algorithm objects.
#pragma once

#include <cstdint>
#include <memory>

#include "cardlayer/EncryptionAlgorithm.h"

namespace kx {

// The encryptor of the card family's own protocol for an algorithm number as the card answered
// it (bit 3 included); null when the number (bit 3 cleared) names none.
std::unique_ptr<EncryptionAlgorithm> CreateCardEncryptor(std::uint8_t number);

// The secure-messaging encryptor a START with P1 (bit 3 cleared) C0 to C3 creates at once,
// without asking the card; null when no such encryptor is available.
std::unique_ptr<EncryptionAlgorithm> CreateLocalStartEncryptor(std::uint8_t p1);

}  // namespace kx
