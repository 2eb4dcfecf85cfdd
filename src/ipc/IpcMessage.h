// One length-prefixed IPC message: on the wire a u32 length (little-endian) and that many
// payload bytes. The message owns its payload; copies are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kx::KXIPC {

class IpcMessage {
 public:
  IpcMessage() = default;
  // An empty payload with room for capacity bytes; allocation failure throws
  // KxIpcMemoryAllocationException.
  explicit IpcMessage(std::size_t capacity);
  // A copy of the bytes.
  explicit IpcMessage(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const { return payload_.data(); }
  std::uint8_t* data() { return payload_.data(); }
  std::size_t length() const { return payload_.size(); }
  std::span<const std::uint8_t> bytes() const { return payload_; }
  // Sets the payload length (new bytes are 0); allocation failure as above.
  void Resize(std::size_t length);

 private:
  std::vector<std::uint8_t> payload_;
};

}  // namespace kx::KXIPC
