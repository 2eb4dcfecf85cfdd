// Attaches the card readers to the machine: the manager that owns the reader of every port, and
// the time-out and release the machine asks of it.
#pragma once

#include <cstdint>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "machine/Machine.h"
#include "machine/ReaderPort.h"
#include "readers/CardReaderManager.h"

namespace kx {

class MachineReaders : public ReaderPort {
 public:
  // The readers of the ports come from the factory (the built-in reader kinds by default); it
  // must outlive this object.
  explicit MachineReaders(ReaderFactory& factory = DefaultReaderFactory()) : manager_(factory) {}

  void SetCardTimeout(std::int32_t ms) override { manager_.set_card_timeout(ms); }
  void ReleaseAllReaders() override { manager_.RemoveAllReaders(); }
  ProcessorCardReaderManager& manager() override { return manager_; }

 private:
  ProcessorCardReaderManager manager_;
};

// The manager of the machine's readers. A machine built without readers reaches no port: a card
// or reader call there fails as one on a port that does not exist.
inline ProcessorCardReaderManager& ReaderManager(TerminalMachine& machine) {
  if (machine.readers == nullptr) throw CommsException(swInvalidComPort);
  return machine.readers->manager();
}

}  // namespace kx
