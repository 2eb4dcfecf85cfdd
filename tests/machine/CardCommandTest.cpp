// CARDCMD (opcode 0x7F) run as small programs against a scripted card: the APDU each operand
// form and kind builds, the stack it leaves, the response delivered into the data area and the
// program's string, and failures turned into status words.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "machine/Strings.h"
#include "machine/SystemArea.h"
#include "base/Codes.h"
#include "base/Exceptions.h"
#include "services/MachineCard.h"
#include "support/FakeReader.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

// Address of the dynamic string variable that DynamicString references by default and DynamicText
// reads back after the run.
constexpr std::uint32_t kVar = 0x2100;    // a dynamic string variable
// Memory here is zero, so the form-01 kind-2 case expects a 250-byte fixed string at this address
// to go out as 250 zero bytes.
constexpr std::uint32_t kFixed = 0x2200;  // bytes for fixed-length strings
const Bytes kT0Atr = HexBytes("3B 00");
const Bytes kT1Atr = HexBytes("3B 80 01 81");

// Formats an address as an uppercase hex literal, such as 0x2200, for PUSHL operands.
std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// The pushes of a card command block and the instruction.
class Command {
 public:
  // The header bytes are pushed first, one PUSHB each, before Lc, the data area and Le.
  Command(std::uint8_t operand, const char* header = "00 A4 04 00") : operand_(operand) {
    for (std::uint8_t b : HexBytes(header)) Op("PUSHB " + std::to_string(b));
  }
  // The top two operand bits are the form, and the low bits the kind (0x43 is form 01, kind 3).
  // Any form but 00 pushes Lc and Le as 16-bit PUSHI; form 00 pushes them as single bytes.
  bool Wide() const { return (operand_ >> 6) != 0; }
  Command& Field(std::uint32_t v) { return Op((Wide() ? "PUSHI " : "PUSHB ") + std::to_string(v)); }
  Command& Lc(std::uint32_t v) { return Field(v); }
  // Data bytes are always pushed singly and counted into n_, the data area size that CARDCMD takes
  // as its second operand. Lc is not counted, so Lc may be shorter or longer than the data area.
  Command& Data(const std::string& hex) {
    for (std::uint8_t b : HexBytes(hex)) Op("PUSHB " + std::to_string(b));
    n_ += static_cast<std::uint32_t>(HexBytes(hex).size());
    return *this;
  }
  // A string reference takes 6 bytes of the data area: a 2-byte length from PUSHI and a 4-byte
  // address from PUSHL.
  Command& FixedString(std::uint32_t length, std::uint32_t address = kFixed) {
    n_ += 6;
    return Op("PUSHI " + std::to_string(length)).Op("PUSHL " + Hex(address));
  }
  // A length of 0xFFFF marks the reference as the dynamic variable form that Resolve reads with
  // the same pair.
  Command& DynamicString(std::uint32_t variable = kVar) {
    n_ += 6;
    return Op("PUSHI 0xFFFF").Op("PUSHL " + Hex(variable));
  }
  // Le, then the instruction.
  std::string Le(std::uint32_t v) {
    // Le closes the chain. For example, Command(0x00).Lc(0).Le(0) gives four header pushes, PUSHB
    // 0, PUSHB 0 and "CARDCMD 0, 0".
    Field(v);
    return code_ + " CARDCMD " + std::to_string(operand_) + ", " + std::to_string(n_) + "\n";
  }
  int instructions() const { return count_ + 2; }

 private:
  // Each call adds one source line holding one instruction, which Run relies on when it counts
  // lines.
  Command& Op(const std::string& line) {
    code_ += " " + line + "\n";
    ++count_;
    return *this;
  }
  std::uint8_t operand_;
  std::uint32_t n_ = 0;
  std::string code_;
  int count_ = 0;
};

class CardCommandTest : public ::testing::Test {
 protected:
  // Loads the program with the card layer, resets the card of port 101 (ComPort).
  void Load(const std::string& code, const Bytes& atr = kT0Atr) {
    // END is appended here, not by Command, so Run's line count leaves it out.
    machine = LoadProgram(code + " END\n", factory);
    InstallMachineServices(*machine);
    machine->SetSysByte(sys::kComPort, 101);
    // GetReader makes the factory create the fake reader for port 101, so created(101) below
    // returns it.
    machine->Readers().GetReader(101);
    card = factory.created(101);
    // The ATR is set before the cold reset, so the reset card carries this case's ATR.
    card->WithAtr(atr);
    card->ColdReset();
  }
  // Runs every instruction but END (so the reader and its record stay).
  void Run(const std::string& code) {
    // Every instruction in code ends in a newline, so the count is the instruction budget.
    // Command(0x00).Lc(0).Le(0) has seven lines: four header bytes, Lc, Le and CARDCMD.
    const int count = static_cast<int>(std::count(code.begin(), code.end(), '\n'));
    const RunOutcome outcome = RunProgram(*machine, static_cast<std::uint64_t>(count));
    // An exhausted budget means END was not reached and no fatal error stopped the run first.
    ASSERT_TRUE(outcome.budgetExhausted) << outcome.fatal;
  }
  std::uint16_t Sw() { return machine->SysWord(sys::kSW1SW2); }
  std::uint16_t ResponseLength() { return machine->SysWord(sys::kResponseLength); }
  Bytes Stack() { return StackBytes(*machine); }
  Bytes Memory(std::uint32_t address, std::uint32_t n) {
    return Bytes(machine->Memory() + address, machine->Memory() + address + n);
  }
  std::string DynamicText() {
    // Resolve gives the address and length of the variable's current text, which is copied out of
    // memory.
    const StringData d = Resolve(*machine, {0xFFFF, kVar});
    return std::string(machine->Memory() + d.address, machine->Memory() + d.address + d.length);
  }

  FakeReaderFactory factory;
  std::unique_ptr<TestMachine> machine;
  FakeReader* card = nullptr;
};

// The APDU each form and kind sends and the stack it leaves, from the card's answer.
struct ApduCase {
  const char* what;
  std::string code;
  const char* atr;
  const char* reply;  // card answer
  std::string sent;   // APDU, or "" when nothing may be sent
  const char* stack;  // SW1 SW2 and the data area afterwards
  std::uint16_t sw;
  // The response length system word after the run; it is 0 where nothing was delivered.
  std::uint16_t responseLength;
};

TEST_F(CardCommandTest, FormsAndKinds) {
  std::string zeros250;
  for (int i = 0; i < 250; ++i) zeros250 += "00";
  // In case 6, Le 2 with data area 01020304 sends only the header and 02. The answer AABB 9000
  // then overwrites the first two data bytes, giving 9000 AABB0304 with response length 2. In case
  // 15, 10 fixed bytes plus 250 string bytes make 260, too long for form 00, so it sends nothing
  // and answers 6781. Form 01 sends the same with extended Lc 000104.
  const ApduCase cases[] = {
      {"form 00 kind 0, n 0: case 1", Command(0x00).Lc(0).Le(0), "3B00", "9000", "00A40400", "9000",
       0x9000, 0},
      {"form 00 kind 0 with data: case 3", Command(0x00).Lc(2).Data("1122").Le(5), "3B00", "6A82",
       "00A40400 02 1122", "6A82 1122", 0x6A82, 0},
      {"kind 0: Lc shorter than the data area", Command(0x00).Lc(1).Data("1122").Le(0), "3B00",
       "9000", "00A40400 01 11", "9000 1122", 0x9000, 0},
      {"kind 0: Lc longer than the data area sends zeros", Command(0x00).Lc(3).Data("11").Le(0),
       "3B00", "9000", "00A40400 03 110000", "9000 11", 0x9000, 0},
      {"kind 1, n 0: still case 1", Command(0x01).Lc(0).Le(2), "3B00", "9000", "00A40400", "9000",
       0x9000, 0},
      {"kind 1, n 4, Lc 0: case 2, response into the data area",
       Command(0x01).Lc(0).Data("01020304").Le(2), "3B00", "AABB 9000", "00A40400 02",
       "9000 AABB0304", 0x9000, 2},
      {"kind 1 case 4: at most n bytes delivered", Command(0x01).Lc(1).Data("77").Le(0), "3B00",
       "AABBCC 6103", "00A40400 01 77 00", "6103 AA", 0x6103, 3},
      {"form 01 kind 3: Le 256 short, written as 00", Command(0x43).Lc(0).FixedString(0).Le(256),
       "3B00", "9000", "00A40400 00", "9000 0000 00002200", 0x9000, 0},
      {"form 01 kind 3: Le 257 extended", Command(0x43).Lc(0).FixedString(0).Le(257), "3B00",
       "9000", "00A40400 000101", "6100 0000 00002200", 0x6100, 0},
      {"form 10 kind 1 on T=1: extended", Command(0x81).Lc(0).Data("00").Le(16), "3B800181", "9000",
       "00A40400 000010", "6100 00", 0x6100, 0},
      {"form 10 kind 1 on T=0: short", Command(0x81).Lc(0).Data("00").Le(256), "3B00", "9000",
       "00A40400 00", "9000 00", 0x9000, 0},
      {"form 10 on T=0, Le too long: extended", Command(0x81).Lc(0).Data("00").Le(257), "3B00",
       "9000", "00A40400 000101", "6100 00", 0x6100, 0},
      {"form 11 kind 0: extended case 3", Command(0xC0).Lc(1).Data("55").Le(0), "3B00", "9000",
       "00A40400 000001 55", "9000 55", 0x9000, 0},
      {"form 11 kind 1: extended case 4", Command(0xC1).Lc(1).Data("55").Le(0x102), "3B00", "9000",
       "00A40400 000001 55 0102", "6100 55", 0x6100, 0},
      {"form 00 kind 2: fixed data and string over 255",
       Command(0x02).Lc(0).Data("00112233445566778899").FixedString(250).Le(0), "3B00", "", "",
       "6781 00112233445566778899 00FA00002200", 0x6781, 0},
      {"form 01 kind 2: the same goes out extended",
       Command(0x42).Lc(0).Data("00112233445566778899").FixedString(250).Le(0), "3B00", "9000",
       "00A40400 000104 00112233445566778899" + zeros250, "9000 00112233445566778899 00FA00002200",
       0x9000, 0},
      {"kind 4: Lc inside the fixed data", Command(0x44).Lc(1).Data("5566").FixedString(3).Le(0),
       "3B00", "9000", "00A40400 01 55", "9000 5566 000300002200", 0x9000, 0},
      {"kind 4: Lc past the fixed data takes the string",
       Command(0x44).Lc(4).Data("5566").FixedString(3).Le(0), "3B00", "9000",
       "00A40400 04 55660000", "9000 5566 000300002200", 0x9000, 0},
      {"status word is not judged", Command(0x01).Lc(0).Data("01").Le(1), "3B00", "6982",
       "00A40400 01", "6982 01", 0x6982, 0},
  };
  for (const ApduCase& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.code, HexBytes(c.atr));
    // An empty reply leaves the card without an answer; only the case that sends nothing uses it.
    if (*c.reply != '\0') card->Answer(HexBytes(c.reply));
    // Setting 0xFFFF beforehand shows that the instruction writes the response length, even when
    // it writes 0.
    machine->SetSysWord(sys::kResponseLength, 0xFFFF);
    Run(c.code);
    // Each command makes exactly one exchange, even after a 61xx answer; the case that sends
    // nothing makes none.
    EXPECT_EQ(card->exchanges().size(), c.sent.empty() ? 0u : 1u);
    if (!c.sent.empty()) {
      EXPECT_EQ(card->lastSent(), HexBytes(c.sent));
    }
    EXPECT_EQ(Stack(), HexBytes(c.stack));
    EXPECT_EQ(Sw(), c.sw);
    EXPECT_EQ(ResponseLength(), c.responseLength);
  }
}

TEST_F(CardCommandTest, ResponseIntoFixedDataAndString) {
  struct Case {
    const char* what;
    std::uint8_t operand;
    const char* reply;
    const char* fixed;
    const char* text;
    const char* sent;
  };
  // Kinds 3 and 7 send the fixed data and the string ("old"); kind 5 sends Lc 0.
  const char* withString = "00A40400 07 01020304 6F6C64 00";
  // With 4 fixed bytes, a 10-byte response fills them with "0123" and assigns the remaining
  // "456789" to the string. A 3-byte response fills three of them, leaves the fourth at 04 and
  // empties the string.
  const Case cases[] = {
      {"kind 3, 10-byte response", 0x43, "30313233 343536373839 9000", "30313233", "456789",
       withString},
      {"kind 3, 3-byte response", 0x43, "414243 9000", "41424304", "", withString},
      {"kind 5, 6-byte response", 0x45, "616263646566 9000", "61626364", "ef", "00A40400 00"},
      {"kind 7 leaves the string", 0x47, "30313233 343536 9000", "30313233", "old", withString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The data area is 10 bytes, four fixed bytes and a 6-byte dynamic string reference, hence 2 +
    // 10 stack bytes below.
    const std::string code = Command(c.operand).Lc(0).Data("01020304").DynamicString().Le(0);
    Load(code);
    // The string starts as "old", so kinds 3 and 7 send 4 fixed bytes plus 3, which is Lc 07 in
    // withString.
    StoreString(*machine, {0xFFFF, kVar}, "old");
    card->Answer(HexBytes(c.reply));
    Run(code);
    const Bytes stack = Stack();
    ASSERT_EQ(stack.size(), 2u + 10u);
    // The bytes after the 2-byte status word are the fixed part of the data area.
    EXPECT_EQ(Bytes(stack.begin() + 2, stack.begin() + 6), HexBytes(c.fixed));
    EXPECT_EQ(DynamicText(), c.text);
    EXPECT_EQ(card->lastSent(), HexBytes(c.sent));
  }
}

TEST_F(CardCommandTest, FailuresBecomeStatusWords) {
  struct Case {
    const char* what;
    std::string code;
    int comPort;
    std::uint16_t failure;  // the reader's exchange throws this (0: answers reply)
    const char* reply;
    std::uint16_t sw;
  };
  // One data byte on kind 1, used where the failure comes from the port or the card rather than
  // from the command's layout.
  const std::string simple = Command(0x01).Lc(1).Data("AA").Le(0);
  // Lc 9992 makes 7 + 9992 + 2 = 10001 bytes, one more than the 10000 that
  // LargestCommandThatFitsGoesOut sends. Two data bytes leave no room for kind 3's 6-byte string
  // reference.
  const Case cases[] = {
      {"no reader on the port", simple, 5, 0, "", swInvalidComPort},
      {"no such PC/SC reader", simple, 150, 0, "", swNoCardReader},
      {"card times out", simple, 101, swCardTimedOut, "", swCardTimedOut},
      {"response shorter than a status word", simple, 101, 0, "90", swCardError},
      {"Lc past the card command buffer", Command(0xC0).Lc(9992).Data("AA").Le(0), 101, 0, "",
       swCommandTooLong},
      {"kind 4 Lc past the buffer", Command(0xC4).Lc(9992).FixedString(9000, 0x1000).Le(0), 101, 0,
       "", swCommandTooLong},
      {"string kind without room for its reference", Command(0x43).Lc(0).Data("0102").Le(0), 101, 0,
       "", swCommandFormat},
      {"a kind the compiler never produces", Command(0x0A).Lc(1).Data("AA").Le(0), 101, 0, "",
       swCommandFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.code);
    // This overrides the port Load set after the port-101 reader exists, so ports 5 and 150 find
    // no reader.
    machine->SetSysByte(sys::kComPort, static_cast<std::uint8_t>(c.comPort));
    // The failure is set before any answer; the timeout case has no reply.
    if (c.failure != 0) card->Fail(c.failure);
    if (*c.reply != '\0') card->Answer(HexBytes(c.reply));
    Run(c.code);
    EXPECT_EQ(Sw(), c.sw);
    // A failure delivers nothing, so the response length is 0.
    EXPECT_EQ(ResponseLength(), 0);
    const Bytes stack = Stack();
    ASSERT_GE(stack.size(), 2u);
    // The status word sits on the stack high byte first.
    EXPECT_EQ(stack[0] * 256 + stack[1], c.sw);
  }
}

TEST_F(CardCommandTest, LargestCommandThatFitsGoesOut) {
  // Extended case 4 with 9991 data bytes: 7 + 9991 + 2 = 10000 bytes, from a string (kind 7:
  // the response is not assigned to it).
  const std::string code = Command(0xC7).Lc(0).FixedString(9991, 0x1000).Le(0);
  Load(code);
  card->Answer(HexBytes("9000"));
  Run(code);
  EXPECT_EQ(card->exchanges().size(), 1u);
  EXPECT_EQ(card->lastSent().size(), 10000u);
  // 0x2707 is 9991, the string length, followed by its address 0x1000; kind 7 leaves the reference
  // as pushed.
  EXPECT_EQ(Stack(), HexBytes("9000 2707 00001000"));
  EXPECT_EQ(Sw(), 0x9000);
}

// A card layer whose exchange fails in secure messaging.
class SecureMessagingFailure : public CardPort {
 public:
  explicit SecureMessagingFailure(std::uint32_t code) : code_(code) {}
  void SelectReader(std::int32_t) override {}
  bool SelectedUsesT0() override { return false; }
  Overhead EncryptionOverhead(std::uint32_t, std::int32_t) override { return {}; }
  // Every exchange throws, so no card answer ever reaches the instruction.
  void Exchange(std::uint8_t*, std::uint16_t&, std::uint16_t) override { throw SMException(code_); }

 private:
  std::uint32_t code_;
};

TEST_F(CardCommandTest, SecureMessagingFailuresSetLibError) {
  const std::string code = Command(0x01).Lc(1).Data("AA").Le(0);
  // Each secure messaging code maps to its own library error, while the stack shows 6988 above the
  // untouched data byte AA each time.
  for (const auto& [smCode, libError] : {std::pair{0u, 0x5081}, std::pair{3u, 0x5006},
                                         std::pair{15u, 0x500B}, std::pair{16u, 0x5080}}) {
    // There is no factory and no InstallMachineServices here; the card layer is replaced directly
    // by the failing stub.
    machine = LoadProgram(code + " END\n");
    machine->card = std::make_unique<SecureMessagingFailure>(smCode);
    Run(code);
    EXPECT_EQ(machine->SysWord(sys::kLibError), libError);
    EXPECT_EQ(Stack(), HexBytes("6988 AA"));
  }
}

TEST_F(CardCommandTest, NoCardLayerAnswersNoCardReader) {
  const std::string code = Command(0x00).Lc(0).Le(0);
  // Without a card layer the instruction still completes. With n 0, the stack holds only the
  // status word.
  machine = LoadProgram(code + " END\n");
  Run(code);
  EXPECT_EQ(Stack(), HexBytes("6790"));
}

}  // namespace
}  // namespace kx::test
