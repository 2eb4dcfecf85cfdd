// libFuzzer target for curve files: every input is loaded as a curve file; a curve that loads
// is then used for a key pair, compression, key agreement and both signatures, which must
// agree with themselves. Started with a file name it replays that one file.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/RandomSource.h"
#include "libraries/LibErrorException.h"
#include "libraries/PrimeCurveLibrary.h"

namespace {

// A fixed generator, so that every input replays the same way. Each byte is the top byte of the
// state: the low bits of this generator have short periods (bit 0 alternates), which made every
// even-length draw even and key generation on a curve of order 2 draw zero for ever.
class CountingRandom : public kx::RandomSource {
 public:
  void Fill(std::uint8_t* out, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) {
      state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
      out[i] = static_cast<std::uint8_t>(state_ >> 56);
    }
  }

 private:
  std::uint64_t state_ = 1;
};

void Exercise(kx::PrimeCurveLibrary& lib) {
  const std::vector<std::uint8_t> hash(20, 0x5A);
  try {
    const auto pair = lib.GenerateKeyPair();
    const auto packed = lib.Compress(pair.publicKey);
    if (packed.size() != lib.ElementLength() + 1) std::abort();
    lib.Decompress(packed);
    lib.DiffieHellman(pair.privateKey, pair.publicKey);
    lib.VerifyEcdsa(hash, pair.publicKey, lib.SignEcdsa(hash, pair.privateKey));
    lib.VerifyNybergRueppel(hash, pair.publicKey, lib.SignNybergRueppel(hash, pair.privateKey));
    lib.AddPoints(pair.publicKey, pair.publicKey);
  } catch (const kx::LibErrorException& e) {
    if ((e.code() >> 8) != 0x4D) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CountingRandom random;
  kx::PrimeCurveLibrary lib(random);
  try {
    lib.LoadCurve({data, size});
  } catch (const kx::LibErrorException& e) {
    if (e.code() != kx::PrimeCurveLibrary::kBadFile &&
        e.code() != kx::PrimeCurveLibrary::kBadVersion)
      std::abort();
    if (lib.CurveNumber() != 0) std::abort();
    return 0;
  }
  if (lib.CurveNumber() != -1) std::abort();
  Exercise(lib);
  return 0;
}
