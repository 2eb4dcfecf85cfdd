// DES and triple DES (FIPS 46-3): single DES with an 8-byte key, two-key triple DES K1 K2 K1
// with 16 bytes, three-key triple DES K1 K2 K3 with 24 bytes. On top of the block cipher: the
// chaining modes ECB, CBC, CFB and OFB with 8-byte feedback, CBC with ciphertext stealing, CBC
// with padding method 2, the zero-IV CBC-MAC and the lazy MAC context (CBC-MAC, retail MAC).
//
// A plain structure: owners embed or copy it whole. Using it unkeyed, or keying it with a
// length other than 8, 16 or 24, is an internal error (FatalError), never a silent no-op.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/CipherModes.h"

namespace kx {

class DES {
 public:
  static constexpr std::size_t kBlockSize = 8;
  enum Mode : std::int32_t {
    kEcb = modes::kEcb,
    kCbc = modes::kCbc,
    kCfb = modes::kCfb,
    kOfb = modes::kOfb
  };

  DES() { Reset(); }
  // The key schedules and the chain are wiped when the object dies.
  ~DES();
  DES(const DES&) = default;
  DES& operator=(const DES&) = default;

  // Clears the mode (ECB), the chain, the MAC context and the key.
  void Reset();

  // Builds the schedules from 8, 16 or 24 key bytes; any other length is an internal error.
  void SetKey(const std::uint8_t* key, int length);
  bool keyed() const { return keyLength_ != 0; }
  int keyLength() const { return keyLength_; }

  void SetMode(std::int32_t mode);
  std::int32_t mode() const { return mode_; }

  // chain := the 8 bytes, or zero for null.
  void SetChain(const std::uint8_t* iv);
  const std::uint8_t* chain() const { return chain_; }

  // One block in place: DES, or EDE / DED for triple DES.
  void EncryptBlock(std::uint8_t* block) const;
  void DecryptBlock(std::uint8_t* block) const;

  // One block in the current mode, updating the chain.
  void EncryptInMode(std::uint8_t* block);
  void DecryptInMode(std::uint8_t* block);

  // Optional re-key (null key keeps the current one), SetChain(iv), then every full block of
  // data in the current mode; a partial last block is left as it is.
  void EncryptBuffer(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                     std::uint8_t* data, std::size_t length);
  void DecryptBuffer(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                     std::uint8_t* data, std::size_t length);

  // CBC with padding method 2. EncryptPadded appends the padding when `pad` is set (data must
  // hold `capacity` >= length + 8 bytes) and returns the new length; 0 for empty data; -1 when
  // pad is clear and the length is not a multiple of 8. DecryptPadded returns the data length
  // (padding removed when `pad` is set) or -1 for a length that is not a multiple of 8, bad
  // padding, or empty data with `pad` set.
  int EncryptPadded(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                    std::uint8_t* data, int length, int capacity, bool pad);
  int DecryptPadded(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                    std::uint8_t* data, int length, bool pad);

  // CBC with ciphertext stealing (CS1): the output is as long as the input; `chain` (8 bytes)
  // is the IV on entry and the last 8 output bytes on return. Data of 1 to 7 bytes cannot be
  // stolen from and are an internal error.
  void EncryptCts(const std::uint8_t* key, int keyLength, std::uint8_t* chain, std::uint8_t* data,
                  std::size_t length);
  void DecryptCts(const std::uint8_t* key, int keyLength, std::uint8_t* chain, std::uint8_t* data,
                  std::size_t length);

  // CBC-MAC from a zero chain with padding method 2, full cipher on every block.
  void Mac(const std::uint8_t* key, int keyLength, const std::uint8_t* data, std::size_t length,
           std::uint8_t mac[8]);

  // The lazy MAC context: the last full block stays open until MacFinish. With `singleChain`
  // the intermediate blocks are chained with single DES under K1 (retail MAC).
  void MacStart(const std::uint8_t* key, int keyLength, const std::uint8_t* iv, bool singleChain,
                bool encryptIv);
  void MacUpdate(const std::uint8_t* data, std::size_t length);
  void MacPad();
  // Optional MacPad, the full cipher on the open block, and with `secondKey` (same key length)
  // that key is set and the chain encrypted once more. The MAC is the chain.
  void MacFinish(bool pad, const std::uint8_t* secondKey, std::uint8_t mac[8]);
  void MacAll(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
              const std::uint8_t* data, std::size_t length, bool singleChain, bool encryptIv,
              bool pad, const std::uint8_t* secondKey, std::uint8_t mac[8]);

  // Unchecked block operations for the mode helpers (the public entry points check the key).
  void EncryptRaw(std::uint8_t* block) const;
  void DecryptRaw(std::uint8_t* block) const;

 protected:
  void RequireKey() const;
  void KeyIfGiven(const std::uint8_t* key, int keyLength);
  void EncryptIntermediate(std::uint8_t* block) const;  // single DES K1 or full cipher

  std::int32_t mode_;
  std::int32_t keyLength_;
  std::uint32_t schedule_[3][32];
  std::uint8_t chain_[8];
  std::uint8_t spare_[8];
  std::int32_t count_;
  std::uint8_t singleChain_;
};

}  // namespace kx
