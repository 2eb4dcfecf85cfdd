// Library 16: DES key parity, MACs and bulk encryption under an algorithm word (DES, triple
// DES, AES), and secure messaging: wrapping and unwrapping single messages, and the
// secure-messaging encryptor of the reader ComPort selects. Engine errors (SMException codes)
// become LibError 0x50xx by the shared code table.
#include <cstring>
#include <optional>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "cardlayer/BlockAlgorithm.h"
#include "cardlayer/Encryptor.h"
#include "cardlayer/SecureMessaging.h"
#include "libraries/LibraryTable.h"
#include "machine/Strings.h"
#include "readers/ProcessorCardReader.h"
#include "services/MachineCard.h"
#include "services/MachineReaders.h"

namespace kx {
namespace {

constexpr std::uint16_t kBadDescriptors = 0x5081;
constexpr std::uint16_t kNoMacInProgress = 0x5009;
constexpr std::uint16_t kNoDescriptorEncryptor = 0x5088;
constexpr std::uint16_t kReaderFailed = 0x508B;

bool OddParity(std::uint8_t b) { return (__builtin_popcount(b) & 1) != 0; }

// A string argument as the engine takes it: its bytes in machine memory, written in place.
SmKey KeyAt(const LibraryCall& call, std::uint32_t n) {
  const StringData s = ResolveLibraryString(call.machine(), call.StringRefAt(n));
  if (s.length == 0) return {};
  return {call.machine().StoreSpan(s.address, s.length), s.length};
}

SmKeys KeysAt(const LibraryCall& call, std::uint32_t k1) {
  return {KeyAt(call, k1), KeyAt(call, k1 - 6), KeyAt(call, k1 - 12), KeyAt(call, k1 - 18)};
}

// The descriptor array at SP-n; a refused array sets LibError 0x5081 and gives an empty list.
std::vector<std::uint16_t> DescriptorsAt(const LibraryCall& call, std::uint32_t n) {
  const auto words = call.IntegerArray(n);
  if (!words) {
    call.machine().SetSysWord(sys::kLibError, kBadDescriptors);
    return {};
  }
  return {words->begin(), words->end()};
}

class DesLibrary : public Library {
 public:
  void Call(LibraryCall& call) override {
    try {
      Dispatch(call);
    } catch (const SMException& e) {
      throw LibErrorException(SMLibError(e.code()));
    }
  }

 private:
  void Dispatch(LibraryCall& call) {
    switch (call.function()) {
      case 1:
        return CheckParity(call);
      case 2:
        return SetParity(call);
      case 0x11:
        return Mac(call);
      case 0x12:
        return MacStart(call);
      case 0x13:
        return MacContinue(call);
      case 0x14:
        return MacEnd(call);
      case 0x21:
      case 0x22:
        return Crypt(call);
      case 0x31:
        return Wrap(call);
      case 0x32:
        return Unwrap(call);
      case 0x41:
      case 0x42:
      case 0x43:
      case 0x51:
        return OnReader(call);
      default:
        call.BadFunction();
    }
  }

  // result% (SP-8), key$ (SP-6)
  static void CheckParity(const LibraryCall& call) {
    bool odd = true;
    for (std::uint8_t b : call.String(6)) odd &= OddParity(b);
    call.SetInteger(8, odd ? -1 : 0);
  }

  // key$ (SP-6), updated
  static void SetParity(const LibraryCall& call) {
    std::vector<std::uint8_t> key = call.StringCopy(6);
    for (std::uint8_t& b : key)
      if (!OddParity(b)) b ^= 1;
    call.SetString(6, key);
  }

  // word (SP-26), key$ (SP-24), iv$ (SP-18), data$ (SP-12), mac$ (SP-6)
  static void Mac(const LibraryCall& call) {
    const AlgorithmWord w{static_cast<std::uint16_t>(call.Integer(26))};
    const auto key = call.String(24), iv = call.String(18);
    ValidateMacWord(w, key.size(), iv.size());
    BlockMac mac;
    mac.Start(w, key.data(), iv.data());
    const auto data = call.String(12);
    mac.Update(data.data(), data.size());
    std::uint8_t out[16];
    const std::size_t n = mac.Finish(out);
    call.SetString(6, {out, n});
  }

  // word (SP-14), key$ (SP-12), iv$ (SP-6). A failed start leaves the context idle.
  void MacStart(const LibraryCall& call) {
    macWord_ = 0;
    const AlgorithmWord w{static_cast<std::uint16_t>(call.Integer(14))};
    const auto key = call.String(12), iv = call.String(6);
    ValidateMacWord(w, key.size(), iv.size());
    mac_.Start(w, key.data(), iv.data());
    macWord_ = w.word;
  }

  // data$ (SP-6)
  void MacContinue(const LibraryCall& call) {
    if (macWord_ == 0) throw LibErrorException(kNoMacInProgress);
    const auto data = call.String(6);
    mac_.Update(data.data(), data.size());
  }

  // mac$ (SP-6)
  void MacEnd(const LibraryCall& call) {
    if (macWord_ == 0) throw LibErrorException(kNoMacInProgress);
    macWord_ = 0;
    std::uint8_t out[16];
    const std::size_t n = mac_.Finish(out);
    call.SetString(6, {out, n});
  }

  // word (SP-20), key$ (SP-18), iv$ (SP-12), data$ (SP-6), updated
  static void Crypt(const LibraryCall& call) {
    const AlgorithmWord w{static_cast<std::uint16_t>(call.Integer(20))};
    const auto key = call.String(18), iv = call.String(12);
    ValidateCipherWord(w, key.size(), iv.size());
    std::vector<std::uint8_t> data = call.StringCopy(6);
    std::size_t n = data.size();
    if (call.function() == 0x21) {
      data.resize(kMaxStringLength + 16);
      n = EncryptData(w, key.data(), iv.data(), data.data(), n, kMaxStringLength);
    } else {
      n = DecryptData(w, key.data(), iv.data(), data.data(), n, false);
    }
    call.SetString(6, {data.data(), n});
  }

  // descriptors() (SP-40), k1$..k4$ (SP-36, -30, -24, -18), CLA (SP-12), INS (SP-11),
  // P1P2% (SP-10), data$ (SP-8), Le% (SP-2)
  static void Wrap(const LibraryCall& call) {
    const std::vector<std::uint16_t> list = DescriptorsAt(call, 40);
    const SmKeys keys = KeysAt(call, 36);
    std::uint8_t cla = call.Byte(12);
    std::vector<std::uint8_t> data = call.StringCopy(8);
    const std::size_t lc = data.size();
    data.resize(std::max<std::size_t>(lc, kMaxStringLength));
    SecureMessaging engine;
    const std::size_t n = engine.WrapCommand(
        list, keys, cla, call.Byte(11), static_cast<std::uint16_t>(call.Integer(10)), lc,
        data.data(), kMaxStringLength, static_cast<std::uint16_t>(call.Integer(2)));
    call.SetByte(12, cla);
    call.SetString(8, {data.data(), n});
  }

  // descriptors() (SP-36), k1$..k4$ (SP-32, -26, -20, -14), data$ (SP-8), status% (SP-2)
  static void Unwrap(const LibraryCall& call) {
    const std::vector<std::uint16_t> list = DescriptorsAt(call, 36);
    const SmKeys keys = KeysAt(call, 32);
    std::vector<std::uint8_t> data = call.StringCopy(8);
    const auto sw = static_cast<std::uint16_t>(call.Integer(2));
    SecureMessaging engine;
    std::uint8_t outcome = 0;
    const std::size_t n = engine.UnwrapResponse(list, keys, data.data(), data.size(), sw, outcome);
    call.SetString(8, {data.data(), n});
    call.SetInteger(2, static_cast<std::int16_t>(sw));
  }

  // 65: descriptors() (SP-28), k1$..k4$ (SP-24, -18, -12, -6); 66: descriptors() (SP-4);
  // 67: none; 81: value$ (SP-6). A reader failure: SW1SW2 and LibError 0x508B.
  static void OnReader(const LibraryCall& call) {
    TerminalMachine& m = call.machine();
    auto* card = dynamic_cast<MachineCard*>(m.card.get());
    try {
      if (card == nullptr) throw CommsException(swNoCardReader);
      ProcessorCardReader& reader = card->Reader(m.SysByte(sys::kComPort));
      Encryptor& encryptor = ReaderEncryptor(reader);
      EncryptionParameters& params = card->parameters();
      switch (call.function()) {
        case 0x41: {
          const std::vector<std::uint16_t> list = DescriptorsAt(call, 28);
          const SmKeys k = KeysAt(call, 24);
          auto bytes = [](const SmKey& key) {
            return std::span<const std::uint8_t>(key.data, key.length);
          };
          auto created = std::make_unique<SMEncryptor>(list, bytes(k.mac), bytes(k.macIv),
                                                       bytes(k.enc), bytes(k.encIv));
          reader.CheckCard();
          encryptor.EndEncryption(params);
          encryptor.Install(params, std::move(created));
          return;
        }
        case 0x42: {
          const std::vector<std::uint16_t> list = DescriptorsAt(call, 4);
          reader.CheckCard();
          EncryptionAlgorithm* active = encryptor.algorithm();
          if (active == nullptr || !active->SetDescriptors(list.data(), list.size())) {
            throw LibErrorException(kNoDescriptorEncryptor);
          }
          return;
        }
        case 0x43:
          reader.CheckCard();
          encryptor.EndEncryption(params);
          return;
        default: {
          const auto value = call.String(6);
          encryptor.SetReaderValue(value.data(), value.size());
          return;
        }
      }
    } catch (const CommsException& e) {
      m.SetSysWord(sys::kSW1SW2, e.sw());
      throw LibErrorException(kReaderFailed);
    }
  }

  std::uint16_t macWord_ = 0;
  BlockMac mac_;
};

}  // namespace

std::unique_ptr<Library> MakeDesLibrary() { return std::make_unique<DesLibrary>(); }

}  // namespace kx
