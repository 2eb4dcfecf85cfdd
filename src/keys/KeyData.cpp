/*
 * Holds the key table: loading hands a line source over the file or text to ParseKeyFile, which
 * fills this object through SetKey and SetPolynomials.
 */
#include "keys/KeyData.h"

#include <cstdio>
#include <cstring>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "keys/KeyFileParser.h"

namespace kx {

void KeyData::Load(const std::string& fileName, bool clear) {
  if (clear) Clear();
  std::FILE* file = std::fopen(fileName.c_str(), "rb");
  if (file == nullptr) throw FileException(feFileNotFound);
  // The guard closes the file even when parsing throws feBadKeyFile.
  struct Closer {
    std::FILE* file;
    ~Closer() { std::fclose(file); }
  } closer{file};
  FileLineSource lines(file);
  ParseKeyFile(lines, *this);
}

void KeyData::LoadText(std::string_view text, bool clear) {
  if (clear) Clear();
  TextLineSource lines(text);
  ParseKeyFile(lines, *this);
}

void KeyData::Clear() {
  polynomialA_ = kNoPolynomial;
  polynomialB_ = kNoPolynomial;
  // Assigning a default Entry releases each key's bytes through its unique_ptr.
  for (Entry& entry : keys_) entry = Entry{};
}

void KeyData::SetKey(int number, const std::uint8_t* bytes, std::size_t length) {
  SetKey(number, bytes, length, kNoAttribute);
}

void KeyData::SetKey(int number, const std::uint8_t* bytes, std::size_t length,
                     std::uint8_t attribute) {
  if (!InRange(number) || length > kMaxKeyLength) throw KX_INTERNAL_ERROR("KeyData");
  Entry& entry = keys_[number];
  // The old entry is reset first, so a zero length leaves the key removed with attribute 255.
  entry = Entry{};
  if (length == 0) return;
  entry.bytes = std::make_unique<std::uint8_t[]>(length);
  std::memcpy(entry.bytes.get(), bytes, length);
  entry.length = static_cast<std::uint32_t>(length);
  entry.attribute = attribute;
}

const std::uint8_t* KeyData::GetKey(int number, std::uint32_t& length) const {
  length = GetKeyLength(number);
  // Length 0 covers both an empty entry and an out-of-range number, so keys_ is indexed only for
  // valid numbers.
  return length == 0 ? nullptr : keys_[number].bytes.get();
}

std::uint32_t KeyData::GetKeyLength(int number) const {
  return InRange(number) ? keys_[number].length : 0;
}

std::uint8_t KeyData::GetAttribute(int number) const {
  return InRange(number) ? keys_[number].attribute : kNoAttribute;
}

}  // namespace kx
