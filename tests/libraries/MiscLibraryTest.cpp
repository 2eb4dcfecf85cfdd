// Library 0 (Misc) reached from P-code through its function numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>

#include "base/Exceptions.h"
#include "cardlayer/Encryptor.h"
#include "libraries/LibraryCall.h"
#include "machine/Strings.h"
#include "services/MachineCard.h"
#include "support/FailingSecureMessaging.h"
#include "support/FakeReader.h"
#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

// Reads the slot n bytes below SP: size 2 is sign-extended from 16 bits, any other size is read as
// 32 bits.
std::int32_t AtSp(TestMachine& m, std::uint32_t n, int size) {
  if (size == 2) return static_cast<std::int16_t>(m.Read16(m.sp - n));
  return static_cast<std::int32_t>(m.Read32(m.sp - n));
}

// One call: the pushes, then what the slot SP-n (of the given size) holds afterwards.
struct SlotCase {
  const char* name;
  std::function<void(ProgramBuilder&)> pushes;
  int function;
  std::uint32_t n;
  int size;
  std::int64_t expected;
  // Every case without its own value expects LibError to stay 0 after the call.
  std::uint16_t libError = 0;
};

class MiscSlots : public testing::TestWithParam<SlotCase> {};
TEST_P(MiscSlots, SlotAfterTheCall) {
  const SlotCase& c = GetParam();
  ProgramBuilder p;
  c.pushes(p);
  p.Call(0, c.function);
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended) << c.name;
  // The expected value is narrowed to 32 bits, so a 16-bit result written as a negative int16
  // (0x6F91 cast) matches the sign-extended read.
  EXPECT_EQ(AtSp(*m, c.n, c.size), static_cast<std::int32_t>(c.expected)) << c.name;
  EXPECT_EQ(m->SysWord(sys::kLibError), c.libError) << c.name;
}

// The usual CRC check string; kOne is the single byte 0x01.
const std::string kDigits = "123456789";
const std::string kOne = "\x01";

// Slot distances follow from the pushes: a string reference takes 6 bytes, so a CRC-16 Integer
// under one string is at SP-8 and a CRC-32 Long at SP-10, the find result under two Integers and
// two strings at SP-16, and the control word's old% under three Integers at SP-6. Each
// non-alphanumeric character of a case name becomes '_' so it can serve as a test name.
INSTANTIATE_TEST_SUITE_P(
    Table, MiscSlots,
    testing::Values(
        // CRCs: crc (read and updated) below data$.
        SlotCase{"CRC-16 B of 1..9 from FFFF", [](auto& p) { p.I(-1).Str(kDigits); }, 109, 8, 2,
                 static_cast<std::int16_t>(0x6F91)},
        SlotCase{"CRC-16 A of 01 from 0", [](auto& p) { p.I(0).Str(kOne); }, 106, 8, 2, 0x0194},
        SlotCase{"CRC-32 of 01 from 0", [](auto& p) { p.L(0).Str(kOne); }, 107, 10, 4, 0x01460000},
        SlotCase{"CRC-16 B of 01 from 0", [](auto& p) { p.I(0).Str(kOne); }, 109, 8, 2, 0x1189},
        SlotCase{"CRC-16 A of nothing", [](auto& p) { p.I(0x1357).Str(""); }, 106, 8, 2, 0x1357},
        SlotCase{"CRC-32 of nothing", [](auto& p) { p.L(0x12345678).Str(""); }, 107, 10, 4,
                 0x12345678},
        SlotCase{"CRC-16 B of nothing", [](auto& p) { p.I(0x1357).Str(""); }, 109, 8, 2, 0x1357},
        // Find bytes: result%, start%, haystack$, needle$.
        SlotCase{"empty needle gives start", [](auto& p) { p.I(0).I(1).Str("abcde").Str(""); }, 205,
                 16, 2, 1},
        SlotCase{"start past the end leaves 0", [](auto& p) { p.I(0).I(6).Str("abcde").Str(""); },
                 205, 16, 2, 0},
        SlotCase{"first match at or after start",
                 [](auto& p) { p.I(0).I(2).Str("abcabc").Str("bc"); }, 205, 16, 2, 2},
        SlotCase{"match found later", [](auto& p) { p.I(0).I(3).Str("abcabc").Str("bc"); }, 205, 16,
                 2, 5},
        SlotCase{"needle at the very end", [](auto& p) { p.I(0).I(1).Str("xxab").Str("ab"); }, 205,
                 16, 2, 3},
        SlotCase{"no match", [](auto& p) { p.I(7).I(1).Str("abcabc").Str("cb"); }, 205, 16, 2, 0},
        SlotCase{"needle longer than the rest of the haystack",
                 [](auto& p) { p.I(0).I(4).Str("abcab").Str("abc"); }, 205, 16, 2, 0},
        SlotCase{"start 0 is refused", [](auto& p) { p.I(9).I(0).Str("abc").Str("a"); }, 205, 16, 2,
                 9, 0x4006},
        // Time difference: result&, then two date-times.
        SlotCase{"identical date-times",
                 [](auto& p) {
                   // The result slot starts at 77 so that a stored 0 shows the call wrote it; each
                   // date-time is seven Integers, year to milliseconds, which puts the Long result
                   // at SP - 4 - 2 * 14 = SP-32.
                   p.L(77);
                   for (int k = 0; k < 2; ++k) p.I(2024).I(2).I(29).I(23).I(59).I(59).I(999);
                 },
                 102, 32, 4, 0},
        SlotCase{"one second and 5 ms later",
                 [](auto& p) {
                   // First minus second: 23:59:59.005 less 23:59:58.000 is 1005 ms.
                   p.L(0).I(2024).I(2).I(29).I(23).I(59).I(59).I(5);
                   p.I(2024).I(2).I(29).I(23).I(59).I(58).I(0);
                 },
                 102, 32, 4, 1005},
        SlotCase{"across a month end, first earlier",
                 [](auto& p) {
                   // 29 February 23:59:59.000 comes 2.5 s before 1 March 00:00:01.500, across the
                   // leap-year month end, giving -2500.
                   p.L(0).I(2024).I(2).I(29).I(23).I(59).I(59).I(0);
                   p.I(2024).I(3).I(1).I(0).I(0).I(1).I(500);
                 },
                 102, 32, 4, -2500},
        // Floating-point control word: old%, value%, mask%.
        SlotCase{"mask 0 only reads the word", [](auto& p) { p.I(0).I(0).I(0); }, 248, 6, 2,
                 0x027F}),
    [](const testing::TestParamInfo<SlotCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c != 0; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(MiscLibrary, ControlWordChangesOnlyTheMaskedBits) {
  // Select single precision (bits 8..9 = 00), then read it back; the processor's own state
  // stays as it was (1/3 still rounds as a double does).
  ProgramBuilder p;
  // The first call clears bits 8..9 of 0x027F under mask 0x0300, leaving 0x007F; its old% is then
  // at SP-12, under the six bytes of the second call, which reads 0x007F with mask 0.
  p.I(0).I(0x0000).I(0x0300).Call(0, 248).I(0).I(0).I(0).Call(0, 248);
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(AtSp(*m, 6, 2), 0x007F);
  EXPECT_EQ(AtSp(*m, 12, 2), 0x027F);
  // volatile keeps the division from being folded at build time, so 1/3 is computed by the
  // processor and must still differ from its float rounding.
  volatile double third = 1.0 / 3.0;
  EXPECT_NE(static_cast<double>(static_cast<float>(third)), third);
}

TEST(MiscLibrary, RandomBytes) {
  ProgramBuilder p;
  // The first call stores 5 bytes into kVar; the second, with n = 0, targets kVar + 4.
  p.Var(kVar).I(5).Call(0, 200).Var(kVar + 4).I(0).Call(0, 200);
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(Resolve(*m, {0xFFFF, kVar}).length, 5u);
  // The handle word itself is read: 0 means no heap string is attached.
  EXPECT_EQ(m->Read32(kVar + 4), 0u) << "n = 0 stores the empty string";
}

TEST(MiscLibrary, NowAndSecondsFollowTheClock) {
  ProgramBuilder p;
  // 105 fills the Long slot with the seconds, then 101 fills seven Integers pushed above it, which
  // puts the seconds at SP-18, the year at SP-14, the month at SP-12 and the milliseconds at SP-2.
  p.L(0).Call(0, 105).I(0).I(0).I(0).I(0).I(0).I(0).I(0).Call(0, 101);
  const std::time_t before = std::time(nullptr);
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  const std::time_t after = std::time(nullptr);
  const std::int32_t seconds = AtSp(*m, 18, 4);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  std::tm tm{};
  const std::time_t t = seconds;
  // The host converts the program's seconds to local time, so year and month must agree with the
  // date-time parts.
  localtime_r(&t, &tm);
  EXPECT_EQ(AtSp(*m, 14, 2), tm.tm_year + 1900);
  EXPECT_EQ(AtSp(*m, 12, 2), tm.tm_mon + 1);
  EXPECT_GE(AtSp(*m, 2, 2), 0);
  EXPECT_LT(AtSp(*m, 2, 2), 1000);
}

TEST(MiscLibrary, PauseAndToneOfZeroOrLessReturnAtOnce) {
  ProgramBuilder p;
  // Pauses of 0, -1 and the most negative Long, and tones of 440 with durations 0 and -1, must all
  // return together within 2 s.
  p.L(0).Call(0, 100).L(0xFFFFFFFF).Call(0, 100).L(0x80000000).Call(0, 100);
  p.I(440).L(0).Call(0, 103).I(440).L(0xFFFFFFFF).Call(0, 103);
  const auto start = std::chrono::steady_clock::now();
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  ProgramBuilder pause;
  // A positive pause must last at least its 30 ms.
  pause.L(30).Call(0, 100);
  m = LoadProgram(pause.Source());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

TEST(MiscLibrary, ShellCommandRunsWithTheTerminalHandedBack) {
  // mkdtemp replaces the six X with a unique name and creates the folder.
  char dir[] = "/tmp/kxshellXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/out.txt";
  ProgramBuilder p;
  // LibError is preset to 0x1234 first; $((6*7)) is expanded by the shell, so a file holding 42
  // shows the command went through it.
  p.Op(" PUSHI 0x1234\n STI.G $LibError").Str("printf '%s' \"$((6*7))\" > " + file).Call(0, 104);
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  std::string content;
  std::getline(std::ifstream(file), content);
  EXPECT_EQ(content, "42") << "the command runs as given, through the command processor";
  // The terminal is given up and taken back exactly once around the command.
  EXPECT_EQ(m->screen.suspends, 1);
  EXPECT_EQ(m->screen.resumes, 1);
  EXPECT_EQ(m->SysWord(sys::kLibError), 0x1234) << "a command's own failure is not a LibError";
  std::remove(file.c_str());
  rmdir(dir);
}

// Functions on the reader ComPort selects, with fake readers.
class MiscReaderFunctions : public testing::Test {
 protected:
  // Runs the calls, then spins so that the readers stay for inspection (a program end
  // releases them).
  std::unique_ptr<TestMachine> RunOn(int port, ProgramBuilder& p) {
    // The endless loop keeps the program from ending, so the run stops on its 10000-step budget
    // with the readers still in place.
    p.Op("hold: JMP hold");
    // ComPort is set before the calls, so the reader functions act on the reader of that port.
    auto m =
        LoadProgram("PUSHB " + std::to_string(port) + "\n STB.G $ComPort\n" + p.Source(), factory);
    InstallMachineServices(*m);
    const RunOutcome r = RunProgram(*m, 10000);
    EXPECT_TRUE(r.budgetExhausted) << r.fatal;
    return m;
  }
  FakeReaderFactory factory;
};

TEST_F(MiscReaderFunctions, CardProtocol) {
  ProgramBuilder notReset;
  notReset.B(0).Call(0, 108);
  auto m = RunOn(201, notReset);
  // Before a reset the result is 0xFF and the status word tells the card was not reset; port 0
  // gives 0xFF with an invalid port status.
  EXPECT_EQ(m->Read8(m->sp - 1), 0xFF);
  EXPECT_EQ(m->SysWord(sys::kSW1SW2), swCardNotReset);

  ProgramBuilder reset;
  reset.Var().Op("SYSCALL CardReset").B(0).Call(0, 108);
  m = RunOn(201, reset);
  EXPECT_EQ(m->Read8(m->sp - 1), 0) << "3B 00 is a T=0 card";

  ProgramBuilder badPort;
  badPort.B(0).Call(0, 108);
  m = RunOn(0, badPort);
  EXPECT_EQ(m->Read8(m->sp - 1), 0xFF);
  EXPECT_EQ(m->SysWord(sys::kSW1SW2), swInvalidComPort);
}

TEST_F(MiscReaderFunctions, PhysicalReader) {
  // Port 201 is expected to give 0, port 101 -1, each read at SP-2.
  for (auto [port, expected] : {std::pair{201, 0}, std::pair{101, -1}}) {
    ProgramBuilder p;
    p.I(5).Call(0, 110);
    auto m = RunOn(port, p);
    EXPECT_EQ(AtSp(*m, 2, 2), expected) << port;
  }
}

TEST_F(MiscReaderFunctions, RawExchangeAndItsFailures) {
  // configure runs on each reader the factory creates, so the reader answers 90 00 to any command.
  factory.configure = [](FakeReader& r) { r.Answer(HexBytes("90 00")); };
  ProgramBuilder exchange;  // data$: the 4 bytes at kFixed, replaced by what comes back
  // Memory is big-endian, so the Long stored at kFixed is sent as 00 A4 04 00; the answer 90 00
  // then replaces it with two zero bytes of padding, read back as 0x90000000.
  exchange.L(0x00A40400).Op("STL.G " + Hex(kFixed)).Fixed(4).I(2).Call(0, 240);
  auto m = RunOn(201, exchange);
  EXPECT_EQ(factory.created(201)->lastSent(), HexBytes("00 A4 04 00"));
  EXPECT_EQ(factory.created(201)->lastTimeout1, 10000u);
  EXPECT_EQ(factory.created(201)->lastTimeout2, 1000u);
  EXPECT_EQ(m->Read32(kFixed), 0x90000000u);

  // A reader failure only sets the status word; the run still reaches its budget without a fatal
  // error.
  factory.configure = [](FakeReader& r) { r.Fail(swCardTimedOut); };
  ProgramBuilder failing;
  failing.Fixed(4).I(-1).Call(0, 240);
  m = RunOn(202, failing);
  EXPECT_EQ(m->SysWord(sys::kSW1SW2), swCardTimedOut) << "a reader failure is a status";
}

TEST_F(MiscReaderFunctions, ReaderSwitches) {
  ProgramBuilder p;
  // Function 243 with 0 is expected to turn the reader's CheckResponseLength to 0.
  p.I(0).Call(0, 243);
  auto m = RunOn(201, p);
  ASSERT_NE(factory.created(201), nullptr);
  EXPECT_EQ(factory.created(201)->CheckResponseLength, 0);
  for (int function : {241, 247}) {  // not supported by this reader kind: a status, no end
    ProgramBuilder q;
    q.Call(0, function);
    m = RunOn(201, q);
    EXPECT_EQ(m->SysWord(sys::kSW1SW2), swCardReaderError) << function;
  }
}

// Copies the current bytes of a dynamic string variable; kVar is the one the exchange tests use as
// data$.
Bytes VarBytes(TestMachine& m, std::uint32_t variable = kVar) {
  const StringData d = Resolve(m, {0xFFFF, variable});
  return Bytes(m.Memory() + d.address, m.Memory() + d.address + d.length);
}

// Le -1 sends no Le and Le 256 is sent as 00; once Le or the data outgrow the short form, both
// lengths take the extended form: Le 257 gives Lc 00 00 02 and Le 01 01, and 300 data bytes give
// Lc 00 01 2C with Le 00 0A.
TEST_F(MiscReaderFunctions, CommandExchangeBuildsOneLengthForm) {
  const std::string data300(300, 'd');
  const std::string fileId("\x3F\x00", 2);
  struct Case {
    const char* name;
    std::string data;
    int le;
    std::string sent;  // hex, with "D" standing for the data
  } cases[] = {
      {"case 1", "", -1, "00A40400"},
      {"case 2, Le 256 as 00", "", 256, "00A40400 00"},
      {"case 3", fileId, -1, "00A40400 02 3F00"},
      {"case 4 short", fileId, 256, "00A40400 02 3F00 00"},
      {"Le beyond 256 makes Lc extended too", fileId, 257, "00A40400 000002 3F00 0101"},
      {"data beyond 255 make Le extended too", data300, 10, "00A40400 00012C D 000A"},
      {"extended case 2", "", 300, "00A40400 00012C"},
  };
  for (const Case& c : cases) {
    factory.configure = [](FakeReader& r) { r.Answer(HexBytes("12 34 90 00")); };
    ProgramBuilder p;
    // The card is reset into kVar + 4, and ADJSP -2 drops the 2-byte result of the reset.
    p.Var(kVar + 4).Op("SYSCALL CardReset").Op("ADJSP -2");
    // The case data is assigned to kVar, which the call then receives as data$, after the header
    // Long and the Le Integer.
    p.Str(c.data).Var().Op("SASSIGN").L(0x00A40400).I(c.le).Var().Call(0, 242);
    auto m = RunOn(201, p);
    std::string sent = c.sent;
    // D splits the pattern: header bytes, then the data, then the tail, such as Le 000A after 300
    // data bytes.
    const auto at = sent.find('D');
    Bytes expected = HexBytes(sent.substr(0, at));
    if (at != std::string::npos) {
      expected.insert(expected.end(), c.data.begin(), c.data.end());
      const Bytes tail = HexBytes(sent.substr(at + 1));
      expected.insert(expected.end(), tail.begin(), tail.end());
    }
    EXPECT_EQ(factory.created(201)->lastSent(), expected) << c.name;
    // The answer's data bytes 12 34 replace data$ in every case.
    EXPECT_EQ(VarBytes(*m), (Bytes{0x12, 0x34})) << c.name;
    // The expected SW1 turns on Le > 2: 0x61 then, else 0x90 as answered, which here means no Le
    // was sent.
    EXPECT_EQ(m->SysWord(sys::kSW1SW2) >> 8, c.le > 2 ? 0x61 : 0x90) << c.name;
  }
}

TEST_F(MiscReaderFunctions, CommandExchangeFailuresAreStatusWords) {
  struct Case {
    const char* name;
    std::function<void(FakeReader&)> configure;
    bool reset;
    std::uint16_t sw;
  } cases[] = {
      {"card not reset", [](FakeReader&) {}, false, swCardNotReset},
      {"reader failure", [](FakeReader& r) { r.Fail(swCardTimedOut); }, true, swCardTimedOut},
      {"response without status", [](FakeReader& r) { r.Answer(HexBytes("90")); }, true,
       swCardError},
  };
  for (const Case& c : cases) {
    factory.configure = c.configure;
    ProgramBuilder p;
    // Only the not-reset case skips the reset, so its call must fail before anything is sent.
    if (c.reset) p.Var(kVar + 4).Op("SYSCALL CardReset").Op("ADJSP -2");
    p.Str("\x01\x02").Var().Op("SASSIGN").L(0x00B00000).I(-1).Var().Call(0, 242);
    auto m = RunOn(201, p);
    EXPECT_EQ(m->SysWord(sys::kSW1SW2), c.sw) << c.name;
    EXPECT_EQ(VarBytes(*m), (Bytes{1, 2})) << c.name << ": data$ keeps its value";
  }
}

// A response the reader's secure messaging rejects is a status for the program, as a reader
// failure is: the run goes on, data$ keeps its value.
TEST_F(MiscReaderFunctions, CommandExchangeSecureMessagingFailureIsAStatusWord) {
  factory.configure = [](FakeReader& r) { r.Answer(HexBytes("12 34 90 00")); };
  ProgramBuilder p;
  p.Str("\x01\x02").Var().Op("SASSIGN").L(0x00B00000).I(-1).Var().Call(0, 242);
  p.Op("hold: JMP hold");
  auto m = LoadProgram("PUSHB 201\n STB.G $ComPort\n" + p.Source(), factory);
  InstallMachineServices(*m);
  // Getting the reader before the run creates it through the factory, so it can be cold-reset and
  // given the failing secure messaging; the program itself does no CardReset.
  m->Readers().GetReader(201);
  FakeReader* card = factory.created(201);
  card->ColdReset();
  ReaderEncryptor(*card).Install(CardLayer(*m).parameters(),
                                 std::make_unique<FailingSecureMessaging>());
  const RunOutcome r = RunProgram(*m, 10000);
  EXPECT_TRUE(r.budgetExhausted) << r.fatal;
  EXPECT_EQ(m->SysWord(sys::kSW1SW2), swSMError);
  // LibError carries the failing messaging's code, mapped through SMLibError.
  EXPECT_EQ(m->SysWord(sys::kLibError), SMLibError(FailingSecureMessaging::kCode));
  EXPECT_EQ(VarBytes(*m), (Bytes{1, 2}));
}

TEST(MiscLibrary, LoadAndDeleteKeyInTheKeyList) {
  ProgramBuilder p;
  // Function 150 takes a key number and key bytes; ADJSP -8 drops the 2-byte number and the 6-byte
  // string reference. A second load of key 5 replaces "old".
  p.I(5).Str("old").Call(0, 150).Op("ADJSP -8");
  p.I(5).Str("new key").Call(0, 150).Op("ADJSP -8");
  p.I(9).Str("gone").Call(0, 150).Op("ADJSP -8");
  // Key 9 is loaded and then deleted by 151; ADJSP -2 drops the number.
  p.I(9).Call(0, 151).Op("ADJSP -2");
  p.I(77).Call(0, 151).Op("ADJSP -2");  // not in the list: nothing changes
  auto m = LoadProgram(p.Source());
  InstallMachineServices(*m);
  ASSERT_TRUE(RunProgram(*m).ended);
  // The key list lives in the card layer's encryption parameters, so the keys are read back from
  // there.
  const EncryptionParameters& keys = CardLayer(*m).parameters();
  ASSERT_NE(keys.FindKey(5), nullptr);
  EXPECT_EQ(keys.FindKey(5)->bytes, (Bytes{'n', 'e', 'w', ' ', 'k', 'e', 'y'}));
  EXPECT_EQ(keys.FindKey(9), nullptr);
}

}  // namespace
}  // namespace kx::test
