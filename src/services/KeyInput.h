// The console's input thread: blocks in poll() on the input descriptor and a self-pipe,
// decodes what arrives and queues the key codes. It takes only as many bytes as the key queue
// has room for; the rest stays in the input (the pipe, the file, the terminal) until the
// program reads keys, so no key is lost whatever the input's length. Stop() wakes it through
// the pipe (or the queue, when it waits for room) and joins it. The thread starts at the first
// Pump(), where keys are first asked for: a program that never reads a key never starts it
// (the terminal is in key-by-key mode from Start() on all the same, and keys typed before then
// wait in the terminal).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "services/KeyDecoder.h"
#include "services/KeyQueue.h"

namespace kx {

class KeyInput {
 public:
  // How long an ESC waits for the rest of a key sequence before it counts as the Esc key.
  static constexpr int kEscapeDelayMs = 50;

  // fd is read, not owned. With `terminal` set the descriptor is put into key-by-key mode
  // while the thread runs (when it is a terminal).
  KeyInput(int fd, KeyDecoder::Mode mode, bool terminal);
  ~KeyInput();
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;

  // Takes the input for `queue`; the thread that feeds it starts at the first Pump().
  void Start(KeyQueue& queue);
  // Queues the keys of the input already available, without waiting (starting the thread).
  void Pump();
  // Stops and joins the thread and gives the terminal back. Never throws.
  void Stop() noexcept;
  // True once the input reached its end (no more keys can come).
  bool Ended() const;

 private:
  void Run();
  void StartThreadIfDue();
  // With readMutex_ held: reads what is available now, as much as the queue can take; false at
  // end of input.
  bool ReadAvailableLocked();
  // With readMutex_ held: the bytes the queue has room for.
  std::size_t RoomLocked() const;
  void Emit(std::uint16_t code) { queue_->Push(code); }
  void Wake() noexcept;

  int fd_;
  bool terminal_;
  bool rawMode_ = false;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  KeyQueue* queue_ = nullptr;
  std::thread thread_;
  mutable std::mutex readMutex_;  // one reader of fd_ and decoder_ at a time
  KeyDecoder decoder_;
  bool ended_ = false;
  bool threadDue_ = false;  // started, the thread not yet running
  std::atomic<bool> stopping_{false};
};

}  // namespace kx
