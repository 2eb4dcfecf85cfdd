// libFuzzer target for the key-file parser. Every input is parsed from memory and then written
// to a temporary file and loaded from there, so both line readers are covered. Started with a
// file name (and no libFuzzer options) it replays that one file, as libFuzzer itself does.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "keys/KeyData.h"

namespace {

// Fingerprint of the parsed table, to compare the two readers.
std::uint64_t Summary(const kx::KeyData& keys) {
  std::uint64_t sum = keys.PolynomialA() * 31ull + keys.PolynomialB();
  for (int n = 0; n < kx::KeyData::kKeyCount; ++n) {
    std::uint32_t length = 0;
    const std::uint8_t* bytes = keys.GetKey(n, length);
    if ((bytes == nullptr) != (length == 0)) std::abort();
    if (length > kx::KeyData::kMaxKeyLength) std::abort();
    sum = sum * 1099511628211ull + length + keys.GetAttribute(n);
    for (std::uint32_t i = 0; i < length; ++i) sum = sum * 131 + bytes[i];
  }
  return sum;
}

// Parses and returns the error code (0 on success) with the table's fingerprint.
template <typename Loader>
std::pair<int, std::uint64_t> Run(Loader load) {
  kx::KeyData keys;
  int code = 0;
  try {
    load(keys);
  } catch (const kx::FileException& e) {
    if (e.code() != kx::feBadKeyFile) std::abort();
    code = e.code();
  }
  return {code, Summary(keys)};
}

std::string TempPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/fuzz_keyfile." + std::to_string(::getpid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fromText = Run([&](kx::KeyData& keys) { keys.LoadText(text, true); });

  static const std::string path = TempPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const auto fromFile = Run([&](kx::KeyData& keys) { keys.Load(path, true); });
  std::remove(path.c_str());
  if (fromText != fromFile) std::abort();  // the two line readers must agree
  return 0;
}
