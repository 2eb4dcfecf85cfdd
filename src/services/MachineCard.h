// The machine's own card traffic (the card command instruction and the card files): the reader
// of a port viewed as a processor-card reader, and its command exchange with the machine's
// encryption parameters. Installed in the machine as its CardPort.
#pragma once

#include <cstdint>

#include "cardlayer/EncryptionParameters.h"
#include "machine/CardPort.h"

namespace kx {

class TerminalMachine;
class ProcessorCardReader;

// The machine's own encryption parameters: the system variables Algorithm, KeyNumber and the
// two polynomials, and the program's key table.
class MachineEncryptionParameters : public EncryptionParameters {
 public:
  explicit MachineEncryptionParameters(TerminalMachine& machine) : machine_(machine) {}
  std::uint8_t* AlgorithmField() override;
  std::uint8_t* KeyField() override;
  std::uint8_t* PolynomialAField() override;
  std::uint8_t* PolynomialBField() override;
  const std::uint8_t* GetKey(int number, std::uint32_t& length) override;
  std::uint32_t GetKeyLength(int number) override;

 private:
  TerminalMachine& machine_;
};

// The reader of the port as a processor-card reader: CommsException when there is none
// (swInvalidComPort, the reader kind's errors) or it is another kind (swCardReaderError).
ProcessorCardReader& MachineProcessorReader(TerminalMachine& machine, std::int32_t port);

class MachineCard : public CardPort {
 public:
  explicit MachineCard(TerminalMachine& machine) : machine_(machine), params_(machine) {}

  // --- CardPort ---
  void SelectReader(std::int32_t port) override;
  bool SelectedUsesT0() override;
  Overhead EncryptionOverhead(std::uint32_t lc, std::int32_t le) override;
  void Exchange(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override;

  // The machine's encryption parameters: the key list, the command interpretation switch (also
  // for encryptors installed directly on a reader).
  MachineEncryptionParameters& parameters() { return params_; }

  // The reader of the port (MachineProcessorReader).
  ProcessorCardReader& Reader(std::int32_t port) { return MachineProcessorReader(machine_, port); }
  // Exchanges the command with the card in the reader (CommsException, SMException).
  void Exchange(ProcessorCardReader& reader, std::uint8_t* buffer, std::uint16_t& length,
                std::uint16_t capacity);

 private:
  TerminalMachine& machine_;
  MachineEncryptionParameters params_;
  std::int32_t selectedPort_ = 0;
};

// The card layer installed in the machine; a FatalError when none is.
MachineCard& CardLayer(TerminalMachine& machine);

// Installs the card layer, the file table and the system functions over it in the machine.
void InstallMachineServices(TerminalMachine& machine);

}  // namespace kx
