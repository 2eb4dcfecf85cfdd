#include "services/MachineCard.h"

#include <memory>

#include "machine/Machine.h"
#include "protocol/Codes.h"
#include "protocol/Exceptions.h"
#include "readers/ProcessorCardReader.h"
#include "services/FileTable.h"

namespace kx {

ProcessorCardReader& MachineCard::Reader(std::int32_t port) {
  auto* reader = dynamic_cast<ProcessorCardReader*>(machine_.readers.GetReader(port));
  if (reader == nullptr) throw CommsException(swCardReaderError);
  return *reader;
}

void MachineCard::Exchange(ProcessorCardReader& reader, std::uint8_t* buffer, std::uint16_t& length,
                           std::uint16_t capacity) {
  reader.CheckCard();
  if (reader.state() != kCardReset) throw CommsException(swCardNotReset);
  reader.Transmit(buffer, length, capacity);
}

void MachineCard::SelectReader(std::int32_t port) {
  Reader(port);
  selectedPort_ = port;
}

bool MachineCard::SelectedUsesT0() {
  const T0T1Protocol* protocol = Reader(selectedPort_).protocol();
  return protocol != nullptr && protocol->IsT1 == 0;
}

CardPort::Overhead MachineCard::EncryptionOverhead(std::uint32_t, std::int32_t) { return {}; }

void MachineCard::Exchange(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) {
  Exchange(Reader(selectedPort_), buffer, length, capacity);
}

void InstallMachineServices(TerminalMachine& machine) {
  auto card = std::make_unique<MachineCard>(machine);
  MachineCard& cardLayer = *card;
  machine.card = std::move(card);
  machine.files = std::make_unique<FileTable>(machine, cardLayer);
}

}  // namespace kx
