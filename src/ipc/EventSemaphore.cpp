/*
 * Keeps a named event as a file at IpcPath(name): Set creates it, Reset unlinks it, and IsSet and
 * Wait test whether it exists, so every process using the same name sees one state.
 */
#include "ipc/EventSemaphore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "ipc/IpcException.h"
#include "ipc/IpcPaths.h"

namespace kx::KXIPC {

namespace {

// How often a wait looks at the flag file.
constexpr std::chrono::milliseconds kPollInterval{5};

}  // namespace

EventSemaphore::EventSemaphore(const std::string& name) : name_(name) {
  if (name.empty() || name.size() > kMaxEventName) throw KxIpcParameterException();
  path_ = IpcPath(name);
}

bool EventSemaphore::IsSet() const { return ::access(path_.c_str(), F_OK) == 0; }

bool EventSemaphore::Wait(int timeoutMs) const {
  using Clock = std::chrono::steady_clock;
  // A negative timeout still yields a deadline, but the loop never consults it; a timeout of 0
  // tests the file once.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (IsSet()) return true;
    if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void EventSemaphore::Set() const {
  EnsureIpcDirectory();
  const int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw KxIpcUnexpectedSystemError(static_cast<std::uint32_t>(errno));
  ::close(fd);
}

void EventSemaphore::Reset() const {
  // ENOENT means the file is already gone, so resetting an unset event succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    throw KxIpcUnexpectedSystemError(static_cast<std::uint32_t>(errno));
  }
}

void EventSemaphore::Pulse() const {
  Set();
  Reset();
}

}  // namespace kx::KXIPC
