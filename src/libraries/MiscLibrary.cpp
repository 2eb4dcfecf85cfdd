// Library 0: pauses, date and time, tone, shell command, CRCs, random bytes, byte search,
// the key list, the floating-point control word and the reader of ComPort. LibError codes
// 0x40xx.
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "base/ByteOrder.h"
#include "base/Exceptions.h"
#include "crypto/Crc.h"
#include "libraries/LibraryTable.h"
#include "machine/ConsolePort.h"
#include "machine/RandomGenerator.h"
#include "protocol/CommandApdu.h"
#include "readers/ProcessorCardReader.h"
#include "services/MachineCard.h"
#include "services/MachineReaders.h"

extern char** environ;

namespace kx {
namespace {

constexpr std::uint8_t kNegativeCount = 0x06;  // 0x4006: n below 0, start below 1

// Seven Integers (year, month, day, hour, minute, second, millisecond) from SP-n up.
struct DateTimeSlots {
  std::int16_t field[7];
};

DateTimeSlots ReadDateTime(const LibraryCall& call, std::uint32_t n) {
  DateTimeSlots t{};
  for (std::uint32_t i = 0; i < 7; ++i) t.field[i] = call.Integer(n - 2 * i);
  return t;
}

// The local time of the fields in calendar seconds.
std::int64_t LocalSeconds(const DateTimeSlots& t) {
  std::tm tm{};
  tm.tm_year = t.field[0] - 1900;
  tm.tm_mon = t.field[1] - 1;
  tm.tm_mday = t.field[2];
  tm.tm_hour = t.field[3];
  tm.tm_min = t.field[4];
  tm.tm_sec = t.field[5];
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// Suspends the caller; zero or less returns at once.
void SleepMilliseconds(std::int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class MiscLibrary : public Library {
 public:
  void Call(LibraryCall& call) override {
    switch (call.function()) {
      case 100:
        return SleepMilliseconds(call.Long(4));  // ms& (SP-4)
      case 101:
        return Now(call);
      case 102:
        return TimeDifference(call);
      case 103:
        return SleepMilliseconds(call.Long(4));  // frequency% (SP-6), duration& (SP-4)
      case 105:
        return call.SetLong(4, static_cast<std::int32_t>(std::time(nullptr)));
      case 106: {  // crc% (SP-8), data$ (SP-6)
        const auto data = call.String(6);
        const auto crc = static_cast<std::uint16_t>(call.Integer(8));
        return call.SetInteger(8, static_cast<std::int16_t>(Crc16(data.data(), data.size(), crc)));
      }
      case 107: {  // crc& (SP-10), data$ (SP-6)
        const auto data = call.String(6);
        const auto crc = static_cast<std::uint32_t>(call.Long(10));
        return call.SetLong(10, static_cast<std::int32_t>(Crc32(data.data(), data.size(), crc)));
      }
      case 109: {  // crc% (SP-8), data$ (SP-6)
        const auto data = call.String(6);
        const auto crc = static_cast<std::uint16_t>(call.Integer(8));
        return call.SetInteger(8, static_cast<std::int16_t>(Crc16B(data.data(), data.size(), crc)));
      }
      case 200:
        return RandomBytes(call);
      case 205:
        return FindBytes(call);
      case 248:
        return ControlWord(call);
      case 104:
        return ShellCommand(call);
      case 108:
        return CardProtocol(call);
      case 110:
        return PhysicalReader(call);
      case 240:
        return RawExchange(call);
      case 241:
        return OnReader(call, [](ProcessorCardReader& r) { r.ArmNextRaw(); });
      case 243: {  // flag% (SP-2)
        const bool check = call.Integer(2) != 0;
        return OnReader(call, [check](ProcessorCardReader& r) { r.CheckResponseLength = check; });
      }
      case 247:
        return OnReader(call, [](ProcessorCardReader& r) { r.MarkActivationFrame(); });
      case 150: {  // number% (SP-8), key$ (SP-6)
        const auto key = call.String(6);
        return CardLayer(call.machine())
            .parameters()
            .AddKey(static_cast<std::uint16_t>(call.Integer(8)), key.data(), key.size());
      }
      case 151:  // number% (SP-2)
        return CardLayer(call.machine())
            .parameters()
            .RemoveKey(static_cast<std::uint16_t>(call.Integer(2)));
      case 242:
        return CommandExchange(call);
      default:
        call.BadFunction();
    }
  }

 private:
  // year% (SP-14) .. ms% (SP-2): the current local date and time.
  static void Now(const LibraryCall& call) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    const int fields[7] = {tm.tm_year + 1900,
                           tm.tm_mon + 1,
                           tm.tm_mday,
                           tm.tm_hour,
                           tm.tm_min,
                           tm.tm_sec,
                           static_cast<int>(ts.tv_nsec / 1000000)};
    for (std::uint32_t i = 0; i < 7; ++i)
      call.SetInteger(14 - 2 * i, static_cast<std::int16_t>(fields[i]));
  }

  // result& (SP-32), first (SP-28..), second (SP-14..): first - second in milliseconds.
  static void TimeDifference(const LibraryCall& call) {
    const DateTimeSlots first = ReadDateTime(call, 28);
    const DateTimeSlots second = ReadDateTime(call, 14);
    const std::int64_t ms =
        (LocalSeconds(first) - LocalSeconds(second)) * 1000 + first.field[6] - second.field[6];
    call.SetLong(32, static_cast<std::int32_t>(ms));
  }

  // out$ (SP-8), n% (SP-2): n random bytes.
  static void RandomBytes(const LibraryCall& call) {
    const std::int16_t n = call.Integer(2);
    if (n < 0) call.Fail(kNegativeCount);
    std::uint8_t* scratch = call.machine().scratch.data();
    RandomGenerator::Instance().Draw(static_cast<std::size_t>(n), scratch);
    call.StoreScratch(8, static_cast<std::uint32_t>(n));
  }

  // result% (SP-16), start% (SP-14), haystack$ (SP-12), needle$ (SP-6): the 1-based position
  // of needle in haystack at or after start, or 0.
  static void FindBytes(const LibraryCall& call) {
    const std::int16_t start = call.Integer(14);
    if (start < 1) call.Fail(kNegativeCount);
    call.SetInteger(16, 0);
    const auto haystack = call.String(12);
    const auto needle = call.String(6);
    const std::size_t s = static_cast<std::size_t>(start) - 1;
    if (s >= haystack.size()) return;
    if (needle.empty()) return call.SetInteger(16, start);
    if (needle.size() > haystack.size() - s) return;
    for (std::size_t i = s; i + needle.size() <= haystack.size(); ++i) {
      if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<long>(i))) {
        return call.SetInteger(16, static_cast<std::int16_t>(i + 1));
      }
    }
  }

  // Runs `steps` on the reader ComPort selects; a reader failure ends them with its status
  // word in SW1SW2, a response the reader's secure messaging rejects with swSMError and its
  // LibError value; never the run.
  template <class Steps>
  static void OnReader(const LibraryCall& call, Steps steps) {
    TerminalMachine& m = call.machine();
    try {
      CardReader* reader = ReaderManager(m).GetReader(m.SysByte(sys::kComPort));
      auto* processor = dynamic_cast<ProcessorCardReader*>(reader);
      if (processor == nullptr) throw CommsException(swCardReaderError);
      steps(*processor);
    } catch (const CommsException& e) {
      m.SetSysWord(sys::kSW1SW2, e.sw());
    } catch (const SMException& e) {
      m.SetSysWord(sys::kSW1SW2, swSMError);
      m.SetSysWord(sys::kLibError, SMLibError(e.code()));
    }
  }

  // p (one byte, SP-1): 0 for T=0, 1 for T=1, 2 for a reset card without a protocol object.
  static void CardProtocol(const LibraryCall& call) {
    call.SetByte(1, 0xFF);
    OnReader(call, [&](ProcessorCardReader& r) {
      r.CheckCard();
      if (r.state() != kCardReset) throw CommsException(swCardNotReset);
      call.SetByte(1, r.protocol() != nullptr ? r.protocol()->IsT1 : 2);
    });
  }

  // result% (SP-2): -1 for a physical reader, else 0.
  static void PhysicalReader(const LibraryCall& call) {
    call.SetInteger(2, 0);
    OnReader(call, [&](ProcessorCardReader& r) {
      if (r.IsPhysicalReader()) call.SetInteger(2, -1);
    });
  }

  // data$ (SP-8, read and replaced), expected% (SP-2): the bytes as they are to the card, the
  // bytes received back. Expected -1: 257 with a protocol object, else 2; never more than the
  // receive buffer holds.
  static void RawExchange(const LibraryCall& call) {
    const std::vector<std::uint8_t> sent = call.StringCopy(8);
    const std::int16_t expected = call.Integer(2);
    OnReader(call, [&](ProcessorCardReader& r) {
      std::vector<std::uint8_t> received(kMaxStringLength);
      std::uint16_t count = 0;
      if (expected == -1) {
        count = r.protocol() != nullptr ? 257 : 2;
      } else if (expected > 0) {
        count = static_cast<std::uint16_t>(
            std::min<std::size_t>(static_cast<std::size_t>(expected), received.size()));
      }
      r.ExchangeRaw(sent.data(), static_cast<std::uint16_t>(sent.size()), received.data(), count,
                    10000, 1000);
      call.SetString(8, std::span(received).first(std::min<std::size_t>(count, received.size())));
    });
  }

  // header& (SP-12), le% (SP-8), data$ (SP-6, read and replaced): the command CLA INS P1 P2
  // (the Long's bytes) with data$ and Le (-1: none) through the card layer; SW1SW2 := the
  // card's status word, data$ := the response data.
  static void CommandExchange(const LibraryCall& call) {
    TerminalMachine& m = call.machine();
    std::uint8_t header[4];
    be::Store32(header, static_cast<std::uint32_t>(call.Long(12)));
    const std::int16_t le = call.Integer(8);
    const std::vector<std::uint8_t> data = call.StringCopy(6);
    OnReader(call, [&](ProcessorCardReader& r) {
      std::uint8_t* buffer = m.scratch.data();
      auto length = static_cast<std::uint16_t>(
          BuildCommandApdu(header, data.data(), data.size(), le, buffer, kCommandCapacity));
      CardLayer(m).Exchange(r, buffer, length, kCommandCapacity);
      if (length < 2) throw CommsException(swCardError);
      m.SetSysWord(sys::kSW1SW2, be::Load16(buffer + length - 2));
      call.StoreScratch(6, length - 2u);
    });
  }
  static constexpr std::uint16_t kCommandCapacity = 65534;

  // command$ (SP-6): runs the command with the system's command processor (sh -c, the
  // command exactly as the program gave it, up to its first zero byte) and waits for it. The
  // console hands the terminal back for the command and takes it again afterwards.
  static void ShellCommand(const LibraryCall& call) {
    TerminalMachine& m = call.machine();
    call.StringToScratch(6);
    char shell[] = "sh";
    char option[] = "-c";
    char* argv[] = {shell, option, reinterpret_cast<char*>(m.scratch.data()), nullptr};
    struct Handover {
      ConsolePort* console;
      explicit Handover(ConsolePort* c) : console(c) {
        if (console != nullptr) console->SuspendForCommand();
      }
      ~Handover() {
        if (console != nullptr) console->ResumeAfterCommand();
      }
    };
    int error = 0;
    {
      Handover handover(m.console);
      pid_t pid = 0;
      error = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
      if (error == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    switch (error) {
      case 0:
        return;
      case E2BIG:
        call.Fail(0x01);
      case ENOENT:
        call.Fail(0x02);
      case ENOEXEC:
        call.Fail(0x03);
      case ENOMEM:
        call.Fail(0x04);
      default:
        call.Fail(0x05);
    }
  }

  // old% (SP-6), value% (SP-4), mask% (SP-2): an emulated x87 control word. The processor's
  // own floating-point state is never changed, so no hardware trap can be unmasked.
  void ControlWord(const LibraryCall& call) {
    const std::uint16_t old = controlWord_;
    const auto value = static_cast<std::uint16_t>(call.Integer(4));
    const auto mask = static_cast<std::uint16_t>(call.Integer(2));
    call.SetInteger(6, static_cast<std::int16_t>(old));
    if (mask != 0) controlWord_ = static_cast<std::uint16_t>((old & ~mask) | (value & mask));
  }

  // Every exception masked, 53-bit precision, round to nearest: the word a process starts with.
  std::uint16_t controlWord_ = 0x027F;
};

}  // namespace

std::unique_ptr<Library> MakeMiscLibrary() { return std::make_unique<MiscLibrary>(); }

}  // namespace kx
