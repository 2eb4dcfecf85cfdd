/*
 * Each system command fills a text template through SendCommand, whose optional third argument is
 * the expected answer length (Le). ParseResponse then unpacks the answer into the caller's
 * outputs, or only checks the status when given nullptr. ListWords instead reads Buffer and
 * ResponseSize directly. Lengths are checked here before sending, so an oversize field fails
 * without reaching the card.
 */
#include "cardlayer/QuillcardInterface.h"

#include <cstring>

#include "base/Codes.h"
#include "base/Exceptions.h"

namespace kx {
namespace {

// A length that travels in one byte; a longer field could not be described: swCommandTooLong.
std::uint32_t LengthByte(std::size_t length) {
  // Example: a 300-character name throws here, so the card never sees a length byte that wrapped
  // to 44.
  if (length > 255) throw CommsException(swCommandTooLong);
  return static_cast<std::uint32_t>(length);
}

// Gives the exact length for a %*s field; unlike LengthByte it allows anything up to the channel
// buffer size.
std::uint32_t Count(std::span<const std::uint8_t> bytes) {
  // Above 255 the template layer refuses the data field; the count only has to stay exact.
  if (bytes.size() > CardCommandChannel::kBufferSize) throw CommsException(swCommandTooLong);
  return static_cast<std::uint32_t>(bytes.size());
}

}  // namespace

void QuillcardInterface::NameCommand(const char* name) {
  SendCommand("0xC0 0xA0 0 0 %s", {name});
  ParseResponse(nullptr);
}

std::uint16_t QuillcardInterface::CreateComponent(std::uint8_t type, const char* name,
                                                  std::span<const std::uint8_t> attributes,
                                                  std::span<const std::uint8_t> data) {
  // The name and the attributes each follow a one-byte length, while data has none and runs to the
  // end. For example, name "AB" with 3 attribute bytes and 4 data bytes gives 02 'A' 'B' 03, then
  // the 7 bytes. Le 2 asks for the new component's 16-bit identifier.
  SendCommand("0xC0 0xA2 %c 0 %c %s %c %*s %*s",
              {type, LengthByte(std::strlen(name)), name, LengthByte(attributes.size()),
               Count(attributes), attributes.data(), Count(data), data.data()},
              2);
  std::uint16_t id = 0;
  ParseResponse("%h", {&id});
  return id;
}

void QuillcardInterface::DeleteComponent(std::uint16_t id) {
  SendCommand("0xC0 0xA4 %h", {id});
  ParseResponse(nullptr);
}

void QuillcardInterface::WriteAttributes(std::uint16_t id,
                                         std::span<const std::uint8_t> attributes) {
  SendCommand("0xC0 0xA6 %h %*s", {id, Count(attributes), attributes.data()});
  ParseResponse(nullptr);
}

std::size_t QuillcardInterface::ReadAttributes(std::uint16_t id, std::span<std::uint8_t> out) {
  // Le 0 with %b and a ByteSink: the answer is copied into out and its size is stored in length;
  // an answer larger than out fails rather than being truncated.
  SendCommand("0xC0 0xA8 %h", {id}, 0);
  std::size_t length = 0;
  ParseResponse("%b", {ByteSink{out.data(), out.size(), &length}});
  return length;
}

void QuillcardInterface::WriteData(std::uint16_t id, std::span<const std::uint8_t> data) {
  SendCommand("0xC0 0xAA %h %*s", {id, Count(data), data.data()});
  ParseResponse(nullptr);
}

std::size_t QuillcardInterface::ReadData(std::uint16_t id, std::span<std::uint8_t> out) {
  SendCommand("0xC0 0xAC %h", {id}, 0);
  std::size_t length = 0;
  ParseResponse("%b", {ByteSink{out.data(), out.size(), &length}});
  return length;
}

std::uint16_t QuillcardInterface::FindComponent(std::uint8_t type, const char* name) {
  // Unlike CreateComponent, the name goes without a length byte, as the rest of the data field.
  SendCommand("0xC0 0xAE %c 0 %s", {type, name}, 2);
  std::uint16_t id = 0;
  ParseResponse("%h", {&id});
  return id;
}

std::size_t QuillcardInterface::ComponentName(std::uint16_t id, std::span<char> out) {
  SendCommand("0xC0 0xB0 %h", {id}, 0);
  ParseResponse("%s", {TextSink{out.data(), out.size()}});
  // Relies on the TextSink having NUL-terminated out within its size.
  return std::strlen(out.data());
}

void QuillcardInterface::GrantPrivilege(std::uint16_t id, const char* privilege) {
  SendCommand("0xC0 0xB2 %h %s", {id, privilege});
  ParseResponse(nullptr);
}

void QuillcardInterface::AuthenticateFile(std::uint16_t id, std::uint8_t byte, const char* name,
                                          std::span<const std::uint8_t> signature) {
  SendCommand("0xC0 0xB4 %h %c %c %s %*s",
              {id, byte, LengthByte(std::strlen(name)), name, Count(signature), signature.data()});
  ParseResponse(nullptr);
}

std::size_t QuillcardInterface::ListWords(std::uint8_t byte, const char* name,
                                          std::uint32_t capacity, std::span<std::uint16_t> words) {
  // Only the low byte goes out as Le, but the checks below use the full capacity: capacity 300
  // sends Le 44 and still allows up to 300 words.
  SendCommand("0xC0 0xB6 %c 0 %s", {byte, name}, capacity & 0xFF);
  const auto size = static_cast<std::size_t>(ResponseSize);
  const std::size_t count = size / 2;
  // Example: 6 answer bytes give 3 words, while 5 bytes fail as an odd count. LastStatus is set
  // before each throw so the stored status matches the exception.
  if (size % 2 != 0 || (capacity != 0 && count > capacity)) {
    LastStatus = swUnexpectedResponse;
    throw CommsException(swUnexpectedResponse);
  }
  if (count > words.size()) {
    LastStatus = swResponseTooLong;
    throw CommsException(swResponseTooLong);
  }
  for (std::size_t i = 0; i < count; ++i)
    words[i] = static_cast<std::uint16_t>(Buffer[2 * i] << 8 | Buffer[2 * i + 1]);
  return count;
}

void QuillcardInterface::LoadSequence(std::uint8_t phase) {
  SendCommand("0xC0 0xB8 %c 0", {phase});
  ParseResponse(nullptr);
}

void QuillcardInterface::SecureTransport(std::uint16_t keyId, std::uint8_t algorithm,
                                         std::span<const std::uint8_t> data) {
  // Key 0 sends the bare header, with the algorithm and data unused.
  if (keyId == 0) {
    SendCommand("0xC0 0xBA 0 0");
  } else {
    SendCommand("0xC0 0xBA %h %c %*s", {keyId, algorithm, Count(data), data.data()});
  }
  ParseResponse(nullptr);
}

void QuillcardInterface::WriteCardConfig(std::uint8_t item, std::span<const std::uint8_t> data) {
  SendCommand("0xC0 0xBC %c 0 %*s", {item, Count(data), data.data()});
  ParseResponse(nullptr);
}

std::size_t QuillcardInterface::NumberCommand(std::uint8_t number, std::span<char> out) {
  SendCommand("0xC0 0xBE %c 0", {number}, 0);
  ParseResponse("%s", {TextSink{out.data(), out.size()}});
  return std::strlen(out.data());
}

}  // namespace kx
