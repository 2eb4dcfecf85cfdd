// The status word a card-layer action fails with, or the file error a file operation fails with;
// 0 when it succeeds.
#pragma once

#include <cstdint>
#include <functional>

#include "base/Exceptions.h"

namespace kx {

inline std::uint16_t SwOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const CommsException& e) {
    return e.sw();
  }
  return 0;
}

inline std::uint16_t FileErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const FileException& e) {
    return e.code();
  }
  return 0;
}

}  // namespace kx
