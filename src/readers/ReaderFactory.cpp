#include "readers/ReaderFactory.h"

#include "base/Codes.h"
#include "base/Exceptions.h"

namespace kx {

ReaderKind PortKind(std::int32_t port) {
  for (const PortRange& range : kPortRanges) {
    if (port >= range.first && port <= range.last) return range.kind;
  }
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
