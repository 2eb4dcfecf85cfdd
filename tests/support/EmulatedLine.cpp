/*
 * Implements both ends of a serial line on a virtual millisecond clock. Host writes are recorded
 * and handed at once to the attached LineDevice. Device sends become timed entries in rx_, and
 * device callbacks wait in a time-ordered multimap. Reads, polls and drains move the clock forward
 * through NextArrival, which takes arrivals and scheduled actions in time order, so a device's
 * delayed reaction happens before any later byte is read. Modem getters and writes first run the
 * actions already due, so what they see matches the current time.
 */
#include "support/EmulatedLine.h"

#include <algorithm>

namespace kx {

EmulatedLine::EmulatedLine(LineDevice* device) { set_device(device); }

void EmulatedLine::set_device(LineDevice* device) {
  device_ = device;
  // Each call with a non-null device attaches it again, even if it is the same device.
  if (device_ != nullptr) device_->Attach(*this);
}

void EmulatedLine::SetHostFrame(std::uint32_t baud, Parity parity) { host_ = Frame{baud, parity}; }

// ctsFlow is ignored. A failing call is still counted but changes no frame or modem line. On
// success the device is told of the new DTR/RTS values even if they did not change.
int EmulatedLine::Configure(std::uint32_t baud, bool, int dtrControl) {
  ++configureCount;
  if (failConfigure) return kSerialNotOpen;
  SetHostFrame(baud, Parity::kNone);
  dtr_ = dtrControl != kDtrOff;
  rts_ = false;
  if (device_ != nullptr) device_->ModemChanged(*this);
  return kSerialOk;
}

// An ISO setup means even parity, with DTR dropped and RTS raised.
int EmulatedLine::ConfigureIso(std::uint32_t baud) {
  ++configureCount;
  if (failConfigure) return kSerialNotOpen;
  SetHostFrame(baud, Parity::kEven);
  dtr_ = false;
  rts_ = true;
  if (device_ != nullptr) device_->ModemChanged(*this);
  return kSerialOk;
}

int EmulatedLine::SetParity(Parity parity) {
  host_.parity = parity;
  return kSerialOk;
}

int EmulatedLine::Write(const std::uint8_t* bytes, std::size_t count) {
  // Actions due now run before the device sees the bytes, so an earlier scheduled state change is
  // in place when it answers.
  RunDue(now_);
  if (failWrites) return kSerialIncomplete;
  written_.insert(written_.end(), bytes, bytes + count);
  writeSizes.push_back(count);
  // The device answers synchronously; its Send calls queue replies timed from the current clock.
  if (device_ != nullptr) device_->Received(*this, std::span(bytes, count), host_);
  return kSerialOk;
}

// Each node is extracted before it runs, so an action that schedules another cannot disturb the
// loop. A new action due by upTo still runs in this call. The clock only moves forward.
void EmulatedLine::RunDue(std::uint64_t upTo) {
  while (!actions_.empty() && actions_.begin()->first <= upTo) {
    auto node = actions_.extract(actions_.begin());
    now_ = std::max(now_, node.key());
    node.mapped()();
  }
}

// If an arrival and an action share a time, the byte is returned first. Example: a byte at 10, an
// action at 5, deadline 20: the action runs, the clock goes to 5, and the loop looks again,
// because the action may have queued more bytes.
const EmulatedLine::Arrival* EmulatedLine::NextArrival(std::uint64_t deadline) {
  for (;;) {
    const std::uint64_t action = actions_.empty() ? UINT64_MAX : actions_.begin()->first;
    if (!rx_.empty() && rx_.front().at <= deadline && rx_.front().at <= action) {
      now_ = std::max(now_, rx_.front().at);
      return &rx_.front();
    }
    if (action <= deadline) {
      RunDue(action);
      continue;
    }
    now_ = std::max(now_, deadline);
    return nullptr;
  }
}

// The first byte must arrive within firstMs of now. Each later byte must arrive within interMs of
// the one before, because the clock moves to each arrival. Example: firstMs 100, interMs 10, first
// byte at 50: the next must be due by 60.
int EmulatedLine::Read(std::uint8_t* buffer, std::size_t count, std::uint32_t firstMs,
                       std::uint32_t interMs) {
  for (std::size_t i = 0; i < count; ++i) {
    const Arrival* next = NextArrival(now_ + (i == 0 ? firstMs : interMs));
    if (next == nullptr) return kSerialIncomplete;
    // The arrival is copied because pop_front invalidates the pointer.
    const Arrival arrival = *next;
    rx_.pop_front();
    // A byte sent at another speed arrives as noise; at another parity, as itself with a
    // parity error when the host checks parity.
    const bool otherSpeed = arrival.frame.baud != host_.baud;
    buffer[i] = otherSpeed ? static_cast<std::uint8_t>(0xFF) : arrival.value;
    if (otherSpeed || (host_.parity != Parity::kNone && arrival.frame.parity != host_.parity)) {
      // A line error stops the read with the bad byte stored and the rest left queued.
      return kSerialLineError;
    }
  }
  return kSerialOk;
}

int EmulatedLine::PollByte(std::uint8_t* byte) {
  // With zero wait only a byte due now is taken; a timeout becomes kSerialByteFailed, and line
  // errors pass through.
  const int code = Read(byte, 1, 0, 0);
  return code == kSerialIncomplete ? kSerialByteFailed : code;
}

// Waits firstMs for the first byte, then quietMs after each burst. It succeeds only once the line
// stays quiet, and gives up after kDrainLimitBytes dropped bytes or kDrainLimitMs of clock.
int EmulatedLine::Drain(std::uint32_t firstMs, std::uint32_t quietMs) {
  const std::uint64_t limit = now_ + kDrainLimitMs;
  std::size_t dropped = 0;
  std::uint32_t wait = firstMs;
  for (;;) {
    if (NextArrival(now_ + wait) == nullptr) return kSerialOk;
    // Every byte due by now is dropped, as a purge of the receive queue would.
    while (!rx_.empty() && rx_.front().at <= now_) {
      rx_.pop_front();
      ++dropped;
    }
    wait = quietMs;
    if (dropped >= kDrainLimitBytes || now_ >= limit) return kSerialIncomplete;
  }
}

void EmulatedLine::Purge() {
  RunDue(now_);
  // Queued actions are kept; only bytes are dropped.
  rx_.clear();  // also what the device has sent but is still on its way
}

void EmulatedLine::SetDtr(bool on) {
  dtr_ = on;
  if (device_ != nullptr) device_->ModemChanged(*this);
}

void EmulatedLine::SetRts(bool on) {
  rts_ = on;
  if (device_ != nullptr) device_->ModemChanged(*this);
}

bool EmulatedLine::Cts() {
  RunDue(now_);
  return cts_;
}

bool EmulatedLine::Dsr() {
  RunDue(now_);
  return dsr_;
}

bool EmulatedLine::Rlsd() {
  RunDue(now_);
  return rlsd_;
}

void EmulatedLine::Wait(std::uint32_t ms) {
  RunDue(now_ + ms);
  now_ += ms;
}

// Bytes never overtake ones already queued: example, the last byte is due at 30, now is 10 and the
// delay is 5, so the new bytes are due at 30. All bytes of one call share one arrival time.
void EmulatedLine::Send(std::span<const std::uint8_t> bytes, const Frame& frame,
                        std::uint32_t delayMs) {
  const std::uint64_t at = std::max(now_ + delayMs, rx_.empty() ? 0 : rx_.back().at);
  for (std::uint8_t b : bytes) rx_.push_back({at, b, frame});
}

void EmulatedLine::Schedule(std::uint32_t delayMs, std::function<void()> action) {
  actions_.emplace(now_ + delayMs, std::move(action));
}

}  // namespace kx
