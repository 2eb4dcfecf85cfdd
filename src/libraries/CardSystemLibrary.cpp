// Library 9: the card system commands of class C0 for the card in the reader ComPort selects.
// The function number is the command's INS byte. Every call first sets SW1SW2 to 9000; a card
// or reader failure ends the call with its status in SW1SW2 and a LibError 0x49xx, a
// secure-messaging failure with 6988 and the LibError of its code; the program goes on.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Codes.h"
#include "base/Exceptions.h"
#include "cardlayer/QuillcardInterface.h"
#include "libraries/LibraryTable.h"
#include "machine/ArrayDescriptor.h"
#include "services/MachineCard.h"

namespace kx {
namespace {

// The LibError of a card status.
std::uint16_t CardLibError(std::uint16_t sw) {
  switch (sw) {
    case swKeyNotFound:
      return 0x49CC;
    case swKeyTooShort:
      return 0x49DA;
    case swKeyDisabled:
      return 0x49CF;
    case swUnknownAlgorithm:
      return 0x49DB;
    default:
      if (sw >= 0x69C0 && sw <= 0x69FE) return static_cast<std::uint16_t>(0x4900 | (sw & 0xFF));
      return 0x49FE;
  }
}

// The system commands on the machine's own readers, with the machine's encryption parameters.
class MachineQuillcard final : public QuillcardInterface {
 public:
  explicit MachineQuillcard(TerminalMachine& machine) : machine_(machine), params_(machine) {}

 protected:
  ProcessorCardReader& PortReader() override {
    return MachineProcessorReader(machine_, static_cast<std::int32_t>(Port));
  }
  EncryptionParameters& CommandParameters() override { return params_; }

 private:
  TerminalMachine& machine_;
  MachineEncryptionParameters params_;
};

// Words of one answer of command B6, and the most a program may collect: the command's byte
// argument counts the words received so far in 8 bits.
constexpr std::uint32_t kWordCapacity = 128;
constexpr std::size_t kFullBlock = 64;
constexpr std::size_t kMostWords = 256;

class CardSystemLibrary : public Library {
 public:
  void Call(LibraryCall& call) override {
    const std::uint8_t f = call.function();
    if (f < 160 || f > 190 || f % 2 != 0 || f == 186) call.BadFunction();
    TerminalMachine& m = call.machine();
    if (!card_) card_ = std::make_unique<MachineQuillcard>(m);
    m.SetSysWord(sys::kSW1SW2, 0x9000);
    card_->Port = m.SysByte(sys::kComPort);
    try {
      Run(call, *card_);
    } catch (const CommsException& e) {
      m.SetSysWord(sys::kSW1SW2, e.sw());
      m.SetSysWord(sys::kLibError, CardLibError(e.sw()));
    } catch (const SMException& e) {
      m.SetSysWord(sys::kSW1SW2, swSMError);
      m.SetSysWord(sys::kLibError, SMLibError(e.code()));
    }
  }

 private:
  // A name or privilege name for a NUL-terminated field: one holding a zero byte is refused as
  // the card would refuse it, before anything is sent.
  static std::string Name(const LibraryCall& call, std::uint32_t n) {
    const auto bytes = call.String(n);
    std::string name(bytes.begin(), bytes.end());
    if (name.find('\0') != std::string::npos) throw CommsException(swBadComponentName);
    return name;
  }

  static void Run(const LibraryCall& call, QuillcardInterface& card) {
    std::vector<std::uint8_t> out;
    switch (call.function()) {
      case 160:  // name$ (SP-6)
        return card.NameCommand(Name(call, 6).c_str());
      case 162: {  // type (SP-19), name$ (SP-18), attributes$ (SP-12), data$ (SP-6); the new
                   // identifier is not passed back
        const std::string name = Name(call, 18);
        card.CreateComponent(call.Byte(19), name.c_str(), call.StringCopy(12), call.StringCopy(6));
        return;
      }
      case 164:  // id% (SP-2)
        return card.DeleteComponent(Id(call, 2));
      case 166:  // id% (SP-8), attributes$ (SP-6)
        return card.WriteAttributes(Id(call, 8), call.StringCopy(6));
      case 168:  // out$ (SP-8), id% (SP-2)
        out.resize(CardCommandChannel::kBufferSize);
        out.resize(card.ReadAttributes(Id(call, 2), out));
        return call.SetString(8, out);
      case 170:  // id% (SP-8), data$ (SP-6)
        return card.WriteData(Id(call, 8), call.StringCopy(6));
      case 172:  // out$ (SP-8), id% (SP-2)
        out.resize(CardCommandChannel::kBufferSize);
        out.resize(card.ReadData(Id(call, 2), out));
        return call.SetString(8, out);
      case 174: {  // id% (SP-9), type (SP-7), name$ (SP-6); id unchanged on a failure
        const std::string name = Name(call, 6);
        const std::uint16_t id = card.FindComponent(call.Byte(7), name.c_str());
        return call.SetInteger(9, static_cast<std::int16_t>(id));
      }
      case 176:  // out$ (SP-8), id% (SP-2)
        return StoreText(
            call, 8, [&](std::span<char> text) { return card.ComponentName(Id(call, 2), text); });
      case 178: {  // id% (SP-8), privilege$ (SP-6)
        const std::string privilege = Name(call, 6);
        return card.GrantPrivilege(Id(call, 8), privilege.c_str());
      }
      case 180:
        return AuthenticateFile(call, card);
      case 182:
        return CollectWords(call, card);
      case 184:  // phase (SP-1)
        return card.LoadSequence(call.Byte(1));
      case 188: {  // item (SP-7), data$ (SP-6): 256 bytes or more send nothing
        const std::vector<std::uint8_t> data = call.StringCopy(6);
        if (data.size() >= 256) call.Fail(0xD5);
        return card.WriteCardConfig(call.Byte(7), data);
      }
      case 190:  // out$ (SP-7), number (SP-1)
        return StoreText(
            call, 7, [&](std::span<char> text) { return card.NumberCommand(call.Byte(1), text); });
      default:
        call.BadFunction();
    }
  }

  static std::uint16_t Id(const LibraryCall& call, std::uint32_t n) {
    return static_cast<std::uint16_t>(call.Integer(n));
  }

  // Runs `read` on a buffer that holds any answer the command can bring (the whole command
  // buffer, or a 256-byte answer and its terminator) and stores the text as a string result.
  template <class Read>
  static void StoreText(const LibraryCall& call, std::uint32_t n, Read read) {
    std::vector<char> text(CardCommandChannel::kBufferSize + 1);
    const std::size_t length = read(std::span<char>(text));
    call.SetString(n, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), length));
  }

  // ok% (SP-17), id% (SP-15), byte (SP-13), name$ (SP-12), signature$ (SP-6): ok -1 when the
  // card accepts, 0 when it answers swBadSignature (then SW1SW2 and LibError stay).
  static void AuthenticateFile(const LibraryCall& call, QuillcardInterface& card) {
    call.SetInteger(17, 0);
    const std::string name = Name(call, 12);
    try {
      card.AuthenticateFile(Id(call, 15), call.Byte(13), name.c_str(), call.StringCopy(6));
    } catch (const CommsException& e) {
      if (e.sw() == swBadSignature) return;
      throw;
    }
    call.SetInteger(17, -1);
  }

  // count% (SP-12), name$ (SP-10), words& (SP-4): the words of command B6, asked for in blocks
  // until one holds fewer than 64, into a one-dimensional Integer array.
  static void CollectWords(const LibraryCall& call, QuillcardInterface& card) {
    TerminalMachine& m = call.machine();
    call.SetInteger(12, 0);
    const std::string name = Name(call, 10);
    const std::uint32_t array = call.ArrayAt(4);
    RequireWordArray(m, array);
    std::vector<std::uint16_t> words;
    std::array<std::uint16_t, kWordCapacity> block;
    for (;;) {
      const std::size_t n = card.ListWords(static_cast<std::uint8_t>(words.size()), name.c_str(),
                                           kWordCapacity, block);
      words.insert(words.end(), block.begin(), block.begin() + static_cast<long>(n));
      if (n < kFullBlock) break;
      // The byte argument would wrap: a card that keeps answering full blocks is stopped.
      if (words.size() >= kMostWords) throw CommsException(swUnexpectedResponse);
    }
    StoreWords(m, array, words);
    call.SetInteger(12, static_cast<std::int16_t>(words.size()));
  }

  static void RequireWordArray(TerminalMachine& m, std::uint32_t array) {
    m.ReadDescriptor(array);
    if (m.descriptor.dimensions != 1 || m.descriptor.elementSize != 2)
      m.RaisePCodeError(pcDimensionError);
  }

  // A dynamic array gets new storage of exactly the words (bounds 1 to count) from the heap of
  // its descriptor; a fixed one takes the first words up to its number of elements.
  static void StoreWords(TerminalMachine& m, std::uint32_t array,
                         const std::vector<std::uint16_t>& words) {
    RequireWordArray(m, array);
    const ArrayDescriptor d = m.descriptor;
    const auto count = static_cast<std::uint32_t>(words.size());
    std::size_t room = count;
    std::uint32_t data = d.dataAddress;
    if (d.dynamic) {
      m.FreeBlock(d.dataAddress);
      m.Write32(std::uint64_t{d.address} + ArrayDescriptor::kDataAddressOffset, 0);
      m.Write32(d.LowerBoundAddress(0), 1);
      m.Write32(d.UpperBoundAddress(0), count);
      if (count == 0) return;
      data = m.AllocateBlockFor(d.address, 2 * count);
      if (data == 0) m.RaisePCodeError(pcOutOfMemory);
      m.Write32(std::uint64_t{d.address} + ArrayDescriptor::kDataAddressOffset, data);
    } else {
      const std::int64_t elements = std::int64_t{d.upper[0]} - d.lower[0] + 1;
      room = static_cast<std::size_t>(std::clamp<std::int64_t>(elements, 0, count));
    }
    if (room == 0 || data == 0) return;
    std::uint8_t* p = m.StoreSpan(data, 2 * room);
    for (std::size_t i = 0; i < room; ++i) be::Store16(p + 2 * i, words[i]);
  }

  std::unique_ptr<MachineQuillcard> card_;
};

}  // namespace

std::unique_ptr<Library> MakeCardSystemLibrary() { return std::make_unique<CardSystemLibrary>(); }

}  // namespace kx
