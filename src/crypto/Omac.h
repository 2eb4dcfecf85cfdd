// AES-CMAC (OMAC1, NIST SP 800-38B). Update keeps the last full block open, so Finish can
// choose between the subkeys K1 (complete block) and K2 (padded block). The engine's state is
// a running value and a count; EAX runs three such states over the same key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/Rijndael.h"

namespace kx {

class OMAC : public Rijndael {
 public:
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kStateSize = 34;  // Nk, L, running value, count

  OMAC();
  // The subkey L and the running value are wiped when the object dies.
  ~OMAC();
  OMAC(const OMAC&) = default;
  OMAC& operator=(const OMAC&) = default;

  // Sets the AES key (nk 4, 6 or 8), L := AES(0), and an empty message.
  void Init(const std::uint8_t* key, int nk);
  // Starts a new message, then absorbs `data` when given.
  void Reset(const std::uint8_t* data = nullptr, std::size_t length = 0);
  void Update(const std::uint8_t* data, std::size_t length);
  // Completes the open block with 0x80 and zeros and marks it full, so the next Update starts
  // a new block and a Finish right after uses K1.
  void Pad();
  void Finish(std::uint8_t tag[16]);
  void UpdateFinish(std::uint8_t tag[16], const std::uint8_t* data, std::size_t length);
  void MacAll(std::uint8_t tag[16], const std::uint8_t* data, std::size_t length);

  // Finishes and compares the first `length` (1..16) bytes of the tag in constant time.
  bool Verify(const std::uint8_t* expected, std::size_t length);

  // The 34-byte state record: Nk, L, running value, count. RestoreState expects the key to be
  // set again first and refuses (returns false, object unchanged) a record whose Nk is not
  // that key's or whose count is above 16.
  void SaveState(std::uint8_t out[kStateSize]) const;
  bool RestoreState(const std::uint8_t in[kStateSize]);

 protected:
  // One CMAC state (running value and count) over this key.
  void UpdateState(std::uint8_t* buffer, std::uint8_t& count, const std::uint8_t* data,
                   std::size_t length) const;
  void FinishState(const std::uint8_t* buffer, std::uint8_t count, std::uint8_t tag[16]) const;
  void RequireInit() const;

  std::uint8_t omacNk_;
  std::uint8_t l_[16];
  std::uint8_t buffer_[16];
  std::uint8_t omacCount_;
};

}  // namespace kx
