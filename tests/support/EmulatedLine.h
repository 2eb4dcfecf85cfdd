// A serial line double on a virtual clock: the host side is the SerialLine the readers drive,
// the far side a LineDevice (a reader model's emulator) that answers what the host writes. It
// keeps the modem lines, the host's character frame and the arrival time of every byte, so
// the readers' time limits, parity and line-control logic run without real waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "readers/SerialLine.h"

namespace kx {

using Bytes = std::vector<std::uint8_t>;

// The character frame of one side of the line.
struct Frame {
  std::uint32_t baud = 9600;
  Parity parity = Parity::kNone;
  bool operator==(const Frame&) const = default;
};

// What a device can do to its end of the line.
class DeviceEnd {
 public:
  virtual ~DeviceEnd() = default;
  // Sends bytes toward the host with the device's frame, arriving delayMs from now. A frame
  // other than the host's arrives as line errors (wrong speed or parity).
  virtual void Send(std::span<const std::uint8_t> bytes, const Frame& frame,
                    std::uint32_t delayMs = 0) = 0;
  virtual void SetCts(bool on) = 0;
  virtual void SetDsr(bool on) = 0;
  virtual void SetRlsd(bool on) = 0;
  virtual bool Dtr() const = 0;
  virtual bool Rts() const = 0;
  // The host's frame now; baud 0 when the transport does not know it (a pseudo-terminal).
  virtual Frame HostFrame() const = 0;
  // Runs action delayMs from now (on the line's clock).
  virtual void Schedule(std::uint32_t delayMs, std::function<void()> action) = 0;
};

// A reader model's emulator.
class LineDevice {
 public:
  virtual ~LineDevice() = default;
  // Called once when the device is attached.
  virtual void Attach(DeviceEnd& end) { (void)end; }
  // The host wrote bytes with its frame (frame.baud 0: unknown).
  virtual void Received(DeviceEnd& end, std::span<const std::uint8_t> bytes,
                        const Frame& frame) = 0;
  // The host changed DTR or RTS.
  virtual void ModemChanged(DeviceEnd& end) { (void)end; }
};

class EmulatedLine : public SerialLine, public DeviceEnd {
 public:
  explicit EmulatedLine(LineDevice* device = nullptr);
  void set_device(LineDevice* device);

  // --- SerialLine (the host's side) ---
  int Configure(std::uint32_t baud, bool ctsFlow, int dtrControl) override;
  int ConfigureIso(std::uint32_t baud) override;
  int SetParity(Parity parity) override;
  int Write(const std::uint8_t* bytes, std::size_t count) override;
  int Read(std::uint8_t* buffer, std::size_t count, std::uint32_t firstMs,
           std::uint32_t interMs) override;
  int PollByte(std::uint8_t* byte) override;
  int Drain(std::uint32_t firstMs, std::uint32_t quietMs) override;
  void ClearErrors() override {}
  void Purge() override;
  void SetDtr(bool on) override;
  void SetRts(bool on) override;
  bool Cts() override;
  bool Dsr() override;
  bool Rlsd() override;
  void Wait(std::uint32_t ms) override;
  std::uint64_t NowMs() override { return now_; }

  // --- DeviceEnd (the device's side) ---
  void Send(std::span<const std::uint8_t> bytes, const Frame& frame,
            std::uint32_t delayMs = 0) override;
  void SetCts(bool on) override { cts_ = on; }
  void SetDsr(bool on) override { dsr_ = on; }
  void SetRlsd(bool on) override { rlsd_ = on; }
  bool Dtr() const override { return dtr_; }
  bool Rts() const override { return rts_; }
  Frame HostFrame() const override { return host_; }
  void Schedule(std::uint32_t delayMs, std::function<void()> action) override;

  // --- Inspection and faults ---
  std::uint64_t now() const { return now_; }
  // Everything the host wrote, in order.
  const Bytes& written() const { return written_; }
  void clear_written() {
    written_.clear();
    writeSizes.clear();
  }
  // The size of every write, in order.
  std::vector<std::size_t> writeSizes;
  // Bytes waiting for the host.
  std::size_t pending() const { return rx_.size(); }
  // Writes fail (code 4) from now on.
  bool failWrites = false;
  // Configure and ConfigureIso fail (code 3) from now on.
  bool failConfigure = false;
  int configureCount = 0;

 private:
  struct Arrival {
    std::uint64_t at;
    std::uint8_t value;
    Frame frame;  // the sender's; checked against the host's when the byte is read
  };
  // Advances the clock toward deadline, running due actions; returns the next arrival that is
  // due by then, or nullptr with the clock at deadline.
  const Arrival* NextArrival(std::uint64_t deadline);
  void RunDue(std::uint64_t upTo);
  void SetHostFrame(std::uint32_t baud, Parity parity);

  LineDevice* device_ = nullptr;
  std::uint64_t now_ = 0;  // ms
  std::deque<Arrival> rx_;
  std::multimap<std::uint64_t, std::function<void()>> actions_;
  Bytes written_;
  Frame host_;
  bool dtr_ = false;
  bool rts_ = false;
  bool cts_ = false;
  bool dsr_ = false;
  bool rlsd_ = false;
};

}  // namespace kx
