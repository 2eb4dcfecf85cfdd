// Attaches the card readers to the machine: the manager that owns the reader of every port, and
// the time-out and release the machine asks of it.
#pragma once

#include <cstdint>

#include "machine/ReaderPort.h"
#include "readers/CardReaderManager.h"

namespace kx {

class MachineReaders : public ReaderPort {
 public:
  void SetCardTimeout(std::int32_t ms) override { manager_.set_card_timeout(ms); }
  void ReleaseAllReaders() override { manager_.RemoveAllReaders(); }
  ProcessorCardReaderManager& manager() { return manager_; }

 private:
  ProcessorCardReaderManager manager_;
};

}  // namespace kx
