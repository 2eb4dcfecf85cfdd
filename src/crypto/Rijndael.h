// AES-128/192/256 (FIPS 197) with the same chaining modes, ciphertext stealing and lazy MAC
// context as DES, on 16-byte blocks, plus a CFB decryption stream that may be split across
// calls. The CPU's AES instructions are used when the processor has them; the portable core
// gives identical results.
//
// A plain structure: owners embed or copy it whole. Using it unkeyed, or keying it with Nk
// other than 4, 6 or 8, is an internal error (FatalError).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/CipherModes.h"

namespace kx {

class Rijndael {
 public:
  static constexpr std::size_t kBlockSize = 16;
  enum Mode : std::int32_t {
    kEcb = modes::kEcb,
    kCbc = modes::kCbc,
    kCfb = modes::kCfb,
    kOfb = modes::kOfb
  };

  Rijndael() { Reset(); }
  // The round keys, the chain and the MAC state are wiped when the object dies.
  ~Rijndael();
  Rijndael(const Rijndael&) = default;
  Rijndael& operator=(const Rijndael&) = default;

  // Clears the mode (ECB), the chain, the MAC context and the key.
  void Reset();

  // Expands the 4*nk-byte key; nk is 4, 6 or 8.
  void SetKey(const std::uint8_t* key, int nk);
  bool keyed() const { return nk_ != 0; }
  int nk() const { return nk_; }
  int keyLength() const { return keyBytes_; }

  void SetMode(std::int32_t mode);
  std::int32_t mode() const { return mode_; }
  void SetChain(const std::uint8_t* iv);  // null: zero
  const std::uint8_t* chain() const { return chain_; }

  void EncryptBlock(std::uint8_t* block) const;
  void DecryptBlock(std::uint8_t* block) const;
  void EncryptInMode(std::uint8_t* block);
  void DecryptInMode(std::uint8_t* block);

  // The operations that take a key take its length in bytes (16, 24 or 32); a null key keeps
  // the current one. Their semantics are those of the DES operations of the same name.
  void EncryptBuffer(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                     std::uint8_t* data, std::size_t length);
  void DecryptBuffer(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                     std::uint8_t* data, std::size_t length);
  void EncryptCts(const std::uint8_t* key, int keyLength, std::uint8_t* chain, std::uint8_t* data,
                  std::size_t length);
  void DecryptCts(const std::uint8_t* key, int keyLength, std::uint8_t* chain, std::uint8_t* data,
                  std::size_t length);

  // CFB decryption with 16-byte feedback, resumable at any byte: the count is the position in
  // the current feedback block.
  void CfbDecryptStream(std::uint8_t* data, std::size_t length);

  void MacStart(const std::uint8_t* key, int keyLength, const std::uint8_t* iv, bool encryptIv);
  void MacUpdate(const std::uint8_t* data, std::size_t length);
  void MacPad();
  void MacFinish(bool pad, const std::uint8_t* secondKey, std::uint8_t mac[16]);
  void MacAll(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
              const std::uint8_t* data, std::size_t length, bool encryptIv, bool pad,
              const std::uint8_t* secondKey, std::uint8_t mac[16]);

  // Unchecked block operations for the mode helpers.
  void EncryptRaw(std::uint8_t* block) const;
  void DecryptRaw(std::uint8_t* block) const;

  // Whether the processor has AES instructions, and (for tests and benchmarks) a switch that
  // forces the portable core; returns the previous setting.
  static bool HardwareAvailable();
  static bool UseHardware(bool on);

 protected:
  void RequireKey() const;
  void KeyIfGiven(const std::uint8_t* key, int keyLength);

  std::int32_t mode_;
  std::int32_t nk_;
  std::int32_t nr_;
  std::int32_t keyBytes_;
  std::uint8_t state_[16];
  alignas(16) std::uint8_t roundKeys_[240];
  std::uint8_t chain_[16];
  std::int32_t count_;
  alignas(16) std::uint8_t decryptKeys_[240];
};

}  // namespace kx
