/*
 * EAX encryption and authentication over an OMAC base that supplies the AES key, L, the CMAC
 * absorb and finish steps, and the raw block cipher. Start must come after the key is set; it
 * derives the nonce MAC N' and loads the header and ciphertext CMAC states with their tweak
 * blocks. AddHeader feeds the header state, Encrypt and Decrypt run CTR from N' while feeding the
 * ciphertext state, and Finish combines the three MACs. SaveState and RestoreState move every
 * field except the key through the 87-byte record.
 */
#include "crypto/Eax.h"

#include <cstring>

#include "base/Exceptions.h"
#include "base/SecretMarks.h"
#include "crypto/ConstantTime.h"

namespace kx {

EAX::EAX()
    : nonceMac_{},
      header_{},
      headerCount_(16),
      cipher_{},
      cipherCount_(16),
      index_(0),
      keystream_{} {}

EAX::~EAX() {
  WipeSecret(nonceMac_, sizeof nonceMac_);
  WipeSecret(header_, sizeof header_);
  WipeSecret(cipher_, sizeof cipher_);
  WipeSecret(keystream_, sizeof keystream_);
}

void EAX::Start(const std::uint8_t* nonce, std::size_t length) {
  RequireInit();
  // CMAC of the tweak block 0 followed by the nonce: absorbing the zero block with more data
  // to come leaves AES(0) = L as the running value.
  std::uint8_t buffer[16];
  std::uint8_t count;
  // A non-empty nonce starts from L with count 0, since the zero tweak block is already absorbed.
  // An empty nonce keeps the zero block open at count 16, so FinishState treats it as the final
  // full block.
  if (length != 0) {
    std::memcpy(buffer, l_, 16);
    count = 0;
    UpdateState(buffer, count, nonce, length);
  } else {
    std::memset(buffer, 0, 16);
    count = 16;
  }
  FinishState(buffer, count, nonceMac_);
  // Each tweak block is left open at count 16, so an empty header or ciphertext still finishes as
  // the CMAC of that lone block.
  std::memset(header_, 0, 16);
  header_[15] = 1;
  headerCount_ = 16;
  std::memset(cipher_, 0, 16);
  cipher_[15] = 2;
  cipherCount_ = 16;
  index_ = 0;
  std::memset(keystream_, 0, 16);
}

void EAX::AddHeader(const std::uint8_t* data, std::size_t length) {
  RequireInit();
  UpdateState(header_, headerCount_, data, length);
}

// keystream := AES(N' + index), the sum taken over all 128 bits, big-endian; index += 1.
void EAX::NextKeystream() {
  // Carries ripple upward: N' ending in 0xff with index 1 gives last byte 0x00 and adds 1 to byte
  // 14.
  std::uint32_t carry = index_;
  for (int i = 15; i >= 0; --i) {
    const std::uint32_t sum = nonceMac_[i] + (carry & 0xff);
    keystream_[i] = static_cast<std::uint8_t>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
  EncryptRaw(keystream_);
  ++index_;
}

void EAX::Encrypt(std::uint8_t* data, std::size_t length) {
  RequireInit();
  for (std::size_t i = 0; i < length; ++i) {
    // On the first byte index_ is 0, so the keystream is AES(N') and the pending tweak block 2 is
    // absorbed.
    if (cipherCount_ == 16) {
      NextKeystream();
      EncryptRaw(cipher_);  // the full block is absorbed now that more data follow
      cipherCount_ = 0;
    }
    data[i] ^= keystream_[cipherCount_];
    cipher_[cipherCount_++] ^= data[i];
  }
}

void EAX::Decrypt(std::uint8_t* data, std::size_t length) {
  RequireInit();
  for (std::size_t i = 0; i < length; ++i) {
    if (cipherCount_ == 16) {
      NextKeystream();
      EncryptRaw(cipher_);
      cipherCount_ = 0;
    }
    // The ciphertext byte is absorbed before it is overwritten by plaintext, the reverse of
    // Encrypt's order.
    cipher_[cipherCount_] ^= data[i];
    data[i] ^= keystream_[cipherCount_++];
  }
}

void EAX::Finish(std::uint8_t tag[16]) {
  RequireInit();
  std::uint8_t part[16];
  // The tag is MAC(header) xor N' xor MAC(ciphertext).
  FinishState(header_, headerCount_, tag);
  modes::XorBlock<16>(tag, nonceMac_);
  FinishState(cipher_, cipherCount_, part);
  modes::XorBlock<16>(tag, part);
}

bool EAX::Verify(const std::uint8_t* expected, std::size_t length) {
  if (length == 0 || length > 16) throw KX_INTERNAL_ERROR("EAX");
  std::uint8_t tag[16];
  Finish(tag);
  return ConstantTimeEqual(tag, expected, length);
}

void EAX::SaveState(std::uint8_t out[kSavedStateSize]) const {
  out[0] = omacNk_;
  std::memcpy(out + 1, l_, 16);
  std::memcpy(out + 17, nonceMac_, 16);
  std::memcpy(out + 33, header_, 16);
  out[49] = headerCount_;
  std::memcpy(out + 50, cipher_, 16);
  out[66] = cipherCount_;
  for (int i = 0; i < 4; ++i) out[67 + i] = static_cast<std::uint8_t>(index_ >> (8 * i));
  std::memcpy(out + 71, keystream_, 16);
}

bool EAX::RestoreState(const std::uint8_t in[kSavedStateSize]) {
  // The Nk must be a valid AES length and match the key already set; counts above 16 would index
  // past the state blocks.
  if ((in[0] != 4 && in[0] != 6 && in[0] != 8) || in[0] != nk_ || in[49] > 16 || in[66] > 16)
    return false;
  omacNk_ = in[0];
  std::memcpy(l_, in + 1, 16);
  std::memcpy(nonceMac_, in + 17, 16);
  std::memcpy(header_, in + 33, 16);
  headerCount_ = in[49];
  std::memcpy(cipher_, in + 50, 16);
  cipherCount_ = in[66];
  index_ = 0;
  for (int i = 0; i < 4; ++i) index_ |= std::uint32_t{in[67 + i]} << (8 * i);
  std::memcpy(keystream_, in + 71, 16);
  return true;
}

}  // namespace kx
