// The card kxvcard plays: its ATR, its UID and a table of APDU answers, set from options,
// script lines and control commands alike.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kx::tools {

class VirtualCard {
 public:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr std::size_t kMaxAtr = 33;
  static constexpr std::size_t kMaxUid = 10;

  // A response: bytes, or no answer at all.
  struct Response {
    Bytes bytes;
    bool hang = false;
  };

  Bytes atr;
  Bytes uid;
  // Keyed by the command's bytes held in a string: GCC 12 at -O3 warns falsely on comparing
  // byte vectors as map keys.
  std::map<std::string, Response> table;
  // INS EE commands come back XORed with this byte.
  std::optional<std::uint8_t> echoXor;

  // Applies one setting (keyword and value); returns an error text, or empty on success.
  std::string Setting(const std::string& keyword, const std::string& rest);
  // Applies one line "keyword value".
  std::string Line(const std::string& line);
  // The answer to a command: the table's, GET DATA UID (FF CA 00 00 Le), else 6D 00.
  Response Answer(const Bytes& apdu) const;

 private:
  // The data of a case 3 or 4 command, short or extended, XORed with the echo key.
  Response Echo(const Bytes& apdu) const;
};

}  // namespace kx::tools
