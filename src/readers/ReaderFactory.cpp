#include "readers/ReaderFactory.h"

#include "protocol/Codes.h"
#include "protocol/Exceptions.h"
#include "readers/PcscReader.h"
#include "readers/PcscService.h"

namespace kx {

ReaderKind PortKind(std::int32_t port) {
  if (port >= 1 && port <= 4) return ReaderKind::kSerial;
  if (port >= 100 && port <= 199) return ReaderKind::kPcsc;
  if (port >= 201 && port <= 204) return ReaderKind::kSimulatedContact;
  if (port >= 251 && port <= 254) return ReaderKind::kSimulatedRf;
  return ReaderKind::kInvalid;
}

StandardReaderFactory::StandardReaderFactory(PcscService& pcsc) : pcsc_(pcsc) {}

std::unique_ptr<SerialPort> StandardReaderFactory::OpenSerialPort(std::int32_t) {
  throw CommsException(swNoCardReader);
}

std::unique_ptr<CardReader> StandardReaderFactory::CreateSerialReader(std::int32_t, SerialPort&) {
  throw CommsException(swNoCardReader);
}

std::unique_ptr<CardReader> StandardReaderFactory::CreatePcscReader(std::int32_t port) {
  return kx::CreatePcscReader(pcsc_, port);
}

std::unique_ptr<CardReader> StandardReaderFactory::CreateSimulatedReader(std::int32_t) {
  throw CommsException(swNoCardReader);
}

ReaderFactory& DefaultReaderFactory() {
  // The process-wide PC/SC state, started at the first use of a PC/SC port.
  static PcscService pcsc;
  static StandardReaderFactory factory(pcsc);
  return factory;
}

}  // namespace kx
