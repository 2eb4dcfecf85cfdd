// The settings of the card simulator kxsim: the card it plays (ATR, UID, ATQA, SAK, ATS, the
// APDU table), the faults armed and the versions it announces, set from options, script lines
// and control commands alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tools/support/SimulatedCard.h"

namespace kx::tools {

struct Version {
  std::uint8_t major;
  std::uint8_t minor;
};

// "MAJ.MIN" with both parts 0..255.
std::optional<Version> ParseVersion(const std::string& text);

class SimulatorSettings {
 public:
  int port = 201;
  bool inverse = false;
  bool inserted = true;
  bool verbose = false;
  Version version{7, 20};
  Version minTerminal{8, 39};
  kx::tools::ApduTable table;
  kx::tools::Faults faults;
  Bytes atr = {0x3B, 0x00};
  Bytes uid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  std::optional<Bytes> atqa;
  std::uint8_t sak = 0x20;
  Bytes ats = {0x05, 0x78, 0x80, 0x70, 0x02};

  bool rf() const { return port > 250; }

  void Note(const std::string& text) const {
    if (verbose) std::fprintf(stderr, "kxsim COM%d: %s\n", port, text.c_str());
  }

  // Applies one setting (a keyword and its value); returns an error text, or empty.
  std::string Setting(const std::string& keyword, const std::string& rest);
  // Applies one line "keyword value".
  std::string Line(const std::string& raw);
};

}  // namespace kx::tools
