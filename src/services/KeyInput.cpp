#include "services/KeyInput.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/Exceptions.h"
#include "services/TerminalMode.h"

namespace kx {

KeyInput::KeyInput(int fd, KeyDecoder::Mode mode, bool terminal)
    : fd_(fd), terminal_(terminal), decoder_(mode) {}

KeyInput::~KeyInput() { Stop(); }

void KeyInput::Start(KeyQueue& queue) {
  Stop();
  queue_ = &queue;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw KX_INTERNAL_ERROR("Wintext");
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  ended_ = false;
  stopping_ = false;
  if (terminal_) rawMode_ = terminal_mode::EnterKeyInput(fd_);
  threadDue_ = true;
}

void KeyInput::StartThreadIfDue() {
  if (!threadDue_) return;
  threadDue_ = false;
  try {
    thread_ = std::thread(&KeyInput::Run, this);
  } catch (const std::system_error&) {
    Stop();
    throw KX_INTERNAL_ERROR("Wintext");
  }
}

void KeyInput::Run() {
  auto emit = [this](std::uint16_t code) { Emit(code); };
  for (;;) {
    int timeout = -1;
    bool full = false;
    {
      std::lock_guard lock(readMutex_);
      if (ended_) return;
      full = RoomLocked() == 0;
      if (decoder_.Pending()) timeout = kEscapeDelayMs;
    }
    if (full) {
      // The rest of the input waits where it is (pipe, file, terminal) until keys are read.
      queue_->WaitForRoom(stopping_);
      if (stopping_) return;
      continue;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
      if (stopping_) return;
      continue;  // Pump() left a sequence pending: wait again with the escape delay
    }
    std::lock_guard lock(readMutex_);
    if (n == 0) {
      decoder_.Flush(emit);  // a lone ESC: the Esc key
    } else if (fds[0].revents & POLLNVAL) {
      ended_ = true;
    } else if (!ReadAvailableLocked()) {
      return;
    }
  }
}

std::size_t KeyInput::RoomLocked() const {
  // Every byte gives at most one code, the bytes held by the decoder included: taking no more
  // bytes than this leaves every code a place in the queue.
  const int room = queue_->Room() - static_cast<int>(decoder_.PendingSize());
  return room > 0 ? static_cast<std::size_t>(room) : 0;
}

bool KeyInput::ReadAvailableLocked() {
  auto emit = [this](std::uint16_t code) { Emit(code); };
  for (;;) {
    const std::size_t room = RoomLocked();
    if (room == 0) return true;
    // Check again under the lock: Pump() may have taken the bytes since the thread's poll.
    pollfd fd{fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    if (fd.revents & POLLNVAL) {
      ended_ = true;
      return false;
    }
    std::uint8_t bytes[256];
    const std::size_t wanted = std::min(sizeof bytes, room);
    const ssize_t n = ::read(fd_, bytes, wanted);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      decoder_.Flush(emit);
      ended_ = true;
      return false;
    }
    decoder_.Feed({bytes, static_cast<std::size_t>(n)}, emit);
    if (static_cast<std::size_t>(n) < wanted) return true;
  }
}

void KeyInput::Pump() {
  if (queue_ == nullptr) return;
  StartThreadIfDue();
  std::lock_guard lock(readMutex_);
  if (ended_) return;
  ReadAvailableLocked();
  // The thread may be waiting without a timeout: wake it so that a lone ESC taken here still
  // becomes the Esc key after the delay.
  if (decoder_.Pending()) Wake();
}

void KeyInput::Wake() noexcept {
  if (wakeWrite_ < 0) return;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &byte, 1);
}

bool KeyInput::Ended() const {
  std::lock_guard lock(readMutex_);
  return ended_;
}

void KeyInput::Stop() noexcept {
  threadDue_ = false;
  stopping_ = true;
  Wake();
  if (queue_ != nullptr) queue_->WakeRoomWaiters();
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (...) {
      // join() fails only for a thread that is not joinable: nothing left to wait for.
    }
  }
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  wakeRead_ = wakeWrite_ = -1;
  stopping_ = false;
  if (rawMode_) {
    terminal_mode::LeaveKeyInput();
    rawMode_ = false;
  }
}

}  // namespace kx
