// The one exchange step every command to a processor card passes through: card check, case
// classification, command encryption around the reader's transmission, and the rewrite of a
// successful status word against the Le the command asked for.
#pragma once

#include <cstdint>

#include "readers/ProcessorCardReader.h"

namespace kx {

class EncryptionParameters;

// Sends the command in buffer (length bytes) through the reader and its encryptor and leaves
// the response (data, SW1 SW2) in buffer, length = response length. params supplies the keys.
// Throws CommsException: swCardNotReset unless the card is reset, the parsing errors, reader
// and protocol errors, and encryption errors.
void ExchangeCommand(ProcessorCardReader& reader, EncryptionParameters& params,
                     std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity);

// With the command's Le (-1: none): a response ending 9000 or 61xx gets 9000 when it carries
// exactly Le data bytes (256 for Le 0), else 61 and the low byte of its data length. Other
// status words and responses shorter than 2 bytes are left alone.
void RewriteStatusAgainstLe(std::uint8_t* response, std::uint16_t length, std::int32_t le);

}  // namespace kx
