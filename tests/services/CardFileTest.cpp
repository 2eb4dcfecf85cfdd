// Card files through the file table, against a scripted card: the C0 18 commands byte for
// byte, the file status byte, the reply checks and the lifetime of card file entries.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "machine/SystemArea.h"
#include "base/Codes.h"
#include "base/Exceptions.h"
#include "services/FileTable.h"
#include "services/MachineCard.h"
#include "support/FakeReader.h"
#include "support/ProgramFixture.h"
#include "support/StatusWord.h"

namespace kx::test {
namespace {

// Turns text into the FileBytes that Put and PutAt take.
FileBytes B(const std::string& s) { return {s.begin(), s.end()}; }

// An ATR the reader takes as T=1, used where Le is formed differently than for T=0.
const Bytes kT1Atr = HexBytes("3B 80 01 81");

class CardFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program is loaded with card services installed, the COM port system byte is set to 101,
    // and the fake reader there is reset. Card file commands then go to that reader.
    machine = LoadProgram("END", factory);
    InstallMachineServices(*machine);
    files = static_cast<FileTable*>(machine->files.get());
    machine->SetSysByte(sys::kComPort, 101);
    card = Reset(101);
  }
  FakeReader* Reset(int port, const Bytes& atr = HexBytes("3B 00")) {
    // GetReader makes the manager create the reader through the factory, and created returns the
    // fake so it can be scripted.
    machine->Readers().GetReader(port);
    FakeReader* reader = factory.created(port);
    reader->WithAtr(atr);
    reader->ColdReset();
    return reader;
  }
  std::uint16_t Sw() { return machine->SysWord(sys::kSW1SW2); }
  std::uint16_t ResponseLength() { return machine->SysWord(sys::kResponseLength); }
  // Opens "@:f" as the file number with a card handle.
  void OpenCardFile(int file, std::uint8_t handle, FakeReader* reader = nullptr) {
    (reader ? reader : card)->Answer({0x00, 0x00, handle, 0x90, 0x00});
    // OpenFile fills the slot named by currentFile. The scripted reply is status 00 followed by a
    // two-byte handle.
    files->currentFile = static_cast<std::uint16_t>(file);
    files->OpenFile("@:f", 0, 0x2C);
  }

  FakeReaderFactory factory;
  std::unique_ptr<TestMachine> machine;
  FileTable* files = nullptr;
  FakeReader* card = nullptr;
};

// Every operation's command, byte for byte, with the reply it gets and the result.
TEST_F(CardFileTest, CommandsAndReplies) {
  OpenCardFile(1, 7);
  // Every card file command is C0 18 with the operation in P1. For this open, P2 is the mode 2C
  // and the data is 0000 and the name "f".
  EXPECT_EQ(card->lastSent(), HexBytes("C0 18 89 2C 03 0000 66 03"));
  EXPECT_EQ(files->slot(1).cardHandle, 7);
  EXPECT_TRUE(files->slot(1).IsCardFile());

  // Each operation renders its result as text.
  struct Case {
    const char* what;
    std::function<std::string(FileTable&)> operation;
    const char* sent;
    const char* reply;
    std::string result;
  };
  // The helpers none, number and text turn each operation's result into a string, so every case
  // can be checked the same way.
  auto none = [](auto f) {
    return [f](FileTable& t) {
      f(t);
      return std::string();
    };
  };
  auto number = [](auto f) { return [f](FileTable& t) { return std::to_string(f(t)); }; };
  auto text = [](FileBytes b) { return std::string(b.begin(), b.end()); };
  const Case cases[] = {
      {"mkdir", none([](FileTable& f) { f.MkDir("@:dir"); }), "C0 18 80 00 03 646972 01", "00"},
      {"rmdir", none([](FileTable& f) { f.RmDir("@:d"); }), "C0 18 81 00 01 64 01", "00"},
      {"chdir", none([](FileTable& f) { f.ChDir("@:d"); }), "C0 18 82 00 01 64 01", "00"},
      {"kill", none([](FileTable& f) { f.Kill("@:d"); }), "C0 18 86 00 01 64 01", "00"},
      {"curdir", [](FileTable& f) { return f.CurDir("@"); }, "C0 18 83 00 00", "00 2F 61", "/a"},
      {"dircount", number([](FileTable& f) { return f.DirCount("@:*"); }), "C0 18 84 00 01 2A 03",
       "00 01 02", "258"},
      {"direntry", [](FileTable& f) { return f.DirEntry("@:*", 3); }, "C0 18 85 00 03 0003 2A 00",
       "00 78", "x"},
      {"rename", none([](FileTable& f) { f.Name("@:a", "@:bc"); }), "C0 18 87 00 04 01 61 6263 01",
       "00"},
      {"getattr", number([](FileTable& f) { return f.GetAttr("@:a"); }), "C0 18 A9 00 01 61 03",
       "00 00 21", "33"},
      {"control", none([](FileTable& f) { f.CardFileControl(1, "@:x", 0x11, 0x22); }),
       "C0 18 A7 01 03 22 11 78 01", "00"},
      {"info", none([](FileTable& f) { f.CardFileInfo("@:x", 0x2100); }), "C0 18 A8 00 01 78 08",
       "00 01020304050607"},
      {"seek", none([](FileTable& f) { f.Seek(1, 5); }), "C0 18 8F 07 04 00000005 01", "00"},
      {"loc", number([](FileTable& f) { return f.Loc(1); }), "C0 18 8E 07 05", "00 00000009", "9"},
      {"lof", number([](FileTable& f) { return f.Lof(1); }), "C0 18 8D 07 05", "00 00010000",
       "65536"},
      {"eof", number([](FileTable& f) { return f.Eof(1); }), "C0 18 90 07 03", "00 FFFF", "-1"},
      // T=0: Le is n + 1; past 255 the extended form.
      {"get", [&](FileTable& f) { return text(f.Get(1, 10)); }, "C0 18 91 07 0B", "00 616263",
       "abc"},
      {"get long", [&](FileTable& f) { return text(f.Get(1, 300)); }, "C0 18 91 07 00 012D",
       "00 61", "a"},
      {"getat", [&](FileTable& f) { return text(f.GetAt(1, 0, 2)); }, "C0 18 92 07 04 00000000 03",
       "00", ""},
      {"put", none([](FileTable& f) { f.Put(1, B("ab")); }), "C0 18 93 07 02 6162 01", "00"},
      {"putat", none([](FileTable& f) { f.PutAt(1, 2, B("a")); }), "C0 18 94 07 05 00000002 61 01",
       "00"},
      {"close", none([](FileTable& f) { f.CloseFile(1); }), "C0 18 8A 07 01", "00"},
  };
  // Each case's reply has 9000 added. ResponseLength must then be the reply without those two
  // status bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes reply = HexBytes(c.reply);
    reply.push_back(0x90);
    reply.push_back(0x00);
    card->Answer(reply);
    std::string result;
    EXPECT_EQ(FileErrorOf([&] { result = c.operation(*files); }), feFileOK);
    EXPECT_EQ(card->lastSent(), HexBytes(c.sent));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ResponseLength(), reply.size() - 2);
  }
  // The info case wrote its seven data bytes into machine memory at 0x2100.
  EXPECT_EQ(Bytes(machine->Memory() + 0x2100, machine->Memory() + 0x2107),
            HexBytes("01020304050607"));
  // The close case freed slot 1, which OpenCardFile had filled.
  EXPECT_FALSE(files->slot(1).InUse());
}

TEST_F(CardFileTest, OpenWithAlignmentAndOnT1) {
  card = Reset(101, kT1Atr);
  card->Answer(HexBytes("00 0102 9000"));
  files->currentFile = 4;
  // With an alignment, the open uses P1 B4 and carries the offset 0010 and the alignment 08 before
  // the name. The reply's 0102 becomes the handle.
  files->OpenFile("@:ab", 16, 0x5C, 8);
  EXPECT_EQ(card->lastSent(), HexBytes("C0 18 B4 5C 05 0010 08 6162 03"));
  EXPECT_EQ(files->slot(4).cardHandle, 0x0102);
  card->Answer(HexBytes("00 9000"));
  files->Get(4, 10);
  EXPECT_EQ(card->lastSent(), HexBytes("C0 18 91 02 0A"));  // T=1: Le is n
}

TEST_F(CardFileTest, NameRuleFollowsTheCurrentDrive) {
  files->SetCardIsCurrentDrive(true);
  // When the card is the current drive, a bare name is a card name but one with another drive
  // letter is not. "@:" marks a card name in either state and is stripped.
  EXPECT_TRUE(files->CardName("data.bin"));
  EXPECT_FALSE(files->CardName("C:data.bin"));
  EXPECT_EQ(files->CardName("@:data.bin"), "data.bin");
  files->SetCardIsCurrentDrive(false);
  EXPECT_FALSE(files->CardName("data.bin"));
  EXPECT_EQ(files->CardName("@:data.bin"), "data.bin");
  machine->files->SetCardIsCurrentDrive(true);
  // A machine reset clears the card-is-current-drive flag.
  machine->Reset(false);
  EXPECT_FALSE(files->CardIsCurrentDrive());
}

TEST_F(CardFileTest, ReplyChecks) {
  struct Case {
    const char* what;
    const char* reply;  // empty: the exchange fails with swCardTimedOut
    std::uint16_t error;
    std::uint16_t sw;
    std::uint16_t responseLength;
  };
  // A status byte of 18 maps to feTooManyCardFiles, and any other nonzero status passes through as
  // the error. A card status word is kept. A 61xx reply is accepted only when xx is the length
  // asked for, and a reply of the wrong length is a comms error with swCardError.
  const Case cases[] = {
      {"status word only", "9000", feCommsError, swCardError, 0},
      // The exchange rewrites 9000 against Le 3: 61 and the data length.
      {"too many card files", "18 9000", feTooManyCardFiles, 0x6101, 1},
      {"card status passed on", "07 9000", 7, 0x6101, 1},
      {"card status word", "00 6A82", feCommsError, 0x6A82, 1},
      {"61xx with the length asked for", "00 00 2A 6103", feFileOK, 0x9000, 3},
      {"61xx of another length", "00 00 2A 00 6104", feCommsError, swCardError, 4},
      {"one byte response", "90", feCommsError, swCardError, 0},
      {"wrong reply length", "00 01 9000", feCommsError, swCardError, 2},
      {"exchange fails", "", feCommsError, swCardTimedOut, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine->SetSysWord(sys::kSW1SW2, 0x9000);
    machine->SetSysWord(sys::kResponseLength, 0);
    // An empty reply queues no answer, so the exchange itself fails.
    if (*c.reply != '\0') card->Answer(HexBytes(c.reply));
    EXPECT_EQ(FileErrorOf([&] { files->GetAttr("@:a"); }), c.error);
    EXPECT_EQ(Sw(), c.sw);
    EXPECT_EQ(ResponseLength(), c.responseLength);
  }
}

TEST_F(CardFileTest, OpenRepliesThatWouldCorruptTheEntryAreRefused) {
  // A zero handle, or a reply with too few or too many handle bytes, is refused, and the slot
  // stays free.
  for (const char* reply : {"00 0000 9000", "00 07 9000", "00 000700 9000"}) {
    SCOPED_TRACE(reply);
    machine->SetSysWord(sys::kSW1SW2, 0x9000);
    card->Answer(HexBytes(reply));
    files->currentFile = 2;
    EXPECT_EQ(FileErrorOf([&] { files->OpenFile("@:f", 0, 0x2C); }), feCommsError);
    EXPECT_EQ(Sw(), swCardError);
    EXPECT_FALSE(files->slot(2).InUse());
  }
}

TEST_F(CardFileTest, StatusFiveFreesTheEntryOfTheCurrentFile) {
  OpenCardFile(3, 9);
  // Status 5 frees the current file's entry, so the call reports feFileNotOpen.
  card->Answer(HexBytes("05 9000"));
  EXPECT_EQ(FileErrorOf([&] { files->Lof(3); }), feFileNotOpen);
  EXPECT_FALSE(files->slot(3).InUse());
}

TEST_F(CardFileTest, NothingOverflowsTheCardCommandBuffer) {
  OpenCardFile(1, 7);
  const std::size_t sent = card->exchanges().size();
  // A status word left by an earlier command stays; a success status becomes 6781.
  struct Case {
    const char* what;
    std::function<void()> operation;
  };
  // With its "@:" prefix, longName is 256 characters, which leaves 254 name bytes.
  const std::string longName = "@:" + std::string(254, 'n');
  const std::string hugeName = "@:" + std::string(9995, 'n');
  const Case cases[] = {
      {"open name",
       [&] {
         files->currentFile = 2;
         files->OpenFile(longName, 0, 0x2C);
       }},
      {"aligned open name",
       [&] {
         files->currentFile = 2;
         files->OpenFile(longName.substr(0, 255), 0, 0x2C, 4);
       }},
      {"direntry pattern", [&] { files->DirEntry(longName, 1); }},
      {"control name", [&] { files->CardFileControl(0, longName, 0, 0); }},
      {"rename", [&] { files->Name("@:" + std::string(200, 'a'), std::string(55, 'b')); }},
      {"mkdir name", [&] { files->MkDir(hugeName); }},
      {"getattr name", [&] { files->GetAttr(hugeName); }},
      {"info name", [&] { files->CardFileInfo(hugeName, 0x2100); }},
      {"put data", [&] { files->Put(1, FileBytes(9992)); }},
      {"putat data", [&] { files->PutAt(1, 1, FileBytes(9988)); }},
  };
  // Each case is run twice. A success status word left from before becomes swCommandTooLong, while
  // an error word such as 6A82 is left as it was.
  for (const std::uint16_t before : {std::uint16_t{0x9000}, std::uint16_t{0x6A82}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      machine->SetSysWord(sys::kSW1SW2, before);
      EXPECT_EQ(FileErrorOf(c.operation), feCommsError);
      EXPECT_EQ(Sw(), before == 0x9000 ? swCommandTooLong : 0x6A82);
    }
  }
  // None of the oversized commands reached the card.
  EXPECT_EQ(card->exchanges().size(), sent);
  // The longest names that fit go out.
  card->Answer(HexBytes("00 0001 9000"));
  files->currentFile = 2;
  files->OpenFile(longName.substr(0, 255), 0, 0x2C);
  // In the short form Lc is one byte, so the 2-byte offset plus the name may not exceed 255. That
  // allows 253 name bytes, or 252 after the 3-byte aligned prefix.
  EXPECT_EQ(card->lastSent().size(), 5u + 2 + 253 + 1);
  card->Answer(HexBytes("00 0001 9000"));
  files->currentFile = 3;
  files->OpenFile(longName.substr(0, 254), 0, 0x2C, 4);
  EXPECT_EQ(card->lastSent().size(), 5u + 3 + 252 + 1);
  // The largest that fits goes out (9991 data bytes in the extended form).
  card->Answer(HexBytes("00 9000"));
  files->Put(1, FileBytes(9991));
  // 9991 data bytes plus the extended header and Le make exactly 10000 bytes.
  EXPECT_EQ(card->lastSent().size(), 10000u);
}

TEST_F(CardFileTest, NoReaderOnThePort) {
  // Port 5 has no reader, so the command fails with swInvalidComPort.
  machine->SetSysByte(sys::kComPort, 5);
  EXPECT_EQ(FileErrorOf([&] { files->MkDir("@:d"); }), feCommsError);
  EXPECT_EQ(Sw(), swInvalidComPort);
}

TEST_F(CardFileTest, CloseAllSendsOneCommandPerReader) {
  FakeReader* second = Reset(102);
  OpenCardFile(2, 1);
  OpenCardFile(5, 2);
  machine->SetSysByte(sys::kComPort, 102);
  OpenCardFile(3, 1, second);
  card->Answer(HexBytes("00 9000"));
  second->Answer(HexBytes("00 9000"));
  // Files 2 and 5 are on reader 101 and file 3 is on 102. Each reader receives one close-all
  // command, uses up its single reply, and every slot is freed.
  files->CloseAllFiles();
  EXPECT_EQ(card->lastSent(), HexBytes("C0 18 8B 00 01"));
  EXPECT_EQ(second->lastSent(), HexBytes("C0 18 8B 00 01"));
  EXPECT_EQ(card->pendingReplies(), 0u);
  EXPECT_EQ(second->pendingReplies(), 0u);
  for (int file : {2, 3, 5}) EXPECT_FALSE(files->slot(file).InUse());
}

TEST_F(CardFileTest, ReleasingAReaderFreesItsCardFiles) {
  Reset(102);
  OpenCardFile(1, 7);
  machine->SetSysByte(sys::kComPort, 102);
  OpenCardFile(2, 8, factory.created(102));
  // Removing reader 101 frees only the card file opened through it.
  machine->Readers().RemoveReader(101);
  EXPECT_FALSE(files->slot(1).InUse());
  EXPECT_TRUE(files->slot(2).InUse());
  EXPECT_EQ(FileErrorOf([&] { files->Loc(1); }), feFileNotOpen);
  // Program end drops the rest without a command.
  machine->CloseFilesAndReleaseReader();
  EXPECT_FALSE(files->slot(2).InUse());
  EXPECT_EQ(machine->Readers().reader_count(), 0u);
}

}  // namespace
}  // namespace kx::test
