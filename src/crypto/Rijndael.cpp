/*
 * Implements the AES object. SetKey expands a key into encryption and decryption round-key
 * schedules, using either the AES-instruction core or the portable core as chosen by a
 * process-wide switch that is settled on first use. Block operations, the chaining modes,
 * ciphertext stealing, a resumable CFB decryption stream and a CBC-MAC all run on those schedules
 * and on the 16-byte chain_. The CFB stream and the MAC share count_ as the byte position within
 * the current block. MacStart sets up the MAC for MacUpdate, MacPad and MacFinish.
 */
#include "crypto/Rijndael.h"

#include <atomic>
#include <cstring>

#include "base/Exceptions.h"
#include "base/SecretMarks.h"
#include "crypto/AesCore.h"

namespace kx {
namespace {

// The processor is asked at the first use of AES, not at start-up. useHardware: 1 on, 0 off,
// -1 not yet decided (then on when the processor has the instructions).
bool HardwareAvailableOnce() {
  // A function-local static, so the processor is queried only once, even with concurrent first
  // calls.
  static const bool available = aes::ni::Available();
  return available;
}
std::atomic<int> useHardware{-1};

inline bool Hardware() {
  int use = useHardware.load(std::memory_order_relaxed);
  if (use < 0) {
    int undecided = -1;
    const int decided = HardwareAvailableOnce() ? 1 : 0;
    // This only replaces -1, so a value stored by UseHardware in the meantime is kept; the reload
    // returns whichever value won.
    useHardware.compare_exchange_strong(undecided, decided, std::memory_order_relaxed);
    use = useHardware.load(std::memory_order_relaxed);
  }
  return use != 0;
}

}  // namespace

bool Rijndael::HardwareAvailable() { return HardwareAvailableOnce(); }

bool Rijndael::UseHardware(bool on) {
  const bool previous = Hardware();
  // Asking for the instructions on a processor without them stores 0.
  useHardware.store(on && HardwareAvailableOnce() ? 1 : 0, std::memory_order_relaxed);
  return previous;
}

Rijndael::~Rijndael() {
  WipeSecret(roundKeys_, sizeof roundKeys_);
  WipeSecret(decryptKeys_, sizeof decryptKeys_);
  WipeSecret(state_, sizeof state_);
  WipeSecret(chain_, sizeof chain_);
}

void Rijndael::Reset() {
  mode_ = kEcb;
  // nk_ of 0 marks the object unkeyed, which RequireKey rejects.
  nk_ = nr_ = keyBytes_ = 0;
  std::memset(state_, 0, sizeof state_);
  std::memset(roundKeys_, 0, sizeof roundKeys_);
  std::memset(chain_, 0, sizeof chain_);
  count_ = 0;
  std::memset(decryptKeys_, 0, sizeof decryptKeys_);
}

void Rijndael::SetKey(const std::uint8_t* key, int nk) {
  // The check comes before expansion, so a rejected call leaves the previous schedules as they
  // were.
  if (key == nullptr || (nk != 4 && nk != 6 && nk != 8)) throw KX_INTERNAL_ERROR("Rijndael");
  if (Hardware()) {
    aes::ni::ExpandKey(key, nk, roundKeys_, decryptKeys_);
  } else {
    aes::ExpandKey(key, nk, roundKeys_, decryptKeys_);
  }
  nk_ = nk;
  // 4, 6 and 8 key words give 10, 12 and 14 rounds.
  nr_ = nk + 6;
  keyBytes_ = 4 * nk;
}

void Rijndael::SetMode(std::int32_t mode) {
  if (!modes::ValidMode(mode)) throw KX_INTERNAL_ERROR("Rijndael");
  mode_ = mode;
}

void Rijndael::SetChain(const std::uint8_t* iv) {
  if (iv != nullptr) {
    std::memcpy(chain_, iv, 16);
  } else {
    std::memset(chain_, 0, 16);
  }
}

void Rijndael::RequireKey() const {
  if (nk_ == 0) throw KX_INTERNAL_ERROR("Rijndael");
}

void Rijndael::KeyIfGiven(const std::uint8_t* key, int keyLength) {
  if (key != nullptr) {
    if (keyLength != 16 && keyLength != 24 && keyLength != 32) {
      throw KX_INTERNAL_ERROR("Rijndael");
    }
    // Byte length to words: 16, 24 and 32 give nk 4, 6 and 8.
    SetKey(key, keyLength / 4);
  }
  RequireKey();
}

void Rijndael::EncryptRaw(std::uint8_t* block) const {
  if (Hardware()) {
    aes::ni::EncryptBlock(roundKeys_, nr_, block);
  } else {
    aes::portable::EncryptBlock(roundKeys_, nr_, block);
  }
}

void Rijndael::DecryptRaw(std::uint8_t* block) const {
  if (Hardware()) {
    aes::ni::DecryptBlock(decryptKeys_, nr_, block);
  } else {
    aes::portable::DecryptBlock(decryptKeys_, nr_, block);
  }
}

void Rijndael::EncryptBlock(std::uint8_t* block) const {
  RequireKey();
  EncryptRaw(block);
}

void Rijndael::DecryptBlock(std::uint8_t* block) const {
  RequireKey();
  DecryptRaw(block);
}

void Rijndael::EncryptInMode(std::uint8_t* block) {
  RequireKey();
  modes::EncryptInMode(*this, mode_, chain_, block);
}

void Rijndael::DecryptInMode(std::uint8_t* block) {
  RequireKey();
  modes::DecryptInMode(*this, mode_, chain_, block);
}

void Rijndael::EncryptBuffer(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                             std::uint8_t* data, std::size_t length) {
  KeyIfGiven(key, keyLength);
  SetChain(iv);
  // Only whole blocks are processed; a length of 40 handles 2 blocks and leaves the last 8 bytes
  // unchanged.
  const std::size_t blocks = length / 16;
  if (Hardware() && mode_ == kEcb) return aes::ni::EncryptEcb(roundKeys_, nr_, data, blocks);
  if (Hardware() && mode_ == kCbc)
    return aes::ni::EncryptCbc(roundKeys_, nr_, chain_, data, blocks);
  // CFB and OFB, and every mode on the portable core, go block by block through the mode helpers,
  // which advance chain_.
  for (std::size_t i = 0; i < blocks; ++i) {
    modes::EncryptInMode(*this, mode_, chain_, data + 16 * i);
  }
}

void Rijndael::DecryptBuffer(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                             std::uint8_t* data, std::size_t length) {
  KeyIfGiven(key, keyLength);
  SetChain(iv);
  const std::size_t blocks = length / 16;
  if (Hardware() && mode_ == kEcb) return aes::ni::DecryptEcb(decryptKeys_, nr_, data, blocks);
  if (Hardware() && mode_ == kCbc) {
    return aes::ni::DecryptCbc(decryptKeys_, nr_, chain_, data, blocks);
  }
  for (std::size_t i = 0; i < blocks; ++i) {
    modes::DecryptInMode(*this, mode_, chain_, data + 16 * i);
  }
}

void Rijndael::EncryptCts(const std::uint8_t* key, int keyLength, std::uint8_t* chain,
                          std::uint8_t* data, std::size_t length) {
  KeyIfGiven(key, keyLength);
  // Ciphertext stealing needs at least one full block; a zero length passes through.
  if (length > 0 && length < 16) throw KX_INTERNAL_ERROR("Rijndael");
  modes::CtsEncrypt(*this, chain, data, length);
}

void Rijndael::DecryptCts(const std::uint8_t* key, int keyLength, std::uint8_t* chain,
                          std::uint8_t* data, std::size_t length) {
  KeyIfGiven(key, keyLength);
  if (length > 0 && length < 16) throw KX_INTERNAL_ERROR("Rijndael");
  modes::CtsDecrypt(*this, chain, data, length);
}

void Rijndael::CfbDecryptStream(std::uint8_t* data, std::size_t length) {
  RequireKey();
  // A count outside 0..15, such as the 16 left by the MAC, restarts at a block boundary.
  if (count_ < 0 || count_ >= 16) count_ = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // At each block boundary the previous ciphertext block in chain_ is encrypted in place to form
    // the keystream.
    if (count_ == 0) EncryptRaw(chain_);
    const std::uint8_t cipher = data[i];
    data[i] = static_cast<std::uint8_t>(cipher ^ chain_[count_]);
    // The ciphertext byte replaces the keystream byte, so after 16 bytes chain_ holds the
    // ciphertext block, which is the next feedback.
    chain_[count_] = cipher;
    count_ = (count_ + 1) & 15;
  }
}

void Rijndael::MacStart(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                        bool encryptIv) {
  KeyIfGiven(key, keyLength);
  mode_ = kCbc;
  count_ = 0;
  SetChain(iv);
  // With encryptIv set, the IV is encrypted once before any data is mixed in.
  if (iv != nullptr && encryptIv) EncryptRaw(chain_);
}

void Rijndael::MacUpdate(const std::uint8_t* data, std::size_t length) {
  RequireKey();
  while (length > 0) {
    // A full block is encrypted only when more data arrives, so the last block stays open for
    // MacPad and MacFinish.
    if (count_ == 16) {
      EncryptRaw(chain_);
      count_ = 0;
    }
    const std::size_t room = static_cast<std::size_t>(16 - count_);
    const std::size_t take = length < room ? length : room;
    // With count_ at 10 and 20 bytes to add, 6 bytes complete the block, then the next pass
    // encrypts it and takes the remaining 14.
    for (std::size_t j = 0; j < take; ++j) chain_[count_ + j] ^= data[j];
    count_ += static_cast<std::int32_t>(take);
    data += take;
    length -= take;
  }
}

void Rijndael::MacPad() {
  RequireKey();
  if (count_ == 16) {
    EncryptRaw(chain_);
    count_ = 0;
  }
  // The 0x80 marker follows the data; later bytes are left as they are, which is padding with
  // zeros. count_ of 16 marks the block full.
  chain_[count_] ^= 0x80;
  count_ = 16;
}

void Rijndael::MacFinish(bool pad, const std::uint8_t* secondKey, std::uint8_t mac[16]) {
  RequireKey();
  if (pad) MacPad();
  // A partial last block is encrypted as it stands, that is, zero-padded.
  EncryptRaw(chain_);
  if (secondKey != nullptr) {
    // The second key, of the same length, replaces the object's key from here on.
    SetKey(secondKey, nk_);
    EncryptRaw(chain_);
  }
  std::memcpy(mac, chain_, 16);
}

void Rijndael::MacAll(const std::uint8_t* key, int keyLength, const std::uint8_t* iv,
                      const std::uint8_t* data, std::size_t length, bool encryptIv, bool pad,
                      const std::uint8_t* secondKey, std::uint8_t mac[16]) {
  MacStart(key, keyLength, iv, encryptIv);
  MacUpdate(data, length);
  MacFinish(pad, secondKey, mac);
}

}  // namespace kx
