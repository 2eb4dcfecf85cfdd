// Small helpers of the library tests: hex strings, the data folder, key = value records and a
// reproducible random source that records the size of every draw.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/RandomSource.h"

namespace kx::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

inline std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string DataPath(const std::string& name) {
  return std::string(KX_SOURCE_DIR) + "/tests/data/crypto/" + name;
}

// Records of KEY = VALUE lines separated by blank lines; # starts a comment.
inline std::vector<std::map<std::string, std::string>> ReadKeyValueRecords(
    const std::string& name) {
  std::ifstream in(DataPath(name));
  if (!in) throw std::runtime_error("cannot open " + name);
  std::vector<std::map<std::string, std::string>> records(1);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // CAVP files end lines in CR LF
    if (line.empty()) {
      if (!records.back().empty()) records.emplace_back();
      continue;
    }
    if (line[0] == '#') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    records.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (records.back().empty()) records.pop_back();
  return records;
}

class SeededRandom : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
  void Fill(std::uint8_t* out, std::size_t length) override {
    sizes.push_back(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(engine_());
  }
  std::vector<std::size_t> sizes;

 private:
  std::mt19937_64 engine_;
};

}  // namespace kx::test
