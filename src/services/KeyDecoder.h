// Turns the bytes a keyboard sends into the console's 16-bit key codes: a character key gives
// its byte (in the console's character set), any other key 0x100 + its virtual-key code, plus
// 0x200 with Shift, 0x400 with Ctrl and 0x800 with Alt.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

namespace keycode {
constexpr std::uint16_t kSpecial = 0x100;
constexpr std::uint16_t kShift = 0x200;
constexpr std::uint16_t kCtrl = 0x400;
constexpr std::uint16_t kAlt = 0x800;
// Virtual-key codes of the special keys.
constexpr std::uint16_t kVkTab = 0x09, kVkClear = 0x0C, kVkSpace = 0x20, kVkPageUp = 0x21,
                        kVkPageDown = 0x22, kVkEnd = 0x23, kVkHome = 0x24, kVkLeft = 0x25,
                        kVkUp = 0x26, kVkRight = 0x27, kVkDown = 0x28, kVkInsert = 0x2D,
                        kVkDelete = 0x2E, kVkF1 = 0x70;
}  // namespace keycode

class KeyDecoder {
 public:
  enum class Mode {
    kTerminal,  // a terminal's key sequences (xterm, VT220, Linux console)
    kBytes,     // plain input: every byte is a key, line feed gives Enter (13)
  };
  using Emit = std::function<void(std::uint16_t)>;

  explicit KeyDecoder(Mode mode) : mode_(mode) {}

  // Decodes bytes; a sequence cut short waits for the next bytes. No byte gives more than one
  // code: Feed and a later Flush together never emit more codes than the bytes fed, which lets
  // a reader take from its input only as many bytes as its queue has room for.
  void Feed(std::span<const std::uint8_t> bytes, const Emit& emit);
  // No further bytes followed in time: what is pending is taken as typed (a lone ESC is Esc).
  void Flush(const Emit& emit);
  bool Pending() const { return !pending_.empty(); }
  // Bytes of a sequence cut short, waiting for the rest.
  std::size_t PendingSize() const { return pending_.size(); }

  // Feed and Flush in one: the codes of a complete input.
  static std::vector<std::uint16_t> DecodeAll(Mode mode, std::string_view bytes);

 private:
  // Decodes the key at the start of pending_; returns the bytes used, 0 when more are needed
  // (never 0 when `final`).
  std::size_t DecodeOne(bool final, const Emit& emit);
  std::size_t DecodeEscape(bool final, const Emit& emit);
  std::size_t DecodeUtf8(bool final, const Emit& emit);

  Mode mode_;
  std::string pending_;
};

}  // namespace kx
