// libFuzzer target for BER-TLV reading, locating and editing. Input layout: two control bytes
// (operation, position), then the string. Reads every element depth-first, then applies one
// edit at a position the control bytes choose; every outcome is a result or a TLVException.
// Given a file on the command line, it replays that one input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Exceptions.h"
#include "protocol/BerTlv.h"

namespace {

// Visits every element depth-first; a step that does not advance would be a hang.
void Walk(std::span<const std::uint8_t> s, std::size_t pos, std::size_t end, int depth) {
  if (depth > 64) return;
  while (true) {
    const std::size_t before = pos;
    const auto e = kx::tlv::ReadElement(s, pos, end);
    if (!e) return;
    if (e->valueEnd() > end || e->valueStart < before) __builtin_trap();
    if (e->constructed) Walk(s, e->valueStart, e->valueEnd(), depth + 1);
    pos = e->valueEnd();
    if (pos <= before) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t operation = data[0], where = data[1];
  // The string in its own allocation, so a read past its end is caught.
  const std::vector<std::uint8_t> s(data + 2, data + size);
  try {
    Walk(s, 0, s.size(), 0);
  } catch (const kx::TLVException&) {
  }
  const std::size_t at = s.empty() ? 0 : where % (s.size() + 1);
  const std::uint8_t value[3] = {0x11, 0x22, 0x33};
  try {
    kx::tlv::Editor editor(s, 512);
    switch (operation % 5) {
      case 0:
        editor.Insert(0, s.size(), at, 0x5A, {value, operation % 4u});
        break;
      case 1:
        editor.Delete(at);
        break;
      case 2:
        editor.Replace(at, 0x9F02, {value, 2});
        break;
      case 3: {
        const auto e = kx::tlv::Locate(s, at);
        editor.Insert(e.valueStart, e.length, e.valueEnd(), 0x5B, {value, 1});
        break;
      }
      default:
        editor.Resize(at, 0, operation);
    }
    if (editor.bytes().size() > 512) __builtin_trap();
  } catch (const kx::TLVException&) {
  }
  return 0;
}
