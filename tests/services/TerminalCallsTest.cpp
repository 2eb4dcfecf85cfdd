// The terminal calls (SYSCALL 0x40..0x59) reached from P-code through their selectors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cardlayer/Encryptor.h"
#include "crypto/Des.h"
#include "machine/RandomGenerator.h"
#include "machine/Strings.h"
#include "readers/PcscService.h"
#include "services/MachineCard.h"
#include "services/TerminalCalls.h"
#include "support/FakeReader.h"
#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Resolves the string variable through the descriptor {0xFFFF, variable} and copies its bytes out
// of machine memory, so the result is a snapshot that later runs of the machine cannot change.
Bytes VarBytes(TestMachine& m, std::uint32_t variable = kVar) {
  const StringData d = Resolve(m, {0xFFFF, variable});
  return Bytes(m.Memory() + d.address, m.Memory() + d.address + d.length);
}

// The check is an EXPECT rather than an ASSERT, so a failed run still returns its machine and the
// caller's own checks report too; the fatal message is printed on failure.
std::unique_ptr<TestMachine> RunBuilt(const ProgramBuilder& p) {
  auto m = LoadProgram(p.Source());
  const RunOutcome r = RunProgram(*m);
  EXPECT_TRUE(r.ended) << r.fatal;
  return m;
}

// Three InKey calls store into three variables; the queue holds two keys, so the third call finds
// nothing and gets an empty string at once. The combined code 0x370 gives two bytes: the modifier
// byte 0x01 first, then the virtual key 0x70.
TEST(TerminalCalls, InKeyGivesNothingOneByteOrModifiersAndVirtualKey) {
  ProgramBuilder p;
  p.Var(kVar).Op("SYSCALL InKey").Var(kVar + 4).Op("SYSCALL InKey");
  p.Var(kVar + 8).Op("SYSCALL InKey");
  auto m = LoadProgram(p.Source());
  m->screen.keys = {'a', 0x100 + 0x200 + 0x70};  // a, then Shift+F1
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(VarBytes(*m, kVar), Bytes{0x61});
  EXPECT_EQ(VarBytes(*m, kVar + 4), (Bytes{0x01, 0x70}));
  EXPECT_EQ(VarBytes(*m, kVar + 8), Bytes{}) << "nothing typed: empty at once";
}

// The cursor words are 1-based and the screen moves 0-based: CursorX 5 and CursorY 3 give a move
// to (4, 2). ClearScreen then sets both words back to 1 and moves to (0, 0).
TEST(TerminalCalls, ClearAndUpdateScreen) {
  ProgramBuilder p;
  p.I(5).Op("STI.G $CursorX").I(3).Op("STI.G $CursorY").Op("SYSCALL UpdateScreen");
  p.Op("SYSCALL ClearScreen");
  auto m = RunBuilt(p);
  EXPECT_EQ(m->screen.clears, 1);
  EXPECT_EQ(m->SysWord(sys::kCursorX), 1);
  EXPECT_EQ(m->SysWord(sys::kCursorY), 1);
  ASSERT_GE(m->screen.moves.size(), 2u);
  // Only the presence of the (4, 2) move is checked, not its position, so other moves made by
  // UpdateScreen do not matter.
  EXPECT_NE(std::find(m->screen.moves.begin(), m->screen.moves.end(), std::pair{4, 2}),
            m->screen.moves.end());
  EXPECT_EQ(m->screen.moves.back(), (std::pair{0, 0}));
}

// Reference single-block DES: the block is taken by value, encrypted in place and returned. The
// key length given to SetKey decides which key is used, so the tests pass 8, 16 or 24 bytes.
Bytes Encrypt(const Bytes& key, Bytes block) {
  DES des;
  des.SetKey(key.data(), static_cast<int>(key.size()));
  des.EncryptBlock(block.data());
  return block;
}
// XORs b into a over a's length, so b must be at least as long as a.
Bytes Xor(Bytes a, const Bytes& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  return a;
}

// The cases show the key choice: 8 to 15 key bytes use the first 8, 20 use the first 16, and 27
// use the first 24. Data is always padded with 0x80 and zeros, so 8 data bytes give two chained
// blocks, the cipher of the first XORed into the pad block. "AB" fits into a single block as 'A'
// 'B' 0x80 followed by zeros.
TEST(TerminalCalls, DesMacPadsWithAFullBlockAndPicksTheKeyByLength) {
  const std::string key24 = "0123456789abcdefFEDCBA98";
  const Bytes pad = {0x80, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    std::string key, data;
    Bytes expected;
  } cases[] = {
      {key24.substr(0, 8), "", Encrypt(Bytes(key24.begin(), key24.begin() + 8), pad)},
      {key24.substr(0, 15), "", Encrypt(Bytes(key24.begin(), key24.begin() + 8), pad)},
      {key24.substr(0, 20), "", Encrypt(Bytes(key24.begin(), key24.begin() + 16), pad)},
      {key24 + "xyz", "", Encrypt(Bytes(key24.begin(), key24.end()), pad)},
      {key24.substr(0, 8), "ABCDEFGH",
       Encrypt(Bytes(key24.begin(), key24.begin() + 8),
               Xor(Encrypt(Bytes(key24.begin(), key24.begin() + 8),
                           Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}),
                   pad))},
      {key24.substr(0, 8), "AB",
       Encrypt(Bytes(key24.begin(), key24.begin() + 8), Bytes{'A', 'B', 0x80, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    ProgramBuilder p;
    // Arguments in push order: key string, data string, then the result variable.
    p.Str(c.key).Str(c.data).Var().Op("SYSCALL DesMac");
    auto m = RunBuilt(p);
    EXPECT_EQ(VarBytes(*m), c.expected) << c.key.size() << " " << c.data;
  }
  // Fewer than 8 key bytes cannot select any key, so the run ends in P-code error 20.
  ProgramBuilder shortKey;
  shortKey.Str("1234567").Str("").Var().Op("SYSCALL DesMac");
  EXPECT_EQ(PCodeErrorOf(RunProgram(*LoadProgram(shortKey.Source()))), "20");
}

// The mode picks the key length: 1 and 56 use 8 bytes, 3 and 112 use 16, and 168 uses 24. Modes 0
// and 2 give error 19, and a key shorter than the mode needs gives error 20, even for the negative
// mode -168 with 23 bytes. Only the first 8 data bytes are processed, so "tail" never reaches the
// result.
TEST(TerminalCalls, DesBlockModes) {
  const std::string key = "0123456789abcdefFEDCBA98";
  const std::string data = "12345678tail";
  auto keyBytes = [&](std::size_t n) { return Bytes(key.begin(), key.begin() + n); };
  const Bytes block(data.begin(), data.begin() + 8);
  struct Case {
    int mode;
    std::size_t keyLength;  // of the key string given
    std::string outcome;    // "ended" or the P-code error
    // Zero in the error cases, where no result is compared.
    std::size_t usedKey;    // bytes the encryption uses
  } cases[] = {
      {1, 8, "ended", 8},     {56, 24, "ended", 8},   {3, 16, "ended", 16},
      {112, 24, "ended", 16}, {168, 24, "ended", 24}, {0, 24, "19", 0},
      {2, 24, "19", 0},       {3, 12, "20", 0},       {-168, 23, "20", 0},
  };
  for (const Case& c : cases) {
    ProgramBuilder p;
    p.I(c.mode).Str(key.substr(0, c.keyLength)).Str(data).Var().Op("SYSCALL DesBlock");
    auto m = LoadProgram(p.Source());
    // ASSERT so that a wrong outcome stops the test before a result variable that was never
    // written is read.
    ASSERT_EQ(PCodeErrorOf(RunProgram(*m)), c.outcome) << c.mode;
    if (c.outcome == "ended") {
      EXPECT_EQ(VarBytes(*m), Encrypt(keyBytes(c.usedKey), block));
    }
  }
  // Decryption undoes encryption; data shorter than 8 bytes is refused.
  const Bytes cipher = Encrypt(keyBytes(16), block);
  ProgramBuilder p;
  // Mode -3 decrypts with the 16-byte key. The cipher bytes are passed as a string, so any byte
  // value can occur in the data.
  p.I(-3).Str(key.substr(0, 16)).Str(std::string(cipher.begin(), cipher.end())).Var();
  p.Op("SYSCALL DesBlock");
  EXPECT_EQ(VarBytes(*RunBuilt(p)), block);
  ProgramBuilder shortData;
  shortData.I(1).Str(key.substr(0, 8)).Str("1234567").Var().Op("SYSCALL DesBlock");
  EXPECT_EQ(PCodeErrorOf(RunProgram(*LoadProgram(shortData.Source()))), "13");
}

// The function number selects both the operation and the operand width. The cases show shifts left
// (0, 1, 12), sign-filling right shifts (2, 3, 13), zero-filling right shifts (4, 5, 14) and
// rotations. Shifting by the full width or more gives 0, or all ones when the sign is filled.
// Rotations take the count modulo the width, e.g. f=7 rotates 0x8001 by 17, the same as by 1,
// giving 0x0003.
TEST(TerminalCalls, ShiftRotate) {
  struct Case {
    int f;
    std::uint64_t value;
    int n;
    std::uint64_t expected;
  } cases[] = {
      {0, 0x4001, 1, 0x8002},
      {0, 0x4001, 16, 0},
      {2, 0x8000, 20, 0xFFFF},
      {6, 0x81, 1, 0x03},
      {9, 0x81, 1, 0xC0},
      {1, 0x40000001, 1, 0x80000002},
      {1, 1, 32, 0},
      {3, 0x80000000, 31, 0xFFFFFFFF},
      {3, 0x80000000, 40, 0xFFFFFFFF},
      {4, 0x8000, 15, 1},
      {4, 0x8000, 16, 0},
      {5, 0x80000000, 31, 1},
      {7, 0x8001, 17, 0x0003},
      {8, 0x80000001, 4, 0x18},
      {10, 0x0001, 1, 0x8000},
      {11, 0x00000001, 33, 0x80000000},
      {12, 1, 63, 0x8000000000000000},
      {12, 1, 64, 0},
      {13, 0x8000000000000000, 70, ~0ull},
      {14, 0x8000000000000000, 63, 1},
      {15, 0x8000000000000001, 1, 3},
      {16, 3, 65, 0x8000000000000001},
  };
  // Operand width in bytes, indexed by the function number. Function 17 lies outside the table and
  // is tested separately.
  static const int kWidth[17] = {2, 4, 2, 4, 2, 4, 1, 2, 4, 1, 2, 4, 8, 8, 8, 8, 8};
  for (const Case& c : cases) {
    const int width = kWidth[c.f];
    ProgramBuilder p;
    if (width == 1) p.B(static_cast<int>(c.value));
    if (width == 2) p.I(static_cast<int>(c.value));
    if (width == 4) p.L(static_cast<std::uint32_t>(c.value));
    if (width == 8) p.Q(c.value);
    p.I(c.n).Op("SYSCALL ShiftRotate, " + std::to_string(c.f));
    auto m = RunBuilt(p);
    std::uint64_t v = 0;
    // The result is read with the most significant byte at the lowest address, i.e. the width
    // bytes just below sp.
    for (int i = 0; i < width; ++i) v = (v << 8) | m->Read8(m->sp - width + i);
    EXPECT_EQ(v, c.expected) << "f=" << c.f << " n=" << c.n;
    // With the stack starting at codeLength, only the value's width is left after the call.
    EXPECT_EQ(m->sp, m->codeLength + width) << "the count is consumed, the value stays";
  }
  // Function 17 is refused with P-code error 19.
  EXPECT_EQ(
      PCodeErrorOf(RunProgram(*LoadProgram("PUSHI 1\n PUSHI 1\n SYSCALL ShiftRotate, 17\n END"))),
      "19");
}

// 0x7FFF + 1 overflows a 16-bit integer. With the check off the program ends; switching it back on
// makes ADDI fail with error 10.
TEST(TerminalCalls, OverflowSwitch) {
  auto program = [](const char* call) {
    return std::string(call) + "\n PUSHI 0x7FFF\n PUSHI 1\n ADDI\n END";
  };
  EXPECT_EQ(PCodeErrorOf(RunProgram(*LoadProgram(program("SYSCALL OverflowCheckOff")))), "ended");
  EXPECT_EQ(PCodeErrorOf(RunProgram(
                *LoadProgram(program("SYSCALL OverflowCheckOff\n SYSCALL OverflowCheckOn")))),
            "10");
}

// AscTime pads the day with a zero ("02"), and tm_year 80 gives 1980. The live DateTime result
// changes from run to run, so only its shape is matched.
TEST(TerminalCalls, DateTimeInTheCLocaleWithAZeroPaddedDay) {
  std::tm t{};
  t.tm_year = 80, t.tm_mon = 0, t.tm_mday = 2, t.tm_wday = 3;
  t.tm_hour = 2, t.tm_min = 3, t.tm_sec = 55;
  EXPECT_EQ(AscTime(t), "Wed Jan 02 02:03:55 1980");
  ProgramBuilder p;
  p.Var().Op("SYSCALL DateTime");
  auto m = RunBuilt(p);
  const Bytes text = VarBytes(*m);
  EXPECT_TRUE(std::regex_match(std::string(text.begin(), text.end()),
                               std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [0-3][0-9] "
                                          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}")));
}

// Seeding by the long 0x04030201 and by the bytes 01 02 03 04 gives the same first RND value, so
// the long's bytes are fed least significant first. The shared generator is then reseeded
// directly, and its next Rnd truncated to 32 bits must equal the value the program pushed.
TEST(TerminalCalls, RandomizeLongSeedsWithTheLeastSignificantByteFirst) {
  ProgramBuilder byLong;
  byLong.L(0x04030201).Op("SYSCALL RandomizeLong").Op("RND");
  ProgramBuilder byString;
  byString.Str("\x01\x02\x03\x04").Op("SYSCALL RandomizeString").Op("RND");
  auto a = RunBuilt(byLong);
  auto b = RunBuilt(byString);
  EXPECT_EQ(a->Read32(a->sp - 4), b->Read32(b->sp - 4));
  RandomGenerator::Instance().Seed(reinterpret_cast<const std::uint8_t*>("\x01\x02\x03\x04"), 4);
  EXPECT_EQ(static_cast<std::uint32_t>(RandomGenerator::Instance().Rnd()), a->Read32(a->sp - 4));
}

TEST(TerminalCalls, TraceStartStopAndFileErrors) {
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array.
  char dir[] = "/tmp/kxtraceXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string name = std::string(dir) + "/trace.txt";
  struct Case {
    std::string code;
    int fileError;
  } cases[] = {
      {"", 0},
      {"", 0},  // starting again closes the first file
      {"SYSCALL StopTrace\n SYSCALL StopTrace", 0},
  };
  // Every case starts tracing into the same file. A second StopTrace while tracing is already
  // stopped still leaves the file error at 0.
  for (const Case& c : cases) {
    ProgramBuilder p;
    p.Str(name).Op("SYSCALL StartTrace").Op(c.code);
    auto m = RunBuilt(p);
    EXPECT_EQ(m->SysByte(sys::kFileError), c.fileError) << c.code;
  }
  EXPECT_EQ(access(name.c_str(), F_OK), 0);
  ProgramBuilder bad;
  // The parent directory does not exist, so opening the trace fails with feOpenError.
  bad.Str(std::string(dir) + "/missing/trace.txt").Op("SYSCALL StartTrace");
  EXPECT_EQ(RunBuilt(bad)->SysByte(sys::kFileError), feOpenError);
  // The file goes first, because rmdir only removes an empty directory.
  std::remove(name.c_str());
  rmdir(dir);
}

// The key table address has to be stored in $KeyTable before LoadKeyFile. Key 7 is declared with
// three bytes, so its length is 3 and the byte at offset 2 is 3. Once the file has been removed,
// the same program reports feFileNotFound.
TEST(TerminalCalls, LoadKeyFileInstallsKeysAndReportsFileErrors) {
  char path[] = "/tmp/kxkeysXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "DECLARE KEY 7 = 1, 2, 3\n";
  // The standard layout's key table: 256 entries at 0x2400.
  ProgramBuilder p;
  p.L(0x2400).Op("STL.G $KeyTable").Str(path).Op("SYSCALL LoadKeyFile");
  auto m = RunBuilt(p);
  EXPECT_EQ(m->SysByte(sys::kFileError), 0);
  const auto key = m->GetKey(7);
  ASSERT_EQ(key.length, 3u);
  EXPECT_EQ(m->Read8(key.address + 2), 3);
  std::remove(path);
  ProgramBuilder missing;
  missing.L(0x2400).Op("STL.G $KeyTable").Str(path).Op("SYSCALL LoadKeyFile");
  EXPECT_EQ(RunBuilt(missing)->SysByte(sys::kFileError), feFileNotFound);
}

TEST(TerminalCalls, PcscReaderListWithoutAPcscLibrary) {
  // A loader that yields no PcscApi, paired with an empty string from the second function.
  PcscService pcsc([] { return std::optional<PcscApi>(); }, [] { return std::string(); });
  ProgramBuilder p;
  p.Op("SYSCALL PcscReaderCount").I(0).Var().Op("SYSCALL PcscReaderName");
  auto m = LoadProgram(p.Source());
  // Replaced between loading and running, so both PC/SC calls go through the service that has no
  // API.
  m->terminalCalls = std::make_unique<TerminalCalls>(pcsc);
  const RunOutcome r = RunProgram(*m);
  ASSERT_TRUE(r.ended) << r.fatal << r.otherException;
  EXPECT_EQ(m->Read16(m->sp - 2), 0) << "the count stays 0";
  EXPECT_EQ(m->SysWord(sys::kSW1SW2), swNoPcscDriver);
  EXPECT_EQ(VarBytes(*m), Bytes{});
}

// Reader calls with a status result, on fake readers of simulated ports.
class ReaderCalls : public testing::Test {
 protected:
  // The spin loop means the run only ends by exhausting its budget of 10000, which the test
  // expects; a fatal error would end it first.
  std::unique_ptr<TestMachine> RunOn(int port, const std::string& code) {
    // The program spins after the calls, so that its readers stay for inspection.
    auto m = LoadProgram(
        "PUSHB " + std::to_string(port) + "\n STB.G $ComPort\n " + code + "\n hold: JMP hold",
        factory);
    const RunOutcome r = RunProgram(*m, 10000);
    EXPECT_TRUE(r.budgetExhausted) << r.fatal;
    return m;
  }
  // The 16-bit word on top of the stack, which is the status pushed by the last call.
  static std::uint16_t Pushed(TestMachine& m) { return m.Read16(m.sp - 2); }
  // Its configure hook applies to the readers it creates afterwards, so a test can change the hook
  // between runs.
  FakeReaderFactory factory;
};

TEST_F(ReaderCalls, TestCardWithACard) {
  auto m = RunOn(201, "SYSCALL TestCard");
  EXPECT_EQ(Pushed(*m), swCommandOK);
  EXPECT_EQ(m->SysWord(sys::kSW1SW2), swCommandOK);
}

TEST_F(ReaderCalls, ReaderNameInTheByteCharacterSet) {
  factory.configure = [](FakeReader& r) { r.set_name("Fa\xC3\xA4ke \xE2\x82\xAC 1"); };
  auto m = RunOn(201, "LDS.G 0x2100\n SYSCALL ReaderName");
  EXPECT_EQ(Pushed(*m), swCommandOK);
  EXPECT_EQ(VarBytes(*m), (Bytes{'F', 'a', 0x84, 'k', 'e', ' ', '?', ' ', '1'}));
}

// Every call pushes its status and also stores the same word in SW1SW2; port 0 gives
// swInvalidComPort.
TEST_F(ReaderCalls, StatusOfEachCall) {
  struct Case {
    const char* name;
    int port;
    std::string code;
    std::uint16_t sw;
  } cases[] = {
      {"invalid port", 0, "SYSCALL TestCard", swInvalidComPort},
      {"reader name", 201, "LDS.G 0x2100\n SYSCALL ReaderName", swCommandOK},
      {"card reset", 202, "LDS.G 0x2100\n SYSCALL CardReset", swCommandOK},
      {"release", 203, "SYSCALL TestCard\n SYSCALL ReleaseReader", swCommandOK},
  };
  for (const Case& c : cases) {
    auto m = RunOn(c.port, c.code);
    EXPECT_EQ(Pushed(*m), c.sw) << c.name;
    EXPECT_EQ(Pushed(*m), m->SysWord(sys::kSW1SW2)) << c.name;
  }
}

// In the ATR 3B 02 14 50, the byte 02 announces two historical bytes and no interface bytes, so 14
// 50 are copied both into the variable and into cardBuffer, and cardLength becomes 2.
TEST_F(ReaderCalls, CardResetGivesTheHistoricalBytes) {
  factory.configure = [](FakeReader& r) { r.WithAtr(HexBytes("3B 02 14 50")); };
  auto m = RunOn(201, "LDS.G 0x2100\n SYSCALL CardReset");
  EXPECT_EQ(Pushed(*m), swCommandOK);
  EXPECT_EQ(VarBytes(*m), (Bytes{0x14, 0x50}));
  EXPECT_EQ(m->cardLength, 2);
  EXPECT_EQ(m->cardBuffer[0], 0x14);

  // A contactless card whose answer carries no historical bytes at all.
  factory.configure = [](FakeReader& r) { r.atsHistoricalBytes = Bytes{}; };
  // The hook was changed before this run, so the reader created for port 251 gets the empty
  // historical bytes.
  m = RunOn(251, "LDS.G 0x2100\n SYSCALL CardReset");
  EXPECT_EQ(Pushed(*m), swCommandOK);
  EXPECT_EQ(VarBytes(*m), Bytes{});
  EXPECT_EQ(m->cardLength, 0);
}

// Both CardReset and TestCard push swNoCardInReader when the card has been pulled, and the
// variable stays empty.
TEST_F(ReaderCalls, MissingCardEndsInTheStatusWord) {
  factory.configure = [](FakeReader& r) { r.PullCard(); };
  auto m = RunOn(201, "LDS.G 0x2100\n SYSCALL CardReset");
  EXPECT_EQ(Pushed(*m), swNoCardInReader);
  EXPECT_EQ(VarBytes(*m), Bytes{});
  m = RunOn(202, "SYSCALL TestCard");
  EXPECT_EQ(Pushed(*m), swNoCardInReader);
}

TEST_F(ReaderCalls, ReleaseReaderRemovesIt) {
  auto m = RunOn(201, "SYSCALL TestCard\n SYSCALL ReleaseReader\n SYSCALL TestCard");
  // Each call pushes a status, so sp-4 holds ReleaseReader's status, just below that of the second
  // TestCard.
  EXPECT_EQ(m->Read16(m->sp - 4), swCommandOK);
  EXPECT_EQ(factory.createCount(201), 2) << "the next use makes a new reader";
  EXPECT_NE(m->Readers().FindReader(201), nullptr);
}

// An algorithm that changes nothing: encryption is active while it is installed.
class PassThroughAlgorithm : public EncryptionAlgorithm {
 public:
  // 0x21 is the algorithm number the test later writes into sys::kAlgorithm.
  PassThroughAlgorithm() : EncryptionAlgorithm(0x21) {}
  void Start(EncryptionParameters&, const std::uint8_t*, std::size_t, const std::uint8_t*,
             std::size_t) override {}
  void EncryptCommand(std::uint8_t*, std::uint16_t&, std::uint16_t) override {}
  // Returns true and leaves the response untouched.
  bool DecryptResponse(std::uint8_t*, std::uint16_t&) override { return true; }
};

TEST_F(ReaderCalls, CardResetEndsTheReadersCommandEncryption) {
  auto m = LoadProgram(
      "PUSHB 201\n STB.G $ComPort\n LDS.G 0x2100\n SYSCALL CardReset\n hold: JMP hold", factory);
  InstallMachineServices(*m);
  // The reader is fetched and given the encryption before the run, so the program's CardReset
  // meets an installed algorithm.
  auto& reader = dynamic_cast<ProcessorCardReader&>(*m->Readers().GetReader(201));
  EncryptionParameters& params = CardLayer(*m).parameters();
  ReaderEncryptor(reader).Install(params, std::make_unique<PassThroughAlgorithm>());
  m->SetSysByte(sys::kAlgorithm, 0x21);
  m->SetSysWord(sys::kKeyNumber, 7);
  ASSERT_TRUE(RunProgram(*m, 10000).budgetExhausted);
  EXPECT_EQ(Pushed(*m), swCommandOK);
  // After the reset the encryptor has no algorithm, and both system values are cleared to 0.
  EXPECT_EQ(ReaderEncryptor(reader).algorithm(), nullptr);
  EXPECT_EQ(m->SysByte(sys::kAlgorithm), 0);
  EXPECT_EQ(m->SysWord(sys::kKeyNumber), 0);
}

TEST(TerminalCalls, EncryptionCommandSwitch) {
  struct Case {
    const char* calls;
    std::uint8_t interpret;
  } cases[] = {
      {"SYSCALL EncryptionCommandsOff", 0},
      {"SYSCALL EncryptionCommandsOff\n SYSCALL EncryptionCommandsOn", 1},
  };
  for (const Case& c : cases) {
    auto m = LoadProgram(std::string(c.calls) + "\n END");
    InstallMachineServices(*m);
    // Starts from the opposite value, so the expected result can only come from the calls
    // themselves.
    CardLayer(*m).parameters().interpretCommands = 1 - c.interpret;
    const RunOutcome r = RunProgram(*m);
    ASSERT_TRUE(r.ended) << c.calls << r.fatal;
    EXPECT_EQ(CardLayer(*m).parameters().interpretCommands, c.interpret) << c.calls;
  }
}

// '@' selects the card, and a letter is accepted in either case with anything after it ignored
// ("C:\\data" gives 'C'). 'D', '1' and the empty string give feInvalidDrive and leave the current
// drive unchanged: '@' when the run started on the card, 'C' otherwise.
TEST(TerminalCalls, ChDriveAndCurDrive) {
  struct Case {
    const char* drive;
    bool startOnCard;
    std::uint8_t fileError;  // 0: selected
    char current;
  } cases[] = {
      {"@", false, 0, '@'},
      {"@:", false, 0, '@'},
      {"c", true, 0, 'C'},
      {"C:\\data", true, 0, 'C'},
      {"D", true, feInvalidDrive, '@'},
      {"", false, feInvalidDrive, 'C'},
      {"1", true, feInvalidDrive, '@'},
  };
  for (const Case& c : cases) {
    ProgramBuilder p;
    p.Str(c.drive).Op("SYSCALL ChDrive").Var().Op("SYSCALL CurDrive");
    auto m = LoadProgram(p.Source());
    InstallMachineServices(*m);
    // Set before the run, so each case starts from a known drive.
    m->files->SetCardIsCurrentDrive(c.startOnCard);
    ASSERT_TRUE(RunProgram(*m).ended) << c.drive;
    EXPECT_EQ(m->SysByte(sys::kFileError), c.fileError) << c.drive;
    EXPECT_EQ(VarBytes(*m), Bytes{static_cast<std::uint8_t>(c.current)}) << c.drive;
    // The card counts as the current drive exactly when CurDrive reports '@'.
    EXPECT_EQ(m->files->CardIsCurrentDrive(), c.current == '@') << c.drive;
  }
}

}  // namespace
}  // namespace kx::test
