// Library 14: reading, searching, building and editing BER-TLV in strings. Elements are named
// by 1-based ranges (start, length) of their value; (0, 0) is "nothing". TLV errors become
// LibError 0x4E01 (format), 0x4E03 (no room) and 0x4E04 (tag); outputs written before an
// error stay.
#include "base/Exceptions.h"
#include "libraries/LibraryTable.h"
#include "machine/Strings.h"
#include "protocol/BerTlv.h"

namespace kx {
namespace {

using tlv::Found;

struct Range {
  std::int32_t start = 0, length = 0;
};

Range ReadRange(const LibraryCall& call, std::uint32_t n) {
  return {call.Integer(n), call.Integer(n - 2)};
}

void WriteRange(const LibraryCall& call, std::uint32_t n, Range r) {
  call.SetInteger(n, static_cast<std::int16_t>(r.start));
  call.SetInteger(n - 2, static_cast<std::int16_t>(r.length));
}

Range ValueRange(const Found& e) {
  return {static_cast<std::int32_t>(e.valueStart + 1), static_cast<std::int32_t>(e.length)};
}

std::uint32_t TagArgument(const LibraryCall& call, std::uint32_t n) {
  return static_cast<std::uint16_t>(call.Integer(n));
}

std::int16_t TagResult(std::uint32_t tag) { return static_cast<std::int16_t>(tag & 0xFFFF); }

[[noreturn]] void FormatError() { throw TLVException(TLVException::kFormat); }

// A container range: (0, 0), or start >= 1, length >= 0 and inside the string.
bool IsEmpty(Range r) { return r.start == 0 && r.length == 0; }
void CheckInside(Range r, std::size_t size) {
  if (r.start < 1 || r.length < 0 || std::size_t(r.start - 1) + std::size_t(r.length) > size) {
    FormatError();
  }
}
void CheckContainer(Range r, std::size_t size) {
  if (!IsEmpty(r)) CheckInside(r, size);
}

// B given as the value range of an element inside A: start 0 means nothing more; otherwise B
// must lie inside A. Returns the offset where reading continues (the end of B).
std::optional<std::size_t> AfterInside(Range a, Range b) {
  if (b.start == 0) return std::nullopt;
  if (b.start < a.start || b.length < 0 ||
      std::int64_t{b.start} + b.length > std::int64_t{a.start} + a.length) {
    FormatError();
  }
  return static_cast<std::size_t>(b.start - 1 + b.length);
}

std::size_t EndOf(Range a) {
  return IsEmpty(a) ? 0 : static_cast<std::size_t>(a.start - 1 + a.length);
}
std::size_t StartOf(Range a) { return IsEmpty(a) ? 0 : static_cast<std::size_t>(a.start - 1); }

class TlvLibrary : public Library {
 public:
  void Call(LibraryCall& call) override {
    try {
      Dispatch(call);
    } catch (const TLVException& e) {
      call.Fail(e.kind());
    }
  }

 private:
  static void Dispatch(LibraryCall& call) {
    switch (call.function()) {
      case 1:
      case 11:  // range (SP-10), s$ (SP-6)
        return WriteRange(call, 10, {1, static_cast<std::int32_t>(call.String(6).size())});
      case 2:  // A (SP-8), result (SP-4)
        return WriteRange(call, 4, {call.Integer(8), 0});
      case 3:
        return First(call);
      case 4:
        return Next(call);
      case 5:
      case 6:
      case 7:
        return Find(call);
      case 12:
        return FirstOfString(call);
      case 13:
        return Walk(call);
      case 21:
        return Build(call);
      case 31:
        return Insert(call);
      case 32:
      case 33:
      case 40:
        return Edit(call);
      default:
        call.BadFunction();
    }
  }

  // tag% (SP-16), A (SP-14), range (SP-10), s$ (SP-6)
  static void First(LibraryCall& call) {
    const Range a = ReadRange(call, 14);
    Clear(call, 16, 10);
    const auto s = call.String(6);
    CheckContainer(a, s.size());
    std::size_t pos = StartOf(a);
    Report(call, 16, 10, tlv::ReadElement(s, pos, EndOf(a)));
  }

  // tag% (SP-16), A (SP-14), B io (SP-10), s$ (SP-6)
  static void Next(LibraryCall& call) {
    const Range a = ReadRange(call, 14), b = ReadRange(call, 10);
    Clear(call, 16, 10);
    const auto s = call.String(6);
    CheckContainer(a, s.size());
    const auto from = AfterInside(a, b);
    if (!from) return;
    std::size_t pos = *from;
    Report(call, 16, 10, tlv::ReadElement(s, pos, EndOf(a)));
  }

  // found% (SP-18), A (SP-16), range or B io (SP-12), tag% (SP-8), s$ (SP-6)
  static void Find(LibraryCall& call) {
    const Range a = ReadRange(call, 16), b = ReadRange(call, 12);
    const std::uint32_t wanted = TagArgument(call, 8);
    call.SetInteger(18, 0);
    WriteRange(call, 12, {});
    const auto s = call.String(6);
    CheckContainer(a, s.size());
    std::size_t pos = StartOf(a);
    if (call.function() == 6) {
      const auto from = AfterInside(a, b);
      if (!from) return;
      pos = *from;
    }
    std::optional<Found> match;
    while (auto e = tlv::ReadElement(s, pos, EndOf(a))) {
      pos = e->valueEnd();
      if (e->tag != wanted) continue;
      match = e;
      if (call.function() != 7) break;
    }
    if (!match) return;
    call.SetInteger(18, -1);
    WriteRange(call, 12, ValueRange(*match));
  }

  // tag% (SP-12), range (SP-10), s$ (SP-6)
  static void FirstOfString(LibraryCall& call) {
    Clear(call, 12, 10);
    const auto s = call.String(6);
    std::size_t pos = 0;
    const auto e = tlv::ReadElement(s, pos, s.size());
    if (!e) FormatError();
    Report(call, 12, 10, e);
  }

  // tag% (SP-12), B io (SP-10), s$ (SP-6): the next element in depth-first order.
  static void Walk(LibraryCall& call) {
    const Range b = ReadRange(call, 10);
    Clear(call, 12, 10);
    const auto s = call.String(6);
    CheckInside(b, s.size());
    std::size_t pos = static_cast<std::size_t>(b.start - 1 + b.length);
    if (b.start == 1 || tlv::Locate(s, static_cast<std::size_t>(b.start - 1)).constructed) {
      pos = static_cast<std::size_t>(b.start - 1);
    }
    Report(call, 12, 10, tlv::ReadElement(s, pos, s.size()));
  }

  // r$ (SP-14), tag% (SP-8), value$ (SP-6)
  static void Build(LibraryCall& call) {
    const std::uint32_t tag = TagArgument(call, 8);
    if (!tlv::ValidTag(tag)) {
      call.SetString(14, {});
      call.Fail(TLVException::kTag);
    }
    const auto value = call.String(6);
    if (tlv::TagBytes(tag) + tlv::LengthBytes(static_cast<std::uint32_t>(value.size())) +
            value.size() >
        kMaxStringLength) {
      throw TLVException(TLVException::kNoRoom);
    }
    const tlv::Bytes element = tlv::Encode(tag, value);
    call.SetString(14, element);
  }

  // R (SP-20), P% (SP-16), tag% (SP-14), value$ (SP-12), s$ io (SP-6)
  static void Insert(LibraryCall& call) {
    const Range r = ReadRange(call, 20);
    const std::int32_t p = call.Integer(16);
    tlv::Editor editor(call.StringCopy(6), kMaxStringLength);
    const std::size_t size = editor.bytes().size();
    if (r.start < 1 || r.length < 0 || std::size_t(r.start - 1) + std::size_t(r.length) > size ||
        p < r.start || p > r.start + r.length) {
      FormatError();
    }
    const tlv::Bytes value = call.StringCopy(12);
    const std::size_t start = r.start == 1 ? 0 : static_cast<std::size_t>(r.start - 1);
    const std::size_t length = r.start == 1 ? size : static_cast<std::size_t>(r.length);
    editor.Insert(start, length, static_cast<std::size_t>(p - 1), TagArgument(call, 14), value);
    call.SetString(6, editor.bytes());
  }

  // 32: R io (SP-10), s$ io (SP-6); 33: R io (SP-18), tag% (SP-14), value$ (SP-12), s$ io;
  // 40: R io (SP-10), s$ (SP-6).
  static void Edit(LibraryCall& call) {
    const std::uint32_t rSlot = call.function() == 33 ? 18 : 10;
    const Range r = ReadRange(call, rSlot);
    if (call.function() == 40) WriteRange(call, rSlot, {});
    tlv::Editor editor(call.StringCopy(6), kMaxStringLength);
    if (r.start < 1 || std::size_t(r.start - 1) > editor.bytes().size()) FormatError();
    const auto valueStart = static_cast<std::size_t>(r.start - 1);
    switch (call.function()) {
      case 40: {
        const Found e = tlv::Locate(editor.bytes(), valueStart);
        return WriteRange(call, rSlot,
                          {static_cast<std::int32_t>(e.tagStart + 1),
                           static_cast<std::int32_t>(e.wholeLength())});
      }
      case 32:
        editor.Delete(valueStart);
        call.SetString(6, editor.bytes());
        return WriteRange(call, rSlot, {});
      default: {
        const tlv::Bytes value = call.StringCopy(12);
        const Found e = editor.Replace(valueStart, TagArgument(call, 14), value);
        call.SetString(6, editor.bytes());
        return WriteRange(call, rSlot, ValueRange(e));
      }
    }
  }

  static void Clear(const LibraryCall& call, std::uint32_t tagSlot, std::uint32_t rangeSlot) {
    call.SetInteger(tagSlot, 0);
    WriteRange(call, rangeSlot, {});
  }

  static void Report(const LibraryCall& call, std::uint32_t tagSlot, std::uint32_t rangeSlot,
                     const std::optional<Found>& e) {
    if (!e) return;
    call.SetInteger(tagSlot, TagResult(e->tag));
    WriteRange(call, rangeSlot, ValueRange(*e));
  }
};

}  // namespace

std::unique_ptr<Library> MakeTlvLibrary() { return std::make_unique<TlvLibrary>(); }

}  // namespace kx
