// One end of an IPC conversation over a Unix-domain stream socket. A client waits for the
// server's "<pipe> Server" event, then connects to the socket of the pipe name; a server end
// comes from IpcServer::Accept. Every wait takes a timeout in milliseconds (negative: no limit)
// and ends early, with KxIpcOperationCanceled, when the "<pipe> Cancel" event is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ipc/EventSemaphore.h"
#include "ipc/IpcMessage.h"

namespace kx::KXIPC {

class IpcInstance {
 public:
  // Largest payload ReceiveMessage accepts unless told otherwise.
  static constexpr std::size_t kDefaultMaxMessage = std::size_t{1} << 20;

  // Prepares the endpoint; nothing is opened yet. An empty pipe name or one above 128
  // characters throws KxIpcParameterException.
  IpcInstance(bool client, const std::string& pipeName);
  // Closes the connection.
  ~IpcInstance();
  IpcInstance(const IpcInstance&) = delete;
  IpcInstance& operator=(const IpcInstance&) = delete;

  // Client: waits up to the timeout for the Server event (the Cancel event ends the wait with
  // KxIpcOperationCanceled, the time limit with KxIpcOperationTimedOut), then connects. No
  // socket, or nobody listening on it: KxIpcOpenFailedNotFound. A socket path too long for the
  // system: KxIpcParameterException. Connecting twice: KxIpcInvalidState.
  void Connect(int timeoutMs);
  // Closes the connection, if any.
  void Disconnect();
  bool connected() const { return fd_ >= 0; }
  // The socket, for waiting on it together with other descriptors; -1 when not connected.
  int fd() const { return fd_; }

  // Writes all count bytes (looping over partial writes) within the timeout. A closed peer or
  // a failed write is KxIpcTransmissionFailed; no SIGPIPE is ever raised.
  void Send(const std::uint8_t* bytes, std::size_t count, int timeoutMs);
  // Reads what arrives, at least one byte and at most capacity, and returns the count. End of
  // file is KxIpcTransmissionFailed.
  std::size_t Receive(std::uint8_t* buffer, std::size_t capacity, int timeoutMs);
  // Sends the u32 length (little-endian) and the payload with one write.
  void SendMessage(std::span<const std::uint8_t> payload, int timeoutMs);
  void SendMessage(const IpcMessage& message, int timeoutMs) {
    SendMessage(message.bytes(), timeoutMs);
  }
  // Receives one message. A length above maxLength is KxIpcMessageTooLong (a kind of
  // KxIpcTransmissionFailed) before any allocation; a payload cut short (end of file, or the
  // time limit, which is at most 150 ms for the payload once the length has come when the
  // timeout is 150 ms or more) is KxIpcTransmissionFailed after whatever is still pending was
  // read and dropped.
  IpcMessage ReceiveMessage(int timeoutMs, std::size_t maxLength = kDefaultMaxMessage);

  const std::string& pipe_name() const { return pipe_name_; }
  bool is_client() const { return client_; }
  const EventSemaphore& server_event() const { return server_event_; }
  const EventSemaphore& cancel_event() const { return cancel_event_; }

  // Server side: an endpoint for an accepted socket, which it owns.
  static std::unique_ptr<IpcInstance> Adopt(const std::string& pipeName, int fd);

 private:
  // Waits until the socket is ready for events (POLLIN or POLLOUT) or the deadline passes.
  void WaitReady(short events, std::int64_t deadlineMs);
  void ReadExactly(std::uint8_t* buffer, std::size_t count, int timeoutMs);
  void DiscardPending();
  int RequireConnection() const;

  bool client_;
  std::string pipe_name_;
  EventSemaphore server_event_;
  EventSemaphore cancel_event_;
  int fd_ = -1;
};

// The server end of a pipe: listens on its socket, sets the Server event while it listens
// and removes both when it goes.
class IpcServer {
 public:
  // A socket path too long: KxIpcParameterException. Another live server on the same name:
  // KxIpcOpenFailedAlreadyExists. A stale socket left by a dead server is replaced.
  explicit IpcServer(const std::string& pipeName);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The next connection, or null when none came within the timeout.
  std::unique_ptr<IpcInstance> Accept(int timeoutMs);

 private:
  std::string pipe_name_;
  std::string path_;
  EventSemaphore server_event_;
  int fd_ = -1;
};

}  // namespace kx::KXIPC
