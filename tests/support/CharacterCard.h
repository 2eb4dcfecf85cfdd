// A card at the character level, for the readers that leave the card's protocol to the host:
// T=0 (header, procedure bytes, data, SW1 SW2), T=1 blocks with chaining both ways and IFS
// requests, and PPS right after the reset. Answers come from an EmulatedCard.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "support/EmulatedLine.h"

namespace kx {

// A card behind a reader: its ATR and its answers (data and SW1 SW2) to command APDUs.
struct EmulatedCard {
  Bytes atr = {0x3B, 0x00};
  // Default: READ BINARY (B0) answers Le bytes 00 01 02 ... and 9000; GET RESPONSE (C0) answers
  // Le bytes 80 81 ...; a command with data and INS 88 answers 61 10 (16 bytes waiting); any
  // other answers 9000.
  std::function<Bytes(const Bytes& apdu)> respond;
  Bytes Respond(const Bytes& apdu) const;
};

class CharacterCard {
 public:
  EmulatedCard card;
  bool t1 = false;              // the card runs T=1 blocks (else T=0 characters)
  int nullBytes = 0;            // 60 bytes before every procedure byte
  bool oneByteAtATime = false;  // T=0 data asked for byte by byte (complement of INS)
  std::size_t ifsd = 32;        // the most INF bytes the card sends in one block
  std::vector<Bytes> apdus;     // every command the card received

  // The card was reset: a new exchange starts (a PPS may come first).
  void Reset();
  // Takes one byte from the host and appends what the card answers to it.
  void Take(std::uint8_t b, Bytes& out);

 private:
  void TakeT0(std::uint8_t b, Bytes& out);
  void TakeT1(std::uint8_t b, Bytes& out);
  void Block(Bytes& out, std::uint8_t pcb, const Bytes& inf);
  void SendChunk(Bytes& out);
  void Procedure(Bytes& out, std::uint8_t procedure);

  bool fresh_ = true;  // nothing received since the reset
  Bytes pps_;
  Bytes in_;                // header or block collected so far
  Bytes data_;              // T=0 command data or T=1 chained command
  std::size_t expect_ = 0;  // T=0 data bytes still to come
  Bytes pending_;           // T=1 response still to send
  std::uint8_t ns_ = 0;
};

}  // namespace kx
