/*
 * Checks algorithm words against the given key and IV lengths, encrypts and decrypts whole buffers
 * in place, and runs a MAC across calls by routing each step to the DES, AES or OMAC engine the
 * word selects. Every rejection throws SMException with a numeric code. EncryptData, DecryptData
 * and BlockMac::Start trust the word and lengths, so a validator runs first. BlockMac keeps the
 * word from Start for Update, Pad and Finish.
 */
#include "cardlayer/BlockAlgorithm.h"

#include <cstring>

#include "base/Exceptions.h"
#include "crypto/CipherModes.h"

namespace kx {

namespace {

[[noreturn]] void Fail(std::uint32_t code) { throw SMException(code); }

// IV handling 3 needs no IV. Handlings 1 and 2 need at least one block of IV (8 bytes for DES, 16
// for AES), else code 13. Any other value, 0 or 4 to 7, is code 10.
void ValidateIv(AlgorithmWord w, std::size_t ivLength) {
  switch (w.ivHandling()) {
    case 3:
      return;
    case 1:
    case 2:
      if (ivLength < w.block()) Fail(13);
      return;
    default:
      Fail(10);
  }
}

// The bulk modes over one cipher type: the chain from the IV handling, then every block.
template <class C>
std::size_t Crypt(C& cipher, AlgorithmWord w, const std::uint8_t* iv, std::uint8_t* data,
                  std::size_t blocks, bool encrypt) {
  // With handling 3 the chain starts at zero, with 2 it is the IV encrypted once, and with 1 it is
  // the IV itself. A tail below one block, cut off by the caller's division, is left untouched.
  constexpr std::size_t B = C::kBlockSize;
  std::uint8_t chain[B] = {};
  if (w.ivHandling() != 3) {
    std::memcpy(chain, iv, B);
    if (w.ivHandling() == 2) cipher.EncryptRaw(chain);
  }
  for (std::size_t i = 0; i < blocks; ++i) {
    if (encrypt) {
      modes::EncryptInMode(cipher, w.mode(), chain, data + i * B);
    } else {
      modes::DecryptInMode(cipher, w.mode(), chain, data + i * B);
    }
  }
  return blocks * B;
}

void CryptBlocks(AlgorithmWord w, const std::uint8_t* key, const std::uint8_t* iv,
                 std::uint8_t* data, std::size_t length, bool encrypt) {
  if (w.aes()) {
    Rijndael aes;
    // Rijndael gets the key length divided by four (4, 6 or 8 for 16, 24 or 32 bytes); DES gets
    // the byte length.
    aes.SetKey(key, static_cast<int>(w.keyLength() / 4));
    Crypt(aes, w, iv, data, length / 16, encrypt);
  } else {
    DES des;
    des.SetKey(key, static_cast<int>(w.keyLength()));
    Crypt(des, w, iv, data, length / 8, encrypt);
  }
}

}  // namespace

std::size_t AlgorithmWord::keyLength() const {
  switch (cipher()) {
    case 0x11:
      return 8;
    case 0x12:
    case 0x21:
      return 16;
    case 0x13:
    case 0x22:
      return 24;
    case 0x23:
      return 32;
    default:
      return 0;
  }
}

// The order fixes the code. An unknown cipher needs 0 bytes and so gives 10, and a short key gives
// 11 before the 32-byte cap: three-key triple DES in mode 4 needs 48 bytes, so a 48-byte key gives
// 15. The cap keeps a mode-4 second key within BlockMac's 32-byte secondKey_.
void ValidateMacWord(AlgorithmWord w, std::size_t keyLength, std::size_t ivLength) {
  const std::size_t needed = w.macKeyLength();
  if (needed == 0) Fail(10);
  if (needed > keyLength) Fail(11);
  if (needed > 32) Fail(15);
  const std::uint8_t mode = w.mode();
  if (mode == 2 && w.cipher() != 0x12 && w.cipher() != 0x13) Fail(10);
  if (mode == 3 && (!w.aes() || w.ivHandling() == 1 || !w.pad())) Fail(12);
  if (mode < 1 || mode > 4) Fail(10);
  ValidateIv(w, ivLength);
}

void ValidateCipherWord(AlgorithmWord w, std::size_t keyLength, std::size_t ivLength) {
  if (w.keyLength() == 0) Fail(10);
  if (w.keyLength() > keyLength) Fail(11);
  if (w.mode() < 1 || w.mode() > 3) Fail(10);
  ValidateIv(w, ivLength);
}

std::size_t EncryptData(AlgorithmWord w, const std::uint8_t* key, const std::uint8_t* iv,
                        std::uint8_t* data, std::size_t length, std::size_t capacity) {
  const std::size_t b = w.block();
  if (w.pad()) {
    // Padding always adds at least one byte: with 8-byte blocks, 13 bytes become 16 and 16 become
    // 24. Capacity is checked before anything is written.
    const std::size_t padded = (length / b + 1) * b;
    if (padded > capacity) Fail(2);
    data[length] = 0x80;
    std::memset(data + length + 1, 0, padded - length - 1);
    length = padded;
  } else if (length % b != 0) {
    Fail(1);
  }
  CryptBlocks(w, key, iv, data, length, true);
  return length;
}

std::size_t DecryptData(AlgorithmWord w, const std::uint8_t* key, const std::uint8_t* iv,
                        std::uint8_t* data, std::size_t length, bool nonEmpty) {
  const std::size_t b = w.block();
  // Empty input passes only when unpadded and nonEmpty is false.
  if (length % b != 0 || (length == 0 && (nonEmpty || w.pad()))) Fail(9);
  CryptBlocks(w, key, iv, data, length, false);
  if (!w.pad()) return length;
  const long plain =
      w.aes() ? modes::UnpadMethod2<16>(data, length) : modes::UnpadMethod2<8>(data, length);
  // Bad padding fails with 9 after the buffer has already been decrypted in place.
  if (plain < 0) Fail(9);
  return static_cast<std::size_t>(plain);
}

void BlockMac::Start(AlgorithmWord w, const std::uint8_t* key, const std::uint8_t* iv) {
  word_ = w;
  const std::size_t keyLength = w.keyLength();
  const std::uint8_t* startIv = w.ivHandling() == 3 ? nullptr : iv;
  // Mode 4 keeps the key's second half, bytes keyLength to 2*keyLength, for Finish.
  if (w.mode() == 4) std::memcpy(secondKey_, key + keyLength, keyLength);
  if (w.mode() == 3) {
    omac_.Init(key, static_cast<int>(keyLength / 4));
    // For CMAC, an IV goes in as the first 16 message bytes.
    if (startIv != nullptr) omac_.Update(startIv, 16);
  } else if (w.aes()) {
    aes_.MacStart(key, static_cast<int>(keyLength), startIv, w.ivHandling() == 2);
  } else {
    des_.MacStart(key, static_cast<int>(keyLength), startIv, w.mode() == 2, w.ivHandling() == 2);
  }
}

void BlockMac::Update(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return;
  if (word_.mode() == 3) {
    omac_.Update(data, length);
  } else if (word_.aes()) {
    aes_.MacUpdate(data, length);
  } else {
    des_.MacUpdate(data, length);
  }
}

void BlockMac::Pad() {
  if (word_.mode() == 3) {
    omac_.Pad();
  } else if (word_.aes()) {
    aes_.MacPad();
  } else {
    des_.MacPad();
  }
}

std::size_t BlockMac::Finish(std::uint8_t mac[16]) {
  const std::uint8_t* second = word_.mode() == 4 ? secondKey_ : nullptr;
  if (word_.mode() == 3) {
    omac_.Finish(mac);
    return 16;
  }
  if (word_.aes()) {
    aes_.MacFinish(word_.pad(), second, mac);
    return 16;
  }
  des_.MacFinish(word_.pad(), second, mac);
  return 8;
}

void IncrementCounter(std::uint8_t* bytes, std::size_t length) {
  // Runs from the last byte and stops at the first byte that does not wrap: 00 FF FF becomes 01 00
  // 00.
  for (std::size_t i = length; i-- > 0;) {
    if (++bytes[i] != 0) break;
  }
}

}  // namespace kx
