// Library 9 from P-code against a scripted card: every function's command bytes and results,
// the status and LibError a failure leaves, the word list collected into Integer arrays, and
// the refusals made before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/Exceptions.h"
#include "cardlayer/Encryptor.h"
#include "libraries/LibraryProgramSupport.h"
#include "services/MachineCard.h"
#include "support/FailingSecureMessaging.h"
#include "support/FakeReader.h"
#include "support/ProgramBuilder.h"

namespace kx::test {
namespace {

// Preset before every run so a test can tell whether the library wrote LibError; every successful
// call in the table below must leave this exact value.
constexpr std::uint16_t kPresetLibError = 0x1234;
constexpr std::uint32_t kArray = 0x2400;      // an array descriptor
constexpr std::uint32_t kArrayData = 0x2500;  // the data of a fixed array

// Reads the signed 16-bit word n bytes below the final stack pointer, which is where a library
// function leaves an Integer result in a pushed parameter slot; for example, n = 9 is function
// 174's identifier and n = 17 is function 180's flag.
std::int16_t SlotAt(TestMachine& m, std::uint32_t n) {
  return static_cast<std::int16_t>(m.Read16(m.sp - n));
}

class CardSystemLibraryTest : public ::testing::Test {
 protected:
  // Loads the program, points ComPort at a reset card of port 101 that gives the replies,
  // presets LibError, and runs every instruction before END (so the reader and its record
  // stay).
  void Run(const ProgramBuilder& p, const std::vector<std::string>& replies = {},
           const std::function<void(TestMachine&)>& prepare = {}) {
    const std::string source = p.Source();
    // The budget is the number of source lines ahead of END, one instruction per line, so
    // budgetExhausted means the run stopped exactly before END.
    const auto end = source.find(" END\n");
    const auto count = std::count(source.begin(), source.begin() + static_cast<long>(end), '\n');
    m = LoadProgram(source, factory);
    m->SetSysByte(sys::kComPort, 101);
    m->SetSysWord(sys::kLibError, kPresetLibError);
    // Asking for the reader makes the factory create the fake card, and only after that can
    // factory.created(101) return it.
    m->Readers().GetReader(101);
    card = factory.created(101);
    // The card is reset before answers are queued, so the program's first command meets a powered
    // card.
    card->ColdReset();
    // Replies are consumed in order, one per command the library sends; a test that expects a
    // refusal queues a reply that is never used.
    for (const std::string& r : replies) card->Answer(HexBytes(r));
    // Runs after ComPort and LibError are preset, so a test can override them or write memory the
    // program will read.
    if (prepare) prepare(*m);
    outcome = RunProgram(*m, static_cast<std::uint64_t>(count));
  }
  std::uint16_t Sw() { return m->SysWord(sys::kSW1SW2); }
  std::uint16_t LibError() { return m->SysWord(sys::kLibError); }
  // Keeps only the command bytes of each exchange, in order, so the tests compare exactly what
  // went out and ignore the replies.
  std::vector<Bytes> Sent() {
    std::vector<Bytes> sent;
    for (const auto& e : card->exchanges()) sent.push_back(e.sent);
    return sent;
  }

  FakeReaderFactory factory;
  std::unique_ptr<TestMachine> m;
  FakeReader* card = nullptr;
  RunOutcome outcome;
};

TEST_F(CardSystemLibraryTest, EveryFunctionSendsItsCommand) {
  // One row per function: push builds its parameters in call order, reply is the single scripted
  // answer, sent is the exact command expected, and check inspects results left in memory.
  const struct {
    int function;
    std::function<void(ProgramBuilder&)> push;
    const char* reply;
    const char* sent;
    std::function<void(TestMachine&)> check;
  } cases[] = {
      {160, [](ProgramBuilder& p) { p.Str("AB"); }, "9000", "C0 A0 00 00 02 41 42", {}},
      {162,
       [](ProgramBuilder& p) { p.B(0x10).Str("DATA").Str("\xA1\xA2\xA3").Str(""); },
       "1234 9000",
       "C0 A2 10 00 09 04 44 41 54 41 03 A1 A2 A3 02",
       {}},
      {164, [](ProgramBuilder& p) { p.I(0x1234); }, "9000", "C0 A4 12 34", {}},
      {166, [](ProgramBuilder& p) { p.I(0x0102).Str("\xA1"); }, "9000", "C0 A6 01 02 01 A1", {}},
      {168, [](ProgramBuilder& p) { p.Var().I(0x0102); }, "AABB 9000", "C0 A8 01 02 00",
       [](TestMachine& t) { EXPECT_EQ(DynamicString(t, kVar), HexBytes("AABB")); }},
      {170, [](ProgramBuilder& p) { p.I(7).Str("\xD1\xD2"); }, "9000", "C0 AA 00 07 02 D1 D2", {}},
      {172, [](ProgramBuilder& p) { p.Var().I(7); }, "CC 9000", "C0 AC 00 07 00",
       [](TestMachine& t) { EXPECT_EQ(DynamicString(t, kVar), HexBytes("CC")); }},
      {174, [](ProgramBuilder& p) { p.I(-1).B(0x30).Str("P"); }, "0A0B 9000",
       "C0 AE 30 00 01 50 02", [](TestMachine& t) { EXPECT_EQ(SlotAt(t, 9), 0x0A0B); }},
      {176, [](ProgramBuilder& p) { p.Var().I(9); }, "4E414D45 9000", "C0 B0 00 09 00",
       [](TestMachine& t) { EXPECT_EQ(AsString(DynamicString(t, kVar)), "NAME"); }},
      {178, [](ProgramBuilder& p) { p.I(0x0203).Str("RW"); }, "9000", "C0 B2 02 03 02 52 57", {}},
      {180, [](ProgramBuilder& p) { p.I(5).I(0x0506).B(0x77).Str("F1").Str("\xD1\xD2"); }, "9000",
       "C0 B4 05 06 06 77 02 46 31 D1 D2", [](TestMachine& t) { EXPECT_EQ(SlotAt(t, 17), -1); }},
      {184, [](ProgramBuilder& p) { p.B(3); }, "9000", "C0 B8 03 00", {}},
      {188, [](ProgramBuilder& p) { p.B(5).Str("\xD1\xD2"); }, "9000", "C0 BC 05 00 02 D1 D2", {}},
      {190, [](ProgramBuilder& p) { p.Var().B(4); }, "4849 9000", "C0 BE 04 00 00",
       [](TestMachine& t) { EXPECT_EQ(AsString(DynamicString(t, kVar)), "HI"); }},
  };
  // Each iteration calls Run again, which replaces the machine and the card, so no reply or
  // exchange leaks between functions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    ProgramBuilder p;
    c.push(p);
    p.Call(9, c.function);
    Run(p, {c.reply});
    // budgetExhausted means the program got through every instruction before END without a fatal
    // stop; otherwise the fatal message is printed.
    ASSERT_TRUE(outcome.budgetExhausted) << outcome.fatal;
    EXPECT_EQ(Sent(), std::vector<Bytes>{HexBytes(c.sent)});
    EXPECT_EQ(Sw(), 0x9000);
    EXPECT_EQ(LibError(), kPresetLibError) << "a success leaves LibError alone";
    if (c.check) c.check(*m);
  }
}

// With status 69C1 there is no answer word, so the pushed 0x5555 stays in the slot, while SW1SW2
// keeps the card's status and LibError gets 0x49C1.
TEST_F(CardSystemLibraryTest, FindComponentNotFoundLeavesTheIdentifier) {
  ProgramBuilder p;
  p.I(0x5555).B(0x10).Str("NONE").Call(9, 174);
  Run(p, {"69C1"});
  EXPECT_EQ(SlotAt(*m, 9), 0x5555);
  EXPECT_EQ(Sw(), 0x69C1);
  EXPECT_EQ(LibError(), 0x49C1);
}

TEST_F(CardSystemLibraryTest, CardStatusesBecomeLibErrors) {
  // Several distinct statuses share 0x49FE, so the program can only tell them apart through
  // SW1SW2.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"6611", 0x49CC}, {"6613", 0x49DA}, {"6614", 0x49CF}, {"6615", 0x49DB}, {"69C0", 0x49C0},
      {"69FE", 0x49FE}, {"69FF", 0x49FE}, {"6A82", 0x49FE}, {"66C6", 0x49FE}, {"6982", 0x49FE}};
  for (const auto& [reply, libError] : cases) {
    ProgramBuilder p;
    p.I(1).Call(9, 164);
    Run(p, {reply});
    // The expected status is built from the two reply bytes; for example, "6A82" gives 0x6A82.
    EXPECT_EQ(Sw(), HexBytes(reply)[0] << 8 | HexBytes(reply)[1]) << reply;
    EXPECT_EQ(LibError(), libError) << reply;
  }
  ProgramBuilder noReader;  // ComPort naming no reader: its status, 0x49FE
  noReader.I(1).Call(9, 164);
  // prepare runs after Run has set ComPort to 101, so resetting it to 0 leaves the call with no
  // reader, and no reply is needed.
  Run(noReader, {}, [](TestMachine& t) { t.SetSysByte(sys::kComPort, 0); });
  EXPECT_EQ(Sw(), swInvalidComPort);
  EXPECT_EQ(LibError(), 0x49FE);
}

TEST_F(CardSystemLibraryTest, NamesHoldingAZeroByteAreRefusedUnsent) {
  const std::string name("A\0B", 3);
  // 174 and 178 take extra leading parameters, pushed before the name so that each call has its
  // full signature.
  for (int function : {160, 174, 178}) {
    ProgramBuilder p;
    if (function == 174) p.I(0x5555).B(0x10);
    if (function == 178) p.I(1);
    p.Str(name).Call(9, function);
    Run(p);
    EXPECT_TRUE(Sent().empty()) << function;
    EXPECT_EQ(Sw(), 0x69C0) << function;
    EXPECT_EQ(LibError(), 0x49C0) << function;
  }
}

// A 255-byte config fits the one-byte Lc (FF at index 4), but 256 bytes are refused before
// anything is sent; SW1SW2 still reads 0x9000 and only LibError reports the refusal.
TEST_F(CardSystemLibraryTest, CardConfigOf256BytesIsRefusedWith49D5) {
  ProgramBuilder fits;
  fits.B(1).Str(std::string(255, 'c')).Call(9, 188);
  Run(fits, {"9000"});
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0][4], 0xFF);
  ProgramBuilder over;
  over.B(1).Str(std::string(256, 'c')).Call(9, 188);
  Run(over, {"9000"});
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(LibError(), 0x49D5);
  EXPECT_EQ(Sw(), 0x9000);
}

// Le 00 lets the card answer 256 bytes; the whole answer arrives, nothing spills.
TEST_F(CardSystemLibraryTest, NumberCommandTakesA256ByteAnswer) {
  ProgramBuilder p;
  p.Var().B(1).Call(9, 190);
  std::string answer;
  // 256 bytes of 5A, that is 256 'Z' characters, filling Le 00 exactly.
  for (int i = 0; i < 256; ++i) answer += "5A";
  Run(p, {answer + " 9000"});
  EXPECT_EQ(Sw(), 0x9000);
  EXPECT_EQ(AsString(DynamicString(*m, kVar)), std::string(256, 'Z'));
}

// WRITE DATA of 256 bytes beginning 00 FE never goes out (as an extended command, say).
TEST_F(CardSystemLibraryTest, DataAbove255BytesAreRefusedUnsent) {
  ProgramBuilder p;
  // Two bytes plus 254 gives 256 data bytes, one more than a short Lc can carry.
  p.I(1).Str(std::string("\x00\xFE", 2) + std::string(254, 'd')).Call(9, 170);
  Run(p, {"9000"});
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Sw(), swCommandTooLong);
  EXPECT_EQ(LibError(), 0x49FE);
  ProgramBuilder create;  // 256 attribute bytes: no one-byte length for them
  create.B(0x10).Str("N").Str(std::string(256, 'a')).Str("").Call(9, 162);
  Run(create, {"1234 9000"});
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Sw(), swCommandTooLong);
}

TEST_F(CardSystemLibraryTest, AuthenticateFileAbsorbsABadSignature) {
  // Run takes a builder, so the lambda produces the same program for each scripted status.
  const auto program = [] {
    ProgramBuilder p;
    p.I(5).I(1).B(0).Str("F").Str("sig").Call(9, 180);
    return p;
  };
  // 66C6 is absorbed as a failed signature: the result becomes 0, SW1SW2 becomes 0x9000 and
  // LibError stays untouched, whereas 6A82 is reported as an error.
  Run(program(), {"66C6"});
  EXPECT_EQ(SlotAt(*m, 17), 0);
  EXPECT_EQ(Sw(), 0x9000);
  EXPECT_EQ(LibError(), kPresetLibError);
  Run(program(), {"6A82"});
  EXPECT_EQ(SlotAt(*m, 17), 0);
  EXPECT_EQ(Sw(), 0x6A82);
  EXPECT_EQ(LibError(), 0x49FE);
}

// A failing response check of the reader's secure messaging is a status for the program.
TEST_F(CardSystemLibraryTest, SecureMessagingFailureBecomes6988) {
  ProgramBuilder p;
  p.I(0x5555).B(0x10).Str("DATA").Call(9, 174);
  // The failing secure messaging is installed on the card's encryptor before the program runs, so
  // the scripted answer never reaches the program and the slot keeps 0x5555.
  Run(p, {"0A0B 9000"}, [&](TestMachine& t) {
    MachineEncryptionParameters params(t);
    ReaderEncryptor(*card).Install(params, std::make_unique<FailingSecureMessaging>());
  });
  ASSERT_TRUE(outcome.budgetExhausted) << outcome.fatal;
  EXPECT_EQ(Sw(), swSMError);
  EXPECT_EQ(LibError(), SMLibError(FailingSecureMessaging::kCode));
  EXPECT_EQ(SlotAt(*m, 9), 0x5555);
}

// --- Word lists (function 182) --------------------------------------------------------------

std::string WordsReply(int first, int count) {
  // Builds a reply of count consecutive words in hex followed by 9000; for example, (0x100, 2)
  // gives "01000101 9000".
  std::string reply;
  for (int i = 0; i < count; ++i) {
    char word[8];
    std::snprintf(word, sizeof word, "%04X", first + i);
    reply += word;
  }
  return reply + " 9000";
}

// A one-dimensional array descriptor at kArray: dynamic without storage, or fixed with its
// data at kArrayData; `dimensions` other than 1 for the refusal.
void WriteArray(TestMachine& t, bool dynamic, std::int32_t lower, std::int32_t upper,
                int dimensions = 1, std::uint32_t elementSize = 2) {
  // The layout is: data pointer at +0 (0 for a dynamic array), element size at +4, a dimension
  // byte at +8 whose bit 0x80 marks dynamic, then an 8-byte lower/upper pair per dimension
  // starting at +9.
  t.Write32(kArray, dynamic ? 0 : kArrayData);
  t.Write32(kArray + 4, elementSize);
  t.Write8(kArray + 8, static_cast<std::uint8_t>(dimensions | (dynamic ? 0x80 : 0)));
  for (int j = 0; j < dimensions; ++j) {
    t.Write32(kArray + 9 + 8 * j, static_cast<std::uint32_t>(lower));
    t.Write32(kArray + 13 + 8 * j, static_cast<std::uint32_t>(upper));
  }
}

ProgramBuilder WordListProgram() {
  ProgramBuilder p;
  // Pushes the -1 count slot (read later at sp-12), the name "N" and the array reference.
  p.I(-1).Str("N").L(kArray).Call(9, 182);
  return p;
}

TEST_F(CardSystemLibraryTest, WordListIntoADynamicArray) {
  // The first answer is a full 64-word block (Le 80, 128 bytes), so the library asks again at P1
  // 0x40, the offset 64; the 10-word answer ends the list at 74 words, and the dynamic array is
  // reallocated on the heap as 1..74, replacing 5..9.
  Run(WordListProgram(), {WordsReply(0x100, 64), WordsReply(0x200, 10)},
      [](TestMachine& t) { WriteArray(t, true, 5, 9); });
  ASSERT_TRUE(outcome.budgetExhausted) << outcome.fatal;
  EXPECT_EQ(Sent(), (std::vector<Bytes>{HexBytes("C0 B6 00 00 01 4E 80"),
                                        HexBytes("C0 B6 40 00 01 4E 80")}));
  EXPECT_EQ(SlotAt(*m, 12), 74);
  EXPECT_EQ(m->Read32(kArray + 9), 1u);
  EXPECT_EQ(m->Read32(kArray + 13), 74u);
  const std::uint32_t data = m->Read32(kArray);
  ASSERT_GE(data, kRamHeapStart);
  EXPECT_EQ(m->Read16(data), 0x100);
  EXPECT_EQ(m->Read16(data + 2 * 63), 0x13F);
  EXPECT_EQ(m->Read16(data + 2 * 64), 0x200);
  EXPECT_EQ(m->Read16(data + 2 * 73), 0x209);
}

TEST_F(CardSystemLibraryTest, WordListIntoAFixedArrayKeepsItsSize) {
  // A fixed array 1..50 takes only the first 50 words (element 50 at +98 is 0x100 + 49 = 0x131),
  // the count still reports 74, and the sentinel just past the end must survive.
  Run(WordListProgram(), {WordsReply(0x100, 64), WordsReply(0x200, 10)}, [](TestMachine& t) {
    WriteArray(t, false, 1, 50);
    t.Write16(kArrayData + 100, 0xEEEE);  // just past the 50 elements
  });
  EXPECT_EQ(SlotAt(*m, 12), 74);
  EXPECT_EQ(m->Read16(kArrayData), 0x100);
  EXPECT_EQ(m->Read16(kArrayData + 98), 0x131);
  EXPECT_EQ(m->Read16(kArrayData + 100), 0xEEEE);
}

TEST_F(CardSystemLibraryTest, WordListRefusesOtherArrays) {
  // Two dimensions, or 4-byte elements, stop the call with P-code error 12 before any command is
  // sent.
  for (const auto& [dimensions, elementSize] : {std::pair{2, 2u}, std::pair{1, 4u}}) {
    Run(WordListProgram(), {WordsReply(0, 3)},
        [&, dimensions = dimensions, elementSize = elementSize](TestMachine& t) {
          WriteArray(t, true, 1, 3, dimensions, elementSize);
        });
    EXPECT_EQ(PCodeErrorOf(outcome), "12") << dimensions << " " << elementSize;
    EXPECT_TRUE(Sent().empty());
  }
}

// A card that keeps answering full blocks is stopped after 256 words.
TEST_F(CardSystemLibraryTest, WordListEndsOnACardThatNeverStops) {
  // Ten full blocks are queued, but only four are requested: 4 × 64 = 256 words, the limit.
  std::vector<std::string> replies(10, WordsReply(0, 64));
  Run(WordListProgram(), replies, [](TestMachine& t) { WriteArray(t, true, 1, 3); });
  ASSERT_TRUE(outcome.budgetExhausted) << outcome.fatal;
  EXPECT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Sw(), swUnexpectedResponse);
  EXPECT_EQ(LibError(), 0x49FE);
  EXPECT_EQ(SlotAt(*m, 12), 0);
  EXPECT_EQ(m->Read32(kArray + 13), 3u) << "the array is not touched";
}

// An odd answer or one of more than 128 words (the capacity) is no word list.
TEST_F(CardSystemLibraryTest, WordListRefusesAnswersBeyondTheCapacity) {
  // 129 words exceed the 128 capacity, and "000102" is three bytes, an odd length that cannot hold
  // whole words.
  for (const std::string& reply : {WordsReply(0, 129), std::string("000102 9000")}) {
    Run(WordListProgram(), {reply}, [](TestMachine& t) { WriteArray(t, true, 1, 3); });
    EXPECT_EQ(Sw(), swUnexpectedResponse);
    EXPECT_EQ(SlotAt(*m, 12), 0);
  }
}

TEST_F(CardSystemLibraryTest, UndefinedFunctionsArePCodeError21) {
  // These include numbers just outside the used range (0, 159, 192, 255) and gaps inside it (161,
  // 186).
  for (int function : {0, 159, 161, 186, 192, 255}) {
    ProgramBuilder p;
    p.Call(9, function);
    Run(p);
    EXPECT_EQ(PCodeErrorOf(outcome), "21") << function;
  }
}

}  // namespace
}  // namespace kx::test
