// What the machine needs of the card readers: the card response time-out SYSCALL 0 sets, and
// releasing every reader at program end, at reset and at shutdown. The readers live in
// readers/; the machine only points to them.
#pragma once

#include <cstdint>

namespace kx {

class ProcessorCardReaderManager;

class ReaderPort {
 public:
  virtual ~ReaderPort() = default;
  // Lower bound in ms for the waiting times of the transmission protocols.
  virtual void SetCardTimeout(std::int32_t ms) = 0;
  // Powers down and removes every reader. A reader failing to power down does not stop the
  // others; the failure may propagate afterwards as CommsException.
  virtual void ReleaseAllReaders() = 0;
  // The manager itself, for the services above the machine that open, use and remove the
  // readers of the program's ports (card commands, card files, terminal calls, libraries).
  virtual ProcessorCardReaderManager& manager() = 0;
};

}  // namespace kx
