/*
 * Runs one command through the reader's encryptor. It checks that the card is reset and the
 * command fits, and notes the caller's Le. It marks T=1 when no protocol is known, lets the
 * encryptor rewrite the command, and transmits and decrypts only if the encryptor did not answer
 * itself. When the reader asks, the success status is then reset against that Le.
 */
#include "cardlayer/CommandExchange.h"

#include "cardlayer/EncryptionParameters.h"
#include "cardlayer/Encryptor.h"
#include "protocol/Codes.h"
#include "protocol/CommandApdu.h"
#include "protocol/Exceptions.h"

namespace kx {

void RewriteStatusAgainstLe(std::uint8_t* response, std::uint16_t length, std::int32_t le) {
  if (le < 0 || length < 2) return;
  std::uint8_t* sw = response + length - 2;
  if (!((sw[0] == 0x90 && sw[1] == 0x00) || sw[0] == 0x61)) return;
  const std::uint32_t data = length - 2u;
  // Example: Le 16 with 10 data bytes gives 61 0A. Le 0 matches 256 data bytes.
  if (data == static_cast<std::uint32_t>(le) || (data == 256 && le == 0)) {
    sw[0] = 0x90;
    sw[1] = 0x00;
  } else {
    sw[0] = 0x61;
    sw[1] = static_cast<std::uint8_t>(data);
  }
}

void ExchangeCommand(ProcessorCardReader& reader, EncryptionParameters& params,
                     std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  reader.CheckCard();
  if (reader.state() != kCardReset) throw CommsException(swCardNotReset);
  if (length > capacity) throw CommsException(swCommandTooLong);
  // Le is read before the encryptor rewrites the command.
  const std::int32_t le = ParseCommandApdu(buffer, length).Le;

  Encryptor& encryptor = ReaderEncryptor(reader);
  const T0T1Protocol* protocol = reader.protocol();
  encryptor.set_protocol_is_t1(protocol == nullptr || protocol->IsT1 != 0);
  encryptor.ProcessCommand(params, buffer, length, capacity);
  if (!encryptor.answeredLocally()) {
    reader.Transmit(buffer, length, capacity);
    if (length > capacity) throw CommsException(swResponseTooLong);
    encryptor.ProcessResponse(params, buffer, length);
  }
  if (reader.CheckResponseLength) RewriteStatusAgainstLe(buffer, length, le);
}

}  // namespace kx
