// libFuzzer target for the state strings that programs hand back to the OMAC and EAX
// libraries: the input gives the key, the state record and the data that follows. A record
// the engine accepts must be written back in a form that is accepted again and continues the
// same computation: two engines, one restored from the input's record and one from the record
// it saved, give the same tag (and the same EAX ciphertext) over the same data.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "crypto/Eax.h"
#include "crypto/Omac.h"

namespace {

template <class Engine, std::size_t kSize, class Continue>
void Check(const std::uint8_t* key, int nk, const std::uint8_t* record, Continue next) {
  Engine first, second;
  first.SetKey(key, nk);
  if (!first.RestoreState(record)) return;
  std::array<std::uint8_t, kSize> saved;
  first.SaveState(saved.data());
  second.SetKey(key, nk);
  if (!second.RestoreState(saved.data())) std::abort();
  std::array<std::uint8_t, kSize> again;
  second.SaveState(again.data());
  if (again != saved) std::abort();
  if (next(first) != next(second)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kx::fuzz::FuzzInput in({data, size});
  const std::uint8_t control = in.Byte();
  const int nk = 4 + 2 * (control % 3);
  std::uint8_t key[32] = {};
  const auto keyBytes = in.Take(4 * nk);
  std::memcpy(key, keyBytes.data(), keyBytes.size());
  const auto message = [&] {
    const auto part = in.Take(in.Byte());
    return std::vector<std::uint8_t>(part.begin(), part.end());
  }();
  if (control & 0x80) {
    std::uint8_t record[kx::EAX::kSavedStateSize] = {};
    const auto part = in.Take(sizeof record);
    std::memcpy(record, part.data(), part.size());
    const bool header = (control & 0x40) != 0;
    const bool decrypt = (control & 0x20) != 0;
    Check<kx::EAX, kx::EAX::kSavedStateSize>(key, nk, record, [&](kx::EAX& eax) {
      std::vector<std::uint8_t> out = message;
      if (header) {
        eax.AddHeader(out.data(), out.size());
      } else if (decrypt) {
        eax.Decrypt(out.data(), out.size());
      } else {
        eax.Encrypt(out.data(), out.size());
      }
      std::array<std::uint8_t, 16> tag;
      eax.Finish(tag.data());
      out.insert(out.end(), tag.begin(), tag.end());
      return out;
    });
  } else {
    std::uint8_t record[kx::OMAC::kStateSize] = {};
    const auto part = in.Take(sizeof record);
    std::memcpy(record, part.data(), part.size());
    const bool pad = (control & 0x40) != 0;
    Check<kx::OMAC, kx::OMAC::kStateSize>(key, nk, record, [&](kx::OMAC& omac) {
      omac.Update(message.data(), message.size());
      if (pad) omac.Pad();
      std::array<std::uint8_t, 16> tag;
      omac.Finish(tag.data());
      return tag;
    });
  }
  return 0;
}
