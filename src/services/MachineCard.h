// The machine's own card traffic (the card command instruction and the card files): the reader
// of a port viewed as a processor-card reader, and its command exchange with the machine's
// encryption parameters. Installed in the machine as its CardPort.
#pragma once

#include <cstdint>

#include "machine/CardPort.h"

namespace kx {

class TerminalMachine;
class ProcessorCardReader;

class MachineCard : public CardPort {
 public:
  explicit MachineCard(TerminalMachine& machine) : machine_(machine) {}

  // --- CardPort ---
  void SelectReader(std::int32_t port) override;
  bool SelectedUsesT0() override;
  Overhead EncryptionOverhead(std::uint32_t lc, std::int32_t le) override;
  void Exchange(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;

  // The reader of the port; CommsException when there is none (swInvalidComPort, the reader
  // kind's errors) or it is not a processor-card reader (swCardReaderError).
  ProcessorCardReader& Reader(std::int32_t port);
  // Exchanges the command with the card in the reader (CommsException, SMException).
  void Exchange(ProcessorCardReader& reader, std::uint8_t* buffer, std::uint16_t& length,
                std::uint16_t capacity);

 private:
  TerminalMachine& machine_;
  std::int32_t selectedPort_ = 0;
};

// Installs the card layer and the file table in the machine.
void InstallMachineServices(TerminalMachine& machine);

}  // namespace kx
