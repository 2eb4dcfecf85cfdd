/*
 * Builds and resizes message payloads, mapping bad_alloc and length_error from the vector into
 * KxIpcMemoryAllocationException.
 */
#include "ipc/IpcMessage.h"

#include <new>
#include <stdexcept>

#include "ipc/IpcException.h"

namespace kx::KXIPC {

IpcMessage::IpcMessage(std::size_t capacity) {
  try {
    payload_.reserve(capacity);
  } catch (const std::bad_alloc&) {
    throw KxIpcMemoryAllocationException();
  } catch (const std::length_error&) {
    throw KxIpcMemoryAllocationException();
  }
}

// Delegating to the capacity constructor makes allocation failure throw the IPC exception; assign
// then fits the reserved room.
IpcMessage::IpcMessage(std::span<const std::uint8_t> bytes) : IpcMessage(bytes.size()) {
  payload_.assign(bytes.begin(), bytes.end());
}

void IpcMessage::Resize(std::size_t length) {
  try {
    payload_.resize(length);
  } catch (const std::bad_alloc&) {
    throw KxIpcMemoryAllocationException();
  } catch (const std::length_error&) {
    throw KxIpcMemoryAllocationException();
  }
}

}  // namespace kx::KXIPC
