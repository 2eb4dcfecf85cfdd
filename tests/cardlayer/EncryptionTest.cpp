/*
 * Tests secure-channel encryption as driven through ExchangeCommand. CardReader either replays the
 * FakeReader script or, when card is set, hands each frame to an EncryptingCard that decrypts and
 * answers on its own and records the plain commands it recovers. The round-trip test runs every
 * entry of kAlgorithms over T=1 and T=0: START, the command cases from Exchanges, a bare error
 * status, a tampered answer and END. The other tests compare DES frames with OpenSSL byte for
 * byte, walk the START/END state machine, and cover keys taken from the reader value, algorithms
 * ended on the host through LocalEndAlgorithm, and parameters forgetting an encryptor once its
 * reader is destroyed.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/Codes.h"
#include "cardlayer/CardEncryptors.h"
#include "cardlayer/CommandExchange.h"
#include "cardlayer/EncryptionParameters.h"
#include "cardlayer/Encryptor.h"
#include "crypto/RandomSource.h"
#include "support/EncryptingCard.h"
#include "support/FakeReader.h"
#include "support/OpenSslOracle.h"
#include "support/StatusWord.h"
#include "support/TestEncryptionParameters.h"

namespace kx {
namespace {

using test::EncryptingCard;

using TestParameters = test::TestEncryptionParameters;

// A reader whose card is the encrypting card (when set) or the script.
class CardReader : public FakeReader {
 public:
  // With a card attached, the frame is logged in sent and the card's answer is copied back over
  // the buffer, with length set to its size. The ASSERT stops the test before the copy if that
  // answer is larger than capacity.
  void Transmit(std::uint8_t* buffer, std::uint16_t& length, std::uint16_t capacity) override {
    if (card == nullptr) {
      FakeReader::Transmit(buffer, length, capacity);
      return;
    }
    const Bytes command(buffer, buffer + length);
    sent.push_back(command);
    const Bytes answer = card->Respond(command);
    ASSERT_LE(answer.size(), capacity);
    std::copy(answer.begin(), answer.end(), buffer);
    length = static_cast<std::uint16_t>(answer.size());
  }
  EncryptingCard* card = nullptr;
  // The frames exactly as the program encrypted them, in order, including the START;
  // EaxUsesEachTagAsTheNextNonce compares these entries.
  std::vector<Bytes> sent;
};

// Only the T=1 case sets this ATR; Reset(false) keeps the reader's default ATR, and the round-trip
// test labels that run T=0.
const Bytes kT1Atr = HexBytes("3B 80 01 81");

class EncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(true); }
  // Each call builds a new reader, so any encryptor tied to the previous reader is destroyed with
  // it. CheckResponseLength 0 turns off the 61 xx status rewrite, so expected answers end in 90
  // 00.
  void Reset(bool t1) {
    reader = std::make_unique<CardReader>();
    if (t1) reader->WithAtr(kT1Atr);
    reader->ColdReset();
    reader->CheckResponseLength = 0;
  }
  // Exchanges the command; returns the response or throws.
  Bytes Run(const Bytes& command) {
    Bytes buffer = command;
    auto length = static_cast<std::uint16_t>(buffer.size());
    buffer.resize(10000);
    ExchangeCommand(*reader, params, buffer.data(), length, 10000);
    buffer.resize(length);
    return buffer;
  }
  // Refers to the encryptor of the current reader, so after Reset it is a different object.
  Encryptor& encryptor() { return ReaderEncryptor(*reader); }

  TestParameters params;
  std::unique_ptr<CardReader> reader;
};

// keyLength is the size of key 5, raLength the random bytes the START command carries, and
// rbLength the bytes the card answers with.
struct Algorithm {
  std::uint8_t number;
  std::size_t keyLength;
  std::size_t raLength;
  std::size_t rbLength;
};

// The tests branch on the high nibble: 1x fails tampered answers with a CRC error, 2x with a DES
// error and the rest with an AES error. The 8x entries send no RA and get no RB.
const Algorithm kAlgorithms[] = {
    {0x11, 8, 4, 4},  {0x12, 8, 4, 4},  {0x21, 8, 4, 4},  {0x22, 16, 4, 4},
    {0x23, 8, 4, 4},  {0x24, 16, 4, 4}, {0x25, 24, 4, 4}, {0x31, 16, 8, 8},
    {0x32, 24, 8, 8}, {0x33, 32, 8, 8}, {0x41, 16, 8, 8}, {0x42, 24, 8, 8},
    {0x43, 32, 8, 8}, {0x81, 16, 0, 0}, {0x82, 24, 0, 0}, {0x83, 32, 0, 0},
};

// The START command: key number 5, RA, Le. P1 names the algorithm below 0x70; above, P1 would
// select the key list, so CMAC starts with P1 0 and the card names the algorithm.
Bytes StartCommand(std::uint8_t number, std::size_t raLength) {
  // For example, 0x24 gives P1 24 and 0x81 gives P1 00.
  const std::uint8_t p1 = number < 0x70 ? number : 0;
  Bytes start = {0xC0, 0x10, p1, 0x05, static_cast<std::uint8_t>(raLength)};
  for (std::size_t i = 0; i < raLength; ++i)
    start.push_back(static_cast<std::uint8_t>(0x11 * (i + 1)));
  // With no RA, the length byte would announce zero data, so it is removed and the trailing 00
  // becomes Le. For 0x81 the command is C0 10 00 05 00; for 0x41 with 8 bytes it is C0 10 41 05 08
  // 11 22 .. 88 00.
  if (raLength == 0) start.pop_back();  // case 2: C0 10 P1 P2 Le
  start.push_back(0x00);
  return start;
}

struct Exchange {
  const char* name;
  Bytes command;     // as the program sends it
  Bytes asCardSees;  // the plain command the card recovers (extended form when converted)
  // Number of random data bytes the card returns for this command.
  std::size_t answerBytes;
};

std::vector<Exchange> Exchanges(std::uint8_t number) {
  // Data one byte past the limit must reach the card in the extended form 00 00 Lc. For example,
  // 0x22 gives a limit of 247, so Lc is F8 with 248 bytes of 3C.
  const std::size_t limit = (number >> 4) == 2 ? 247 : 239;
  // The data (limit + 1 bytes of 3C) is appended by resizing: GCC 12 at -O3 warns falsely on
  // inserting a range into these vectors.
  Bytes longCase3 = {0x80, 0xD6, 0x00, 0x00, static_cast<std::uint8_t>(limit + 1)};
  longCase3.resize(longCase3.size() + limit + 1, 0x3C);
  Bytes longExtended = {0x80, 0xD6, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(limit + 1)};
  longExtended.resize(longExtended.size() + limit + 1, 0x3C);
  std::vector<Exchange> out = {
      {"case 1", HexBytes("80 20 00 01"), HexBytes("80 20 00 01"), 0},
      {"case 2", HexBytes("80 B0 00 00 10"), HexBytes("80 B0 00 00 10"), 16},
      {"case 2 Le 0", HexBytes("80 B0 00 00 00"), HexBytes("80 B0 00 00 00"), 23},
      {"case 3", HexBytes("80 D6 00 00 03 01 02 03"), HexBytes("80 D6 00 00 03 01 02 03"), 0},
      {"case 4", HexBytes("80 D6 00 00 0B 01 02 03 04 05 06 07 08 09 0A 0B 20"),
       HexBytes("80 D6 00 00 0B 01 02 03 04 05 06 07 08 09 0A 0B 20"), 32},
  };
  // The 1x family and 0x21 and 0x22 stop at the five short cases; every other algorithm also gets
  // the two extended cases.
  if ((number & 0xF0) == 0x10 || number < 0x23) return out;
  out.push_back({"long data go extended", longCase3, longExtended, 1});
  out.push_back({"already extended with Le", HexBytes("80 B0 00 00 00 01 2C"),
                 HexBytes("80 B0 00 00 00 01 2C"), 300});
  return out;
}

TEST_F(EncryptionTest, EveryFrameMakesARoundTripWithAnIndependentCard) {
  for (const Algorithm& a : kAlgorithms) {
    for (bool t1 : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "algorithm " << std::hex << int(a.number) << (t1 ? " T=1" : " T=0"));
      Reset(t1);
      const Bytes key = test::RandomBytes(a.keyLength);
      params.keys[5] = key;
      // The same two polynomials are given to the host as bytes and to the card as 32-bit values.
      // ShrinkingGeneratorNeedsItsPolynomials shows that START fails without them.
      params.polyA[0] = 0x80, params.polyA[1] = 0x00, params.polyA[2] = 0x00,
      params.polyA[3] = 0x57;
      params.polyB[0] = 0x80, params.polyB[1] = 0x00, params.polyB[2] = 0x01,
      params.polyB[3] = 0x1B;
      EncryptingCard card(a.number, key);
      card.rb = test::RandomBytes(a.rbLength);
      card.polynomialA = 0x80000057;
      card.polynomialB = 0x8000011B;
      // Tells the card that its frames arrive over T=0, matching the Reset above.
      card.overT0 = !t1;
      reader->card = &card;

      try {
        const Bytes started = Run(StartCommand(a.number, a.raLength));
        EXPECT_EQ(Bytes(started.end() - 2, started.end()), HexBytes("90 00"));
        ASSERT_NE(encryptor().algorithm(), nullptr);
        // The 1x family is not checked against params.algorithm or params.key.
        if ((a.number >> 4) != 1) {
          EXPECT_EQ(params.algorithm, a.number);
          EXPECT_EQ(params.key[0], 0);
          EXPECT_EQ(params.key[1], 5);
        }
        for (const Exchange& e : Exchanges(a.number)) {
          SCOPED_TRACE(e.name);
          card.nextData = test::RandomBytes(e.answerBytes);
          card.nextSw = 0x9000;
          Bytes expected = card.nextData;
          expected.push_back(0x90);
          expected.push_back(0x00);
          // The answer must come back decrypted as data plus 90 00, and the card must have
          // recovered asCardSees. An empty failure string means every check the card made on the
          // frame passed.
          EXPECT_EQ(Run(e.command), expected);
          ASSERT_FALSE(card.commands.empty());
          EXPECT_EQ(card.commands.back(), e.asCardSees);
          EXPECT_EQ(card.failure, "");
        }
        // A bare error status passes unencrypted (the CRC frame of the shrinking generator needs
        // its checksum); a tampered answer fails its check and leaves the encryption active.
        card.nextData.clear();
        card.nextSw = 0x6A82;
        // Under 0x12, a bare 6A 82 has no checksum, so it is refused with a CRC error; the other
        // algorithms pass it through unchanged.
        if (a.number == 0x12) {
          EXPECT_EQ(SwOf([&] { Run(HexBytes("80 20 00 01")); }), swBadResponseCRC);
        } else {
          EXPECT_EQ(Run(HexBytes("80 20 00 01")), HexBytes("6A 82"));
        }
        // 0x11 skips the tamper check.
        if (a.number != 0x11) {
          card.nextData = HexBytes("01 02 03 04 05");
          card.nextSw = 0x9000;
          card.tamper = true;
          // For example, 0x31 has high nibble 3, so it expects swBadAesResponse.
          const std::uint16_t bad = (a.number >> 4) == 1   ? swBadResponseCRC
                                    : (a.number >> 4) == 2 ? swBadDesResponse
                                                           : swBadAesResponse;
          EXPECT_EQ(SwOf([&] { Run(HexBytes("80 20 00 01")); }), bad);
          EXPECT_NE(encryptor().algorithm(), nullptr);
        }
        // Only families 1, 2, 3 and 8 are checked ending through the card; 0x4x is not.
        if ((a.number >> 4) == 1 || (a.number >> 4) == 2 || (a.number >> 4) == 3 ||
            (a.number >> 4) == 8) {
          // END ENCRYPTION goes through the frame; its success ends the encryption.
          EXPECT_EQ(Run(HexBytes("C0 12 00 00")), HexBytes("90 00"));
          EXPECT_EQ(encryptor().algorithm(), nullptr);
          EXPECT_EQ(params.algorithm, 0);
        }
        EXPECT_EQ(card.failure, "");
      } catch (const CommsException& e) {
        ADD_FAILURE() << "failed with status " << std::hex << e.sw() << ": " << card.failure;
      }
      // Ends any encryption still active, for example after a failed check, before the loop builds
      // the next reader.
      encryptor().EndEncryption(params);
    }
  }
}

// DES keyed with OpenSSL, one block: the CBC of a one-block plaintext under the chain.
Bytes OneBlock(const std::string& cipher, const Bytes& key, const Bytes& chain, Bytes plain) {
  // XORing the chain into the block and then encrypting with an empty IV gives the CBC of one
  // block whose IV is the chain.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= chain[i];
  return test::EvpCrypt(cipher, true, key, {}, plain);
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(EncryptionTest, DesFramesMatchTheWorkedExamplesByteForByte) {
  const Bytes ra = HexBytes("11 22 33 44"), rb = HexBytes("A1 B2 C3 D4");
  const Bytes chain = HexBytes("11 22 A1 B2 C3 D4 33 44");  // RA0 RA1 RB0-3 RA2 RA3
  // 0x21, case 1: plaintext C0 14 00 00 00 00 00 00.
  params.keys[5] = test::RandomBytes(8);
  // The card answers the algorithm number, then RB, then 90 00, and the host returns that answer
  // unchanged.
  reader->Answer(Cat(HexBytes("21"), Cat(rb, HexBytes("90 00"))));
  EXPECT_EQ(Run(HexBytes("C0 10 21 05 04 11 22 33 44 00")),
            Cat(HexBytes("21"), Cat(rb, HexBytes("90 00"))));
  reader->Answer(HexBytes("6A 82"));
  Run(HexBytes("C0 14 00 00"));
  // C0 14 00 00 is zero-padded to one 8-byte block, encrypted under the chain, and sent as a case
  // 3 command with Lc 08. The bare 6A 82 reply comes back unencrypted.
  EXPECT_EQ(reader->lastSent(),
            Cat(HexBytes("C0 14 00 00 08"),
                OneBlock("DES-ECB", params.keys[5], chain, HexBytes("C0 14 00 00 00 00 00 00"))));
  encryptor().EndEncryption(params);

  // 0x24, case 2: plaintext 01 10 00 00 and the CRC-32 of C0 16 00 00 01 10; Le' 18.
  params.keys[5] = test::RandomBytes(16);
  reader->Answer(Cat(HexBytes("24"), Cat(rb, HexBytes("90 00"))));
  Run(Cat(HexBytes("C0 10 24 05 04"), Cat(ra, HexBytes("00"))));
  reader->Answer(HexBytes("6A 82"));
  Run(HexBytes("C0 16 00 00 10"));
  // The CRC covers the header followed by the 01 10 plain data. The sent Le of 18 is the requested
  // 10 plus one 8-byte block.
  const std::uint32_t crc = test::OracleCrc32(HexBytes("C0 16 00 00 01 10"));
  const Bytes plain = {0x01,
                       0x10,
                       0x00,
                       0x00,
                       static_cast<std::uint8_t>(crc >> 24),
                       static_cast<std::uint8_t>(crc >> 16),
                       static_cast<std::uint8_t>(crc >> 8),
                       static_cast<std::uint8_t>(crc)};
  EXPECT_EQ(reader->lastSent(),
            Cat(HexBytes("C0 16 00 00 08"),
                Cat(OneBlock("DES-EDE-ECB", params.keys[5], chain, plain), HexBytes("18"))));
}

TEST_F(EncryptionTest, StartAnsweredWithSixBytesTakesTheAlgorithmFromP1) {
  params.keys[5] = test::RandomBytes(16);
  EncryptingCard card(0x22, params.keys[5]);  // P1 0 with a 16-byte key: 0x22
  card.rb = HexBytes("01 02 03 04");
  // The card leaves out the algorithm byte, so its answer is RB and the status only, six bytes in
  // all.
  card.answerNumber = false;
  reader->card = &card;
  EXPECT_EQ(Run(HexBytes("C0 10 00 05 04 AA BB CC DD 00")), HexBytes("01 02 03 04 90 00"));
  EXPECT_EQ(params.algorithm, 0x22);
  card.nextData = HexBytes("55 66");
  EXPECT_EQ(Run(HexBytes("80 B0 00 00 02")), HexBytes("55 66 90 00"));
  EXPECT_EQ(card.commands.back(), HexBytes("80 B0 00 00 02"));
  EXPECT_EQ(card.failure, "");
}

TEST_F(EncryptionTest, OmacOverT0CarriesLePrimeAsTheLastDataByte) {
  Reset(false);
  params.keys[5] = test::RandomBytes(16);
  reader->Answer(HexBytes("81 90 00"));
  Run(HexBytes("C0 10 00 05 00"));
  reader->Answer(HexBytes("6A 82"));
  Run(HexBytes("80 D6 00 00 03 01 02 03 20"));
  const Bytes sent = reader->lastSent();
  // Le 20 moves into the data: Lc becomes 03 + 16 = 13 and the last byte is 20 + 16 = 30.
  ASSERT_EQ(sent.size(), 5u + 3 + 16);  // case 3: no Le byte follows
  EXPECT_EQ(sent[4], 3 + 16);
  EXPECT_EQ(sent.back(), 0x20 + 16);
  const Bytes mac = test::EvpCmac(params.keys[5], HexBytes("80 D6 00 00 13 01 02 03 30"));
  // The last of the 16 trailing bytes holds Le', so only 15 MAC bytes are sent: sent bytes 8
  // through 22 against MAC bytes 0 through 14.
  EXPECT_EQ(Bytes(sent.begin() + 8, sent.end() - 1), Bytes(mac.begin(), mac.end() - 1));
}

TEST_F(EncryptionTest, EaxUsesEachTagAsTheNextNonce) {
  params.keys[5] = test::RandomBytes(16);
  EncryptingCard card(0x41, params.keys[5]);
  card.rb = test::RandomBytes(8);
  reader->card = &card;
  Run(StartCommand(0x41, 8));
  const Bytes command = HexBytes("80 D6 00 00 04 01 02 03 04");
  card.nextData = {};
  Run(command);
  Run(command);
  ASSERT_EQ(reader->sent.size(), 3u);
  // sent[0] is the START; the two identical data commands must produce different frames.
  EXPECT_NE(reader->sent[1], reader->sent[2]);  // same command, new nonce
  EXPECT_EQ(card.commands[0], command);
  EXPECT_EQ(card.commands[1], command);
  EXPECT_EQ(card.failure, "");
}

TEST_F(EncryptionTest, StartAndEndStateMachine) {
  params.keys[5] = test::RandomBytes(16);
  params.keys[6] = test::RandomBytes(7);
  const Bytes start = HexBytes("C0 10 21 05 04 11 22 33 44 00");

  // Interpret cleared: START goes to the card unchanged and nothing is created.
  params.interpretCommands = 0;
  reader->Answer(HexBytes("21 01 02 03 04 90 00"));
  EXPECT_EQ(Run(start), HexBytes("21 01 02 03 04 90 00"));
  EXPECT_EQ(encryptor().algorithm(), nullptr);
  params.interpretCommands = 1;

  // Refused START: nothing is created, the next command goes in the clear.
  reader->Answer(HexBytes("6A 86"));
  EXPECT_EQ(Run(start), HexBytes("6A 86"));
  reader->Answer(HexBytes("90 00"));
  Run(HexBytes("80 20 00 01"));
  EXPECT_EQ(reader->lastSent(), HexBytes("80 20 00 01"));

  // Refused before sending: missing or short key, reader-value P2, an overlong START.
  const std::size_t sentBefore = reader->exchanges().size();
  // Each of these is refused before sending. P2 09 has no key, and key 6 has 7 bytes, fewer than
  // 0x21 needs. P1 29 is refused with P2 05, although KeyFromTheReaderValue accepts it with P2 FF.
  // Key list 71 has no 7105 entry yet.
  EXPECT_EQ(SwOf([&] { Run(HexBytes("C0 10 21 09 04 11 22 33 44 00")); }), swKeyNotLoaded);
  EXPECT_EQ(SwOf([&] { Run(HexBytes("C0 10 21 06 04 11 22 33 44 00")); }), swKeyTooShort);
  EXPECT_EQ(SwOf([&] { Run(HexBytes("C0 10 29 05 04 11 22 33 44 00")); }), swP1P2Error);
  EXPECT_EQ(SwOf([&] { Run(HexBytes("C0 10 71 05 04 11 22 33 44 00")); }), swKeyNotLoaded);
  Bytes overlong = HexBytes("C0 10 21 05 60");
  overlong.resize(5 + 0x60 + 1, 0x11);
  // Lc 60 with its data and Le is refused as a length error.
  EXPECT_EQ(SwOf([&] { Run(overlong); }), swLcLeError);
  EXPECT_EQ(reader->exchanges().size(), sentBefore);

  // An unanswered START is abandoned at the next command.
  reader->Fail(swCardTimedOut);
  EXPECT_EQ(SwOf([&] { Run(start); }), swCardTimedOut);
  // The START timed out, so it stays pending. The next command goes in the clear, and the late
  // algorithm answer creates nothing.
  EXPECT_TRUE(encryptor().startPending());
  reader->Answer(HexBytes("21 01 02 03 04 90 00"));
  Run(HexBytes("80 20 00 01"));
  EXPECT_EQ(reader->lastSent(), HexBytes("80 20 00 01"));
  EXPECT_EQ(encryptor().algorithm(), nullptr);

  // An answer naming no algorithm, or malformed for its algorithm.
  reader->Answer(HexBytes("55 01 02 03 04 90 00"));
  // 55 is not an algorithm number.
  EXPECT_EQ(SwOf([&] { Run(start); }), swUnknownAlgorithm);
  EXPECT_EQ(encryptor().algorithm(), nullptr);
  // An RB of 3 bytes is too short for 0x21.
  reader->Answer(HexBytes("21 01 02 90 00"));
  EXPECT_EQ(SwOf([&] { Run(start); }), swCardError);
  EXPECT_EQ(encryptor().algorithm(), nullptr);
  EXPECT_EQ(params.algorithm, 0);
  // A bare 90 00 carries neither an algorithm nor RB.
  reader->Answer(HexBytes("90 00"));
  EXPECT_EQ(SwOf([&] { Run(start); }), swLcLeError);

  // The requested algorithm of a key-list START must be the one the card answers.
  params.AddKey(0x7105, params.keys[5].data(), 16);
  reader->Answer(HexBytes("22 01 02 03 04 90 00"));
  EXPECT_EQ(SwOf([&] { Run(HexBytes("C0 10 71 05 05 24 11 22 33 44 00")); }), swCardError);
  reader->Answer(HexBytes("24 01 02 03 04 90 00"));
  Run(HexBytes("C0 10 71 05 05 24 11 22 33 44 00"));
  EXPECT_EQ(params.algorithm, 0x24);
  // key records P1 and P2 of the START that succeeded.
  EXPECT_EQ(params.key[0], 0x71);
  EXPECT_EQ(params.key[1], 0x05);
  EXPECT_EQ(params.activeEncryptor(), &encryptor());

  // END refused by the card: encryption stays active and the status is reported.
  reader->Answer(HexBytes("69 85"));
  // The card's status is thrown as the status word.
  EXPECT_EQ(SwOf([&] { Run(HexBytes("C0 12 00 00")); }), 0x6985);
  EXPECT_NE(encryptor().algorithm(), nullptr);
  // A START while encrypting is encrypted like any other command.
  reader->Answer(HexBytes("66 C0"));
  EXPECT_EQ(Run(start), HexBytes("66 C0"));
  EXPECT_NE(reader->lastSent(), start);
  reader->Answer(HexBytes("90 00"));
  Run(HexBytes("C0 12 00 00"));
  EXPECT_EQ(encryptor().algorithm(), nullptr);
  EXPECT_EQ(params.key[0], 0);
}

TEST_F(EncryptionTest, KeyFromTheReaderValue) {
  const Bytes start = HexBytes("C0 10 29 FF 04 11 22 33 44 00");
  reader->Answer(HexBytes("29 01 02 03 04 90 00"));
  EXPECT_EQ(SwOf([&] { Run(start); }), swKeyNotLoaded);  // no value stored
  const Bytes value = test::RandomBytes(8);
  encryptor().SetReaderValue(value.data(), value.size());
  EncryptingCard card(0x21, value);
  card.rb = HexBytes("01 02 03 04");
  reader->card = &card;
  EXPECT_EQ(Run(start), HexBytes("21 01 02 03 04 90 00"));
  EXPECT_EQ(params.algorithm, 0x21);
  EXPECT_EQ(params.key[1], 0xFF);
  card.nextData = HexBytes("77");
  EXPECT_EQ(Run(HexBytes("80 B0 00 00 01")), HexBytes("77 90 00"));
  EXPECT_EQ(card.failure, "");
}

TEST_F(EncryptionTest, ShrinkingGeneratorNeedsItsPolynomials) {
  params.keys[5] = test::RandomBytes(8);
  reader->Answer(HexBytes("01 02 03 04 90 00"));
  EXPECT_EQ(SwOf([&] { Run(HexBytes("C0 10 12 05 04 11 22 33 44 00")); }), swPolyNotLoaded);
  EXPECT_EQ(encryptor().algorithm(), nullptr);
}

// An encryptor that ends on the host and counts what passes through it.
class LocalEndAlgorithm : public EncryptionAlgorithm {
 public:
  // Does nothing on Start and only counts commands and responses.
  LocalEndAlgorithm() : EncryptionAlgorithm(0xC0) {}
  void Start(EncryptionParameters&, const std::uint8_t*, std::size_t, const std::uint8_t*,
             std::size_t) override {}
  void EncryptCommand(std::uint8_t*, std::uint16_t&, std::uint16_t) override { ++commands; }
  // Accepts the first response and rejects every later one, which lets the test see the encryption
  // end.
  bool DecryptResponse(std::uint8_t*, std::uint16_t&) override { return ++responses < 2; }
  bool EndsLocally() const override { return true; }
  // Writes eight bytes E0 to E7 and returns their count. An END with Le 08 then returns them
  // followed by 90 00.
  std::uint16_t EndResponse(std::uint8_t* buffer) override {
    for (int i = 0; i < 8; ++i) buffer[i] = static_cast<std::uint8_t>(0xE0 + i);
    return 8;
  }
  int commands = 0, responses = 0;
};

TEST_F(EncryptionTest, EndAnsweredOnTheHostAndAlgorithmsThatEndThemselves) {
  params.keys[5] = test::RandomBytes(16);
  // The secure-messaging START (P1 C0..C3) is answered on the host; a malformed one is refused
  // before anything is sent.
  EXPECT_EQ(SwOf([&] { Run(HexBytes("C0 10 C1 05 04 11 22 33 44 00")); }), swLcLeError);
  EXPECT_TRUE(reader->exchanges().empty());

  auto* algorithm = new LocalEndAlgorithm;
  encryptor().Install(params, std::unique_ptr<EncryptionAlgorithm>(algorithm));
  // END with data is refused as a length error, and the algorithm stays installed.
  EXPECT_EQ(SwOf([&] { Run(HexBytes("C0 12 00 00 01 AA")); }), swLcLeError);
  EXPECT_NE(encryptor().algorithm(), nullptr);
  EXPECT_EQ(Run(HexBytes("C0 12 00 00 08")), HexBytes("E0 E1 E2 E3 E4 E5 E6 E7 90 00"));
  EXPECT_EQ(encryptor().algorithm(), nullptr);
  EXPECT_TRUE(reader->exchanges().empty());

  algorithm = new LocalEndAlgorithm;
  encryptor().Install(params, std::unique_ptr<EncryptionAlgorithm>(algorithm));
  // END without Le returns only 90 00, with no exchange.
  EXPECT_EQ(Run(HexBytes("C0 12 00 00")), HexBytes("90 00"));  // without Le: no data

  // DecryptResponse returning false ends the encryption.
  algorithm = new LocalEndAlgorithm;
  encryptor().Install(params, std::unique_ptr<EncryptionAlgorithm>(algorithm));
  // One answer is queued for each of the two commands. The second response makes DecryptResponse
  // return false, so the encryption ends.
  reader->Answer(HexBytes("90 00"));
  reader->Answer(HexBytes("90 00"));
  Run(HexBytes("80 20 00 01"));
  EXPECT_NE(encryptor().algorithm(), nullptr);
  Run(HexBytes("80 20 00 01"));
  EXPECT_EQ(encryptor().algorithm(), nullptr);
}

TEST_F(EncryptionTest, TheParametersForgetAnEncryptorThatIsGone) {
  params.keys[5] = test::RandomBytes(8);
  reader->Answer(HexBytes("21 01 02 03 04 90 00"));
  Run(HexBytes("C0 10 21 05 04 11 22 33 44 00"));
  EXPECT_EQ(params.activeEncryptor(), &encryptor());
  // Destroying the reader destroys its encryptor, and the parameters must no longer point to it.
  reader.reset();
  EXPECT_EQ(params.activeEncryptor(), nullptr);
}

}  // namespace
}  // namespace kx
