#include "services/TerminalCalls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/Exceptions.h"
#include "cardlayer/Encryptor.h"
#include "crypto/Des.h"
#include "machine/ConsolePort.h"
#include "machine/MachineKeyTable.h"
#include "machine/RandomGenerator.h"
#include "machine/Strings.h"
#include "protocol/Atr.h"
#include "readers/PcscService.h"
#include "readers/ProcessorCardReader.h"
#include "readers/Trace.h"
#include "services/Cp437.h"
#include "services/HostFile.h"
#include "services/MachineCard.h"
#include "services/MachineReaders.h"

namespace kx {
namespace {

using M = TerminalMachine;

// ---- Helpers ---------------------------------------------------------------------------------

std::span<const std::uint8_t> Bytes(M& m, StringRef ref) {
  const StringData s = Resolve(m, ref);
  return {StringBytes(m, s), s.length};
}

void StoreBytes(M& m, StringRef dst, std::span<const std::uint8_t> bytes) {
  StoreString(m, dst, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The popped string as a zero-terminated name in the scratch buffer.
const char* PopName(M& m) {
  CopyToScratch(m, PopStringRef(m));
  return reinterpret_cast<const char*>(m.scratch.data());
}

// UTF-8 text in the console's byte character set; what it cannot show becomes '?'.
std::string ToByteCharacters(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<std::uint8_t>(utf8[i]);
    char32_t cp = b;
    std::size_t n = 1;
    if (b >= 0xF0) {
      n = 4, cp = b & 0x07;
    } else if (b >= 0xE0) {
      n = 3, cp = b & 0x0F;
    } else if (b >= 0xC0) {
      n = 2, cp = b & 0x1F;
    }
    if (i + n > utf8.size()) n = utf8.size() - i;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += n;
    const auto byte = (b >= 0x80 && b < 0xC0) ? std::nullopt : Cp437Byte(cp);
    out += byte ? static_cast<char>(*byte) : '?';
  }
  return out;
}

// Runs the steps of a reader call with a status result.
template <class Steps>
void ReaderCall(M& m, Steps steps) {
  m.SetSysWord(sys::kSW1SW2, swCardReaderError);
  const std::uint32_t result = m.sp;
  m.PushI(swCardReaderError);
  try {
    steps();
    m.SetSysWord(sys::kSW1SW2, swCommandOK);
  } catch (const CommsException& e) {
    m.SetSysWord(sys::kSW1SW2, e.sw());
  }
  m.Write16(result, m.SysWord(sys::kSW1SW2));
}

CardReader& ComPortReader(M& m) { return *ReaderManager(m).GetReader(m.SysByte(sys::kComPort)); }

// ---- The calls ---------------------------------------------------------------------------------

// S key, S data, S dst ->  8-byte CBC-MAC, zero chain, padding method 2
void DesMac(M& m) {
  const StringRef dst = PopStringRef(m);
  const StringRef data = PopStringRef(m);
  const StringRef keyRef = PopStringRef(m);
  const auto key = Bytes(m, keyRef);
  const int keyLength = key.size() >= 24 ? 24 : key.size() >= 16 ? 16 : key.size() >= 8 ? 8 : 0;
  if (keyLength == 0) m.RaisePCodeError(pcBadKey);
  const auto bytes = Bytes(m, data);
  std::uint8_t mac[8];
  DES des;
  des.Mac(key.data(), keyLength, bytes.data(), bytes.size(), mac);
  StoreBytes(m, dst, mac);
}

// I mode, S key, S data, S dst ->  one block encrypted or decrypted
void DesBlock(M& m) {
  const StringRef dst = PopStringRef(m);
  const StringRef dataRef = PopStringRef(m);
  const StringRef keyRef = PopStringRef(m);
  const auto mode = static_cast<std::int16_t>(m.PopI());
  const auto data = Bytes(m, dataRef);
  if (data.size() < 8) m.RaisePCodeError(pcBadStringCall);
  int keyLength = 0;
  switch (mode < 0 ? -mode : mode) {
    case 1:
    case 56:
      keyLength = 8;
      break;
    case 3:
    case 112:
      keyLength = 16;
      break;
    case 168:
      keyLength = 24;
      break;
    default:
      m.RaisePCodeError(pcBadSystemCall);
  }
  const auto key = Bytes(m, keyRef);
  if (key.size() < static_cast<std::size_t>(keyLength)) m.RaisePCodeError(pcBadKey);
  std::uint8_t block[8];
  std::memcpy(block, data.data(), 8);
  DES des;
  des.SetKey(key.data(), keyLength);
  if (mode > 0) {
    des.EncryptBlock(block);
  } else {
    des.DecryptBlock(block);
  }
  StoreBytes(m, dst, block);
}

// Console cursor := (CursorX - 1, CursorY - 1); redraw.
void UpdateScreen(M& m) {
  if (m.console == nullptr) return;
  m.console->SetCursor(static_cast<std::int16_t>(m.SysWord(sys::kCursorX)) - 1,
                       static_cast<std::int16_t>(m.SysWord(sys::kCursorY)) - 1);
  m.console->Refresh();
}

void ClearScreen(M& m) {
  if (m.console != nullptr) m.console->Clear(7);
  m.SetSysWord(sys::kCursorX, 1);
  m.SetSysWord(sys::kCursorY, 1);
  UpdateScreen(m);
}

// S dst ->  the next key without waiting: none, one byte, or modifiers and virtual key
void InKey(M& m) {
  const StringRef dst = PopStringRef(m);
  const std::uint16_t k = m.console != nullptr ? m.console->ReadKey(0) : 0;
  if (k == 0) return StoreString(m, dst, {});
  if (k < 256) {
    const std::uint8_t b = static_cast<std::uint8_t>(k);
    return StoreBytes(m, dst, {&b, 1});
  }
  const std::uint8_t two[2] = {static_cast<std::uint8_t>(k / 512), static_cast<std::uint8_t>(k)};
  StoreBytes(m, dst, two);
}

// S dst -> I sw  the name of the reader of ComPort
void ReaderName(M& m) {
  const StringRef dst = PopStringRef(m);
  StoreString(m, dst, {});
  ReaderCall(m, [&] { StoreString(m, dst, ToByteCharacters(ComPortReader(m).name())); });
}

// -> I sw  a card in the reader of ComPort?
void TestCard(M& m) {
  ReaderCall(m, [&] { ComPortReader(m).CheckCard(); });
}

// S dst -> I sw  end the reader's command encryption, cold reset; dst := the historical bytes
// of the card's answer
void CardReset(M& m) {
  const StringRef dst = PopStringRef(m);
  StoreString(m, dst, {});
  ReaderCall(m, [&] {
    CardReader& reader = ComPortReader(m);
    auto* processor = dynamic_cast<ProcessorCardReader*>(&reader);
    if (processor == nullptr) throw CommsException(swCardReaderError);
    if (processor->encryptor_slot()) {
      ReaderEncryptor(*processor).EndEncryption(CardLayer(m).parameters());
    }
    reader.CheckCard();
    processor->ColdReset();
    const auto historical = processor->ResetHistoricalBytes();
    // std::copy: an empty span may carry a null pointer, which memcpy must never see.
    std::copy(historical.begin(), historical.end(), m.cardBuffer);
    m.cardLength = static_cast<std::uint16_t>(historical.size());
    StoreBytes(m, dst, historical);
  });
}

// -> I sw  the reader of ComPort leaves the manager
void ReleaseReader(M& m) {
  ReaderCall(m, [&] { ReaderManager(m).RemoveReader(m.SysByte(sys::kComPort)); });
}

// S drive ->  the card ('@') or the host drive becomes the current drive
void ChDrive(M& m) {
  const StringRef drive = PopStringRef(m);
  const auto bytes = Bytes(m, drive);
  if (!m.files) throw FileException(feInvalidDrive);
  m.files->ChDrive(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// S dst ->  '@' or the host drive's letter
void CurDrive(M& m) {
  const StringRef dst = PopStringRef(m);
  const std::uint8_t drive = static_cast<std::uint8_t>(m.files ? m.files->CurDrive() : kHostDrive);
  StoreBytes(m, dst, {&drive, 1});
}

// S dst ->  the current local time as "Wed Jan 02 02:03:55 1980"
void DateTime(M& m) {
  const StringRef dst = PopStringRef(m);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  StoreString(m, dst, AscTime(tm).substr(0, 24));
}

// L v ->  seed with the 4 bytes of v, least significant first
void RandomizeLong(M& m) {
  const std::uint32_t v = m.PopL();
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 24)};
  RandomGenerator::Instance().Seed(bytes, 4);
}

// S s ->  seed with the bytes of s
void RandomizeString(M& m) {
  const auto bytes = Bytes(m, PopStringRef(m));
  RandomGenerator::Instance().Seed(bytes.data(), bytes.size());
}

// value, I n -> value  shift or rotate selected by the second operand byte
template <typename U>
U Shift(U v, unsigned n, unsigned f) {
  using S = std::make_signed_t<U>;
  constexpr unsigned kBits = sizeof(U) * 8;
  switch (f) {
    case 0:
      return n >= kBits ? U{0} : static_cast<U>(v << n);
    case 1:
      return n >= kBits ? static_cast<U>(static_cast<S>(v) >> (kBits - 1))
                        : static_cast<U>(static_cast<S>(v) >> n);
    case 2:
      return n >= kBits ? U{0} : static_cast<U>(v >> n);
    case 3:
      n %= kBits;
      return n == 0 ? v : static_cast<U>((v << n) | (v >> (kBits - n)));
    default:
      n %= kBits;
      return n == 0 ? v : static_cast<U>((v >> n) | (v << (kBits - n)));
  }
}
template <typename U>
void ShiftInPlace(M& m, unsigned n, unsigned f) {
  const std::uint64_t at = std::uint64_t{m.sp} - sizeof(U);
  if (m.sp < sizeof(U)) m.RaisePCodeError(pcStackUnderflow);
  std::uint8_t* p = m.StoreSpan(at, sizeof(U));
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p[i]);
  v = Shift<U>(v, n, f);
  for (std::size_t i = sizeof(U); i-- > 0;) {
    p[i] = static_cast<std::uint8_t>(v);
    v = static_cast<U>(v >> 8);
  }
}
void ShiftRotate(M& m) {
  const std::uint8_t f = m.OperandByte(1);
  if (f > 16) m.RaisePCodeError(pcBadSystemCall);
  const unsigned n = m.PopI();
  // (width, operation) by f: operations 0 left, 1 arithmetic right, 2 logical right, 3 rotate
  // left, 4 rotate right.
  static constexpr std::uint8_t kWidth[17] = {2, 4, 2, 4, 2, 4, 1, 2, 4, 1, 2, 4, 8, 8, 8, 8, 8};
  static constexpr std::uint8_t kOperation[17] = {0, 0, 1, 1, 2, 2, 3, 3, 3,
                                                  4, 4, 4, 0, 1, 2, 3, 4};
  switch (kWidth[f]) {
    case 1:
      return ShiftInPlace<std::uint8_t>(m, n, kOperation[f]);
    case 2:
      return ShiftInPlace<std::uint16_t>(m, n, kOperation[f]);
    case 4:
      return ShiftInPlace<std::uint32_t>(m, n, kOperation[f]);
    default:
      return ShiftInPlace<std::uint64_t>(m, n, kOperation[f]);
  }
}

[[noreturn]] void NotBuiltYet(M& m, std::uint8_t selector) {
  throw FatalError::Format(
      "Internal error: system call %02X (%s) is not built in this runtime, at PC=%04X", selector,
      SysCallName(selector), static_cast<unsigned>(m.operandAddress - 1));
}

}  // namespace

std::string AscTime(const std::tm& t) {
  static constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d",
                kDays[static_cast<unsigned>(t.tm_wday) % 7],
                kMonths[static_cast<unsigned>(t.tm_mon) % 12], t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec, t.tm_year + 1900);
  return text;
}

TerminalCalls::TerminalCalls(PcscService& pcsc) : pcsc_(pcsc) {}

// -> I n  the number of PC/SC readers; a PC/SC failure leaves 0 and its status in SW1SW2
void TerminalCalls::PcscReaderCount(TerminalMachine& m) {
  const std::uint32_t result = m.sp;
  m.PushI(0);
  try {
    pcsc_.PcscStartup();
    m.Write16(result, static_cast<std::uint16_t>(pcsc_.reader_count()));
  } catch (const CommsException& e) {
    m.SetSysWord(sys::kSW1SW2, e.sw());
  }
}

// I i, S dst ->  the name of PC/SC reader i (0: the default reader)
void TerminalCalls::PcscReaderName(TerminalMachine& m) {
  const StringRef dst = PopStringRef(m);
  const auto i = static_cast<std::int16_t>(m.PopI());
  StoreString(m, dst, {});
  try {
    pcsc_.PcscStartup();
    if (i < 0 || static_cast<std::size_t>(i) > pcsc_.reader_count())
      throw CommsException(swNoCardReader);
    StoreString(m, dst, ToByteCharacters(pcsc_.reader_name(static_cast<std::size_t>(i))));
  } catch (const CommsException& e) {
    m.SetSysWord(sys::kSW1SW2, e.sw());
  }
}

void TerminalCalls::Call(TerminalMachine& m, std::uint8_t selector) {
  switch (selector) {
    case 0x40:
      return DesMac(m);
    case 0x41:
      return DesBlock(m);
    case 0x42:
      return ClearScreen(m);
    case 0x43:
      return UpdateScreen(m);
    case 0x44:
      return InKey(m);
    case 0x45:
      return ReaderName(m);
    case 0x46:
      return TestCard(m);
    case 0x47:
      return CardReset(m);
    case 0x49:
      return LoadProgramKeyFile(m, PopName(m));
    case 0x4A:
      CardLayer(m).parameters().interpretCommands = 1;
      return;
    case 0x4B:
      CardLayer(m).parameters().interpretCommands = 0;
      return;
    case 0x4C:
      m.overflowChecking = true;
      return;
    case 0x4D:
      m.overflowChecking = false;
      return;
    case 0x4E:
      return DateTime(m);
    case 0x4F:
      return ChDrive(m);
    case 0x50:
      return CurDrive(m);
    case 0x51:
      return RandomizeLong(m);
    case 0x52:
      return RandomizeString(m);
    case 0x53: {
      const char* name = PopName(m);
      CloseTrace();
      return OpenTrace(name);
    }
    case 0x54:
      return CloseTrace();
    case 0x56:
      return PcscReaderCount(m);
    case 0x57:
      return PcscReaderName(m);
    case 0x58:
      return ShiftRotate(m);
    case 0x59:
      return ReleaseReader(m);
    default:
      NotBuiltYet(m, selector);
  }
}

}  // namespace kx
