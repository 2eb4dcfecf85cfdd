// The simulated reader against a scripted simulator (whole messages in and out) and, where the
// IPC itself matters, against no simulator at all: handshake versions, reset replies and the
// ATR's convention, T=0 null procedure bytes, relayed notifications, and every reply that
// lies about its length.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/ByteOrder.h"
#include "base/Codes.h"
#include "base/Exceptions.h"
#include "ipc/IpcException.h"
#include "readers/CardReaderManager.h"
#include "readers/IFDPipeReader.h"
#include "support/FakeReader.h"
#include "support/ScopedEnvironment.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

// Compares the status word that SwOf takes from whatever the statement throws with the expected
// word.
#define EXPECT_SW(statement, sw) EXPECT_EQ(SwOf([&] { statement; }), sw)

// One simulator as the reader sees it: the messages it was sent, the replies it gives.
struct Simulator {
  // replies is consumed from the front, one per Receive. sent records every message in order, and
  // connects counts only the Connect calls that succeed.
  bool cardAvailable = true;
  bool refuseConnect = false;
  std::deque<Bytes> replies;
  std::vector<Bytes> sent;
  int connects = 0;
};

class ScriptLink : public SimulatorLink {
 public:
  explicit ScriptLink(Simulator& sim) : sim_(sim) {}
  void Send(std::span<const std::uint8_t> message) override {
    sim_.sent.emplace_back(message.begin(), message.end());
  }
  std::size_t Receive(std::uint8_t* buffer, std::size_t capacity) override {
    // An exhausted script acts as a broken transmission. The tests use this to break the link in
    // the middle of an exchange.
    if (sim_.replies.empty()) throw KXIPC::KxIpcTransmissionFailed();
    Bytes reply = sim_.replies.front();
    sim_.replies.pop_front();
    // A reply larger than the reader's buffer raises KxIpcMessageTooLong before anything is
    // copied. The oversize test depends on this.
    if (reply.size() > capacity) throw KXIPC::KxIpcMessageTooLong();
    std::copy(reply.begin(), reply.end(), buffer);
    return reply.size();
  }

 private:
  Simulator& sim_;
};

class ScriptEndpoint : public SimulatorEndpoint {
 public:
  explicit ScriptEndpoint(Simulator& sim) : sim_(sim) {}
  bool CardAvailable() override { return sim_.cardAvailable; }
  std::unique_ptr<SimulatorLink> Connect() override {
    // With refuseConnect set, every Connect throws, so the reader never gets a link.
    if (sim_.refuseConnect) throw KXIPC::KxIpcOpenFailedNotFound(2);
    ++sim_.connects;
    return std::make_unique<ScriptLink>(sim_);
  }

 private:
  Simulator& sim_;
};

// A simulator message: code, flags, n, word, data.
Bytes Message(std::uint8_t code, const Bytes& data = {}, std::uint8_t flags = 0,
              std::uint32_t word = 0) {
  // The 8-byte header is code, flags, a 16-bit little-endian data length and a 32-bit
  // little-endian word, followed by the data. For example, Message(9, {0x3B, 0x00}) is 09 00 02 00
  // 00 00 00 00 3B 00.
  Bytes m(8);
  m[0] = code;
  m[1] = flags;
  le::Store16(m.data() + 2, static_cast<std::uint16_t>(data.size()));
  le::Store32(m.data() + 4, word);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

Bytes Hello(std::uint8_t simMajor = 7, std::uint8_t simMinor = 20, std::uint8_t termMajor = 8,
            std::uint8_t termMinor = 39) {
  // The data holds the simulator version, then the terminal version, then a 32-bit little-endian
  // 0x1234 that the reader keeps as simulator_process_id.
  return Message(7, {simMajor, simMinor, termMajor, termMinor, 0x34, 0x12, 0, 0});
}

// Drops the 8-byte header and keeps only the data.
Bytes DataOf(const Bytes& message) { return Bytes(message.begin() + 8, message.end()); }

class SimulatedReaderFixture : public ::testing::Test {
 protected:
  std::unique_ptr<IFDPipeReader> Reader(std::int32_t port = 201) {
    return std::make_unique<IFDPipeReader>(port, std::make_unique<ScriptEndpoint>(sim_));
  }
  // A reader reset to the ATR.
  std::unique_ptr<IFDPipeReader> ResetReader(const Bytes& atr) {
    auto reader = Reader();
    // The script is the handshake reply followed by a code 9 reply that carries the ATR. The
    // reset's own messages are cleared afterwards, so sent holds only what the test does next.
    sim_.replies = {Hello(), Message(9, atr)};
    reader->ColdReset();
    sim_.sent.clear();
    return reader;
  }
  Simulator sim_;
};

TEST_F(SimulatedReaderFixture, HandshakeAcceptsSimulatorFrom720AndTerminalUpTo839) {
  struct Case {
    Bytes hello;
    std::uint16_t sw;  // 0: accepted
  } cases[] = {
      {Hello(7, 20, 8, 39), 0},
      {Hello(9, 0, 0, 0), 0},
      {Hello(7, 19), swKXMDCardObsolete},
      {Hello(6, 99), swKXMDCardObsolete},
      {Hello(7, 20, 8, 40), swKXMDTermObsolete},
      {Hello(7, 20, 9, 0), swKXMDTermObsolete},
      {Message(7, {7, 20, 8, 39, 0, 0, 0}), swNoCardInReader},  // fewer than 8 data bytes
      {Message(9, {0x3B, 0x00}), swNoCardInReader},             // not the connect reply
  };
  for (const Case& c : cases) {
    // Each case gets a fresh simulator, so no replies or recorded messages carry over from the
    // case before.
    sim_ = {};
    auto reader = Reader();
    sim_.replies = {c.hello, Message(9, {0x3B, 0x00})};
    if (c.sw == 0) {
      reader->ColdReset();
      EXPECT_EQ(reader->state(), kCardReset);
      EXPECT_EQ(reader->simulator_process_id(), 0x1234u);
      ASSERT_EQ(sim_.sent.size(), 2u);
      // The reader's hello has code 3 and 8 data bytes, and gives the terminal version 8.39 before
      // the simulator version 7.20, the reverse of the order in the simulator's Hello.
      const Bytes hello = {3, 0, 8, 0, 0, 0, 0, 0, 8, 39, 7, 20};
      EXPECT_EQ(Bytes(sim_.sent[0].begin(), sim_.sent[0].begin() + 12), hello);
      // The second message is the reset request with code 4 and flags 2.
      EXPECT_EQ(sim_.sent[1][0], 4);
      EXPECT_EQ(sim_.sent[1][1], 2);  // the request carries the exchange word
    } else {
      // A rejected handshake throws the case's status word and leaves the reader unlinked.
      EXPECT_SW(reader->ColdReset(), c.sw);
      EXPECT_FALSE(reader->linked());
    }
  }
}

TEST_F(SimulatedReaderFixture, ResetRepliesThatFail) {
  struct Case {
    const char* what;
    Bytes reply;
    std::uint16_t sw;
  } cases[] = {
      {"34-byte ATR", Message(9, Bytes(34, 0x3B)), swBadATR},
      {"no card", Message(10), swNoCardInReader},
      {"reply shorter than its header", Bytes{9, 0, 0}, swCardPulled},
      {"n above the bytes that came", Bytes{9, 0, 4, 0, 0, 0, 0, 0, 0x3B, 0x00}, swCardPulled},
      {"n below the bytes that came", Bytes{9, 0, 1, 0, 0, 0, 0, 0, 0x3B, 0x00}, swCardPulled},
  };
  for (const Case& c : cases) {
    sim_ = {};
    auto reader = Reader();
    sim_.replies = {Hello(), c.reply};
    // Any header that disagrees with the bytes received, whether shorter than 8 or with n above or
    // below the data length, counts as the card pulled. A 34-byte ATR is refused as swBadATR, and
    // a code 10 reply means no card.
    EXPECT_SW(reader->ColdReset(), c.sw) << c.what;
    EXPECT_NE(reader->state(), kCardReset) << c.what;
  }
  sim_ = {};
  auto reader = Reader();
  // A reset reply with an unknown code, such as 42, is a FatalError whose message names the code.
  sim_.replies = {Hello(), Message(42)};
  try {
    reader->ColdReset();
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "vrmResetCard returned 42");
  }
}

TEST_F(SimulatedReaderFixture, InverseConventionIsDecidedAtEveryReset) {
  // 3F 00 in inverse convention arrives as 03 FF.
  auto reader = ResetReader({0x03, 0xFF});
  // The reader stores the ATR after converting it to direct convention.
  EXPECT_EQ(Bytes(reader->atr().begin(), reader->atr().end()), (Bytes{0x3F, 0x00}));
  std::uint8_t answer[4];
  std::uint16_t length = sizeof answer;
  sim_.replies = {Message(9, {0x03})};  // 3F converted
  const std::uint8_t command[] = {0xFC};
  // While the inverse ATR holds, bytes are converted in both directions: the command FC goes out
  // as C0, and the reply 03 comes back as 3F.
  reader->ExchangeRaw(command, 1, answer, length, 0, 0);
  EXPECT_EQ(DataOf(sim_.sent[0]), (Bytes{0xC0}));  // FC converted
  ASSERT_EQ(length, 1);
  EXPECT_EQ(answer[0], 0x3F);

  // A direct-convention card afterwards is taken as it is.
  sim_.sent.clear();
  // This reset sends no new hello because the link is still up. The command therefore becomes
  // sent[1], after the reset request.
  sim_.replies = {Message(9, {0x3B, 0x00}), Message(9, {0x03})};
  reader->ColdReset();
  EXPECT_EQ(Bytes(reader->atr().begin(), reader->atr().end()), (Bytes{0x3B, 0x00}));
  length = sizeof answer;
  reader->ExchangeRaw(command, 1, answer, length, 0, 0);
  EXPECT_EQ(DataOf(sim_.sent[1]), (Bytes{0xFC}));
  EXPECT_EQ(answer[0], 0x03);
}

TEST_F(SimulatedReaderFixture, NullProcedureBytesNeverReachTheT0Logic) {
  auto reader = ResetReader({0x3B, 0x00});
  // 60 is the T=0 null procedure byte, which the reader drops. B0 echoes the INS, and the card
  // then sends the two bytes asked for by Le 02 followed by 90 00.
  sim_.replies = {Message(9, {0x60, 0x60, 0x60, 0xB0, 0xAA, 0xBB, 0x90, 0x00})};
  std::uint8_t apdu[16] = {0x00, 0xB0, 0x00, 0x00, 0x02};
  std::uint16_t length = 5;
  reader->Transmit(apdu, length, sizeof apdu);
  // Only the data and the status word reach the caller. None of the procedure bytes do.
  EXPECT_EQ(Bytes(apdu, apdu + length), (Bytes{0xAA, 0xBB, 0x90, 0x00}));
  EXPECT_EQ(DataOf(sim_.sent[0]), (Bytes{0x00, 0xB0, 0x00, 0x00, 0x02}));
}

TEST_F(SimulatedReaderFixture, ExchangeFailuresAndLimits) {
  auto reader = ResetReader({0x3B, 0x00});
  std::uint8_t answer[4];
  std::uint16_t length = 0;
  const Bytes big(513, 0);
  // More than the message can carry fails before any copy.
  length = sizeof answer;
  // 513 bytes is more than one message carries, so the exchange fails with nothing sent.
  EXPECT_SW(reader->ExchangeRaw(big.data(), 513, answer, length, 0, 0), swCommandTooLong);
  EXPECT_TRUE(sim_.sent.empty());
  // More than the caller can take.
  sim_.replies = {Message(9, {1, 2, 3, 4, 5})};
  length = sizeof answer;
  // Five reply bytes do not fit the four-byte answer buffer.
  EXPECT_SW(reader->ExchangeRaw(big.data(), 1, answer, length, 0, 0), swResponseTooLong);
  sim_.replies = {Message(8)};
  length = sizeof answer;
  // A code 8 reply gives swCardNotReset, but the reader keeps its kCardReset state.
  EXPECT_SW(reader->ExchangeRaw(big.data(), 1, answer, length, 0, 0), swCardNotReset);
  EXPECT_EQ(reader->state(), kCardReset);
  // The link breaking mid-exchange: the card counts as pulled and the link goes.
  sim_.replies = {};
  length = sizeof answer;
  EXPECT_SW(reader->ExchangeRaw(big.data(), 1, answer, length, 0, 0), swCardPulled);
  EXPECT_EQ(reader->state(), kCardRemoved);
  EXPECT_FALSE(reader->linked());
  // The card taken out.
  sim_.cardAvailable = false;
  // CheckCard asks the endpoint and, when no card is there, moves the reader to kCardAbsent.
  EXPECT_SW(reader->CheckCard(), swNoCardInReader);
  EXPECT_EQ(reader->state(), kCardAbsent);
}

TEST_F(SimulatedReaderFixture, UnknownCommandReplyIsFatal) {
  auto reader = ResetReader({0x3B, 0x00});
  sim_.replies = {Message(13)};
  std::uint8_t answer[4];
  std::uint16_t length = sizeof answer;
  const std::uint8_t command[] = {0};
  try {
    reader->ExchangeRaw(command, 1, answer, length, 0, 0);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "vrmCommand returned 13");
  }
}

TEST_F(SimulatedReaderFixture, ExchangeWordIsCarriedAndTakenOver) {
  auto reader = ResetReader({0x3B, 0x00});
  // The exchange word is global rather than per reader. It is set here and put back to 7 at the
  // end so that other tests see the same starting value.
  SetSimulatorExchangeWord(7);
  std::uint8_t answer[4];
  std::uint16_t length = sizeof answer;
  const std::uint8_t command[] = {0};
  struct Case {
    std::uint8_t flags;
    std::uint32_t word;
    std::uint32_t after;
  } cases[] = {{0, 1, 1}, {0, 5, 0}, {2, 1, 0}, {0, 1, 1}, {2, 0, 1}};
  for (const Case& c : cases) {
    const std::uint32_t before = SimulatorExchangeWord();
    sim_.sent.clear();
    sim_.replies = {Message(9, {0x90, 0x00}, c.flags, c.word)};
    length = sizeof answer;
    reader->ExchangeRaw(command, 1, answer, length, 0, 0);
    // Each request carries the word as it stood before the exchange. The table gives the value
    // left after each reply's flags and word.
    EXPECT_EQ(le::Load32(sim_.sent[0].data() + 4), before);
    EXPECT_EQ(SimulatorExchangeWord(), c.after);
  }
  SetSimulatorExchangeWord(7);
}

// Serves scripted simulated readers to a manager.
class ScriptFactory : public FakeReaderFactory {
 public:
  explicit ScriptFactory(std::map<std::int32_t, Simulator*> sims) : sims_(std::move(sims)) {}
  std::unique_ptr<CardReader> CreateSimulatedReader(std::int32_t port) override {
    // Every reader the manager asks for gets a scripted endpoint for that port's Simulator.
    return std::make_unique<IFDPipeReader>(port, std::make_unique<ScriptEndpoint>(*sims_[port]));
  }

 private:
  std::map<std::int32_t, Simulator*> sims_;
};

TEST_F(SimulatedReaderFixture, NotificationIsRelayedAndAFailingReceiverIsIgnored) {
  Simulator other, unplugged, rf;
  unplugged.cardAvailable = false;
  ScriptFactory factory({{201, &sim_}, {202, &other}, {203, &unplugged}, {251, &rf}});
  CardReaderManager manager(factory);
  auto* relaying = dynamic_cast<IFDPipeReader*>(manager.GetReader(201));
  auto* notified = dynamic_cast<IFDPipeReader*>(manager.GetReader(202));
  // The simulator on port 203 reports no card, so the reader there is never linked.
  manager.GetReader(203);
  auto* notifiedRf = dynamic_cast<IFDPipeReader*>(manager.GetReader(251));
  other.replies = {Hello(), Message(9, {0x3B, 0x00})};
  notified->ColdReset();
  other.sent.clear();
  // The RF reader has no link: its simulator cannot be told, which must not matter.
  (void)notifiedRf;

  // Between the reset and the command reply, the simulator sends messages with codes 1 and 0. The
  // reader must pass them on and still return the command's reply.
  sim_.replies = {Hello(), Message(9, {0x3B, 0x00}), Message(1), Message(0),
                  Message(9, {0x90, 0x00})};
  relaying->ColdReset();
  std::uint8_t answer[4];
  std::uint16_t length = sizeof answer;
  const std::uint8_t command[] = {0};
  relaying->ExchangeRaw(command, 1, answer, length, 0, 0);
  EXPECT_EQ(Bytes(answer, answer + length), (Bytes{0x90, 0x00}));
  ASSERT_EQ(other.sent.size(), 2u);
  // Notifications are relayed to the other linked reader in the order they arrived, each with
  // flags 1 and no data. The unlinked readers on 203 and 251 are skipped without error.
  EXPECT_EQ(other.sent[0], (Bytes{1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(other.sent[1], (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(relaying->state(), kCardReset);
}

// A message longer than the 520-byte buffer: as the reply to a command it is a lost link
// (swCardPulled); as the message after a relayed notification, an internal error. Both end the
// link and turn the reset card into a pulled one.
TEST_F(SimulatedReaderFixture, OversizeMessageAfterANotificationIsAnInternalError) {
  // 513 data bytes plus the 8-byte header make a 521-byte message, one byte over the buffer.
  const Bytes tooLong = Message(9, Bytes(513, 0x90));
  struct Case {
    const char* name;
    std::deque<Bytes> replies;
    std::uint16_t sw;
  } cases[] = {
      {"the reply itself", {tooLong}, swCardPulled},
      {"after notification 1", {Message(1), tooLong}, swInternalError},
      {"after notifications 0 and 1", {Message(0), Message(1), tooLong}, swInternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = ResetReader({0x3B, 0x00});
    sim_.replies = c.replies;
    std::uint8_t answer[4];
    std::uint16_t length = sizeof answer;
    const std::uint8_t command[] = {0};
    EXPECT_SW(reader->ExchangeRaw(command, 1, answer, length, 0, 0), c.sw);
    EXPECT_EQ(reader->state(), kCardRemoved);
    EXPECT_FALSE(reader->linked());
  }
}

TEST(SimulatedReaderIpcTest, NoSimulatorMeansNoCard) {
  // A fresh, empty IPC directory means no simulator serves any port.
  char pattern[] = "/tmp/kxsimr-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  test::ScopedEnvironment env("KXIPC_DIR", pattern);
  {
    IFDPipeReader reader(201);
    EXPECT_EQ(reader.name(), "Korvex Simulated Card Reader");
    EXPECT_SW(reader.ColdReset(), swNoCardInReader);
    EXPECT_EQ(reader.state(), kCardAbsent);
    // The card-available event set, but no simulator serves the port.
    std::ofstream(std::string(pattern) + "/Korvex ICC Card Available on COM201");
    EXPECT_SW(reader.ColdReset(), swNoCardInReader);
    EXPECT_FALSE(reader.linked());
    IFDPipeReader rf(251);
    EXPECT_EQ(rf.name(), "Korvex Simulated RF Reader");
    // Port 205 is refused in the constructor with swInvalidComPort.
    EXPECT_SW(IFDPipeReader bad(205), swInvalidComPort);
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace kx
