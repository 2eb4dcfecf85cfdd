#include "startup/ComPortSetting.h"

#include <cstdlib>
#include <limits>
#include <memory>

#include "base/KXRegistry.h"

namespace kx {

std::int32_t DecimalValue(std::string_view text) {
  std::size_t i = 0;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate in 64 bits and stop growing once past the 32-bit range.
  std::int64_t magnitude = 0;
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[i] - '0');
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::uint8_t ComPortSetting(const char* environmentText, KXRegistry* registry) {
  std::uint8_t port = 1;
  if (registry != nullptr) {
    try {
      port = static_cast<std::uint8_t>(registry->ReadDword(kPortValueName) & 0xFF);
    } catch (...) {
      // A missing or unreadable value leaves the port as it was.
    }
  }
  if (environmentText != nullptr)
    port =
        static_cast<std::uint8_t>(static_cast<std::uint32_t>(DecimalValue(environmentText)) & 0xFF);
  return port;
}

std::uint8_t ReadComPortSetting() noexcept {
  std::unique_ptr<KXRegistry> registry;
  // Without a settings key (the usual case) the default stands: asked first, so that start-up
  // throws no exception for it.
  if (KXRegistry::KeyExists(KXRegistry::kCurrentUser, kSettingsKey)) {
    try {
      registry = std::make_unique<KXRegistry>(KXRegistry::kCurrentUser, kSettingsKey, true, false);
    } catch (...) {
      // A key that cannot be opened: the default stands.
    }
  }
  return ComPortSetting(std::getenv(kPortValueName), registry.get());
}

}  // namespace kx
