/*
 * Computes AES-CMAC tags with the key held by the Rijndael base. Init encrypts a zero block to get
 * L. Update XORs message bytes into a running value and encrypts a full block only when more bytes
 * arrive, so the last block stays open. Finish derives K1 or K2 from L and encrypts that block
 * into the tag. Init must come before any other use, or RequireInit throws.
 */
#include "crypto/Omac.h"

#include <cstring>

#include "base/Exceptions.h"
#include "base/SecretMarks.h"
#include "crypto/ConstantTime.h"

namespace kx {
namespace {

// b := b * x in GF(2^128): shift left one bit, 0x87 folded in when a bit falls out. The fold
// is masked, not branched on, since the value is derived from the key.
void Double(std::uint8_t b[16]) {
  // The mask is 0xFF when the top bit of b[0] is set and 0 otherwise; for b[0] = 0x80, 0u - 1
  // truncates to 0xFF, so 0x87 is folded into b[15].
  const std::uint8_t carry = static_cast<std::uint8_t>(0u - (b[0] >> 7));
  // Byte 0 is the most significant, so each byte takes the top bit of the byte after it.
  for (int i = 0; i < 15; ++i) b[i] = static_cast<std::uint8_t>((b[i] << 1) | (b[i + 1] >> 7));
  b[15] = static_cast<std::uint8_t>((b[15] << 1) ^ (carry & 0x87));
}

}  // namespace

OMAC::OMAC() : omacNk_(0), l_{}, buffer_{}, omacCount_(0) {}

OMAC::~OMAC() {
  WipeSecret(l_, sizeof l_);
  WipeSecret(buffer_, sizeof buffer_);
}

void OMAC::RequireInit() const {
  // omacNk_ stays 0 until Init, so Update, Pad or Finish before Init throws.
  if (omacNk_ == 0) throw KX_INTERNAL_ERROR("OMAC");
  RequireKey();
}

void OMAC::Init(const std::uint8_t* key, int nk) {
  SetKey(key, nk);
  omacNk_ = static_cast<std::uint8_t>(nk);
  std::memset(l_, 0, 16);
  EncryptRaw(l_);
  Reset();
}

void OMAC::Reset(const std::uint8_t* data, std::size_t length) {
  std::memset(buffer_, 0, 16);
  omacCount_ = 0;
  if (data != nullptr) Update(data, length);
}

void OMAC::UpdateState(std::uint8_t* buffer, std::uint8_t& count, const std::uint8_t* data,
                       std::size_t length) const {
  while (length > 0) {
    // A full block is encrypted only here, when more data follows it; a call with length 0 leaves
    // the state unchanged.
    if (count == 16) {
      EncryptRaw(buffer);
      count = 0;
    }
    const std::size_t room = 16u - count;
    const std::size_t take = length < room ? length : room;
    for (std::size_t j = 0; j < take; ++j) buffer[count + j] ^= data[j];
    count = static_cast<std::uint8_t>(count + take);
    data += take;
    length -= take;
  }
}

void OMAC::FinishState(const std::uint8_t* buffer, std::uint8_t count, std::uint8_t tag[16]) const {
  std::uint8_t key[16];
  std::memcpy(key, l_, 16);
  Double(key);  // K1
  std::memcpy(tag, buffer, 16);
  // A partial block, including the empty message (count 0), is padded with 0x80. The bytes after
  // it already hold the chaining value, which is what zero padding gives.
  if (count != 16) {
    Double(key);  // K2
    tag[count] ^= 0x80;
  }
  modes::XorBlock<16>(tag, key);
  EncryptRaw(tag);
}

void OMAC::Update(const std::uint8_t* data, std::size_t length) {
  RequireInit();
  UpdateState(buffer_, omacCount_, data, length);
}

void OMAC::Pad() {
  RequireInit();
  // A full open block is encrypted first, so the 0x80 starts a new block.
  if (omacCount_ == 16) {
    EncryptRaw(buffer_);
    omacCount_ = 0;
  }
  buffer_[omacCount_] ^= 0x80;
  omacCount_ = 16;
}

void OMAC::Finish(std::uint8_t tag[16]) {
  RequireInit();
  FinishState(buffer_, omacCount_, tag);
}

void OMAC::UpdateFinish(std::uint8_t tag[16], const std::uint8_t* data, std::size_t length) {
  Update(data, length);
  Finish(tag);
}

void OMAC::MacAll(std::uint8_t tag[16], const std::uint8_t* data, std::size_t length) {
  RequireInit();
  Reset();
  UpdateFinish(tag, data, length);
}

bool OMAC::Verify(const std::uint8_t* expected, std::size_t length) {
  if (length == 0 || length > 16) throw KX_INTERNAL_ERROR("OMAC");
  std::uint8_t tag[16];
  Finish(tag);
  return ConstantTimeEqual(tag, expected, length);
}

void OMAC::SaveState(std::uint8_t out[kStateSize]) const {
  out[0] = omacNk_;
  std::memcpy(out + 1, l_, 16);
  std::memcpy(out + 17, buffer_, 16);
  out[33] = omacCount_;
}

bool OMAC::RestoreState(const std::uint8_t in[kStateSize]) {
  // A count of 16 is accepted: it is a full block still open.
  if ((in[0] != 4 && in[0] != 6 && in[0] != 8) || in[0] != nk_ || in[33] > 16) return false;
  omacNk_ = in[0];
  std::memcpy(l_, in + 1, 16);
  std::memcpy(buffer_, in + 17, 16);
  omacCount_ = in[33];
  return true;
}

}  // namespace kx
