// Chaining modes, ciphertext stealing and ISO/IEC 9797-1 padding method 2, shared by the 8-byte
// DES and the 16-byte Rijndael. A cipher type C offers kBlockSize and the unchecked block
// operations EncryptRaw(uint8_t*) / DecryptRaw(uint8_t*) const. Everything works in place on
// caller buffers and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kx::modes {

enum : std::int32_t { kEcb = 0, kCbc = 1, kCfb = 2, kOfb = 3 };

inline bool ValidMode(std::int32_t mode) { return mode >= kEcb && mode <= kOfb; }

template <std::size_t B>
inline void XorBlock(std::uint8_t* dst, const std::uint8_t* src) {
  for (std::size_t i = 0; i < B; ++i) dst[i] ^= src[i];
}

// One block in `mode`; `chain` is the chaining value, updated as the mode requires.
template <class C>
inline void EncryptInMode(const C& c, std::int32_t mode, std::uint8_t* chain, std::uint8_t* block) {
  constexpr std::size_t B = C::kBlockSize;
  switch (mode) {
    case kEcb:
      c.EncryptRaw(block);
      break;
    case kCbc:
      XorBlock<B>(chain, block);
      c.EncryptRaw(chain);
      std::memcpy(block, chain, B);
      break;
    case kCfb:
      c.EncryptRaw(chain);
      XorBlock<B>(block, chain);
      std::memcpy(chain, block, B);
      break;
    default:  // kOfb
      c.EncryptRaw(chain);
      XorBlock<B>(block, chain);
      break;
  }
}

template <class C>
inline void DecryptInMode(const C& c, std::int32_t mode, std::uint8_t* chain, std::uint8_t* block) {
  constexpr std::size_t B = C::kBlockSize;
  std::uint8_t saved[B];
  switch (mode) {
    case kEcb:
      c.DecryptRaw(block);
      break;
    case kCbc:
      std::memcpy(saved, block, B);
      c.DecryptRaw(block);
      XorBlock<B>(block, chain);
      std::memcpy(chain, saved, B);
      break;
    case kCfb:
      std::memcpy(saved, block, B);
      c.EncryptRaw(chain);
      XorBlock<B>(block, chain);
      std::memcpy(chain, saved, B);
      break;
    default:  // kOfb
      c.EncryptRaw(chain);
      XorBlock<B>(block, chain);
      break;
  }
}

// CBC decryption of `blocks` blocks in place, last block first, so that no copy of the
// ciphertext is needed; `chain` is the value in front of the first block and is not changed.
template <class C>
inline void CbcDecryptBackwards(const C& c, const std::uint8_t* chain, std::uint8_t* data,
                                std::size_t blocks) {
  constexpr std::size_t B = C::kBlockSize;
  for (std::size_t i = blocks; i-- > 0;) {
    std::uint8_t* block = data + i * B;
    c.DecryptRaw(block);
    XorBlock<B>(block, i == 0 ? chain : block - B);
  }
}

// CBC with ciphertext stealing (CBC-CS1). The caller has checked that length is 0 or at least
// one block. `chain` is the IV on entry and the last output block on return.
template <class C>
inline void CtsEncrypt(const C& c, std::uint8_t* chain, std::uint8_t* data, std::size_t length) {
  constexpr std::size_t B = C::kBlockSize;
  const std::size_t full = length / B, tail = length % B;
  for (std::size_t i = 0; i < full; ++i) {
    XorBlock<B>(chain, data + i * B);
    c.EncryptRaw(chain);
    std::memcpy(data + i * B, chain, B);
  }
  if (tail != 0) {
    for (std::size_t i = 0; i < tail; ++i) chain[i] ^= data[full * B + i];
    c.EncryptRaw(chain);
    std::memcpy(data + length - B, chain, B);
  }
}

template <class C>
inline void CtsDecrypt(const C& c, std::uint8_t* chain, std::uint8_t* data, std::size_t length) {
  constexpr std::size_t B = C::kBlockSize;
  if (length == 0) return;
  const std::size_t full = length / B, tail = length % B;
  std::uint8_t iv[B], last[B];
  std::memcpy(iv, chain, B);
  std::memcpy(last, data + length - B, B);
  if (tail != 0) {
    std::uint8_t* end = data + length - B;
    c.DecryptRaw(end);
    std::uint8_t rotated[B];
    for (std::size_t i = 0; i < B; ++i) rotated[i] = end[(i + tail) % B];
    std::memcpy(end, rotated, B);
    // The stolen tail now follows the last full block; its first bytes are the ones it was
    // XORed with.
    std::uint8_t* lastFull = data + (full - 1) * B;
    for (std::size_t i = 0; i < tail; ++i) data[full * B + i] ^= lastFull[i];
  }
  CbcDecryptBackwards(c, iv, data, full);
  std::memcpy(chain, last, B);
}

// Padding method 2: 0x80 and zero bytes up to the next block boundary (at least one byte).
// `data` must have room for the padded length; returns it.
template <std::size_t B>
inline std::size_t PadMethod2(std::uint8_t* data, std::size_t length) {
  const std::size_t padded = (length / B + 1) * B;
  data[length] = 0x80;
  std::memset(data + length + 1, 0, padded - length - 1);
  return padded;
}

// Removal of padding method 2 from `length` bytes (a non-zero multiple of B): scans back over
// the last block skipping zero bytes; the first non-zero byte must be 0x80. Returns the data
// length or -1. The scan touches every byte of the block and takes no branch on their values.
template <std::size_t B>
inline long UnpadMethod2(const std::uint8_t* data, std::size_t length) {
  std::uint32_t found = 0, bad = 0, position = 0;
  for (std::size_t j = 0; j < B; ++j) {
    const std::size_t index = length - 1 - j;
    const std::uint32_t byte = data[index];
    const std::uint32_t isZero = 0u - ((byte - 1u) >> 31);          // all ones when 0x00
    const std::uint32_t is80 = 0u - (((byte ^ 0x80u) - 1u) >> 31);  // all ones when 0x80
    const std::uint32_t take = ~found & ~isZero;                    // first non-zero byte
    position |= take & static_cast<std::uint32_t>(index);
    bad |= take & ~is80;
    found |= take;
  }
  bad |= ~found;
  return bad ? -1L : static_cast<long>(position);
}

}  // namespace kx::modes
