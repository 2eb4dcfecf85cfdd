// The card system commands against a scripted card: the exact command bytes of every operation,
// the answers each accepts, and the refusals made before anything is sent.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/Codes.h"
#include "cardlayer/QuillcardInterface.h"
#include "readers/CardReaderManager.h"
#include "support/FakeReader.h"
#include "support/NoKeyParameters.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

// Connects QuillcardInterface to the test: the reader comes from its own manager by Port, and
// commands use NoKeyParameters.
class ScriptedQuillcard : public QuillcardInterface {
 public:
  explicit ScriptedQuillcard(ReaderFactory& factory) : manager_(factory) {}
  ProcessorCardReaderManager& manager() { return manager_; }

 protected:
  ProcessorCardReader& PortReader() override {
    // A reference dynamic_cast throws std::bad_cast if the managed reader is not a
    // ProcessorCardReader.
    return dynamic_cast<ProcessorCardReader&>(*manager_.GetReader(static_cast<std::int32_t>(Port)));
  }
  EncryptionParameters& CommandParameters() override { return params_; }

 private:
  ProcessorCardReaderManager manager_;
  NoKeyParameters params_;
};

class QuillcardInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card.Port = 101;
    card.manager().GetReader(101);
    reader = factory.created(101);
    // The card is reset directly on the fake, not through the interface.
    reader->ColdReset();
  }
  void Answer(const std::string& bytes) { reader->Answer(HexBytes(bytes)); }
  // Fails the test unless the action threw `sw` without sending anything.
  void ExpectRefused(const std::function<void()>& action, std::uint16_t sw) {
    // Counting exchanges before and after proves that a refused action sent nothing.
    const std::size_t before = reader->exchanges().size();
    EXPECT_EQ(SwOf(action), sw);
    EXPECT_EQ(reader->exchanges().size(), before);
  }

  FakeReaderFactory factory;
  ScriptedQuillcard card{factory};
  FakeReader* reader = nullptr;
};

TEST_F(QuillcardInterfaceTest, EveryCommandGoesOutAsItsTemplateSays) {
  // attributes and data carry distinct byte values, so their placement in each command can be read
  // off the expected bytes.
  const Bytes attributes = {0xA1, 0xA2, 0xA3}, data = {0xD1, 0xD2};
  std::uint8_t out[16];
  char text[16];
  std::uint16_t words[4];
  const struct {
    const char* name;
    std::function<void()> run;
    const char* sent;
    // Most commands accept a bare success, so that is the default reply.
    const char* reply = "90 00";
  } cases[] = {
      {"A0", [&] { card.NameCommand("AB"); }, "C0 A0 00 00 02 41 42"},
      {"CREATE COMPONENT",
       [&] { EXPECT_EQ(card.CreateComponent(0x10, "DATA", attributes, {}), 0x0000); },
       "C0 A2 10 00 09 04 44 41 54 41 03 A1 A2 A3 02", "00 00 90 00"},
      {"CREATE COMPONENT with data", [&] { card.CreateComponent(0x70, "K", {}, data); },
       "C0 A2 70 00 05 01 4B 00 D1 D2 02", "00 00 90 00"},
      {"DELETE COMPONENT", [&] { card.DeleteComponent(0x1234); }, "C0 A4 12 34"},
      {"WRITE ATTRIBUTES", [&] { card.WriteAttributes(0x0102, attributes); },
       "C0 A6 01 02 03 A1 A2 A3"},
      {"READ ATTRIBUTES", [&] { card.ReadAttributes(0x0102, out); }, "C0 A8 01 02 00"},
      {"WRITE DATA", [&] { card.WriteData(0xFFFF, data); }, "C0 AA FF FF 02 D1 D2"},
      {"READ DATA", [&] { EXPECT_EQ(card.ReadData(7, out), 0u); }, "C0 AC 00 07 00"},
      {"FIND COMPONENT", [&] { card.FindComponent(0x30, "P"); }, "C0 AE 30 00 01 50 02",
       "00 00 90 00"},
      {"COMPONENT NAME", [&] { card.ComponentName(9, text); }, "C0 B0 00 09 00"},
      {"GRANT PRIVILEGE", [&] { card.GrantPrivilege(0x0203, "RW"); }, "C0 B2 02 03 02 52 57"},
      {"AUTHENTICATE FILE", [&] { card.AuthenticateFile(0x0506, 0x77, "F1", data); },
       "C0 B4 05 06 06 77 02 46 31 D1 D2"},
      {"B6", [&] { card.ListWords(0x40, "N", 0x180, words); }, "C0 B6 40 00 01 4E 80"},
      {"LOAD SEQUENCE", [&] { card.LoadSequence(3); }, "C0 B8 03 00"},
      {"START SECURE TRANSPORT", [&] { card.SecureTransport(0x0A0B, 2, data); },
       "C0 BA 0A 0B 03 02 D1 D2"},
      {"END SECURE TRANSPORT", [&] { card.SecureTransport(0, 2, data); }, "C0 BA 00 00"},
      {"WRITE CARD CONFIG", [&] { card.WriteCardConfig(5, data); }, "C0 BC 05 00 02 D1 D2"},
      {"BE", [&] { card.NumberCommand(4, text); }, "C0 BE 04 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.reply);
    EXPECT_EQ(SwOf(c.run), 0);
    EXPECT_EQ(reader->lastSent(), HexBytes(c.sent));
  }
}

TEST_F(QuillcardInterfaceTest, AnswersAreCheckedAgainstTheTemplates) {
  // The two answer bytes come back as the component number 0x1234, and a third byte breaks the
  // template.
  Answer("12 34 90 00");
  EXPECT_EQ(card.CreateComponent(0x10, "DATA", Bytes{1, 2, 3}, {}), 0x1234);
  Answer("12 34 56 90 00");
  EXPECT_EQ(SwOf([&] {
              card.CreateComponent(0x10, "DATA", Bytes{1, 2, 3}, {});
            }),
            swResponseTooLong);
  // A card error status is thrown and stored in LastStatus.
  Answer("69 C1");
  EXPECT_EQ(SwOf([&] { card.FindComponent(0x10, "NONE"); }), swComponentNotFound);
  EXPECT_EQ(card.LastStatus, swComponentNotFound);
  Answer("01 90 00");  // a command without response data
  EXPECT_EQ(SwOf([&] { card.DeleteComponent(1); }), swResponseTooLong);

  std::uint8_t small[2];
  // Three data bytes cannot fit a two-byte buffer.
  Answer("01 02 03 90 00");
  EXPECT_EQ(SwOf([&] { card.ReadData(1, small); }), swResponseTooLong);
  char name[4];
  Answer("41 42 43 44 90 00");
  EXPECT_EQ(SwOf([&] { card.ComponentName(1, name); }), swResponseTooLong) << "no room for the NUL";
  // Two characters plus the NUL fit name[4], and the returned length excludes the NUL.
  Answer("41 42 90 00");
  EXPECT_EQ(card.ComponentName(1, name), 2u);
  EXPECT_STREQ(name, "AB");
}

TEST_F(QuillcardInterfaceTest, WordListsMustBeWholeWordsWithinTheCapacity) {
  std::uint16_t words[8] = {};
  // Three words against a stated capacity of 2 are refused as an unexpected response.
  Answer("00 01 00 02 FF FE 90 00");
  EXPECT_EQ(SwOf([&] { card.ListWords(0, "N", 2, words); }), swUnexpectedResponse);
  EXPECT_EQ(card.LastStatus, swUnexpectedResponse);
  Answer("00 01 00 02 FF FE 90 00");
  EXPECT_EQ(card.ListWords(0, "N", 0, words), 3u) << "capacity 0: any number of words";
  EXPECT_EQ(words[2], 0xFFFE);
  // Five bytes are not a whole number of words.
  Answer("00 01 00 90 00");
  EXPECT_EQ(SwOf([&] { card.ListWords(0, "N", 0, words); }), swUnexpectedResponse);
  // More words than the caller's buffer holds: refused, nothing written past it.
  std::uint16_t two[3] = {0, 0, 0xEEEE};
  Answer("00 01 00 02 00 03 90 00");
  // The span limits the write to two words, so the sentinel at two[2] stays untouched.
  EXPECT_EQ(SwOf([&] { card.ListWords(0, "N", 0, std::span(two, 2)); }), swResponseTooLong);
  EXPECT_EQ(two[2], 0xEEEE);
}

// A data field or a one-byte length above 255 is never sent: a short command cannot say it.
TEST_F(QuillcardInterfaceTest, FieldsAbove255BytesAreRefusedBeforeSending) {
  // The first two bytes are made distinct so the 255-byte send below can check that order is kept.
  Bytes data(256, 0x11);
  data[0] = 0x00;
  data[1] = 0xFE;
  ExpectRefused([&] { card.WriteData(1, data); }, swCommandTooLong);
  ExpectRefused([&] { card.WriteCardConfig(1, data); }, swCommandTooLong);
  ExpectRefused([&] { card.SecureTransport(1, 1, data); }, swCommandTooLong);
  // 256 name characters overflow the one-byte name length.
  const std::string longName(256, 'N');
  ExpectRefused([&] { card.CreateComponent(0x10, longName.c_str(), {}, {}); }, swCommandTooLong);
  ExpectRefused([&] { card.CreateComponent(0x10, "N", Bytes(256, 1), {}); }, swCommandTooLong);
  ExpectRefused([&] { card.AuthenticateFile(1, 0, longName.c_str(), {}); }, swCommandTooLong);

  Answer("90 00");
  // 255 is the largest field accepted: header plus Lc FF plus 255 bytes, data in order.
  card.WriteData(1, Bytes(data.begin(), data.begin() + 255));
  const Bytes sent = reader->lastSent();
  ASSERT_EQ(sent.size(), 5u + 255u);
  EXPECT_EQ(sent[4], 0xFF) << "Lc";
  EXPECT_EQ(sent[5], 0x00);
  EXPECT_EQ(sent[6], 0xFE);
}

TEST_F(QuillcardInterfaceTest, NumberCommandTakesA256ByteAnswer) {
  std::string answer;
  // 256 bytes of data, as Le 00 allows, followed by a success status.
  for (int i = 0; i < 256; ++i) answer += "41 ";
  Answer(answer + "90 00");
  // 257 chars leave room for the NUL after all 256 characters.
  char text[257];
  EXPECT_EQ(card.NumberCommand(1, text), 256u);
  EXPECT_EQ(text[256], '\0');
}

}  // namespace
}  // namespace kx
