/*
 * Converts between hex text and bytes, builds paths under the source tree's tests/data/crypto
 * folder, and parses NIST CAVP response files from there into records. Each record holds its KEY =
 * VALUE fields and the [SECTION] it appeared in.
 */
#include "CryptoTestUtil.h"

#include <stdexcept>

namespace kx::test {

// Spaces are ignored anywhere, and both cases are accepted: "0a 1B" gives {0x0A, 0x1B}. Any other
// character, or an odd digit count, throws invalid_argument. Empty text gives an empty vector.
std::vector<std::uint8_t> Hex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  }
  return out;
}

// Two lowercase digits per byte, so Hex(ToHex(v)) == v.
std::string ToHex(const std::uint8_t* data, std::size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string CryptoDataPath(const std::string& name) {
  // KX_SOURCE_DIR has to be defined by the build.
  return std::string(KX_SOURCE_DIR) + "/tests/data/crypto/" + name;
}

}  // namespace kx::test

#include <fstream>

namespace kx::test {

std::vector<CavpRecord> ReadCavp(const std::string& name) {
  std::ifstream in(CryptoDataPath(name));
  if (!in) throw std::runtime_error("cannot open " + name);
  std::vector<CavpRecord> records;
  std::string section, line;
  CavpRecord current;
  // Stores the current record only if it has fields, then starts a fresh one in the current
  // section. This way repeated blank lines or headers add no empty records.
  auto flush = [&] {
    if (!current.fields.empty()) records.push_back(current);
    current = CavpRecord{section, {}};
  };
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') {
      if (line.empty()) flush();
      continue;
    }
    if (line[0] == '[') {
      flush();
      section = line.substr(1, line.find(']') - 1);
      current.section = section;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A COUNT key starts a new record even when no blank line comes before it. Within one record a
    // repeated key keeps the last value.
    if (key == "COUNT") flush();
    current.fields[key] = value;
  }
  // Keeps the last record when the file does not end with a blank line.
  flush();
  return records;
}

}  // namespace kx::test
