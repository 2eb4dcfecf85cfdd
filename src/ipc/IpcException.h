// The exceptions of the IPC library. Each carries a u32 code: the system error (errno) behind
// the failure, or 0. Name() gives the class name, for messages and tests.
#pragma once

#include <cstdint>
#include <exception>

namespace kx::KXIPC {

class KxIpcException : public std::exception {
 public:
  explicit KxIpcException(std::uint32_t code = 0) : code_(code) {}
  std::uint32_t code() const noexcept { return code_; }
  virtual const char* Name() const noexcept { return "KxIpcException"; }
  const char* what() const noexcept override { return Name(); }

 private:
  std::uint32_t code_;
};

#define KX_IPC_EXCEPTION(name, base)                             \
  class name : public base {                                     \
   public:                                                       \
    using base::base;                                            \
    const char* Name() const noexcept override { return #name; } \
  }

// A socket cannot be opened or created.
KX_IPC_EXCEPTION(KxIpcOpenFailed, KxIpcException);
// Nobody serves the socket (no file, or no listener behind it).
KX_IPC_EXCEPTION(KxIpcOpenFailedNotFound, KxIpcOpenFailed);
// The server cannot take another connection now.
KX_IPC_EXCEPTION(KxIpcOpenFailedAlreadyExists, KxIpcOpenFailed);
// Connecting twice, or sending or receiving without a connection.
KX_IPC_EXCEPTION(KxIpcInvalidState, KxIpcException);
// A missing or too long name, a missing buffer.
KX_IPC_EXCEPTION(KxIpcParameterException, KxIpcException);
// A message buffer cannot be allocated.
KX_IPC_EXCEPTION(KxIpcMemoryAllocationException, KxIpcException);
// A wait or an I/O operation did not finish in time.
KX_IPC_EXCEPTION(KxIpcOperationTimedOut, KxIpcException);
// The cancel event was set while waiting.
KX_IPC_EXCEPTION(KxIpcOperationCanceled, KxIpcException);
// Kept for the family's completeness: the socket layer has no pending results to ask for.
KX_IPC_EXCEPTION(KxIpcOperationPending, KxIpcException);
// A read or write failed, the peer closed the connection, or a message was cut short or
// announced a length beyond what the receiver accepts.
KX_IPC_EXCEPTION(KxIpcTransmissionFailed, KxIpcException);
// A received message announced a length beyond what the receiver accepts; nothing of it was
// read past the length.
KX_IPC_EXCEPTION(KxIpcMessageTooLong, KxIpcTransmissionFailed);
// Any other system failure.
KX_IPC_EXCEPTION(KxIpcUnexpectedSystemError, KxIpcException);

#undef KX_IPC_EXCEPTION

}  // namespace kx::KXIPC
