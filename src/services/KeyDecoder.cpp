/*
 * Decodes keyboard bytes into key codes, one key at a time from the front of pending_. Feed
 * appends input and decodes until a key is cut short; Flush decodes the rest, taking a partial
 * sequence as typed. DecodeOne routes by the first byte to escape parsing, UTF-8 reassembly or a
 * single-byte key. Each of these returns the bytes it used, and returns 0 only when more input
 * could change the result.
 */
#include "services/KeyDecoder.h"

#include "services/Cp437.h"

namespace kx {
namespace {

using namespace keycode;

constexpr char kEsc = 0x1B;
// A parameter run that reaches index 32 of pending_ is dropped whole: ESC [ followed by 31 or more
// digits uses 33 bytes and emits nothing.
constexpr std::size_t kMaxSequence = 32;

// Keys named by the final byte of "ESC [ 1 ; m X" or "ESC O X".
struct FinalKey {
  char final;
  std::uint16_t vk;
  std::uint16_t modifiers;
};
constexpr FinalKey kFinalKeys[] = {
    {'A', kVkUp, 0},     {'B', kVkDown, 0},   {'C', kVkRight, 0},  {'D', kVkLeft, 0},
    {'H', kVkHome, 0},   {'F', kVkEnd, 0},    {'E', kVkClear, 0},  {'P', kVkF1, 0},
    {'Q', kVkF1 + 1, 0}, {'R', kVkF1 + 2, 0}, {'S', kVkF1 + 3, 0}, {'Z', kVkTab, kShift},
};

// Keys named by the number of "ESC [ n ; m ~".
struct TildeKey {
  int number;
  std::uint16_t vk;
};
constexpr TildeKey kTildeKeys[] = {
    {1, kVkHome},     {2, kVkInsert},  {3, kVkDelete},  {4, kVkEnd},      {5, kVkPageUp},
    {6, kVkPageDown}, {7, kVkHome},    {8, kVkEnd},     {11, kVkF1},      {12, kVkF1 + 1},
    {13, kVkF1 + 2},  {14, kVkF1 + 3}, {15, kVkF1 + 4}, {17, kVkF1 + 5},  {18, kVkF1 + 6},
    {19, kVkF1 + 7},  {20, kVkF1 + 8}, {21, kVkF1 + 9}, {23, kVkF1 + 10}, {24, kVkF1 + 11},
};

// The xterm modifier parameter m is 1 + (1 Shift, 2 Alt, 4 Ctrl, 8 Meta).
std::uint16_t Modifiers(int m) {
  // Example: m 5 gives bits 4, Ctrl; m 10 gives bits 9, Shift plus Alt, since Meta is folded into
  // Alt; m 0 or 1 gives no modifier.
  if (m < 2) return 0;
  const int bits = m - 1;
  std::uint16_t result = 0;
  if (bits & 1) result |= kShift;
  if (bits & (2 | 8)) result |= kAlt;
  if (bits & 4) result |= kCtrl;
  return result;
}

const FinalKey* FindFinal(char final) {
  for (const FinalKey& key : kFinalKeys)
    if (key.final == final) return &key;
  return nullptr;
}

std::uint16_t Special(std::uint16_t vk, std::uint16_t modifiers) {
  // Example: Up with Ctrl is 0x100 + 0x26 + 0x400 = 0x526.
  return static_cast<std::uint16_t>(kSpecial + vk + modifiers);
}

// A single byte typed as itself.
std::uint16_t ByteKey(std::uint8_t b, KeyDecoder::Mode mode) {
  // Line feed becomes Enter (13) in both modes; 0x7F and 0 are remapped only for terminal input.
  if (b == '\n') return 13;
  if (mode == KeyDecoder::Mode::kTerminal) {
    if (b == 0x7F) return 8;                      // Backspace
    if (b == 0) return Special(kVkSpace, kCtrl);  // Ctrl+Space
  }
  return b;
}

}  // namespace

void KeyDecoder::Feed(std::span<const std::uint8_t> bytes, const Emit& emit) {
  pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!pending_.empty()) {
    const std::size_t used = DecodeOne(false, emit);
    if (used == 0) break;
    pending_.erase(0, used);
  }
}

void KeyDecoder::Flush(const Emit& emit) {
  while (!pending_.empty()) pending_.erase(0, DecodeOne(true, emit));
}

std::vector<std::uint16_t> KeyDecoder::DecodeAll(Mode mode, std::string_view bytes) {
  std::vector<std::uint16_t> codes;
  auto emit = [&](std::uint16_t code) { codes.push_back(code); };
  KeyDecoder decoder(mode);
  decoder.Feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, emit);
  decoder.Flush(emit);
  return codes;
}

std::size_t KeyDecoder::DecodeOne(bool final, const Emit& emit) {
  const auto first = static_cast<std::uint8_t>(pending_[0]);
  if (mode_ == Mode::kBytes) {
    emit(ByteKey(first, mode_));
    return 1;
  }
  if (first == kEsc) return DecodeEscape(final, emit);
  if (first >= 0x80) return DecodeUtf8(final, emit);
  emit(ByteKey(first, mode_));
  return 1;
}

std::size_t KeyDecoder::DecodeEscape(bool final, const Emit& emit) {
  const std::string_view s = pending_;
  if (s.size() == 1) {
    if (!final) return 0;
    emit(27);
    return 1;
  }
  const char intro = s[1];
  if (intro == kEsc) {  // Esc pressed twice, or Esc before a sequence
    emit(27);
    return 1;
  }
  if (intro != '[' && intro != 'O') {
    // Alt with a character key: the character, as the key gives it.
    emit(ByteKey(static_cast<std::uint8_t>(intro), mode_));
    return 2;
  }
  // Parameters (digits and ';') up to a final byte in 0x40..0x7E.
  std::size_t i = 2;
  // The form needs four bytes; a letter outside A..E after ESC [ [ still uses all four bytes and
  // emits nothing.
  if (intro == '[' && i < s.size() && s[i] == '[') {  // Linux console F1..F5: ESC [ [ A..E
    if (i + 1 >= s.size()) {
      if (!final) return 0;
      emit('[');  // Alt+[
      return 2;
    }
    const char f = s[i + 1];
    if (f >= 'A' && f <= 'E') emit(Special(static_cast<std::uint16_t>(kVkF1 + (f - 'A')), 0));
    return i + 2;
  }
  int params[2] = {0, 0};
  int count = 0;
  bool digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A parameter stops growing once it reaches 1000, so "12345" holds 1234 and cannot overflow;
      // a third parameter is ignored.
      if (count < 2 && params[count] < 1000) params[count] = params[count] * 10 + (c - '0');
      digits = true;
    } else if (c == ';') {
      ++count;
      digits = false;
    } else {
      break;
    }
    if (i >= kMaxSequence) {  // garbage: drop it
      return i + 1;
    }
  }
  // Input ended mid-sequence: with final set, "ESC [ 1" emits '[' and uses two bytes, leaving "1"
  // to decode as its own key.
  if (i >= s.size()) {
    if (!final) return 0;
    emit(ByteKey(static_cast<std::uint8_t>(intro), mode_));  // Alt+[ or Alt+O
    return 2;
  }
  const char finalByte = s[i];
  const std::size_t used = i + 1;
  // "ESC [ 1 ; 5 A" takes 5 from the second parameter (Ctrl+Up), "ESC O 5 P" takes it from the
  // first, and with neither 1 means no modifier.
  const int modifierParam = count >= 1 ? params[1] : (intro == 'O' && digits ? params[0] : 1);
  if (finalByte == '~' && intro == '[') {
    // Example: "ESC [ 3 ~" matches 3, Delete, code 0x12E; the table's numbers are distinct, so at
    // most one code is emitted.
    for (const TildeKey& key : kTildeKeys)
      if (key.number == params[0]) emit(Special(key.vk, Modifiers(modifierParam)));
    return used;
  }
  if (const FinalKey* key = FindFinal(finalByte))
    emit(Special(key->vk, static_cast<std::uint16_t>(key->modifiers | Modifiers(modifierParam))));
  return used;  // an unknown sequence is dropped whole
}

std::size_t KeyDecoder::DecodeUtf8(bool final, const Emit& emit) {
  const auto lead = static_cast<std::uint8_t>(pending_[0]);
  // Example: C3 A9 has length 2 and builds (0x03 << 6) | 0x29 = 0xE9.
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  char32_t cp = length == 4 ? lead & 0x07 : length == 3 ? lead & 0x0F : lead & 0x1F;
  std::size_t i = 1;
  for (; i < length && i < pending_.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(pending_[i]);
    if ((b & 0xC0) != 0x80) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (i == length && length > 1) {
    // A complete character for which Cp437Byte gives nothing emits no code but still uses its
    // bytes.
    if (auto byte = Cp437Byte(cp)) emit(*byte);
    return length;
  }
  if (i == pending_.size() && !final) return 0;
  // Not UTF-8: the byte as it is.
  emit(lead);
  return 1;
}

}  // namespace kx
