/*
 * Maps port numbers to reader kinds through kPortRanges and implements the standard factory, which
 * opens serial lines and hands model detection, PC/SC reader creation and simulated readers to
 * their own modules.
 */
#include "readers/ReaderFactory.h"

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/IFDPipeReader.h"
#include "readers/PcscReader.h"
#include "readers/PcscService.h"
#include "readers/ReaderDetection.h"
#include "readers/SerialPort.h"

namespace kx {

// Linear scan in table order, where the first range that holds the port wins. For example, port
// 150 gives kPcsc and port 5 matches no row, giving kInvalid.
ReaderKind PortKind(std::int32_t port) {
  for (const PortRange& range : kPortRanges) {
    if (port >= range.first && port <= range.last) return range.kind;
  }
  return ReaderKind::kInvalid;
}

StandardReaderFactory::StandardReaderFactory(PcscService& pcsc) : pcsc_(pcsc) {}

std::unique_ptr<SerialLine> StandardReaderFactory::OpenSerialPort(std::int32_t line) {
  auto port = std::make_unique<SerialPort>(line);
  // Only kSerialInUse means busy; every other failure of Open, such as a missing device or one
  // that is not a terminal, is reported as an invalid port.
  switch (port->Open()) {
    case kSerialOk:
      return port;
    case kSerialInUse:
      throw CommsException(swComPortBusy);
    default:
      throw CommsException(swInvalidComPort);
  }
}

// The port number is not needed because the model is read from the line itself.
std::unique_ptr<CardReader> StandardReaderFactory::CreateSerialReader(std::int32_t,
                                                                      SerialLine& line) {
  return DetectReader(line);
}

std::unique_ptr<CardReader> StandardReaderFactory::CreatePcscReader(std::int32_t port) {
  // The qualified name selects the namespace-level function, not this member.
  return kx::CreatePcscReader(pcsc_, port);
}

std::unique_ptr<CardReader> StandardReaderFactory::CreateSimulatedReader(std::int32_t port) {
  return std::make_unique<IFDPipeReader>(port);
}

PcscService& DefaultPcscService() {
  // Started at the first use of a PC/SC port or of the reader list.
  static PcscService pcsc;
  return pcsc;
}

ReaderFactory& DefaultReaderFactory() {
  // This function-local static is built on the first call, after the PC/SC static it refers to, so
  // it is destroyed before that service.
  static StandardReaderFactory factory(DefaultPcscService());
  return factory;
}

}  // namespace kx
