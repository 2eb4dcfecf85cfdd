/*
 * Configures a VirtualCard from setting lines and answers command APDUs from it. Answer tries an
 * exact table entry first, then GET DATA UID, then the XOR echo once a key is set, and otherwise
 * returns 6D 00.
 */
#include "tools/support/VirtualCard.h"

#include "tools/support/HexText.h"

namespace kx::tools {

std::string VirtualCard::Setting(const std::string& keyword, const std::string& rest) {
  if (keyword == "atr") {
    auto bytes = ParseHex(rest);
    if (!bytes || bytes->size() < 2 || bytes->size() > kMaxAtr)
      return "an ATR is 2 to 33 hex bytes";
    atr = *bytes;
  } else if (keyword == "uid") {
    auto bytes = ParseHex(rest);
    if (!bytes || bytes->empty() || bytes->size() > kMaxUid) return "a UID is 1 to 10 hex bytes";
    uid = *bytes;
  } else if (keyword == "apdu") {
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return "an APDU entry is 'CMD : RESP'";
    auto command = ParseHex(rest.substr(0, colon));
    const std::string responseText = Trim(rest.substr(colon + 1));
    if (!command || command->empty()) return "bad command bytes in APDU entry";
    Response response;
    if (responseText == "hang") {
      response.hang = true;
    } else {
      auto bytes = ParseHex(responseText);
      if (!bytes || bytes->size() < 2 || bytes->size() > 65535)
        return "a response is 2 to 65535 hex bytes, or 'hang'";
      response.bytes = *bytes;
    }
    // The table is keyed by the complete command bytes, Le included, so only an identical APDU
    // matches. A repeated command replaces its earlier entry.
    table[std::string(command->begin(), command->end())] = response;
  } else if (keyword == "echo") {
    auto bytes = ParseHex(rest);
    if (!bytes || bytes->size() != 1) return "the echo key is one hex byte";
    echoXor = bytes->front();
  } else {
    return "unknown setting '" + keyword + "'";
  }
  return std::string();
}

std::string VirtualCard::Line(const std::string& raw) {
  const std::string line = Trim(raw);
  const auto space = line.find_first_of(" \t");
  const std::string keyword = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  return Setting(keyword, rest);
}

VirtualCard::Response VirtualCard::Answer(const Bytes& apdu) const {
  if (auto it = table.find(std::string(apdu.begin(), apdu.end())); it != table.end())
    return it->second;
  // GET DATA UID: FF CA 00 00 Le (Le 0: the whole UID).
  if (apdu.size() == 5 && apdu[0] == 0xFF && apdu[1] == 0xCA && apdu[2] == 0 && apdu[3] == 0) {
    const std::size_t le = apdu[4];
    // A 7-byte UID asked for with Le 04 gets 6C 07, the length to ask with. Le 00, or Le of at
    // least the UID size, gets the whole UID and 90 00.
    if (le != 0 && le < uid.size()) return {{0x6C, static_cast<std::uint8_t>(uid.size())}};
    Bytes out = uid;
    out.push_back(0x90);
    out.push_back(0x00);
    return {out};
  }
  // Any key, 00 included, enables the echo, since the test is only whether a key was set.
  if (echoXor && apdu.size() >= 5 && apdu[1] == 0xEE) return Echo(apdu);
  return {{0x6D, 0x00}};
}

VirtualCard::Response VirtualCard::Echo(const Bytes& apdu) const {
  // In the short form, Lc is byte 4, data starts at byte 5 and Le is one byte. Lc 00 followed by
  // at least two more bytes is the extended form, with a two-byte Lc in bytes 5 and 6 and a
  // two-byte Le.
  std::size_t lc = apdu[4], start = 5, leBytes = 1;
  if (lc == 0 && apdu.size() >= 7) {
    lc = static_cast<std::size_t>(apdu[5]) << 8 | apdu[6];
    start = 7;
    leBytes = 2;
  }
  // The length must be exactly header plus data, with or without Le; a zero Lc or any other length
  // gets 67 00.
  if (lc == 0 || (apdu.size() != start + lc && apdu.size() != start + lc + leBytes)) {
    return {{0x67, 0x00}};
  }
  Bytes out(apdu.begin() + static_cast<std::ptrdiff_t>(start),
            apdu.begin() + static_cast<std::ptrdiff_t>(start + lc));
  // With key 0F, data 11 22 comes back as 1E 2D 90 00.
  for (std::uint8_t& b : out) b ^= *echoXor;
  out.push_back(0x90);
  out.push_back(0x00);
  return {out};
}
}  // namespace kx::tools
