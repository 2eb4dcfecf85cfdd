// BER-TLV as the runtime codes it everywhere: tags of one to four bytes held as the number made
// of their bytes, lengths in the shortest form up to 0x84 and four bytes, 0x00 bytes before a
// tag skipped as padding. Every length read from the data is checked against what remains
// before it is used; failures throw TLVException.
//
// Editing works on a byte vector with a size limit and keeps the length fields of every
// enclosing element correct (growing or shrinking them to the shortest form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kx::tlv {

using Bytes = std::vector<std::uint8_t>;

// Bytes of a tag held as a number: 1 below 0x100, 2 below 0x10000, 3 to 0xFFFFFF, else 4.
std::size_t TagBytes(std::uint32_t tag);
// Bytes of the shortest length field for a value of that length.
std::size_t LengthBytes(std::uint32_t length);
// Whether the tag is a valid BER tag (see the coding rules in BerTlv.cpp).
bool ValidTag(std::uint32_t tag);
void AppendTag(Bytes& out, std::uint32_t tag);
void AppendLength(Bytes& out, std::uint32_t length);
// Writes tag and length at `to`; returns the bytes written.
std::size_t WriteHeader(std::uint8_t* to, std::uint32_t tag, std::uint32_t length);
// Tag, length and value as one element (the tag is not checked).
Bytes Encode(std::uint32_t tag, std::span<const std::uint8_t> value);

// An element found in a byte string: offsets from the string's start.
struct Found {
  std::uint32_t tag = 0;
  std::size_t tagStart = 0;     // first tag byte
  std::size_t lengthStart = 0;  // first length byte
  std::size_t valueStart = 0;   // first value byte
  std::size_t length = 0;       // value bytes
  bool constructed = false;     // bit 0x20 of the first tag byte
  std::size_t valueEnd() const { return valueStart + length; }
  std::size_t headerLength() const { return valueStart - tagStart; }
  std::size_t wholeLength() const { return valueEnd() - tagStart; }
};

// Reads one element at [offset, end) of data: skips 0x00 padding; nothing (or only padding)
// left gives nullopt (offset moves to end). Otherwise offset moves to the element's value.
// A tag cut off or invalid: kTag; a missing, malformed or too large length: kFormat.
std::optional<Found> ReadElement(std::span<const std::uint8_t> data, std::size_t& offset,
                                 std::size_t end);

// The element whose value starts at `valueStart` (offsets from the string's start), found by
// reading from the start and entering constructed elements; none: kFormat.
Found Locate(std::span<const std::uint8_t> data, std::size_t valueStart);

// A string being edited, never longer than `limit` bytes (kNoRoom beyond).
class Editor {
 public:
  Editor(Bytes bytes, std::size_t limit) : bytes_(std::move(bytes)), limit_(limit) {}
  const Bytes& bytes() const { return bytes_; }

  // Makes the o bytes at p into n bytes (moving what follows) and repairs the length of every
  // element that encloses p. Returns how far the bytes at p moved (growth of those length
  // fields, negative when they shrink); the new region starts at p + that shift.
  std::ptrdiff_t Resize(std::size_t p, std::size_t o, std::size_t n);

  // Inserts a new element at offset p of the value range [start, start + length), which must
  // lie inside the string with start <= p <= start + length (else kFormat). A range starting
  // at 0 is the top level; otherwise p at the end of the range appends to the element whose
  // value the range is.
  void Insert(std::size_t start, std::size_t length, std::size_t p, std::uint32_t tag,
              std::span<const std::uint8_t> value);
  // Removes the element whose value starts at valueStart.
  void Delete(std::size_t valueStart);
  // Replaces the element whose value starts at valueStart; returns the new element.
  Found Replace(std::size_t valueStart, std::uint32_t tag, std::span<const std::uint8_t> value);

 private:
  Bytes bytes_;
  std::size_t limit_;
};

}  // namespace kx::tlv
