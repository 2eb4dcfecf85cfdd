/*
 * Owns the readers of one machine, kept in a vector sorted by port and looked up by binary search.
 * GetReader returns the held reader, or has CreateReader build one through the factory according
 * to the port's kind, then opens it and inserts it at its sorted place. Serial readers share
 * `serial_ports_`, one line per slot at index port - 1, opened on first use and closed when their
 * reader is removed or fails to open. RemoveReader takes a reader out before telling the listener
 * and powering it down, so the vector never holds a reader that is being deleted.
 */
#include "readers/CardReaderManager.h"

#include <algorithm>
#include <exception>

#include "base/Codes.h"
#include "base/Exceptions.h"

namespace kx {

namespace {

// The line number that the internal error of a duplicate reader reports.
constexpr int kDuplicateReaderLine = 255;

// Binary search on the readers' ports, which is correct only while `readers_` stays in ascending
// port order. For ports {1, 3, 202}, port 3 gives the iterator at 3, and port 2 gives the same
// iterator as the insertion point.
template <typename Readers>
auto LowerBound(Readers& readers, std::int32_t port) {
  return std::ranges::lower_bound(readers, port, {},
                                  [](const std::unique_ptr<CardReader>& r) { return r->port(); });
}

}  // namespace

CardReaderManager::CardReaderManager(ReaderFactory& factory) : factory_(factory) {}

// A failing reader during teardown would otherwise leave the destructor with an exception.
CardReaderManager::~CardReaderManager() {
  try {
    RemoveAllReaders();
  } catch (...) {
    // A reader that fails to power down while the manager goes away has nobody to tell.
  }
}

CardReader* CardReaderManager::FindReader(std::int32_t port) const {
  auto it = LowerBound(readers_, port);
  // The lower bound only proves the port is absent when it is the end or holds a larger port. For
  // {1, 3} and port 2 it points at 3, so the result is null.
  return it != readers_.end() && (*it)->port() == port ? it->get() : nullptr;
}

std::unique_ptr<CardReader> CardReaderManager::CreateReader(std::int32_t port) {
  switch (PortKind(port)) {
    case ReaderKind::kSerial: {
      // The line is opened only when the slot is empty; otherwise the open line in that slot is
      // used as it is.
      auto& line = serial_ports_[port - 1];
      if (!line) line = factory_.OpenSerialPort(port);
      if (!line) throw KX_INTERNAL_ERROR("Reader");
      return factory_.CreateSerialReader(port, *line);
    }
    case ReaderKind::kPcsc:
      return factory_.CreatePcscReader(port);
    case ReaderKind::kSimulatedContact:
    case ReaderKind::kSimulatedRf:
      return factory_.CreateSimulatedReader(port);
    case ReaderKind::kInvalid:
      break;
  }
  // Reached for kInvalid and for any kind the switch does not list.
  throw CommsException(swInvalidComPort);
}

CardReader* CardReaderManager::GetReader(std::int32_t port) {
  if (CardReader* reader = FindReader(port)) return reader;
  // Refused before any factory call, so an invalid port opens no line.
  if (PortKind(port) == ReaderKind::kInvalid) throw CommsException(swInvalidComPort);

  std::unique_ptr<CardReader> reader;
  try {
    reader = CreateReader(port);
    if (!reader) throw KX_INTERNAL_ERROR("Reader");
    reader->set_port(port);
    reader->set_manager(this);
    reader->OpenReader();
  } catch (...) {
    reader.reset();
    if (PortKind(port) == ReaderKind::kSerial) serial_ports_[port - 1].reset();
    throw;
  }

  auto it = LowerBound(readers_, port);
  // The search is repeated after OpenReader, and a reader found there for the same port is
  // reported as InternalError with kDuplicateReaderLine. The new reader is then deleted when
  // `reader` goes out of scope.
  if (it != readers_.end() && (*it)->port() == port) {
    throw InternalError(kDuplicateReaderLine, "Reader");
  }
  CardReader* result = reader.get();
  // Inserting at the lower bound keeps the ascending order the searches rely on.
  readers_.insert(it, std::move(reader));
  return result;
}

void CardReaderManager::RemoveReader(std::int32_t port) {
  std::unique_ptr<CardReader> reader;
  auto it = LowerBound(readers_, port);
  // The reader is erased before any call that can throw, so it has left the manager even when
  // PowerDown fails.
  if (it != readers_.end() && (*it)->port() == port) {
    reader = std::move(*it);
    readers_.erase(it);
  }
  // The reader powers down while its serial line is still open; both go whatever happens.
  std::exception_ptr failure;
  if (reader) {
    if (removal_listener_ != nullptr) removal_listener_->ReaderRemoved(*reader);
    try {
      reader->PowerDown();
    } catch (...) {
      failure = std::current_exception();
    }
    reader.reset();
  }
  // Runs even when no reader was held for the port, and before the rethrow, so the line is always
  // closed.
  if (PortKind(port) == ReaderKind::kSerial) serial_ports_[port - 1].reset();
  if (failure) std::rethrow_exception(failure);
}

void CardReaderManager::RemoveAllReaders() {
  std::exception_ptr failure;
  // Each RemoveReader erases the front reader before anything can throw, so the loop shrinks on
  // every pass and ends. Since the front holds the smallest port, removal goes in ascending order.
  while (!readers_.empty()) {
    try {
      RemoveReader(readers_.front()->port());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void CardReaderManager::NotifyReaders(std::uint8_t code, std::int32_t excludedPort) {
  for (const PortRange& range : kPortRanges) {
    if (!range.notified) continue;
    for (std::int32_t port = range.first; port <= range.last; ++port) {
      // Only exceptions derived from std::exception are swallowed; any other kind propagates and
      // stops the remaining notifications.
      if (port == excludedPort) continue;
      CardReader* reader = FindReader(port);
      if (reader == nullptr) continue;
      // A notification is advice: a reader that cannot take it neither fails the reader that
      // relayed it nor keeps the others from theirs.
      try {
        reader->NotifyReader(code);
      } catch (const std::exception&) {
      }
    }
  }
}

SerialLine* CardReaderManager::serial_port(std::int32_t line) const {
  // Any line outside 1..4, such as 0, gives null instead of an index outside the array.
  return line >= 1 && line <= 4 ? serial_ports_[line - 1].get() : nullptr;
}

}  // namespace kx
