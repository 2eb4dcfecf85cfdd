// Emulators of the serial reader models at the line interface: they answer the host's frames
// as the readers do, keep their modem lines, speed and parity, hold an emulated card, send
// unsolicited events and inject faults. They run on an EmulatedLine (virtual clock) or on a
// pseudo-terminal (PtyDeviceHost).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/CharacterCard.h"
#include "support/EmulatedLine.h"

namespace kx {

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
  // Raw bytes sent once in place of the answer to the command byte.
  std::map<std::uint8_t, Bytes> rawAnswerTo;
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

// Chipi: escape 00 commands acknowledged with 06, transparent exchanges to a character-level
// card (a data 00 arrives as 00 FF), card events 0F and 23 3x; CTS always on.
class ChipiDevice : public LineDevice {
 public:
  std::string name = "Chipi v2.1";
  Bytes atr = {0x3B, 0x00};
  bool cardIn = true;
  int otherFramesBeforeAtr = 0;  // frames of another type before the ATR frame
  bool silent = false;
  Bytes config = {0x01, 0x02, 0x03, 0x06, 0x3F, 0x05, 0x06, 0x00, 0x01, 0x09, 0x01};
  std::uint8_t speedByte = 0;
  std::vector<std::uint8_t> stateCodes;
  Bytes toCard;  // every byte passed to the card
  CharacterCard card;

  void Insert(DeviceEnd& end);
  void Remove(DeviceEnd& end);

  void Attach(DeviceEnd& end) override { ModemChanged(end); }
  void ModemChanged(DeviceEnd& end) override { end.SetCts(true); }
  void Received(DeviceEnd& end, std::span<const std::uint8_t> bytes, const kx::Frame&) override;

 private:
  enum class Mode { kCommand, kArmed, kTransparent, kTransparentEscape };
  void Command(DeviceEnd& end);
  void Out(DeviceEnd& end, const Bytes& bytes);
  Mode mode_ = Mode::kCommand;
  Bytes command_;
  Bytes loaded_;
};

// EM-Marin EMSK4600: the card's I/O line on the serial line (bytes echo), 8E2; control
// bytes with the modem lines (DF deactivate, 9B activate, 13 fast mode, 57 start); CTS shows
// RTS inverted, DSR the deactivated state, RLSD card presence. An inverse-convention card
// answers in its convention and with odd parity.
class EMMarinDevice : public LineDevice {
 public:
  Bytes atr = {0x3B, 0x00};  // in the direct convention; sent converted when inverse
  bool inverse = false;
  bool cardIn = true;
  bool echo = true;
  std::size_t noiseBeforeAtr = 0;           // bytes 00 the card sends before TS
  std::optional<std::uint8_t> corruptEcho;  // the next echoed byte comes back as this
  CharacterCard card;
  std::vector<std::uint8_t> controls;  // control bytes the reader took
  Bytes toCard;                        // card bytes as the card understood them
  bool fast() const { return fast_; }

  void SetCard(DeviceEnd& end, bool in);

  void Attach(DeviceEnd& end) override { ModemChanged(end); }
  void ModemChanged(DeviceEnd& end) override;
  void Received(DeviceEnd& end, std::span<const std::uint8_t> bytes,
                const kx::Frame& frame) override;

 private:
  kx::Frame CardFrame() const;
  bool deactivated_ = false;
  bool fast_ = false;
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
