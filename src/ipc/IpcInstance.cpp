/*
 * Carries IPC over Unix stream sockets at IpcPath(pipeName): IpcServer binds and listens there,
 * sets the "<name> Server" event and wraps each accepted socket in an IpcInstance through Adopt,
 * while a client IpcInstance waits for that event before connecting. A message is a 4-byte length
 * stored with le::Store32, followed by the payload. Waits of an IpcInstance test the "<name>
 * Cancel" event between short polls and end with KxIpcOperationCanceled once it is set.
 */
#include "ipc/IpcInstance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/ByteOrder.h"
#include "ipc/IpcException.h"
#include "ipc/IpcPaths.h"

namespace kx::KXIPC {

namespace {

// A wait without limit still wakes this often to look at the Cancel event.
constexpr int kCancelCheckMs = 50;
// How often Connect looks for the Server and Cancel events.
constexpr std::chrono::milliseconds kEventPoll{5};
// Limit of a payload read once its length has arrived.
constexpr int kPayloadLimitMs = 150;
// What a cut message leaves behind is read and dropped: at most this much, for this long.
constexpr std::size_t kDiscardBytes = 4096;
constexpr int kDiscardMs = 100;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// -1 stands for no limit; otherwise the result is an absolute steady-clock time, e.g. a 200 ms
// timeout at NowMs 1000 gives 1200.
std::int64_t Deadline(int timeoutMs) { return timeoutMs < 0 ? -1 : NowMs() + timeoutMs; }

std::uint32_t Errno() { return static_cast<std::uint32_t>(errno); }

// The socket address of a pipe; a path the address cannot hold is a parameter error.
sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  // The path and its terminating NUL, copied below, must both fit, hence >= rather than >.
  if (path.size() >= sizeof address.sun_path) throw KxIpcParameterException();
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

void CheckPipeName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPipeName) throw KxIpcParameterException();
}

}  // namespace

// The comma expression runs CheckPipeName before pipe_name_ is copied, so an empty or too long
// name throws KxIpcParameterException.
IpcInstance::IpcInstance(bool client, const std::string& pipeName)
    : client_(client),
      pipe_name_((CheckPipeName(pipeName), pipeName)),
      server_event_(pipeName + " Server"),
      cancel_event_(pipeName + " Cancel") {}

IpcInstance::~IpcInstance() { Disconnect(); }

// Wraps a descriptor returned by accept4; the instance takes it over and closes it in Disconnect
// or its destructor.
std::unique_ptr<IpcInstance> IpcInstance::Adopt(const std::string& pipeName, int fd) {
  auto instance = std::make_unique<IpcInstance>(false, pipeName);
  instance->fd_ = fd;
  return instance;
}

// Polls the two events every 5 ms; connect errors map ENOENT or ECONNREFUSED to not found, which
// covers a Server flag file left behind by a server that is gone, and EAGAIN to already exists.
void IpcInstance::Connect(int timeoutMs) {
  if (connected()) throw KxIpcInvalidState();
  const std::int64_t deadline = Deadline(timeoutMs);
  for (;;) {
    // The Cancel event is looked at itself: the Server event stays set while the server runs
    // and says nothing about a cancellation.
    if (cancel_event_.IsSet()) throw KxIpcOperationCanceled();
    if (server_event_.IsSet()) break;
    if (deadline >= 0 && NowMs() >= deadline) throw KxIpcOperationTimedOut();
    std::this_thread::sleep_for(kEventPoll);
  }
  const sockaddr_un address = Address(IpcPath(pipe_name_));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw KxIpcOpenFailed(Errno());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == ENOENT || error == ECONNREFUSED) throw KxIpcOpenFailedNotFound(error);
    if (error == EAGAIN) throw KxIpcOpenFailedAlreadyExists(error);
    throw KxIpcOpenFailed(static_cast<std::uint32_t>(error));
  }
  fd_ = fd;
}

void IpcInstance::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int IpcInstance::RequireConnection() const {
  if (fd_ < 0) throw KxIpcInvalidState();
  return fd_;
}

// Polls in slices of at most 50 ms, testing the Cancel event between them; with 120 ms left the
// slices are 50, 50 and 20, after which it throws KxIpcOperationTimedOut.
void IpcInstance::WaitReady(short events, std::int64_t deadlineMs) {
  for (;;) {
    if (cancel_event_.IsSet()) throw KxIpcOperationCanceled();
    int slice = kCancelCheckMs;
    if (deadlineMs >= 0) {
      const std::int64_t left = deadlineMs - NowMs();
      if (left <= 0) throw KxIpcOperationTimedOut();
      slice = static_cast<int>(std::min<std::int64_t>(left, kCancelCheckMs));
    }
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, slice);
    if (ready > 0) return;  // ready, or an error or hang-up that the next call reports
    if (ready < 0 && errno != EINTR) throw KxIpcUnexpectedSystemError(Errno());
  }
}

void IpcInstance::Send(const std::uint8_t* bytes, std::size_t count, int timeoutMs) {
  const int fd = RequireConnection();
  if (bytes == nullptr && count != 0) throw KxIpcParameterException();
  const std::int64_t deadline = Deadline(timeoutMs);
  std::size_t done = 0;
  while (done < count) {
    WaitReady(POLLOUT, deadline);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; MSG_DONTWAIT lets a
    // short write return, and the loop sends the rest from done.
    const ssize_t n = ::send(fd, bytes + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw KxIpcTransmissionFailed(Errno());
    }
    done += static_cast<std::size_t>(n);
  }
}

// Returns as soon as any bytes arrive, possibly fewer than capacity; ReadExactly loops over it for
// a full count.
std::size_t IpcInstance::Receive(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) {
  const int fd = RequireConnection();
  if (buffer == nullptr || capacity == 0) throw KxIpcParameterException();
  const std::int64_t deadline = Deadline(timeoutMs);
  for (;;) {
    WaitReady(POLLIN, deadline);
    const ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) throw KxIpcTransmissionFailed();  // the peer closed the connection
    if (errno != EINTR && errno != EAGAIN) throw KxIpcTransmissionFailed(Errno());
  }
}

void IpcInstance::ReadExactly(std::uint8_t* buffer, std::size_t count, int timeoutMs) {
  const std::int64_t deadline = Deadline(timeoutMs);
  std::size_t done = 0;
  while (done < count) {
    int left = -1;
    // Each Receive gets only what is left of the one deadline, so the whole read keeps to
    // timeoutMs; -1 passes through as no limit.
    if (deadline >= 0) left = static_cast<int>(std::max<std::int64_t>(deadline - NowMs(), 0));
    if (deadline >= 0 && left == 0) throw KxIpcOperationTimedOut();
    done += Receive(buffer + done, count - done, left);
  }
}

// Drains at most 4096 bytes in at most 100 ms after a cut payload, so that less of its remainder
// is later read as the next length prefix.
void IpcInstance::DiscardPending() {
  std::array<std::uint8_t, 512> sink{};
  std::size_t dropped = 0;
  const std::int64_t deadline = NowMs() + kDiscardMs;
  try {
    while (dropped < kDiscardBytes) {
      const std::int64_t left = deadline - NowMs();
      if (left <= 0) break;
      dropped += Receive(sink.data(), std::min(sink.size(), kDiscardBytes - dropped),
                         static_cast<int>(left));
    }
  } catch (const KxIpcException&) {
    // Nothing more, or the connection ended: the message is lost either way.
  }
}

void IpcInstance::SendMessage(std::span<const std::uint8_t> payload, int timeoutMs) {
  if (payload.size() > 0xFFFFFFFFu) throw KxIpcParameterException();
  IpcMessage wire(4 + payload.size());
  wire.Resize(4 + payload.size());
  le::Store32(wire.data(), static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(wire.data() + 4, payload.data(), payload.size());
  Send(wire.data(), wire.length(), timeoutMs);
}

IpcMessage IpcInstance::ReceiveMessage(int timeoutMs, std::size_t maxLength) {
  RequireConnection();
  std::array<std::uint8_t, 4> prefix{};
  ReadExactly(prefix.data(), prefix.size(), timeoutMs);
  const std::uint32_t length = le::Load32(prefix.data());
  // The announced length is checked before anything is allocated for it.
  if (length > maxLength) throw KxIpcMessageTooLong();
  IpcMessage message(length);
  message.Resize(length);
  // Once the prefix has arrived the payload gets at most 150 ms: a timeout of 1000 gives 150, 80
  // gives 80, and -1 stays without limit.
  const int payloadLimit = timeoutMs >= kPayloadLimitMs ? kPayloadLimitMs : timeoutMs;
  try {
    if (length > 0) ReadExactly(message.data(), length, payloadLimit);
  } catch (const KxIpcOperationCanceled&) {
    throw;
  } catch (const KxIpcException& e) {
    DiscardPending();
    throw KxIpcTransmissionFailed(e.code());
  }
  return message;
}

IpcServer::IpcServer(const std::string& pipeName)
    : pipe_name_((CheckPipeName(pipeName), pipeName)),
      path_(IpcPath(pipeName)),
      server_event_(pipeName + " Server") {
  // Address runs before the socket is created, so a path too long throws before any descriptor is
  // opened.
  const sockaddr_un address = Address(path_);
  EnsureIpcDirectory();
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw KxIpcOpenFailed(Errno());
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(fd_, raw, sizeof address) != 0) {
    const int error = errno;
    bool replaced = false;
    if (error == EADDRINUSE) {
      // A socket file is there: a live server answers, a stale one refuses and is replaced.
      const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool live = probe >= 0 && ::connect(probe, raw, sizeof address) == 0;
      if (probe >= 0) ::close(probe);
      // Only a file that refuses a connection is unlinked and bound again; if the unlink or the
      // second bind fails, the first bind's errno is reported.
      if (!live && ::unlink(path_.c_str()) == 0) replaced = ::bind(fd_, raw, sizeof address) == 0;
      if (live) {
        ::close(fd_);
        throw KxIpcOpenFailedAlreadyExists(static_cast<std::uint32_t>(error));
      }
    }
    if (!replaced) {
      ::close(fd_);
      throw KxIpcOpenFailed(static_cast<std::uint32_t>(error));
    }
  }
  // On listen failure the socket file just bound is removed as well.
  if (::listen(fd_, 8) != 0) {
    const std::uint32_t error = Errno();
    ::close(fd_);
    ::unlink(path_.c_str());
    throw KxIpcOpenFailed(error);
  }
  // The Server event is set only after listen succeeds, so a client leaving its wait in Connect
  // finds a listening socket.
  server_event_.Set();
}

IpcServer::~IpcServer() {
  ::close(fd_);
  ::unlink(path_.c_str());
  try {
    server_event_.Reset();
  } catch (const KxIpcException&) {
    // The flag file cannot go: a client then finds no socket behind it, which it reports.
  }
}

// Waits with poll alone, without the Cancel event; a negative timeout waits without limit, and a
// timeout, a poll error or a failed accept4 all return nullptr.
std::unique_ptr<IpcInstance> IpcServer::Accept(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeoutMs);
  if (ready <= 0) return nullptr;
  const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return nullptr;
  return IpcInstance::Adopt(pipe_name_, client);
}

}  // namespace kx::KXIPC
