// Library 7 (one AES block), library 10 (AES-CMAC, one-shot or in steps) and library 11 (AES
// EAX in steps). The stepwise functions keep their whole state in a string the program owns and
// carries from call to call; the key is not part of it and comes again with every step. That
// string is outside input: its length, key size and counts are checked before it is loaded,
// and a step that fails leaves it and every output unchanged.
#include <array>
#include <cstring>

#include "crypto/Eax.h"
#include "crypto/Omac.h"
#include "crypto/Rijndael.h"
#include "libraries/LibraryTable.h"

namespace kx {
namespace {

// Low bytes of the LibError codes of libraries 10 and 11.
constexpr std::uint8_t kBadKeyBits = 0x01;
constexpr std::uint8_t kShortKey = 0x02;
constexpr std::uint8_t kBadState = 0x03;

// Key words for a key size in bits of 128, 192 or 256; 0 for any other.
int KeyWords(int bits) { return bits == 128 || bits == 192 || bits == 256 ? bits / 32 : 0; }

// keybits% (SP-n) and key$ (SP-(n-2)) of the starting and one-shot functions: the key words,
// after the key size and the key length are checked.
int CheckedKeyWords(const LibraryCall& call, std::uint32_t keyBitsAt) {
  const int nk = KeyWords(call.Integer(keyBitsAt));
  if (nk == 0) call.Fail(kBadKeyBits);
  if (call.String(keyBitsAt - 2).size() < static_cast<std::size_t>(4 * nk)) call.Fail(kShortKey);
  return nk;
}

class AesLibrary : public Library {
 public:
  // out$ (SP-20), keybits% (SP-14), key$ (SP-12), in$ (SP-6): keybits 128, 192 or 256
  // encrypts, the negative values decrypt the first 16 bytes of in$ (zero-padded).
  void Call(LibraryCall& call) override {
    if (call.function() != 0) call.BadFunction();
    const int bits = call.Integer(14);
    const int nk = KeyWords(bits < 0 ? -bits : bits);
    if (nk == 0) call.Fail(0x01);
    const auto key = call.String(12);
    if (key.size() < static_cast<std::size_t>(4 * nk)) call.Fail(0x03);
    const auto in = call.String(6);
    std::uint8_t block[16] = {};
    std::memcpy(block, in.data(), std::min<std::size_t>(in.size(), 16));
    aes_.SetKey(key.data(), nk);
    if (bits > 0) {
      aes_.EncryptBlock(block);
    } else {
      aes_.DecryptBlock(block);
    }
    call.SetString(20, block);
  }

 private:
  Rijndael aes_;
};

// A state string of one of the stepwise engines: checked, loaded with the key, and written back.
template <class Engine, std::size_t kSize>
class SavedState {
 public:
  // Loads the state$ at SP-stateAt with the key$ at SP-keyAt into the engine. LibError 03 for a
  // string that is not a state of this size, key size and counts; 02 for a key shorter than
  // the state's key size.
  static void Load(Engine& engine, const LibraryCall& call, std::uint32_t stateAt,
                   std::uint32_t keyAt) {
    const auto state = call.String(stateAt);
    if (state.size() != kSize) call.Fail(kBadState);
    std::array<std::uint8_t, kSize> record;
    std::memcpy(record.data(), state.data(), kSize);
    const int nk = record[0];
    if (nk != 4 && nk != 6 && nk != 8) call.Fail(kBadState);
    const auto key = call.String(keyAt);
    if (key.size() < static_cast<std::size_t>(4 * nk)) call.Fail(kShortKey);
    engine.SetKey(key.data(), nk);
    if (!engine.RestoreState(record.data())) call.Fail(kBadState);
  }
  static void Store(const Engine& engine, const LibraryCall& call, std::uint32_t stateAt) {
    std::array<std::uint8_t, kSize> record;
    engine.SaveState(record.data());
    call.SetString(stateAt, record);
  }
};

using OmacState = SavedState<OMAC, OMAC::kStateSize>;
using EaxState = SavedState<EAX, EAX::kSavedStateSize>;

class OmacLibrary : public Library {
 public:
  void Call(LibraryCall& call) override {
    std::uint8_t mac[16];
    switch (call.function()) {
      case 1: {  // state$ (SP-14), keybits% (SP-8), key$ (SP-6)
        const int nk = CheckedKeyWords(call, 8);
        omac_.Init(call.String(6).data(), nk);
        return OmacState::Store(omac_, call, 14);
      }
      case 2: {  // mac$ (SP-20), keybits% (SP-14), key$ (SP-12), data$ (SP-6)
        const int nk = CheckedKeyWords(call, 14);
        omac_.Init(call.String(12).data(), nk);
        const auto data = call.String(6);
        omac_.MacAll(mac, data.data(), data.size());
        return call.SetString(20, mac);
      }
      case 3:  // state$ (SP-6): the running block and its count cleared, L kept
        return Restart(call);
      case 4: {  // state$ (SP-18), key$ (SP-12), data$ (SP-6)
        OmacState::Load(omac_, call, 18, 12);
        const auto data = call.String(6);
        omac_.Update(data.data(), data.size());
        return OmacState::Store(omac_, call, 18);
      }
      case 5:  // mac$ (SP-18), state$ (SP-12), key$ (SP-6); the state stays as it was
        OmacState::Load(omac_, call, 12, 6);
        omac_.Finish(mac);
        return call.SetString(18, mac);
      default:
        call.BadFunction();
    }
  }

 private:
  static void Restart(const LibraryCall& call) {
    const auto state = call.String(6);
    if (state.size() != OMAC::kStateSize) call.Fail(kBadState);
    std::array<std::uint8_t, OMAC::kStateSize> record;
    std::memcpy(record.data(), state.data(), record.size());
    if (record[0] != 4 && record[0] != 6 && record[0] != 8) call.Fail(kBadState);
    std::memset(record.data() + 17, 0, 17);
    call.SetString(6, record);
  }

  OMAC omac_;
};

class EaxLibrary : public Library {
 public:
  void Call(LibraryCall& call) override {
    switch (call.function()) {
      case 1: {  // state$ (SP-14), keybits% (SP-8), key$ (SP-6): a fresh state
        const int nk = CheckedKeyWords(call, 8);
        EAX fresh;
        fresh.Init(call.String(6).data(), nk);
        return EaxState::Store(fresh, call, 14);
      }
      case 2:  // state$ (SP-18), key$ (SP-12), nonce$ (SP-6)
        return Step(call, [](EAX& eax, std::span<std::uint8_t> nonce) {
          eax.Start(nonce.data(), nonce.size());
        });
      case 3:  // state$ (SP-18), key$ (SP-12), header$ (SP-6)
        return Step(call, [](EAX& eax, std::span<std::uint8_t> header) {
          eax.AddHeader(header.data(), header.size());
        });
      case 4:  // state$ (SP-18), key$ (SP-12), data$ (SP-6): encrypted in place
        return Step(call, [](EAX& eax, std::span<std::uint8_t> data) {
          eax.Encrypt(data.data(), data.size());
        });
      case 5:  // state$ (SP-18), key$ (SP-12), data$ (SP-6): decrypted in place
        return Step(call, [](EAX& eax, std::span<std::uint8_t> data) {
          eax.Decrypt(data.data(), data.size());
        });
      case 6: {  // tag$ (SP-18), state$ (SP-12), key$ (SP-6); the state stays as it was
        EaxState::Load(eax_, call, 12, 6);
        std::uint8_t tag[16];
        eax_.Finish(tag);
        return call.SetString(18, tag);
      }
      default:
        call.BadFunction();
    }
  }

 private:
  // Loads the state, runs the step on the bytes of the string at SP-6 where they lie, and
  // writes the state back.
  template <class Operation>
  void Step(const LibraryCall& call, Operation operation) {
    EaxState::Load(eax_, call, 18, 12);
    operation(eax_, call.WritableString(6));
    EaxState::Store(eax_, call, 18);
  }

  EAX eax_;
};

}  // namespace

std::unique_ptr<Library> MakeAesLibrary() { return std::make_unique<AesLibrary>(); }
std::unique_ptr<Library> MakeOmacLibrary() { return std::make_unique<OmacLibrary>(); }
std::unique_ptr<Library> MakeEaxLibrary() { return std::make_unique<EaxLibrary>(); }

}  // namespace kx
