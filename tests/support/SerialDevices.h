// Emulators of the serial reader models at the line interface: they answer the host's frames
// as the readers do, keep their modem lines, speed and parity, hold an emulated card, send
// unsolicited events and inject faults. They run on an EmulatedLine (virtual clock) or on a
// pseudo-terminal (PtyDeviceHost).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/EmulatedLine.h"

namespace kx {

// A card behind a reader: its ATR and its answers (data and SW1 SW2) to command APDUs.
struct EmulatedCard {
  Bytes atr = {0x3B, 0x00};
  // Default: READ BINARY (B0) answers Le bytes 00 01 02 ... and 9000; GET RESPONSE (C0) answers
  // Le bytes 80 81 ...; a command with data and INS 88 answers 61 10 (16 bytes waiting); any
  // other answers 9000.
  std::function<Bytes(const Bytes& apdu)> respond;
  Bytes Respond(const Bytes& apdu) const;
};

// Appends the characters of a byte ("%02X").
void AppendHexPair(Bytes& out, std::uint8_t byte);

// GemCore: frames 60 LEN body check 03 in hexadecimal pairs; DSR follows DTR, CTS off.
class GemCoreDevice : public LineDevice {
 public:
  std::string name = "GemCore-410 v1.2";
  std::optional<EmulatedCard> card = EmulatedCard{};
  bool cardT1 = false;
  // Faults for the next reply: a status byte, raw bytes instead of the reply, or silence.
  std::optional<std::uint8_t> nextStatus;
  std::optional<Bytes> nextRaw;
  bool silent = false;
  // Every command body the device received.
  std::vector<Bytes> commands;

  // A reply frame as the device sends it.
  static Bytes Frame(std::uint8_t status, const Bytes& data);

  void Attach(DeviceEnd& end) override { ModemChanged(end); }
  void ModemChanged(DeviceEnd& end) override;
  void Received(DeviceEnd& end, std::span<const std::uint8_t> bytes, const kx::Frame&) override;

 private:
  void Answer(DeviceEnd& end, const Bytes& body);
  Bytes input_;
  bool powered_ = false;
};

// CyberMouse: frames 02 (01 head length data check) 03; start-up message when DTR rises, then
// 28800 baud after command 03; insertion and removal frames.
class CyberMouseDevice : public LineDevice {
 public:
  std::string name = "CM-2000 v3";  // the first 10 characters are reported
  bool startUpMessage = true;       // false: the reader never announces itself
  std::optional<EmulatedCard> card = EmulatedCard{};
  std::optional<std::uint16_t> nextStatus;
  std::optional<Bytes> nextRaw;
  bool silent = false;
  std::vector<Bytes> commands;  // command byte followed by the data

  // A frame as the device sends it.
  static Bytes Frame(std::uint16_t status, const Bytes& data);

  // Inserts or removes the card and reports it with an unsolicited frame.
  void Insert(DeviceEnd& end, EmulatedCard inserted = {});
  void Remove(DeviceEnd& end);
  std::uint32_t baud() const { return baud_; }

  void Attach(DeviceEnd& end) override;
  void ModemChanged(DeviceEnd& end) override;
  void Received(DeviceEnd& end, std::span<const std::uint8_t> bytes, const kx::Frame&) override;

 private:
  void Reply(DeviceEnd& end, std::uint16_t status, const Bytes& data);
  void Answer(DeviceEnd& end, std::uint8_t command, const Bytes& data);
  Bytes input_;
  std::uint32_t baud_ = 9600;
  bool dtr_ = false;
};

// Runs a device on the master side of a pseudo-terminal in a thread. A pseudo-terminal has no
// modem lines: DTR reads as raised, and a purge of the line by the host (seen in packet mode)
// stands for the DTR pulse with which a driver restarts its reader.
class PtyDeviceHost : public DeviceEnd {
 public:
  // Takes the master descriptor (not owned); starts the thread.
  PtyDeviceHost(int master, LineDevice& device);
  ~PtyDeviceHost() override;
  PtyDeviceHost(const PtyDeviceHost&) = delete;
  PtyDeviceHost& operator=(const PtyDeviceHost&) = delete;

  void Send(std::span<const std::uint8_t> bytes, const Frame& frame,
            std::uint32_t delayMs = 0) override;
  void SetCts(bool) override {}
  void SetDsr(bool) override {}
  void SetRlsd(bool) override {}
  bool Dtr() const override { return dtr_; }
  bool Rts() const override { return false; }
  Frame HostFrame() const override { return Frame{0, Parity::kNone}; }
  void Schedule(std::uint32_t delayMs, std::function<void()> action) override;

 private:
  void Run();
  int master_;
  LineDevice& device_;
  std::atomic<bool> stop_{false};
  bool dtr_ = true;
  std::thread thread_;
};

}  // namespace kx
