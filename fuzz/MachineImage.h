// The machine fuzz targets' image: either a whole bundle (starting with "KXIRBNDL"), which
// exercises the loader, or raw bytes: the first two give the code length n, the next n bytes
// are the code, the rest initialises the data region after the system area's heap words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "machine/ImageLoader.h"

namespace kx::fuzz {

inline Bytes Le32s(std::initializer_list<std::uint32_t> words) {
  Bytes out;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

inline Bundle ImageFrom(const std::uint8_t* data, std::size_t size) {
  Bundle bundle;
  if (size >= 8 && std::memcmp(data, "KXIRBNDL", 8) == 0) {
    try {
      return Bundle::Parse(std::span(data, size));
    } catch (const BundleFormatError&) {
      return bundle;
    }
  }
  std::size_t codeLength = size >= 2 ? (data[0] | (data[1] << 8)) % 0x2000 : 0;
  const std::uint8_t* rest = size >= 2 ? data + 2 : data;
  std::size_t restSize = size >= 2 ? size - 2 : 0;
  codeLength = std::min(codeLength, restSize);
  Bytes code = Le32s({0});
  code.insert(code.end(), rest, rest + codeLength);
  rest += codeLength;
  restSize -= codeLength;
  // System area: code end, RAM heap 0x2800..0x3000, EEPROM heap from 0x3000; then the input.
  Bytes data0 = Le32s({0x2000, 0x1000, 2, 0x2000});
  Bytes area = {0, 0, 0, 0, 0, 0, 0x28, 0, 0, 0, 0x30, 0, 0, 0, 0x30, 0};
  area.insert(area.end(), rest, rest + std::min<std::size_t>(restSize, 0x700));
  Bytes dataRes = data0;
  const Bytes len = Le32s({static_cast<std::uint32_t>(area.size())});
  dataRes.insert(dataRes.end(), len.begin(), len.end());
  dataRes.insert(dataRes.end(), area.begin(), area.end());
  const Bytes heap = Le32s({0x2800, 4});
  dataRes.insert(dataRes.end(), heap.begin(), heap.end());
  dataRes.insert(dataRes.end(), {0x80, 0x00, 0x07, 0xFC});
  bundle.Set("VERS", {8, 39, 8, 5});
  bundle.Set("VMTP", {0, 0, 0, 0x40, 0, 0});
  bundle.Set("CODE", code);
  bundle.Set("DATA", dataRes);
  Bytes eepr = Le32s({0x3000, 0x1000, 1, 0x3000, 4});
  eepr.insert(eepr.end(), {0x80, 0x00, 0x0F, 0xFC});
  bundle.Set("EEPR", eepr);
  return bundle;
}

}  // namespace kx::fuzz
