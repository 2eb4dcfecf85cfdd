/*
 * A fixed ring of kCapacity codes under one mutex: head_ is the oldest entry and count_ the number
 * held, so a new code goes to slot (head_ + count_) % kCapacity. Push signals arrived_ for Pop and
 * Wait, while Pop and Clear signal room_ for a producer blocked in WaitForRoom.
 */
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
  // The notify comes after the lock is released, so a woken waiter can take the mutex at once.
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
  // Notified only when the count drops to exactly half, 257 to 256, where WaitForRoom's condition
  // turns true; Clear covers emptying the queue in one step.
  const bool halfFree = count_ == kCapacity / 2;
  lock.unlock();
  if (halfFree) room_.notify_all();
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

int KeyQueue::Room() const {
  std::lock_guard lock(mutex_);
  return kCapacity - count_;
}

void KeyQueue::WaitForRoom(const std::atomic<bool>& cancel) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return count_ <= kCapacity / 2 || cancel.load(); });
}

void KeyQueue::WakeRoomWaiters() {
  // Taking the lock orders this after a waiter's check of `cancel`: it is either still to check
  // (and sees it set) or already waiting (and is woken).
  { std::lock_guard lock(mutex_); }
  room_.notify_all();
}

void KeyQueue::Clear() {
  {
    std::lock_guard lock(mutex_);
    head_ = 0;
    count_ = 0;
  }
  room_.notify_all();
}

}  // namespace kx
