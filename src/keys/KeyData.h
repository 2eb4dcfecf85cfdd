// A key table read from a key file: the two polynomials of the shrinking-generator cipher and
// up to 256 keys with their attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kx {

class KeyData {
 public:
  static constexpr int kKeyCount = 256;
  static constexpr std::uint32_t kMaxKeyLength = 16383;
  static constexpr std::uint32_t kNoPolynomial = 0xFFFFFFFF;
  static constexpr std::uint8_t kNoAttribute = 255;

  KeyData() = default;
  virtual ~KeyData() = default;
  KeyData(const KeyData&) = delete;
  KeyData& operator=(const KeyData&) = delete;

  // Parses the key file and applies its statements in order; with `clear`, the polynomials
  // and all keys are reset first. A file that cannot be opened throws FileException
  // feFileNotFound; a syntax error throws feBadKeyFile, keeping the statements applied before.
  void Load(const std::string& fileName, bool clear);
  // The same on a key file's text held in memory.
  void LoadText(std::string_view text, bool clear);

  // Polynomials to 0xFFFFFFFF, every key removed.
  void Clear();

  // Replaces key `number` (0..255) with a copy of bytes[0..length); attribute 255. A length of
  // 0 removes the key.
  void SetKey(int number, const std::uint8_t* bytes, std::size_t length);
  // The same with a declared attribute (0..15, or 255 for none).
  void SetKey(int number, const std::uint8_t* bytes, std::size_t length, std::uint8_t attribute);

  // Key bytes and length of an entry: null and 0 when it is empty or the number is outside
  // 0..255.
  const std::uint8_t* GetKey(int number, std::uint32_t& length) const;
  std::uint32_t GetKeyLength(int number) const;
  std::uint8_t GetAttribute(int number) const;

  std::uint32_t PolynomialA() const { return polynomialA_; }
  std::uint32_t PolynomialB() const { return polynomialB_; }
  void SetPolynomials(std::uint32_t a, std::uint32_t b) {
    polynomialA_ = a;
    polynomialB_ = b;
  }

 private:
  struct Entry {
    std::uint32_t length = 0;  // 0 = no key
    std::uint8_t attribute = kNoAttribute;
    std::unique_ptr<std::uint8_t[]> bytes;
  };
  static bool InRange(int number) { return number >= 0 && number < kKeyCount; }

  std::uint32_t polynomialA_ = kNoPolynomial;
  std::uint32_t polynomialB_ = kNoPolynomial;
  Entry keys_[kKeyCount];
};

}  // namespace kx
