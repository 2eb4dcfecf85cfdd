#include "readers/ReaderFactory.h"

#include "base/Codes.h"
#include "base/Exceptions.h"

namespace kx {

ReaderKind PortKind(std::int32_t port) {
  if (port >= 1 && port <= 4) return ReaderKind::kSerial;
  if (port >= 100 && port <= 199) return ReaderKind::kPcsc;
  if (port >= 201 && port <= 204) return ReaderKind::kSimulatedContact;
  if (port >= 251 && port <= 254) return ReaderKind::kSimulatedRf;
  return ReaderKind::kInvalid;
}

namespace {

class BuiltinReaderFactory : public ReaderFactory {
 public:
  std::unique_ptr<SerialPort> OpenSerialPort(std::int32_t) override {
    throw CommsException(swNoCardReader);
  }
  std::unique_ptr<CardReader> CreateSerialReader(std::int32_t, SerialPort&) override {
    throw CommsException(swNoCardReader);
  }
  std::unique_ptr<CardReader> CreatePcscReader(std::int32_t) override {
    throw CommsException(swNoCardReader);
  }
  std::unique_ptr<CardReader> CreateSimulatedReader(std::int32_t) override {
    throw CommsException(swNoCardReader);
  }
};

}  // namespace

ReaderFactory& DefaultReaderFactory() {
  static BuiltinReaderFactory factory;
  return factory;
}

}  // namespace kx
