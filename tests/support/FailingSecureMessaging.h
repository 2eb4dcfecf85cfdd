// An encryption algorithm that passes every command unchanged but fails the check of every
// response, as a secure-messaging engine does on a bad MAC.
#pragma once

#include "base/Exceptions.h"
#include "cardlayer/EncryptionAlgorithm.h"

namespace kx::test {

class FailingSecureMessaging : public EncryptionAlgorithm {
 public:
  static constexpr std::uint32_t kCode = 7;  // the SMException code every response check throws

  FailingSecureMessaging() : EncryptionAlgorithm(0x40) {}
  void Start(EncryptionParameters&, const std::uint8_t*, std::size_t, const std::uint8_t*,
             std::size_t) override {}
  void EncryptCommand(std::uint8_t*, std::uint16_t&, std::uint16_t) override {}
  bool DecryptResponse(std::uint8_t*, std::uint16_t&) override { throw SMException(kCode); }
};

}  // namespace kx::test
