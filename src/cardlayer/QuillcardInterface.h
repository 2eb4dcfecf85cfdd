// The card family's system commands of class C0: one operation per command, each filling its
// command template, exchanging it and unpacking the answer. Failures are the CommsExceptions of
// the command layer: a card status other than 9000 or 61xx is thrown with its own value, a data
// field or a one-byte length above 255 is swCommandTooLong before anything is sent, and an
// answer that does not fit the caller's buffer is swResponseTooLong.
//
// Which reader the commands reach stays with the derived class (CardCommandChannel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cardlayer/CardCommandChannel.h"

namespace kx {

class QuillcardInterface : public CardCommandChannel {
 public:
  // Component types (P1 of CREATE COMPONENT and FIND COMPONENT).
  static constexpr std::uint8_t kFile = 0x10;
  static constexpr std::uint8_t kAccessRule = 0x20;
  static constexpr std::uint8_t kPrivilege = 0x30;
  static constexpr std::uint8_t kFlag = 0x40;
  static constexpr std::uint8_t kKey = 0x70;

  // Names are NUL-terminated; they travel without the terminator.
  void NameCommand(const char* name);  // A0
  std::uint16_t CreateComponent(std::uint8_t type, const char* name,
                                std::span<const std::uint8_t> attributes,
                                std::span<const std::uint8_t> data);                 // A2
  void DeleteComponent(std::uint16_t id);                                            // A4
  void WriteAttributes(std::uint16_t id, std::span<const std::uint8_t> attributes);  // A6
  // All response data into out; returns their length.
  std::size_t ReadAttributes(std::uint16_t id, std::span<std::uint8_t> out);  // A8
  void WriteData(std::uint16_t id, std::span<const std::uint8_t> data);       // AA
  std::size_t ReadData(std::uint16_t id, std::span<std::uint8_t> out);        // AC
  std::uint16_t FindComponent(std::uint8_t type, const char* name);           // AE
  // The name, NUL-terminated in out; returns its length.
  std::size_t ComponentName(std::uint16_t id, std::span<char> out);  // B0
  void GrantPrivilege(std::uint16_t id, const char* privilege);      // B2
  void AuthenticateFile(std::uint16_t id, std::uint8_t byte, const char* name,
                        std::span<const std::uint8_t> signature);  // B4
  // Le is the capacity's low byte; the answer must be whole 16-bit words, at most `capacity`
  // of them unless it is 0 (else swUnexpectedResponse), and fit `words`, which receives them
  // in host order. Returns the number of words.
  std::size_t ListWords(std::uint8_t byte, const char* name, std::uint32_t capacity,
                        std::span<std::uint16_t> words);  // B6
  void LoadSequence(std::uint8_t phase);                  // B8
  // Key identifier 0 ends secure transport, whatever the other arguments.
  void SecureTransport(std::uint16_t keyId, std::uint8_t algorithm,
                       std::span<const std::uint8_t> data);                     // BA
  void WriteCardConfig(std::uint8_t item, std::span<const std::uint8_t> data);  // BC
  // The answer as a NUL-terminated string in out; returns its length.
  std::size_t NumberCommand(std::uint8_t number, std::span<char> out);  // BE
};

}  // namespace kx
