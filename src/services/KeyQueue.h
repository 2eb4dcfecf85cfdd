// The queue of 16-bit key codes shared by the console's input thread (producer) and the
// interpreter (consumer). A wait checks the queue under the same lock the producer takes, so a
// key queued between the check and the wait cannot be missed. The producer takes no more input
// than the queue has room for (Room, WaitForRoom): what does not fit stays where it waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kx {

class KeyQueue {
 public:
  static constexpr int kCapacity = 512;
  // Timeout meaning "wait until a key arrives".
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

  // Queues code `repeat` times; codes beyond the capacity are dropped.
  void Push(std::uint16_t code, int repeat = 1);
  // Removes and returns the oldest code, waiting up to timeoutMs; 0 when none arrived.
  std::uint16_t Pop(std::uint32_t timeoutMs);
  // Waits up to timeoutMs for a key to be queued, without removing it.
  bool Wait(std::uint32_t timeoutMs);
  int Count() const;
  // Entries free.
  int Room() const;
  // Waits until at least half the queue is free, or until `cancel` is set (tell the waiter with
  // WakeRoomWaiters after setting it). Waiting for half, not for one entry, lets the producer
  // take input in runs instead of one byte per key read.
  void WaitForRoom(const std::atomic<bool>& cancel);
  void WakeRoomWaiters();
  void Clear();

 private:
  bool WaitLocked(std::unique_lock<std::mutex>& lock, std::uint32_t timeoutMs);

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable room_;
  std::uint16_t codes_[kCapacity] = {};
  int head_ = 0;
  int count_ = 0;
};

}  // namespace kx
