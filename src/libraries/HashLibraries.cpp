// Library 2 (SHA-1, SHA-256, SHA-224, SHA-384, SHA-512) and library 5 (MD5): message digests,
// one-shot or as a start/append/end sequence. Each algorithm keeps one context for the life of
// the machine; the one-shot function restarts that same context. No LibError values.
//
// Function numbers: 10 * algorithm + step, step 0 one-shot (digest$ SP-12, data$ SP-6),
// 1 start, 2 append (data$ SP-6), 3 end (digest$ SP-6). Library 2 function 4: an 8-byte
// time-based seed.
#include <array>
#include <ctime>
#include <memory>

#include "crypto/Md5.h"
#include "crypto/Sha1.h"
#include "crypto/Sha256.h"
#include "crypto/Sha512.h"
#include "libraries/LibraryTable.h"

namespace kx {
namespace {

// One algorithm's context as the library drives it.
class HashSequence {
 public:
  virtual ~HashSequence() = default;
  virtual void Start() = 0;
  virtual void Append(std::span<const std::uint8_t> data) = 0;
  // Finishes the context (not restarted) and returns the digest bytes it holds.
  virtual std::span<const std::uint8_t> End() = 0;
};

template <class Context, void (*Init)(Context&), void (*Update)(Context&, const void*, std::size_t),
          void (*Final)(Context&), const std::uint8_t* (*Digest)(const Context&),
          std::size_t kDigestSize>
class Hash final : public HashSequence {
 public:
  Hash() { Init(context_); }
  void Start() override { Init(context_); }
  void Append(std::span<const std::uint8_t> data) override {
    Update(context_, data.data(), data.size());
  }
  std::span<const std::uint8_t> End() override {
    Final(context_);
    return {Digest(context_), kDigestSize};
  }

 private:
  Context context_;
};

using Sha1Sequence =
    Hash<Sha1Context, Sha1Init, Sha1Update, Sha1Final, Sha1Digest, kSha1DigestSize>;
using Sha256Sequence =
    Hash<Sha256Context, Sha256Init, Sha256Update, Sha256Final, Sha256Digest, kSha256DigestSize>;
using Sha224Sequence =
    Hash<Sha256Context, Sha224Init, Sha256Update, Sha256Final, Sha256Digest, kSha224DigestSize>;
using Sha384Sequence =
    Hash<Sha512Context, Sha384Init, Sha512Update, Sha512Final, Sha512Digest, kSha384DigestSize>;
using Sha512Sequence =
    Hash<Sha512Context, Sha512Init, Sha512Update, Sha512Final, Sha512Digest, kSha512DigestSize>;
using Md5Sequence = Hash<Md5Context, Md5Init, Md5Update, Md5Final, Md5Digest, kMd5DigestSize>;

// Runs step `step` of one algorithm on the call's stack items.
void RunStep(HashSequence& hash, int step, const LibraryCall& call) {
  switch (step) {
    case 0:  // digest$ (SP-12), data$ (SP-6)
      hash.Start();
      hash.Append(call.String(6));
      return call.SetString(12, hash.End());
    case 1:
      return hash.Start();
    case 2:  // data$ (SP-6)
      return hash.Append(call.String(6));
    case 3:  // digest$ (SP-6)
      return call.SetString(6, hash.End());
    default:
      call.BadFunction();
  }
}

class ShaLibrary : public Library {
 public:
  ShaLibrary()
      : hashes_{std::make_unique<Sha1Sequence>(), std::make_unique<Sha256Sequence>(),
                std::make_unique<Sha224Sequence>(), std::make_unique<Sha384Sequence>(),
                std::make_unique<Sha512Sequence>()} {}

  void Call(LibraryCall& call) override {
    const int function = call.function();
    if (function == 4) return Seed(call);
    const int step = function % 10;
    const auto algorithm = static_cast<std::size_t>(function / 10);
    if (algorithm >= hashes_.size() || step > 3) call.BadFunction();
    RunStep(*hashes_[algorithm], step, call);
  }

 private:
  // seed$ (SP-6): calendar seconds, then the processor clock count, each 32-bit little-endian.
  static void Seed(const LibraryCall& call) {
    const auto seconds = static_cast<std::uint32_t>(std::time(nullptr));
    const auto ticks = static_cast<std::uint32_t>(std::clock());
    std::uint8_t seed[8];
    for (int i = 0; i < 4; ++i) {
      seed[i] = static_cast<std::uint8_t>(seconds >> (8 * i));
      seed[4 + i] = static_cast<std::uint8_t>(ticks >> (8 * i));
    }
    call.SetString(6, seed);
  }

  // By algorithm: SHA-1, SHA-256, SHA-224, SHA-384, SHA-512.
  std::array<std::unique_ptr<HashSequence>, 5> hashes_;
};

class Md5Library : public Library {
 public:
  void Call(LibraryCall& call) override {
    if (call.function() > 3) call.BadFunction();
    RunStep(md5_, call.function(), call);
  }

 private:
  Md5Sequence md5_;
};

}  // namespace

std::unique_ptr<Library> MakeShaLibrary() { return std::make_unique<ShaLibrary>(); }
std::unique_ptr<Library> MakeMd5Library() { return std::make_unique<Md5Library>(); }

}  // namespace kx
