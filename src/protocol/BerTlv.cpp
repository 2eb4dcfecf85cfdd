/*
 * Encodes, reads and edits BER-TLV byte strings. ReadElement is the only parser: it decodes one
 * header at a time. Locate uses it to walk down to an element by the offset of its value, and
 * Resize uses it to collect the elements that enclose an edit. Editor's Insert, Delete and Replace
 * all go through Resize, which moves the bytes and then rewrites the enclosing length fields with
 * WriteHeader. Offsets taken before an edit can be stale after it, because Resize moves everything
 * behind the edit point.
 */
#include "protocol/BerTlv.h"

#include <algorithm>
#include <cstring>

#include "base/Exceptions.h"

namespace kx::tlv {

namespace {

[[noreturn]] void Fail(TLVException::Kind kind) { throw TLVException(kind); }

}  // namespace

std::size_t TagBytes(std::uint32_t tag) {
  return tag < 0x100 ? 1 : tag < 0x10000 ? 2 : tag < 0x1000000 ? 3 : 4;
}

// Short form below 0x80, else 0x80 plus a count, followed by that many bytes: 0x7F takes 1 byte,
// 0x80 and 0xFF take 2 (81 80, 81 FF), 0x100 takes 3 (82 01 00), and the largest values take 5.
std::size_t LengthBytes(std::uint32_t length) {
  return length < 0x80 ? 1 : length <= 0xFF ? 2 : length <= 0xFFFF ? 3 : length <= 0xFFFFFF ? 4 : 5;
}

// One byte: low five bits not all 1. More bytes: the first byte's low five bits all 1; every
// byte but the last has bit 7 set, the last has it clear; the second byte carries a non-zero
// number (not 0x00 in a two-byte tag, low seven bits not 0 in a longer one). Tag 0 is invalid.
bool ValidTag(std::uint32_t tag) {
  if (tag == 0) return false;
  const std::size_t n = TagBytes(tag);
  std::uint8_t b[4];
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(tag >> (8 * (n - 1 - i)));
  if (n == 1) return (b[0] & 0x1F) != 0x1F;
  if ((b[0] & 0x1F) != 0x1F) return false;
  if (n == 2) return (b[1] & 0x80) == 0 && b[1] != 0;
  for (std::size_t i = 1; i + 1 < n; ++i)
    if ((b[i] & 0x80) == 0) return false;
  return (b[n - 1] & 0x80) == 0 && (b[1] & 0x7F) != 0;
}

// The caller must give room for TagBytes(tag) + LengthBytes(length) bytes, at most 9. For length
// 0x1234, l is 3, so 82 12 34 follows the tag.
std::size_t WriteHeader(std::uint8_t* to, std::uint32_t tag, std::uint32_t length) {
  const std::size_t t = TagBytes(tag);
  for (std::size_t i = 0; i < t; ++i) to[i] = static_cast<std::uint8_t>(tag >> (8 * (t - 1 - i)));
  const std::size_t l = LengthBytes(length);
  if (l == 1) {
    to[t] = static_cast<std::uint8_t>(length);
  } else {
    to[t] = static_cast<std::uint8_t>(0x80 + l - 1);
    for (std::size_t i = 1; i < l; ++i)
      to[t + i] = static_cast<std::uint8_t>(length >> (8 * (l - 1 - i)));
  }
  return t + l;
}

void AppendTag(Bytes& out, std::uint32_t tag) {
  const std::size_t t = TagBytes(tag);
  for (std::size_t i = 0; i < t; ++i)
    out.push_back(static_cast<std::uint8_t>(tag >> (8 * (t - 1 - i))));
}

void AppendLength(Bytes& out, std::uint32_t length) {
  std::uint8_t field[8];
  // WriteHeader is reused with a throwaway one-byte tag so the length coding lives in one place;
  // field[0] holds that tag and is skipped. At most six bytes are written.
  const std::size_t n = WriteHeader(field, 0x01, length);  // a one-byte tag, then the field
  out.insert(out.end(), field + 1, field + n);
}

Bytes Encode(std::uint32_t tag, std::span<const std::uint8_t> value) {
  Bytes out;
  AppendTag(out, tag);
  AppendLength(out, static_cast<std::uint32_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::optional<Found> ReadElement(std::span<const std::uint8_t> data, std::size_t& offset,
                                 std::size_t end) {
  end = std::min(end, data.size());
  while (offset < end && data[offset] == 0) ++offset;
  if (offset >= end) {
    offset = end;
    return std::nullopt;
  }
  Found f;
  f.tagStart = offset;
  const std::uint8_t first = data[offset++];
  f.constructed = (first & 0x20) != 0;
  std::uint32_t tag = first;
  // Low five bits all 1 mean more tag bytes follow. Reading stops at a byte with bit 7 clear or at
  // four bytes in all, and ValidTag then rejects a four-byte tag whose last byte still has bit 7
  // set.
  if ((first & 0x1F) == 0x1F) {
    std::size_t n = 1;
    std::uint8_t b;
    do {
      if (offset >= end) Fail(TLVException::kTag);
      b = data[offset++];
      tag = tag << 8 | b;
      ++n;
    } while ((b & 0x80) != 0 && n < 4);
  }
  if (!ValidTag(tag)) Fail(TLVException::kTag);
  f.tag = tag;
  f.lengthStart = offset;
  if (offset >= end) Fail(TLVException::kFormat);
  const std::uint8_t l0 = data[offset++];
  std::uint64_t length = l0;
  // A first byte of 0x80 gives k of 0, which throws kFormat, as do more than four length bytes. A
  // long form is accepted even where the short form would do: 81 05 gives 5.
  if (l0 >= 0x80) {
    const std::size_t k = l0 - 0x80u;
    if (k < 1 || k > 4 || end - offset < k) Fail(TLVException::kFormat);
    length = 0;
    for (std::size_t i = 0; i < k; ++i) length = length << 8 | data[offset++];
  }
  if (length > end - offset) Fail(TLVException::kFormat);
  f.valueStart = offset;
  f.length = static_cast<std::size_t>(length);
  return f;
}

// Each pass reads one element within [pos, end). An element that ends before the wanted offset is
// stepped over. A constructed element that holds the offset is entered by narrowing end, since
// ReadElement has already left pos at its value. A primitive element that holds it, or running out
// of elements, throws kFormat.
Found Locate(std::span<const std::uint8_t> data, std::size_t valueStart) {
  std::size_t pos = 0, end = data.size();
  for (;;) {
    const auto e = ReadElement(data, pos, end);
    if (!e) Fail(TLVException::kFormat);
    if (e->valueStart == valueStart) return *e;  // before the "ends before" test: 5A 00
    // Only an empty last child can have its value where its container's value ends, so a
    // constructed element that ends at the wanted start is entered, not stepped over.
    if (e->valueEnd() < valueStart || (e->valueEnd() == valueStart && !e->constructed)) {
      pos = e->valueEnd();
    } else if (e->constructed) {
      end = e->valueEnd();  // pos is at its value
    } else {
      Fail(TLVException::kFormat);
    }
  }
}

std::ptrdiff_t Editor::Resize(std::size_t p, std::size_t o, std::size_t n) {
  const std::size_t total = bytes_.size();
  if (p > total || o > total - p) Fail(TLVException::kFormat);
  if (total - o + n > limit_) Fail(TLVException::kNoRoom);
  // The elements that enclose p, outermost first, read before anything moves (nothing before p
  // changes). An element whose tag starts at p is the one being edited, not an enclosing one.
  std::vector<Found> chain;
  std::size_t pos = 0, end = total;
  for (;;) {
    const auto e = ReadElement(bytes_, pos, end);
    if (!e || e->tagStart >= p) break;
    if (p < e->valueStart) Fail(TLVException::kFormat);  // inside its tag or length
    // An element whose value ends exactly at p is stepped over, not recorded. So growing a value
    // at its end does not repair that element's length, which is why Insert rebuilds the
    // container.
    if (p < e->valueEnd()) {
      if (p + o > e->valueEnd()) Fail(TLVException::kFormat);
      chain.push_back(*e);
      end = e->valueEnd();
    } else {
      pos = e->valueEnd();
    }
  }
  if (n > o) {
    bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(p + o), n - o, 0);
  } else {
    bytes_.erase(bytes_.begin() + static_cast<std::ptrdiff_t>(p + n),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(p + o));
  }
  std::int64_t d = static_cast<std::int64_t>(n) - static_cast<std::int64_t>(o);
  std::ptrdiff_t shift = 0;
  // Innermost first: its length field lies after every outer one, so resizing it leaves the
  // lengthStart recorded for each outer element valid. d also takes each field's change, because
  // the outer element holds that field too. Example: a length of 0x7F growing by 3 becomes 0x82,
  // coded 81 82, so k is 1, the next outer length grows by 4 and the region moves by a shift of 1.
  for (auto e = chain.rbegin(); e != chain.rend(); ++e) {
    const std::int64_t length = static_cast<std::int64_t>(e->length) + d;
    if (length < 0 || length > 0xFFFFFFFF) Fail(TLVException::kFormat);
    const auto newLength = static_cast<std::uint32_t>(length);
    const std::size_t oldField = e->valueStart - e->lengthStart;
    const std::size_t newField = LengthBytes(newLength);
    const auto at = bytes_.begin() + static_cast<std::ptrdiff_t>(e->lengthStart);
    if (newField > oldField) {
      if (bytes_.size() + (newField - oldField) > limit_) Fail(TLVException::kNoRoom);
      bytes_.insert(at, newField - oldField, 0);
    } else if (newField < oldField) {
      bytes_.erase(at, at + static_cast<std::ptrdiff_t>(oldField - newField));
    }
    std::uint8_t field[8];
    const std::size_t written = WriteHeader(field, 0x01, newLength);
    std::memcpy(bytes_.data() + e->lengthStart, field + 1, written - 1);
    const auto k = static_cast<std::ptrdiff_t>(newField) - static_cast<std::ptrdiff_t>(oldField);
    d += k;
    shift += k;
  }
  return shift;
}

void Editor::Insert(std::size_t start, std::size_t length, std::size_t p, std::uint32_t tag,
                    std::span<const std::uint8_t> value) {
  const std::size_t total = bytes_.size();
  if (start > total || length > total - start || p < start || p > start + length) {
    Fail(TLVException::kFormat);
  }
  const Bytes element = Encode(tag, value);
  // At the top level, or strictly inside the range, the chain Resize builds already holds every
  // element whose length must change. At the range's end p equals the container's valueEnd, which
  // Resize does not count as enclosed.
  if (start == 0 || p < start + length) {
    const std::ptrdiff_t shift = Resize(p, 0, element.size());
    std::memcpy(bytes_.data() + p + shift, element.data(), element.size());
    return;
  }
  // Appending to the container whose value is the range: the container is rebuilt whole.
  const Found c = Locate(bytes_, start);
  const std::size_t newLength = c.length + element.size();
  if (newLength > limit_) Fail(TLVException::kNoRoom);
  Bytes rebuilt(bytes_.begin() + static_cast<std::ptrdiff_t>(c.tagStart),
                bytes_.begin() + static_cast<std::ptrdiff_t>(c.lengthStart));
  AppendLength(rebuilt, static_cast<std::uint32_t>(newLength));
  rebuilt.insert(rebuilt.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(c.valueStart),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(c.valueEnd()));
  rebuilt.insert(rebuilt.end(), element.begin(), element.end());
  // The container's tag starts at p, so Resize leaves it out of the chain and repairs only the
  // elements around it. The rebuilt bytes carry the container's own new length field.
  const std::ptrdiff_t shift = Resize(c.tagStart, c.wholeLength(), rebuilt.size());
  std::memcpy(bytes_.data() + c.tagStart + shift, rebuilt.data(), rebuilt.size());
}

void Editor::Delete(std::size_t valueStart) {
  const Found c = Locate(bytes_, valueStart);
  Resize(c.tagStart, c.wholeLength(), 0);
}

Found Editor::Replace(std::size_t valueStart, std::uint32_t tag,
                      std::span<const std::uint8_t> value) {
  const Found c = Locate(bytes_, valueStart);
  const Bytes element = Encode(tag, value);
  // The tag is not checked, so the result's offsets come from the encoding: lengthStart lies after
  // TagBytes(tag) bytes, and valueStart after the header, whose size is the encoded size minus the
  // value size.
  const std::ptrdiff_t shift = Resize(c.tagStart, c.wholeLength(), element.size());
  Found out;
  out.tag = tag;
  out.tagStart = c.tagStart + shift;
  out.lengthStart = out.tagStart + TagBytes(tag);
  out.valueStart = out.tagStart + (element.size() - value.size());
  out.length = value.size();
  std::memcpy(bytes_.data() + out.tagStart, element.data(), element.size());
  return out;
}

}  // namespace kx::tlv
