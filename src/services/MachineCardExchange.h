// How the machine's own card traffic (the card command instruction and card files) reaches a
// reader: the reader of a port viewed as a processor-card reader, and the reader's command
// exchange with the machine's encryption parameters.
#pragma once

#include <cstdint>

namespace kx {

class TerminalMachine;
class ProcessorCardReader;

// The reader of the port; CommsException when there is none (swInvalidComPort, the reader
// kind's errors) or it is not a processor-card reader (swCardReaderError).
ProcessorCardReader& MachineReader(TerminalMachine& machine, std::int32_t port);

// Exchanges the command in buffer (length bytes) with the card: on return buffer holds the
// response and length its size, at most capacity bytes. Failures are CommsExceptions.
void ExchangeMachineCommand(TerminalMachine& machine, ProcessorCardReader& reader,
                            std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity);

}  // namespace kx
