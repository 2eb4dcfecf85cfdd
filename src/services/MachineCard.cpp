/*
 * Connects the card layer to a terminal machine. Encryption parameters are read and written in
 * place in the machine's data area. Readers are looked up by port and must be processor card
 * readers. MachineCard's selected port routes exchanges, protocol checks and encryption overheads.
 * InstallMachineServices builds the card layer, the file table and the system functions, then
 * stores them in the machine.
 */
#include "services/MachineCard.h"

#include <memory>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "cardlayer/CommandExchange.h"
#include "cardlayer/EncryptionAlgorithm.h"
#include "cardlayer/Encryptor.h"
#include "machine/Machine.h"
#include "readers/ProcessorCardReader.h"
#include "services/FileTable.h"
#include "services/MachineReaders.h"
#include "services/SystemFunctions.h"

namespace kx {

std::uint8_t* MachineEncryptionParameters::AlgorithmField() {
  // The start is widened to 64 bits before the offset is added; each field is a span of machine
  // memory of its own width: 1, 2, 4 and 4 bytes.
  return machine_.Span(std::uint64_t{machine_.dataStart} + sys::kAlgorithm, 1);
}
std::uint8_t* MachineEncryptionParameters::KeyField() {
  return machine_.Span(std::uint64_t{machine_.dataStart} + sys::kKeyNumber, 2);
}
std::uint8_t* MachineEncryptionParameters::PolynomialAField() {
  return machine_.Span(std::uint64_t{machine_.dataStart} + sys::kPolynomialA, 4);
}
std::uint8_t* MachineEncryptionParameters::PolynomialBField() {
  return machine_.Span(std::uint64_t{machine_.dataStart} + sys::kPolynomialB, 4);
}
const std::uint8_t* MachineEncryptionParameters::GetKey(int number, std::uint32_t& length) {
  const TerminalMachine::KeyRef key = machine_.GetKey(static_cast<std::uint8_t>(number));
  // length is set even when the key has no address and null is returned.
  length = key.length;
  return key.address == 0 ? nullptr : machine_.Span(key.address, key.length);
}
std::uint32_t MachineEncryptionParameters::GetKeyLength(int number) {
  return machine_.GetKeyLength(static_cast<std::uint8_t>(number));
}

ProcessorCardReader& MachineProcessorReader(TerminalMachine& machine, std::int32_t port) {
  // A reader of another type for the port gives null here, which becomes a CommsException with
  // swCardReaderError.
  auto* reader = dynamic_cast<ProcessorCardReader*>(ReaderManager(machine).GetReader(port));
  if (reader == nullptr) throw CommsException(swCardReaderError);
  return *reader;
}

void MachineCard::Exchange(ProcessorCardReader& reader, std::uint8_t* buffer, std::uint16_t& length,
                           std::uint16_t capacity) {
  ExchangeCommand(reader, params_, buffer, length, capacity);
}

void MachineCard::SelectReader(std::int32_t port) {
  Reader(port);
  selectedPort_ = port;
}

bool MachineCard::SelectedUsesT0() {
  const T0T1Protocol* protocol = Reader(selectedPort_).protocol();
  // True only when the reader has a protocol and that protocol is not T=1.
  return protocol != nullptr && protocol->IsT1 == 0;
}

CardPort::Overhead MachineCard::EncryptionOverhead(std::uint32_t lc, std::int32_t le) {
  const EncryptionAlgorithm* algorithm = ReaderEncryptor(Reader(selectedPort_)).algorithm();
  // With no algorithm a default-constructed Overhead is returned.
  if (algorithm == nullptr) return {};
  return {algorithm->CommandOverhead(lc, le), algorithm->ResponseOverhead(le)};
}

void MachineCard::Exchange(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  Exchange(Reader(selectedPort_), buffer, length, capacity);
}

MachineCard& CardLayer(TerminalMachine& machine) {
  auto* card = dynamic_cast<MachineCard*>(machine.card.get());
  if (card == nullptr) throw FatalError("Internal error: the machine has no card layer");
  return *card;
}

void InstallMachineServices(TerminalMachine& machine) {
  auto card = std::make_unique<MachineCard>(machine);
  // The reference is taken before the move; the MachineCard keeps its address after ownership
  // passes to the machine, so the FileTable can hold it.
  MachineCard& cardLayer = *card;
  machine.card = std::move(card);
  auto files = std::make_unique<FileTable>(machine, cardLayer);
  // SystemFunctions is built from *files before files is moved into the machine, since files is
  // null after the move.
  machine.systemFunctions = std::make_unique<SystemFunctions>(*files);
  machine.files = std::move(files);
}

}  // namespace kx
