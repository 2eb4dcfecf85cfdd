// Library 16 reached from P-code: parity, MACs and bulk encryption against OpenSSL, the MAC
// context, secure-messaging wrapping and unwrapping with the program's own key strings, and
// the secure-messaging encryptor of the reader ComPort selects.
#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "cardlayer/BlockAlgorithm.h"
#include "cardlayer/Encryptor.h"
#include "cardlayer/SecureMessaging.h"
#include "libraries/LibraryProgramSupport.h"
#include "libraries/LibraryTestSupport.h"
#include "services/MachineCard.h"
#include "support/FakeReader.h"
#include "support/ProgramBuilder.h"
#include "support/SmOracle.h"

namespace kx::test {
namespace {

// Turns bytes into a std::string so that binary keys and data can be pushed with Str.
std::string Raw(const Bytes& b) { return {b.begin(), b.end()}; }

// An Integer array at 0x2400 (the reference L(0x2400)) with its elements at 0x2500.
void WriteDescriptors(TestMachine& m, const std::vector<std::uint16_t>& descriptors) {
  // Pointer to the elements, element size 2, one dimension, bounds 1..count; an empty list gives
  // upper bound 0.
  m.Write32(0x2400, 0x2500);
  m.Write32(0x2404, 2);
  m.Write8(0x2408, 1);
  m.Write32(0x2409, 1);
  m.Write32(0x240D, static_cast<std::uint32_t>(descriptors.size()));
  for (std::size_t i = 0; i < descriptors.size(); ++i)
    m.Write16(static_cast<std::uint32_t>(0x2500 + 2 * i), descriptors[i]);
}

// Runs the whole program to END and returns the machine so results left in memory can be
// inspected.
std::unique_ptr<TestMachine> RunBuilt(const ProgramBuilder& p,
                                      const std::vector<std::uint16_t>& descriptors = {}) {
  auto m = LoadProgram(p.Source());
  WriteDescriptors(*m, descriptors);
  const RunOutcome r = RunProgram(*m);
  EXPECT_TRUE(r.ended) << r.fatal;
  return m;
}

const Bytes kKey16 = Hex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kIv = Hex("1122334455667788");
const Bytes kData = Hex("000102030405060708090A0B0C0D0E0F10");

TEST(DesLibrary, Parity) {
  const struct {
    const char* key;
    int expected;
  } checks[] = {{"0103", 0}, {"0107", -1}, {"", -1}};
  for (const auto& c : checks) {
    ProgramBuilder p;
    p.I(9).Str(Raw(Hex(c.key))).Call(16, 1);
    auto m = RunBuilt(p);
    // The Integer result is left 8 bytes below the stack pointer, read as signed so that -1
    // compares.
    EXPECT_EQ(c.expected, static_cast<std::int16_t>(m->Read16(m->sp - 8))) << c.key;
  }
  ProgramBuilder set;
  // The bytes are first assigned to the variable, which function 2 then rewrites in place: each
  // byte's low bit is set so the byte has an odd number of one bits, giving 00→01, 03→02, and FE
  // unchanged with its seven bits.
  set.Str(Raw(Hex("0003FE"))).Var().Op("SASSIGN").Var().Call(16, 2);
  EXPECT_EQ("0102fe", ToHex(DynamicString(*RunBuilt(set), kVar)));
}

// A CBC-MAC is the final cipher block, 8 bytes for DES and 16 for AES.
Bytes LastBlock(const Bytes& b, std::size_t n = 8) { return Part(b, b.size() - n, n); }

TEST(DesLibrary, MacsAgainstOpenSsl) {
  const Bytes key32 = Concat(kKey16, Hex("00112233445566778899AABBCCDDEEFF"));
  const Bytes eight = Part(kData, 0, 8);
  const struct {
    const char* name;
    std::uint16_t word;
    Bytes key, iv, data, expected;
    std::uint16_t libError;
  } cases[] = {
      {"DES CBC-MAC with IV: a full padding block", 0x1111, Part(kKey16, 0, 8), kIv, eight,
       LastBlock(EvpCrypt("DES-CBC", true, Part(kKey16, 0, 8), kIv, Pad2(eight)))},
      {"no padding: one block", 0x9111, Part(kKey16, 0, 8), kIv, eight,
       EvpCrypt("DES-CBC", true, Part(kKey16, 0, 8), kIv, eight)},
      {"retail MAC, no IV", 0x3212, kKey16, {}, kData, OracleRetailMac(kKey16, Pad2(kData))},
      {"retail MAC needs 16 key bytes", 0x3212, Part(kKey16, 0, 8), {}, kData, {}, 0x5002},
      {"CMAC needs AES", 0x1311, kKey16, kIv, kData, {}, 0x5008},
      {"AES CMAC without IV", 0x3321, kKey16, {}, kData, EvpCmac(kKey16, kData)},
      {"mode 4, two keys",
       0x3412,
       key32,
       {},
       kData,
       EvpCrypt("DES-EDE-ECB", true, Part(key32, 16, 16), {},
                LastBlock(EvpCrypt("DES-EDE-CBC", true, kKey16, Bytes(8, 0), Pad2(kData))))},
      {"mode 4 three-key, short key", 0x1413, Concat(key32, Bytes(8, 1)), kIv, kData, {}, 0x5002},
      {"mode 4 three-key, 48 bytes", 0x1413, Concat(key32, Bytes(16, 1)), kIv, kData, {}, 0x500B},
      {"IV shorter than a block", 0x1111, Part(kKey16, 0, 8), Hex("01"), kData, {}, 0x5003},
      {"AES CBC-MAC with IV", 0x1121, kKey16, Concat(kIv, kIv), kData,
       LastBlock(EvpCrypt("AES-128-CBC", true, kKey16, Concat(kIv, kIv), Pad2(kData, 16)), 16)},
  };
  for (const auto& c : cases) {
    ProgramBuilder p;
    p.I(c.word).Str(Raw(c.key)).Str(Raw(c.iv)).Str(Raw(c.data)).Var().Call(16, 0x11);
    auto m = RunBuilt(p);
    EXPECT_EQ(ToHex(c.expected), ToHex(DynamicString(*m, kVar))) << c.name;
    EXPECT_EQ(c.libError, LibErrorAfter(*m)) << c.name;
  }
}

TEST(DesLibrary, IncrementalMacAndItsContext) {
  ProgramBuilder p;
  p.I(0x3212).Str(Raw(kKey16)).Str("").Call(16, 0x12);
  // The 17 data bytes are fed as 5 and then 12, and the result must equal the one-shot retail MAC,
  // so the pieces need not align to blocks.
  p.Str(Raw(Part(kData, 0, 5))).Call(16, 0x13).Str(Raw(Part(kData, 5, 12))).Call(16, 0x13);
  p.Var().Call(16, 0x14);
  EXPECT_EQ(ToHex(OracleRetailMac(kKey16, Pad2(kData))), ToHex(DynamicString(*RunBuilt(p), kVar)));

  // End without start: 0x5009 and mac$ unchanged.
  ProgramBuilder idle;
  // The variable is preset to "x" (hex 78) so that the test can see it was left unchanged.
  idle.Str("x").Var().Op("SASSIGN").Var().Call(16, 0x14);
  auto m = RunBuilt(idle);
  EXPECT_EQ(0x5009, LibErrorAfter(*m));
  EXPECT_EQ("78", ToHex(DynamicString(*m, kVar)));

  // A failed start leaves the context idle: the old MAC cannot be continued.
  ProgramBuilder restart;
  restart.I(0x3212).Str(Raw(kKey16)).Str("").Call(16, 0x12);
  // The second start fails on the short key, and the earlier context is dropped too.
  restart.I(0x3212).Str("short").Str("").Call(16, 0x12);
  restart.Str("x").Var().Op("SASSIGN").Var().Call(16, 0x14);
  m = RunBuilt(restart);
  EXPECT_EQ(0x5009, LibErrorAfter(*m));
  EXPECT_EQ("78", ToHex(DynamicString(*m, kVar)));
}

TEST(DesLibrary, EncryptAndDecrypt) {
  const struct {
    const char* name;
    std::uint16_t word;
    Bytes key, iv, expected;
  } modes[] = {
      {"two-key triple DES CBC with IV", 0x1112, kKey16, kIv,
       EvpCrypt("DES-EDE-CBC", true, kKey16, kIv, Pad2(kData))},
      {"AES-128 CFB without IV",
       0x3221,
       kKey16,
       {},
       EvpCrypt("AES-128-CFB", true, kKey16, Bytes(16, 0), Pad2(kData, 16))},
      {"DES OFB, IV encrypted first", 0x2311, Part(kKey16, 0, 8), kIv,
       EvpCrypt("DES-OFB", true, Part(kKey16, 0, 8),
                EvpCrypt("DES-ECB", true, Part(kKey16, 0, 8), {}, kIv), Pad2(kData))},
  };
  for (const auto& c : modes) {
    ProgramBuilder p;
    p.Str(Raw(kData)).Var().Op("SASSIGN");
    // The first run encrypts in place; the decrypt call is then appended, so the second run
    // decrypts that ciphertext back to kData.
    p.I(c.word).Str(Raw(c.key)).Str(Raw(c.iv)).Var().Call(16, 0x21);
    EXPECT_EQ(ToHex(c.expected), ToHex(DynamicString(*RunBuilt(p), kVar))) << c.name;
    p.I(c.word).Str(Raw(c.key)).Str(Raw(c.iv)).Var().Call(16, 0x22);
    EXPECT_EQ(ToHex(kData), ToHex(DynamicString(*RunBuilt(p), kVar))) << c.name;
  }
  const struct {
    const char* name;
    std::uint16_t word;
    int function;
    Bytes data;
    std::uint16_t libError;
  } refused[] = {
      {"no padding, partial block", 0xB112, 0x21, kData, 0x5004},
      {"decrypt a partial block", 0x3112, 0x22, Part(kData, 0, 7), 0x5087},
      {"decrypt without 80", 0x3112, 0x22,
       EvpCrypt("DES-EDE-CBC", true, kKey16, Bytes(8, 0), Hex("1122334455660000")), 0x5087},
      {"decrypt nothing", 0x3112, 0x22, {}, 0x5087},
      {"mode 4 is no cipher mode", 0x3412, 0x21, kData, 0x5001},
  };
  for (const auto& c : refused) {
    ProgramBuilder p;
    p.Str(Raw(c.data)).Var().Op("SASSIGN");
    p.I(c.word).Str(Raw(kKey16)).Str("").Var().Call(16, c.function);
    auto m = RunBuilt(p);
    EXPECT_EQ(c.libError, LibErrorAfter(*m)) << c.name;
    // Every refusal leaves the variable holding its input.
    EXPECT_EQ(ToHex(c.data), ToHex(DynamicString(*m, kVar))) << c.name;
  }
  // The padded length must stay a string.
  std::vector<std::uint8_t> full(kMaxStringLength + 16, 0);
  // Called directly, EncryptData pads a full-length string past kMaxStringLength and must throw
  // SMException with code 2 instead.
  try {
    EncryptData({0x3112}, kKey16.data(), nullptr, full.data(), kMaxStringLength, kMaxStringLength);
    ADD_FAILURE() << "32767 bytes padded";
  } catch (const SMException& e) {
    EXPECT_EQ(2u, e.code());
  }
}

// Worked list: G 1, DO87 (indicator 01, two-key triple DES CBC, no IV), DO8E (retail MAC).
const std::vector<std::uint16_t> kList = {0x0001, 0x2187, 0x3112, 0x0001, 0x028E, 0x3212};
// The key for DO87 encryption, pushed after the MAC key and its empty IV.
const Bytes kEncKey = Hex("89ABCDEF0123456701234567FEDCBA98");

TEST(DesLibrary, WrapAndUnwrapWithTheProgramsKeys) {
  const Bytes data = Hex("0102030405");
  ProgramBuilder wrap;
  wrap.Str(Raw(data)).Var().Op("SASSIGN");
  wrap.L(0x2400).Str(Raw(kKey16)).Str("").Str(Raw(kEncKey)).Str("");
  // Pushes CLA 00, INS B0 and P1P2 0001, then the data variable and a -1 result slot.
  wrap.B(0x00).B(0xB0).I(0x0001).Var().I(-1).Call(16, 0x31);
  auto m = RunBuilt(wrap, kList);
  // DO87 length 09 is the indicator byte plus the 8-byte ciphertext of the 5 padded data bytes.
  const Bytes do87 = Concat(Hex("870901"), OracleTdesCbc(kEncKey, data));
  // The MAC covers the header with CLA 0C, padded to a block (80 00 00 00), followed by DO87.
  const Bytes mac = OracleRetailMac(kKey16, Pad2(Concat(Hex("0CB0000180000000"), do87)));
  EXPECT_EQ(ToHex(Concat(do87, Concat(Hex("8E08"), mac))), ToHex(DynamicString(*m, kVar)));
  // The CLA slot is rewritten to 0C.
  EXPECT_EQ(0x0C, m->Read8(m->sp - 12));
  EXPECT_EQ(0, LibErrorAfter(*m));

  // The card's answer: DO87 and DO8E over it.
  const Bytes answer = Concat(do87, Concat(Hex("8E08"), OracleRetailMac(kKey16, Pad2(do87))));
  ProgramBuilder unwrap;
  unwrap.Str(Raw(answer)).Var().Op("SASSIGN");
  unwrap.L(0x2400)
      .Str(Raw(kKey16))
      .Str("")
      .Str(Raw(kEncKey))
      .Str("")
      .Var()
      .I(0x9000)
      .Call(16, 0x32);
  m = RunBuilt(unwrap, kList);
  EXPECT_EQ(ToHex(data), ToHex(DynamicString(*m, kVar)));
  EXPECT_EQ(0, LibErrorAfter(*m));

  // A bad array gives 0x5081 and an empty list, which the engine refuses (code 0, 0x5081).
  ProgramBuilder bad;
  bad.L(0x2400).Str(Raw(kKey16)).Str("").Str(Raw(kEncKey)).Str("").Var().I(0x9000).Call(16, 0x32);
  auto b = LoadProgram(bad.Source());
  b->Write32(0x2400, 0x2500);
  b->Write32(0x2404, 4);  // Long elements
  ASSERT_TRUE(RunProgram(*b).ended);
  EXPECT_EQ(0x5081, LibErrorAfter(*b));
}

TEST(DesLibrary, CountersAdvanceInTheProgramsString) {
  // G 0x20: k2 (the variable at kVar + 4) is a counter, incremented before each MAC.
  const std::vector<std::uint16_t> list = {0x0020, 0x0181, 0x0000, 0x028E, 0x1212};
  ProgramBuilder p;
  // The counter ends in FF, so one increment carries into the next byte: ...00FF becomes ...0100.
  p.Str(Raw(Hex("00000000000000FF"))).Var(kVar + 4).Op("SASSIGN");
  p.Str("\xAA").Var().Op("SASSIGN");
  // The counter variable itself is pushed where a key string goes, so the library can write the
  // incremented value back into it.
  p.L(0x2400).Str(Raw(kKey16)).Var(kVar + 4).Str("").Str("");
  p.B(0x00).B(0xB0).I(0x0001).Var().I(-1).Call(16, 0x31);
  auto m = RunBuilt(p, list);
  EXPECT_EQ("0000000000000100", ToHex(DynamicString(*m, kVar + 4)));
  EXPECT_EQ(ToHex(Concat(Hex("8101AA8E08"),
                         OracleRetailMac(kKey16, Pad2(Hex("8101AA")), Hex("0000000000000100")))),
            ToHex(DynamicString(*m, kVar)));
}

// Keeps the machine, and so the reader of port 101, alive after the run, so the encryptor
// installed on the reader can be inspected.
class DesLibraryReader : public testing::Test {
 protected:
  // Runs the calls on the reader of port 101 and keeps the machine (and its reader).
  std::unique_ptr<TestMachine> RunOn(const ProgramBuilder& p,
                                     const std::vector<std::uint16_t>& descriptors = {}) {
    ProgramBuilder held = p;
    held.Op("hold: JMP hold");  // a program end would release the reader
    auto m = LoadProgram(held.Source(), factory);
    InstallMachineServices(*m);
    m->SetSysByte(sys::kComPort, 101);
    m->Readers().GetReader(101);
    reader = factory.created(101);
    reader->ColdReset();
    WriteDescriptors(*m, descriptors);
    // The hold loop never ends, so a budget of 10000 instructions must run out instead of the
    // program reaching an end.
    const RunOutcome r = RunProgram(*m, 10000);
    EXPECT_TRUE(r.budgetExhausted) << r.fatal;
    return m;
  }
  Encryptor& encryptor() { return ReaderEncryptor(*reader); }
  FakeReaderFactory factory;
  FakeReader* reader = nullptr;
};

TEST_F(DesLibraryReader, StartSetStopAndReaderValue) {
  ProgramBuilder start;
  start.L(0x2400).Str(Raw(kKey16)).Str("").Str(Raw(kEncKey)).Str("").Call(16, 0x41);
  auto m = RunOn(start, kList);
  EXPECT_EQ(0, LibErrorAfter(*m));
  // The start call must have installed an SMEncryptor as the reader's algorithm.
  auto* sm = dynamic_cast<SMEncryptor*>(encryptor().algorithm());
  ASSERT_NE(nullptr, sm);
  EXPECT_EQ(ToHex(kKey16), ToHex(Bytes(sm->key(0).begin(), sm->key(0).end())));
  // The installed encryptor wraps what the reader sends.
  Bytes command = Hex("00B00001050102030405");
  auto length = static_cast<std::uint16_t>(command.size());
  command.resize(100);
  sm->EncryptCommand(command.data(), length, 100);
  // Lc 0x15 = 21 is DO87 (2 + 9 = 11 bytes) plus DO8E (2 + 8 = 10 bytes).
  EXPECT_EQ("0cb0000115870901", ToHex(Part(command, 0, 8)));

  ProgramBuilder setAndStop;
  setAndStop.L(0x2400).Str(Raw(kKey16)).Str("").Str(Raw(kEncKey)).Str("").Call(16, 0x41);
  setAndStop.L(0x2400).Call(16, 0x42).Call(16, 0x43);
  m = RunOn(setAndStop, kList);
  EXPECT_EQ(0, LibErrorAfter(*m));
  // After start, set and stop, the reader has no algorithm left.
  EXPECT_EQ(nullptr, encryptor().algorithm());

  // Set descriptors with no encryptor: 0x5088.
  ProgramBuilder none;
  none.L(0x2400).Call(16, 0x42);
  // On a fresh machine, no start has run, so the set call finds no encryptor.
  EXPECT_EQ(0x5088, LibErrorAfter(*RunOn(none, kList)));

  // The reader value: stored, then cleared by an empty value.
  ProgramBuilder value;
  value.Str("abc").Call(16, 0x51);
  m = RunOn(value);  // kept: the reader lives as long as its machine
  EXPECT_TRUE(encryptor().readerValuePresent());
  // Only the first three bytes are compared against "abc".
  EXPECT_EQ(
      "616263",
      ToHex(Part(Bytes(encryptor().readerValue().begin(), encryptor().readerValue().end()), 0, 3)));
  ProgramBuilder clear;
  clear.Str("abc").Call(16, 0x51).Str("").Call(16, 0x51);
  m = RunOn(clear);
  EXPECT_FALSE(encryptor().readerValuePresent());

  // No card in the reader: SW1SW2 and 0x508B.
  ProgramBuilder pulled;
  pulled.Call(16, 0x43);
  auto p = LoadProgram(pulled.Source(), factory);
  InstallMachineServices(*p);
  // With ComPort 0 there is no reader, so stopping reports 0x508B and leaves a nonzero SW1SW2.
  p->SetSysByte(sys::kComPort, 0);
  RunProgram(*p);
  EXPECT_EQ(0x508B, LibErrorAfter(*p));
  EXPECT_NE(0, p->SysWord(sys::kSW1SW2));
}

}  // namespace
}  // namespace kx::test
