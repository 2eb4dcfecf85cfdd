#include "services/KeyQueue.h"

#include <chrono>

namespace kx {

void KeyQueue::Push(std::uint16_t code, int repeat) {
  {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < repeat && count_ < kCapacity; ++i) {
      codes_[(head_ + count_) % kCapacity] = code;
      ++count_;
    }
  }
  arrived_.notify_all();
}

bool KeyQueue::WaitLocked(std::unique_lock<std::mutex>& lock, std::uint32_t timeoutMs) {
  auto ready = [&] { return count_ > 0; };
  if (timeoutMs == kInfinite) {
    arrived_.wait(lock, ready);
  } else {
    arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  }
  return count_ > 0;
}

std::uint16_t KeyQueue::Pop(std::uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!WaitLocked(lock, timeoutMs)) return 0;
  const std::uint16_t code = codes_[head_];
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return code;
}

bool KeyQueue::Wait(std::uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  return WaitLocked(lock, timeoutMs);
}

int KeyQueue::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void KeyQueue::Clear() {
  std::lock_guard lock(mutex_);
  head_ = 0;
  count_ = 0;
}

}  // namespace kx
