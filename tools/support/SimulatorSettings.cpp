/*
 * Turns one settings line into a change of a SimulatorSettings field. Line splits the line into a
 * keyword and a value, and Setting checks the value and writes the field, the APDU table or the
 * fault counts only when the check passes. Every failure comes back as an error text and leaves
 * the settings as they were; ParseVersion reads MAJ.MIN versions.
 */
#include "tools/support/SimulatorSettings.h"

#include <cstdlib>

#include "protocol/Atr.h"
#include "tools/support/HexText.h"

namespace kx::tools {

std::optional<Version> ParseVersion(const std::string& text) {
  unsigned major = 0, minor = 0;
  char extra = 0;
  // The trailing %c makes sscanf return 3 when anything follows the minor number, so "7.20x" is
  // refused along with "7" and "x.1".
  if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &extra) != 2 || major > 255 ||
      minor > 255)
    return std::nullopt;
  return Version{static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor)};
}

std::string SimulatorSettings::Setting(const std::string& keyword, const std::string& rest) {
  // Shared check for hex values: the parsed length must lie in low..high, and into is written only
  // on success.
  auto bytes = [&](std::size_t low, std::size_t high, Bytes& into) -> std::string {
    auto parsed = ParseHex(rest);
    if (!parsed || parsed->size() < low || parsed->size() > high) {
      return keyword + " needs " + std::to_string(low) + " to " + std::to_string(high) +
             " hex bytes";
    }
    into = *parsed;
    return std::string();
  };
  if (keyword == "atr") {
    Bytes value;
    std::string error = bytes(2, kx::kMaxAtrLength, value);
    if (error.empty() && !kx::ValidateAtr(value)) error = "the ATR is not a valid ATR";
    if (error.empty()) atr = value;
    return error;
  }
  if (keyword == "uid") {
    Bytes value;
    std::string error = bytes(4, 10, value);
    // The range 4..10 still admits lengths such as 5 or 8, so a second check lets only 4, 7 and 10
    // through.
    if (error.empty() && value.size() != 4 && value.size() != 7 && value.size() != 10)
      error = "a UID has 4, 7 or 10 bytes";
    if (error.empty()) uid = value;
    return error;
  }
  if (keyword == "atqa") {
    Bytes value;
    std::string error = bytes(2, 2, value);
    if (error.empty()) atqa = value;
    return error;
  }
  if (keyword == "sak") {
    Bytes value;
    std::string error = bytes(1, 1, value);
    if (error.empty()) sak = value[0];
    return error;
  }
  if (keyword == "ats") {
    Bytes value;
    std::string error = bytes(1, 254, value);
    if (error.empty()) ats = value;
    return error;
  }
  if (keyword == "apdu") return table.Add(rest);
  if (keyword == "echo") {
    Bytes value;
    std::string error = bytes(1, 1, value);
    if (error.empty()) table.SetEcho(value[0]);
    return error;
  }
  if (keyword == "fault") {
    // The fault name ends at the first space, tab or colon, so "NAME : 3" arms three uses and a
    // bare "NAME" arms one.
    const auto space = rest.find_first_of(" \t:");
    const std::string name = rest.substr(0, space);
    int count = 1;
    if (space != std::string::npos) {
      char* end = nullptr;
      const std::string text = Trim(rest.substr(space + 1));
      const long v = std::strtol(text.c_str(), &end, 10);
      // An empty count, trailing characters or a count outside 1..1000000 is refused; Arm adds to
      // any count already armed.
      if (text.empty() || *end != '\0' || v < 1 || v > 1000000) return "bad fault count";
      count = static_cast<int>(v);
    }
    for (const auto& f : kx::tools::kFaultNames) {
      if (name == f.name) {
        faults.Arm(f.fault, count);
        return std::string();
      }
    }
    return "unknown fault '" + name + "'";
  }
  return "unknown setting '" + keyword + "'";
}

std::string SimulatorSettings::Line(const std::string& raw) {
  const std::string line = Trim(raw);
  const auto space = line.find_first_of(" \t");
  const std::string keyword = line.substr(0, space);
  // An empty or blank line yields an empty keyword, which Setting reports as an unknown setting.
  const std::string rest = space == std::string::npos ? "" : Trim(line.substr(space + 1));
  return Setting(keyword, rest);
}

}  // namespace kx::tools
