#include "cardlayer/ProcessorCardInterface.h"

#include "base/ByteOrder.h"
#include "base/Codes.h"
#include "base/Exceptions.h"

namespace kx {

ProcessorCardInterface::ProcessorCardInterface(ReaderFactory& factory)
    : ProcessorCardReaderManager(factory) {}

// The parameters are destroyed before the manager's readers; they unlink the active encryptor
// first, so no encryptor is left pointing at them.
ProcessorCardInterface::~ProcessorCardInterface() = default;

std::uint8_t* ProcessorCardInterface::PolynomialAField() {
  be::Store32(polynomialA_.data(), PolynomialA());
  return polynomialA_.data();
}

std::uint8_t* ProcessorCardInterface::PolynomialBField() {
  be::Store32(polynomialB_.data(), PolynomialB());
  return polynomialB_.data();
}

ProcessorCardReader& ProcessorCardInterface::PortReader() {
  auto* reader = dynamic_cast<ProcessorCardReader*>(GetReader(static_cast<std::int32_t>(Port)));
  if (reader == nullptr) throw CommsException(swCardReaderError);
  return *reader;
}

void ProcessorCardInterface::ResetCard() {
  LastStatus = 0x9000;
  PortReader().ColdReset();
}

}  // namespace kx
