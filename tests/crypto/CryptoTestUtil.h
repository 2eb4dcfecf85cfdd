// Helpers shared by the cipher tests: hex conversion and the data folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx::test {

std::vector<std::uint8_t> Hex(const std::string& hex);
std::string ToHex(const std::uint8_t* data, std::size_t length);
inline std::string ToHex(const std::vector<std::uint8_t>& v) { return ToHex(v.data(), v.size()); }
std::string CryptoDataPath(const std::string& name);

}  // namespace kx::test

#include <map>

namespace kx::test {

// One record of a NIST CAVP response file: its KEY = VALUE lines and the [SECTION] it is in.
struct CavpRecord {
  std::string section;
  std::map<std::string, std::string> fields;
  std::vector<std::uint8_t> Bytes(const std::string& name) const { return Hex(fields.at(name)); }
};

std::vector<CavpRecord> ReadCavp(const std::string& name);

}  // namespace kx::test
