// The reader port a run starts with: 1, replaced by the low byte of the current user's
// registry value "KXPORT" under "Software\Korvex\QuillcardV8", replaced in turn by the low
// byte of the environment variable KXPORT when that is set.
#pragma once

#include <cstdint>
#include <string_view>

namespace kx {

class KXRegistry;

inline constexpr char kSettingsKey[] = "Software\\Korvex\\QuillcardV8";
inline constexpr char kPortValueName[] = "KXPORT";

// The decimal value of a text the way the C library reads an integer: optional leading white
// space and sign, then the leading digits (0 when there are none). A value beyond the 32-bit
// range is held at its limit.
std::int32_t DecimalValue(std::string_view text);

// environmentText is the value of KXPORT or null when it is unset; registry is the open
// settings key or null when it could not be opened. Registry failures leave the port as it was.
std::uint8_t ComPortSetting(const char* environmentText, KXRegistry* registry);

// ComPortSetting from this process's environment and the registry store. Never throws.
std::uint8_t ReadComPortSetting() noexcept;

}  // namespace kx
