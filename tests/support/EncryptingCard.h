// The card side of the card family's command encryption, for round-trip tests: answers START
// ENCRYPTION, recovers and checks every encrypted command, and encrypts its answers. Built
// from OpenSSL block ciphers, CMAC and CTR composed here (CBC with ciphertext stealing, EAX)
// and the checksums as their definition states them, never from the runtime's frame code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/SgLfsr.h"
#include "support/FakeReader.h"

namespace kx::test {

class EncryptingCard {
 public:
  // algorithm: the number the card answers (bit 3 cleared); key: the key bytes the card holds
  // (cut to the algorithm's length).
  EncryptingCard(std::uint8_t algorithm, Bytes key);

  // Answers one command as it arrives from the reader.
  Bytes Respond(const Bytes& command);

  // --- Script ---
  Bytes rb;                  // the card's random of START (4 or 8 bytes)
  bool answerNumber = true;  // DES: START answered with the algorithm byte and RB
  std::uint16_t startStatus = 0x9000;
  std::uint16_t endStatus = 0x9000;
  std::uint32_t polynomialA = 0, polynomialB = 0;  // shrinking generator
  Bytes nextData;                                  // data of the next answer
  std::uint16_t nextSw = 0x9000;
  bool tamper = false;  // corrupt the next encrypted answer once
  bool overT0 = false;  // OMAC and EAX: Le' replaces the tag's last bytes

  // --- Record ---
  bool active = false;
  // Each plain command recovered (in the form the host encrypted it); empty when the frame
  // failed a check (failure names it).
  std::vector<Bytes> commands;
  std::string failure;

 private:
  Bytes Start(const Bytes& command);
  Bytes RecoverCbc(const Bytes& command);
  Bytes RecoverOmac(const Bytes& command);
  Bytes RecoverEax(const Bytes& command);
  Bytes RecoverSg(const Bytes& command);
  Bytes AnswerCbc(const Bytes& data, std::uint16_t sw);
  Bytes AnswerOmac(const Bytes& data, std::uint16_t sw);
  Bytes AnswerEax(const Bytes& data, std::uint16_t sw);
  Bytes AnswerSg(const Bytes& data, std::uint16_t sw);
  std::size_t Block() const;
  std::string EcbName() const;
  Bytes EncryptBlock(const Bytes& block) const;
  Bytes DecryptBlock(const Bytes& block) const;
  Bytes CtsEncrypt(const Bytes& plain);
  Bytes CtsDecrypt(const Bytes& cipher);
  // EAX of data (encrypting or decrypting) under the current nonce with the given header;
  // returns the tag and moves the nonce on to it.
  Bytes Eax(Bytes& data, const Bytes& header, bool encrypt);
  void Fail(const std::string& why) {
    if (failure.empty()) failure = why;
  }

  std::uint8_t algorithm_;
  Bytes key_;
  Bytes chain_;  // CBC chaining value or EAX nonce
  SG_LFSR lfsr_;
};

// Reflected CRCs as defined for the card frames: value ^= byte, then 8 times value := value >> 1
// xor (odd ? polynomial : 0); initial value 0, no final XOR.
std::uint16_t OracleCrc16(const Bytes& data, std::uint16_t crc = 0);
std::uint32_t OracleCrc32(const Bytes& data, std::uint32_t crc = 0);

}  // namespace kx::test
