/*
 * Resolves a port to its processor-card reader and runs one command exchange on it. Both failures
 * surface as CommsException, and MachineReader must succeed before ExchangeMachineCommand can be
 * called.
 */
#include "services/MachineCardExchange.h"

#include "machine/Machine.h"
#include "protocol/Codes.h"
#include "protocol/Exceptions.h"
#include "readers/ProcessorCardReader.h"

namespace kx {

ProcessorCardReader& MachineReader(TerminalMachine& machine, std::int32_t port) {
  auto* reader = dynamic_cast<ProcessorCardReader*>(machine.readers.GetReader(port));
  if (reader == nullptr) throw CommsException(swCardReaderError);
  return *reader;
}

void ExchangeMachineCommand(TerminalMachine&, ProcessorCardReader& reader, std::uint8_t* buffer,
                            std::uint16_t& length, std::uint16_t capacity) {
  reader.CheckCard();
  // Transmission happens only in the kCardReset state that remains after CheckCard.
  if (reader.state() != kCardReset) throw CommsException(swCardNotReset);
  reader.Transmit(buffer, length, capacity);
}

}  // namespace kx
