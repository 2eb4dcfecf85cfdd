// The port table and the one place where readers are made by kind.
#pragma once

#include <cstdint>
#include <memory>

#include "readers/CardReader.h"
#include "readers/SerialLine.h"

namespace kx {

// The kind of reader a port number selects.
enum class ReaderKind {
  kInvalid,           // rejected with swInvalidComPort
  kSerial,            // 1..4: a reader on COM1..COM4
  kPcsc,              // 100: the default PC/SC reader; 101..199: PC/SC reader port - 100
  kSimulatedContact,  // 201..204
  kSimulatedRf,       // 251..254
};

// The port numbers of each reader kind, in ascending order: the one table of them. A new
// reader kind is one row here plus its class.
struct PortRange {
  std::int32_t first;
  std::int32_t last;
  ReaderKind kind;
  bool notified;  // NotifyReaders reaches its readers
};
inline constexpr PortRange kPortRanges[] = {
    {1, 4, ReaderKind::kSerial, true},
    {100, 199, ReaderKind::kPcsc, false},
    {201, 204, ReaderKind::kSimulatedContact, true},
    {251, 254, ReaderKind::kSimulatedRf, true},
};

ReaderKind PortKind(std::int32_t port);

// Makes the readers of each kind. The manager validates the port, owns what is returned and
// sets the reader's port and manager before calling OpenReader.
class ReaderFactory {
 public:
  virtual ~ReaderFactory() = default;

  // Opens serial line COM<line> (1..4). Access denied throws swComPortBusy, any other failure
  // swInvalidComPort.
  virtual std::unique_ptr<SerialLine> OpenSerialPort(std::int32_t line) = 0;
  // Detects the reader model on an open line and creates its driver, which keeps a pointer to
  // the line.
  virtual std::unique_ptr<CardReader> CreateSerialReader(std::int32_t port, SerialLine& line) = 0;
  // Ports 100..199: the PC/SC reader at position port - 100 of the reader list (0 is the
  // default reader); a port beyond the list throws swNoCardReader.
  virtual std::unique_ptr<CardReader> CreatePcscReader(std::int32_t port) = 0;
  // Ports 201..204 and 251..254.
  virtual std::unique_ptr<CardReader> CreateSimulatedReader(std::int32_t port) = 0;
};

class PcscService;

// The reader kinds of the runtime; PC/SC readers come from the given service. A kind that is
// not there answers swNoCardReader, as a missing reader does.
class StandardReaderFactory : public ReaderFactory {
 public:
  explicit StandardReaderFactory(PcscService& pcsc);
  std::unique_ptr<SerialLine> OpenSerialPort(std::int32_t line) override;
  std::unique_ptr<CardReader> CreateSerialReader(std::int32_t port, SerialLine& line) override;
  std::unique_ptr<CardReader> CreatePcscReader(std::int32_t port) override;
  std::unique_ptr<CardReader> CreateSimulatedReader(std::int32_t port) override;

 private:
  PcscService& pcsc_;
};

// The process-wide PC/SC state (reader list, default reader), shared by the factory and the
// program's reader-list calls.
PcscService& DefaultPcscService();
// The process-wide factory: the standard kinds over the process-wide PC/SC state.
ReaderFactory& DefaultReaderFactory();

}  // namespace kx
