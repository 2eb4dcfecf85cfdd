// Library 4 (RSA) on the calling convention. Functions 0-10 take keys as separate numbers
// (pub: n$, e$; pk: p$, q$, e$) and always hash with SHA-1; functions 100-112 take DER key
// strings and choose the hash by its length. Number results are stored right-aligned into a
// fixed string and minimal into a dynamic one; signatures, ciphertexts and messages are byte
// strings. Result slots are set to 0 before anything else and to -1 on success.
#include "libraries/BigNumberLibrary.h"
#include "libraries/LibraryTable.h"
#include "libraries/RsaLibrary.h"
#include "machine/RandomGenerator.h"

namespace kx {
namespace {

using L = RsaLibrary;

void StoreNumber(const LibraryCall& call, std::uint32_t n, const BigNumber& value) {
  const LibraryStringRef ref = call.StringRefAt(n);
  std::optional<std::size_t> fixed;
  if (!ref.dynamic()) fixed = ref.kind;
  if (value.ByteLength() > L::kMaxResultBytes) {
    call.SetString(n, BigNumberLibrary::Bytes(BigNumber(), fixed));
    throw LibErrorException(L::kNumberTooLong);
  }
  call.SetString(n, BigNumberLibrary::Bytes(value, fixed));
}

// Stores zero into the number strings at the given slots when `body` fails with a LibError.
template <typename Body>
void ZeroOnFailure(const LibraryCall& call, std::initializer_list<std::uint32_t> slots, Body body) {
  try {
    body();
  } catch (const LibErrorException&) {
    for (std::uint32_t n : slots) StoreNumber(call, n, BigNumber());
    throw;
  }
}

RsaPublicKey PubAt(const LibraryCall& call, std::uint32_t n) {
  return L::PublicKey(call.String(n), call.String(n - 6));
}
RsaPrivateKey PkAt(const LibraryCall& call, std::uint32_t n) {
  return L::PrivateKey(call.String(n), call.String(n - 6), call.String(n - 12));
}
RsaPublicKey PubTlvAt(const LibraryCall& call, std::uint32_t n) {
  return L::ParsePublicKey(call.String(n));
}
RsaPrivateKey PkTlvAt(const LibraryCall& call, std::uint32_t n) {
  return L::ParsePrivateKey(call.String(n));
}

void SetResult(const LibraryCall& call, std::uint32_t n, bool success) {
  call.SetInteger(n, success ? -1 : 0);
}

// A decryption: on success the message replaces c$ and the result is -1; any decoding failure
// leaves c$ and the result 0 alike.
void StoreDecrypted(const LibraryCall& call, std::uint32_t result, std::uint32_t c,
                    const std::optional<L::Bytes>& message) {
  if (!message) return;
  call.SetString(c, *message);
  SetResult(call, result, true);
}

class RsaLibraryCalls : public Library {
 public:
  void Call(LibraryCall& call) override {
    try {
      Dispatch(call);
    } catch (const BigNumberException&) {
      // Every key is checked before use; a number failure left over can only come from a key
      // that cannot work.
      throw LibErrorException(L::kBadKey);
    }
  }

 private:
  void Dispatch(LibraryCall& call) {
    switch (call.function()) {
      case 0: {  // result (SP-10), x$ (SP-8), rounds% (SP-2)
        call.SetInteger(10, 0);
        const int rounds = call.Integer(2);
        if (rounds < 1) throw LibErrorException(L::kBadArgument);
        return SetResult(call, 10, lib_.IsProbablePrime(call.String(8), rounds));
      }
      case 100: {  // result (SP-10), x$ (SP-8), rounds% (SP-2, io)
        call.SetInteger(10, 0);
        int rounds = call.Integer(2);
        if (rounds < 0) throw LibErrorException(L::kBadArgument);
        if (rounds == 0) {
          rounds = BigNumberLibrary::Number(call.String(8)).RoundsForSize();
          call.SetInteger(2, static_cast<std::int16_t>(rounds));
        }
        return SetResult(call, 10, lib_.IsProbablePrime(call.String(8), rounds));
      }
      case 1:  // nbits% (SP-22), ebits% (SP-20), p$ (SP-18), q$ (SP-12), e$ (SP-6)
        return ZeroOnFailure(call, {18, 12, 6}, [&] {
          const RsaPrivateKey key = lib_.GenerateKey(call.Integer(22), call.Integer(20));
          StoreNumber(call, 18, key.p);
          StoreNumber(call, 12, key.q);
          StoreNumber(call, 6, key.e);
        });
      case 101: {  // nbits% (SP-18), pbits% (SP-16), ebits% (SP-14), e$ (SP-12), PK$ (SP-6)
        const RsaPrivateKey key = lib_.GenerateKey(call.Integer(18), call.Integer(16),
                                                   call.Integer(14), call.StringCopy(12));
        return call.SetString(6, L::EncodePrivateKey(key));
      }
      case 2:  // n$ (SP-18), p$ (SP-12), q$ (SP-6)
        return ZeroOnFailure(call, {18}, [&] {
          StoreNumber(call, 18, L::Modulus(call.String(12), call.String(6)));
        });
      case 102:  // PK$ (SP-12), PUB$ (SP-6)
        return call.SetString(6, L::EncodePublicKey(PkTlvAt(call, 12).Public()));
      case 3:  // x$ (SP-18, io), n$ (SP-12), e$ (SP-6)
        return StoreNumber(call, 18, L::Public(PubAt(call, 12), call.String(18)));
      case 103:  // x$ (SP-12, io), PUB$ (SP-6)
        return StoreNumber(call, 12, L::Public(PubTlvAt(call, 6), call.String(12)));
      case 4:  // x$ (SP-24, io), p$ (SP-18), q$ (SP-12), e$ (SP-6)
        return StoreNumber(call, 24, L::Private(PkAt(call, 18), call.String(24)));
      case 104:  // x$ (SP-12, io), PK$ (SP-6)
        return StoreNumber(call, 12, L::Private(PkTlvAt(call, 6), call.String(12)));
      case 5: {  // hash$ (SP-30), p$ (SP-24), q$ (SP-18), e$ (SP-12), sig$ (SP-6)
        if (call.String(30).size() != kSha1Length) throw LibErrorException(L::kBadArgument);
        const auto sig = L::SignPkcs1(PkAt(call, 24), call.String(30), L::kModulusTooSmall);
        return call.SetString(6, sig);
      }
      case 105:  // hash$ (SP-18), PK$ (SP-12), sig$ (SP-6)
        return call.SetString(6, L::SignPkcs1(PkTlvAt(call, 12), call.String(18), L::kBadArgument));
      case 6: {  // result (SP-26), hash$ (SP-24), n$ (SP-18), e$ (SP-12), sig$ (SP-6)
        call.SetInteger(26, 0);
        if (call.String(24).size() != kSha1Length) throw LibErrorException(L::kBadArgument);
        return SetResult(call, 26,
                         L::VerifyPkcs1(PubAt(call, 18), call.String(24), call.String(6)));
      }
      case 106:  // result (SP-20), hash$ (SP-18), PUB$ (SP-12), sig$ (SP-6)
        call.SetInteger(20, 0);
        return SetResult(call, 20,
                         L::VerifyPkcs1(PubTlvAt(call, 12), call.String(18), call.String(6)));
      case 7:  // m$ (SP-18, io), n$ (SP-12), e$ (SP-6)
        return call.SetString(18, lib_.EncryptPkcs1(PubAt(call, 12), call.String(18)));
      case 107:  // m$ (SP-12, io), PUB$ (SP-6)
        return call.SetString(12, lib_.EncryptPkcs1(PubTlvAt(call, 6), call.String(12)));
      case 8:  // result (SP-26), c$ (SP-24, io), p$ (SP-18), q$ (SP-12), e$ (SP-6)
        call.SetInteger(26, 0);
        return StoreDecrypted(call, 26, 24, L::DecryptPkcs1(PkAt(call, 18), call.String(24)));
      case 108:  // result (SP-14), c$ (SP-12, io), PK$ (SP-6)
        call.SetInteger(14, 0);
        return StoreDecrypted(call, 14, 12, L::DecryptPkcs1(PkTlvAt(call, 6), call.String(12)));
      case 9:  // m$ (SP-24, io), label$ (SP-18), n$ (SP-12), e$ (SP-6)
        return call.SetString(
            24, lib_.EncryptOaep(PubAt(call, 12), kSha1Length, call.String(24), call.String(18)));
      case 109:  // hlen% (SP-20), m$ (SP-18, io), label$ (SP-12), PUB$ (SP-6)
        return call.SetString(18, lib_.EncryptOaep(PubTlvAt(call, 6), call.Integer(20),
                                                   call.String(18), call.String(12)));
      case 10:  // result (SP-32), c$ (SP-30, io), label$ (SP-24), p$ (SP-18), q$ (SP-12), e$ (SP-6)
        call.SetInteger(32, 0);
        return StoreDecrypted(
            call, 32, 30,
            L::DecryptOaep(PkAt(call, 18), kSha1Length, call.String(30), call.String(24)));
      case 110:  // result (SP-22), hlen% (SP-20), c$ (SP-18, io), label$ (SP-12), PK$ (SP-6)
        call.SetInteger(22, 0);
        return StoreDecrypted(
            call, 22, 18,
            L::DecryptOaep(PkTlvAt(call, 6), call.Integer(20), call.String(18), call.String(12)));
      case 111:  // hash$ (SP-20), slen% (SP-14), PK$ (SP-12), sig$ (SP-6)
        return call.SetString(6,
                              lib_.SignPss(PkTlvAt(call, 12), call.String(20), call.Integer(14)));
      case 112:  // result (SP-22), hash$ (SP-20), slen% (SP-14), PUB$ (SP-12), sig$ (SP-6)
        call.SetInteger(22, 0);
        return SetResult(
            call, 22,
            L::VerifyPss(PubTlvAt(call, 12), call.String(20), call.Integer(14), call.String(6)));
      case 120:  // p$ (SP-10), nbytes% (SP-4), top% (SP-2)
        return StoreNumber(call, 10, lib_.GeneratePrime(call.Integer(4), call.Integer(2)));
      case 121: {  // p$ (SP-24), q$ (SP-18), e$ (SP-12), PK$ (SP-6)
        return call.SetString(6, L::EncodePrivateKey(PkAt(call, 24)));
      }
      default:
        call.BadFunction();
    }
  }

  static constexpr std::size_t kSha1Length = 20;
  RsaLibrary lib_{RandomGenerator::Instance()};
};

}  // namespace

std::unique_ptr<Library> MakeRsaLibrary() { return std::make_unique<RsaLibraryCalls>(); }

}  // namespace kx
