// The PC/SC reader against a real pcscd with vpcd and kxvcard (scripts/pcsc-stack.sh).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "base/KXRegistry.h"
#include "cardlayer/ProcessorCardInterface.h"
#include "readers/CardReaderManager.h"
#include "readers/PcscReader.h"
#include "readers/PcscService.h"
#include "readers/Trace.h"
#include "support/FakeReader.h"
#include "support/PcscStack.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

using test::PcscStack;

// A temporary directory that is removed with the object.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/kx-pcsc-test.XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

const Bytes kDefaultUid = HexBytes("04A1B2C3D4E5F6");
const Bytes kDefaultAtr = HexBytes("3B8F8001804F0CA000000306030001000000006A");

class PcscStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::PcscStackAvailable()) GTEST_SKIP() << "pcscd or vsmartcard-vpcd not installed";
    // Every test has its own registry store: no user default reader unless a test sets one.
    ::setenv("KX_REGISTRY_DIR", registry.path.c_str(), 1);
    ::unsetenv("KX_PCSC_LIBRARY");
    stack = std::make_unique<PcscStack>(CardOptions());
    ASSERT_TRUE(stack->ok()) << stack->error();
  }
  virtual std::vector<std::string> CardOptions() { return {}; }

  PcscReader& Reader(std::int32_t port) {
    return dynamic_cast<PcscReader&>(*manager.GetReader(port));
  }

  // Waits until pcscd has seen the card arrive (or leave) in the reader.
  void WaitForCard(PcscReader& reader, bool present) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::uint16_t sw = SwOf([&] { reader.CheckCard(); });
      if (present ? sw == 0 : sw == swNoCardInReader) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "card " << (present ? "never arrived" : "never left");
  }

  Bytes Send(PcscReader& reader, const Bytes& command, std::uint16_t capacity = 258) {
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(capacity, command.size()));
    std::copy(command.begin(), command.end(), buffer.begin());
    auto length = static_cast<std::uint16_t>(command.size());
    reader.Transmit(buffer.data(), length, capacity);
    return Bytes(buffer.begin(), buffer.begin() + length);
  }

  TempDir registry;
  std::unique_ptr<PcscStack> stack;
  PcscService service;
  StandardReaderFactory factory{service};
  ProcessorCardReaderManager manager{factory};
};

Bytes WithSw(Bytes data, std::uint8_t sw1 = 0x90, std::uint8_t sw2 = 0x00) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

TEST_F(PcscStackTest, PortsFollowTheReaderList) {
  EXPECT_EQ(Reader(101).name(), stack->reader1());
  EXPECT_EQ(Reader(102).name(), stack->reader2());
  EXPECT_EQ(Reader(100).name(), stack->reader1());
  EXPECT_EQ(SwOf([&] { manager.GetReader(103); }), swNoCardReader);
  EXPECT_EQ(SwOf([&] { manager.GetReader(199); }), swNoCardReader);
  EXPECT_EQ(service.reader_count(), 2u);
  EXPECT_TRUE(Reader(101).IsPhysicalReader());
}

TEST_F(PcscStackTest, ResetReadsTheAtrAndTheUidCommandAnswers) {
  PcscReader& reader = Reader(101);
  WaitForCard(reader, true);
  EXPECT_EQ(reader.state(), kCardPresent);
  reader.ColdReset();
  EXPECT_EQ(reader.state(), kCardReset);
  EXPECT_EQ(Bytes(reader.atr().begin(), reader.atr().end()), kDefaultAtr);
  ASSERT_NE(reader.protocol(), nullptr);
  EXPECT_EQ(reader.protocol()->IsT1, 1);
  EXPECT_EQ(Send(reader, HexBytes("FFCA000000")), WithSw(kDefaultUid));
  // The card asks for the exact length when Le is too short.
  EXPECT_EQ(Send(reader, HexBytes("FFCA000004")), HexBytes("6C07"));

  reader.WarmReset();
  EXPECT_EQ(reader.state(), kCardReset);
  EXPECT_EQ(Bytes(reader.atr().begin(), reader.atr().end()), kDefaultAtr);
  EXPECT_EQ(Send(reader, HexBytes("FFCA000000")), WithSw(kDefaultUid));
  reader.CheckCard();
  EXPECT_EQ(reader.state(), kCardReset);
}

TEST_F(PcscStackTest, NeverResetReaderRefusesCommands) {
  PcscReader& reader = Reader(101);
  EXPECT_EQ(SwOf([&] { Send(reader, HexBytes("FFCA000000")); }), swCardNotReset);
  // A reconnect without a connection fails in PC/SC.
  EXPECT_NE(SwOf([&] { reader.WarmReset(); }), 0);
}

TEST_F(PcscStackTest, LongestShortResponseFitsItsCapacity) {
  Bytes data(256);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes response = WithSw(data);
  std::string hex;
  for (std::uint8_t b : response) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", b);
    hex += buf;
  }
  ASSERT_EQ(stack->Card("apdu 00B0000000 : " + hex), "ok");
  PcscReader& reader = Reader(101);
  WaitForCard(reader, true);
  reader.ColdReset();
  EXPECT_EQ(Send(reader, HexBytes("00B0000000"), 258), response);
  // One byte less room than the answer needs: PC/SC refuses, nothing is overrun.
  EXPECT_NE(SwOf([&] { Send(reader, HexBytes("00B0000000"), 257); }), 0);
}

TEST_F(PcscStackTest, ExchangesAreTraced) {
  static std::vector<std::pair<std::int32_t, Bytes>> seen;
  seen.clear();
  TraceHook = [](std::int32_t, const std::uint8_t* bytes, std::uint16_t length, std::int32_t kind) {
    seen.emplace_back(kind, Bytes(bytes, bytes + length));
  };
  PcscReader& reader = Reader(101);
  WaitForCard(reader, true);
  reader.ColdReset();
  Send(reader, HexBytes("FFCA000000"));
  TraceHook = nullptr;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::int32_t{kTraceAtr}, kDefaultAtr));
  EXPECT_EQ(seen[1], std::make_pair(std::int32_t{kTraceSent}, HexBytes("FFCA000000")));
  EXPECT_EQ(seen[2], std::make_pair(std::int32_t{kTraceReceived}, WithSw(kDefaultUid)));
}

TEST_F(PcscStackTest, CommandsTravelTheCommandExchange) {
  ProcessorCardInterface card(factory);
  card.Port = 101;
  WaitForCard(Reader(101), true);
  card.ResetCard();
  const Bytes uidCommand = HexBytes("FFCA000000");
  std::copy(uidCommand.begin(), uidCommand.end(), card.Buffer.begin());
  card.Exchange(static_cast<std::uint16_t>(uidCommand.size()));
  EXPECT_EQ(card.LastStatus, 0x6107u);  // 7 bytes where Le 00 allowed 256
  ASSERT_EQ(card.ResponseSize, static_cast<std::int32_t>(kDefaultUid.size()));
  EXPECT_EQ(Bytes(card.Buffer.begin(), card.Buffer.begin() + card.ResponseSize), kDefaultUid);
  // An unknown instruction comes back as the card's status word.
  const Bytes unknown = HexBytes("0012000000");
  std::copy(unknown.begin(), unknown.end(), card.Buffer.begin());
  EXPECT_EQ(SwOf([&] { card.Exchange(static_cast<std::uint16_t>(unknown.size())); }), 0x6D00);
}

TEST_F(PcscStackTest, EmptyReaderHasNoCard) {
  PcscReader& reader = Reader(102);
  EXPECT_EQ(SwOf([&] { reader.CheckCard(); }), swNoCardInReader);
  EXPECT_EQ(reader.state(), kCardAbsent);
  EXPECT_EQ(SwOf([&] { reader.ColdReset(); }), swNoCardInReader);
}

TEST_F(PcscStackTest, CardPulledBetweenCommands) {
  PcscReader& reader = Reader(101);
  WaitForCard(reader, true);
  reader.ColdReset();
  EXPECT_EQ(Send(reader, HexBytes("FFCA000000")), WithSw(kDefaultUid));
  ASSERT_EQ(stack->Card("remove"), "ok");
  // The connected reader learns of the removal from SCardStatus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::uint16_t sw = 0;
  while (sw == 0 && std::chrono::steady_clock::now() < deadline) {
    sw = SwOf([&] { reader.CheckCard(); });
    if (sw == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sw, swNoCardInReader);
  EXPECT_FALSE(reader.connected());
  EXPECT_EQ(SwOf([&] { Send(reader, HexBytes("FFCA000000")); }), swCardNotReset);
  // The next presence check finds the reader empty.
  EXPECT_EQ(SwOf([&] { reader.CheckCard(); }), swNoCardInReader);
  EXPECT_EQ(reader.state(), kCardAbsent);

  ASSERT_EQ(stack->Card("insert"), "ok");
  WaitForCard(reader, true);
  EXPECT_EQ(reader.state(), kCardPresent);
  reader.ColdReset();
  EXPECT_EQ(Send(reader, HexBytes("FFCA000000")), WithSw(kDefaultUid));
}

TEST_F(PcscStackTest, CardPulledWhileACommandWaits) {
  ASSERT_EQ(stack->Card("apdu 00B2000000 : hang"), "ok");
  PcscReader& reader = Reader(101);
  WaitForCard(reader, true);
  reader.ColdReset();
  auto pending = std::async(std::launch::async,
                            [&] { return SwOf([&] { Send(reader, HexBytes("00B2000000")); }); });
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(stack->Card("remove"), "ok");
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Never an empty success: the vanished card is reported as pulled.
  EXPECT_EQ(pending.get(), swCardPulled);
  EXPECT_EQ(reader.state(), kCardRemoved);
  EXPECT_FALSE(reader.connected());
}

// Another PC/SC client of the same pcscd, on its own context: tells when pcscd itself has seen a
// change, and plays the other process that resets the card.
class OtherClient {
 public:
  explicit OtherClient(const PcscApi& api) : api_(api) {
    api_.SCardEstablishContext(kScopeUser, nullptr, nullptr, &context_);
  }
  ~OtherClient() { api_.SCardReleaseContext(context_); }

  // Waits (at most 10 s) until pcscd reports the reader with or without a card.
  bool WaitFor(const std::string& reader, bool present) {
    PcscReaderState record{};
    record.szReader = reader.c_str();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const PcscLong result = api_.SCardGetStatusChange(context_, 200, &record, 1);
      if (result == 0 && (record.dwEventState & (present ? kStatePresent : kStateEmpty))) {
        return true;
      }
      record.dwCurrentState = result == 0 ? record.dwEventState & ~PcscDword{2} : 0;
    }
    return false;
  }

  // Connects shared and resets the card, as another program would.
  PcscLong ResetCard(const std::string& reader) {
    PcscHandle card = 0;
    PcscDword active = 0;
    PcscLong result = api_.SCardConnect(context_, reader.c_str(), kShareShared,
                                        kProtocolT0 | kProtocolT1, &card, &active);
    if (result != 0) return result;
    result =
        api_.SCardReconnect(card, kShareShared, kProtocolT0 | kProtocolT1, kResetCard, &active);
    api_.SCardDisconnect(card, kLeaveCard);
    return result;
  }

 private:
  const PcscApi& api_;
  PcscHandle context_ = 0;
};

// What the check before a command reports when something happened to the card since the last
// command; the check is answered by the reader's watch where it can be.
struct BetweenCommandsCase {
  const char* name;
  // Done between a good command and the next; the fixture and the other client at hand.
  void (*act)(PcscStackTest&, PcscStack&, OtherClient&, const std::string& reader);
  std::uint16_t nextCommand;  // status of the next command
  std::int32_t stateAfter;    // card state after it
  std::uint16_t nextCheck;    // status of the check after that
};

class PcscCardCheck : public PcscStackTest,
                      public ::testing::WithParamInterface<BetweenCommandsCase> {
 protected:
  // Sends GET DATA UID through the command exchange (the card check first); 0 on success.
  std::uint16_t Command(ProcessorCardInterface& card) {
    return SwOf([&] {
      const Bytes uid = HexBytes("FFCA000000");
      std::copy(uid.begin(), uid.end(), card.Buffer.begin());
      card.Exchange(static_cast<std::uint16_t>(uid.size()));
      if (Bytes(card.Buffer.begin(), card.Buffer.begin() + card.ResponseSize) != kDefaultUid) {
        throw CommsException(swCardError);
      }
    });
  }
  // Waits (at most 10 s) until the check is answered by the watch.
  bool WatchAnswers(PcscReader& reader) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      reader.CheckCard();
      if (reader.last_check_watched()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_P(PcscCardCheck, NextCommandSeesWhatHappened) {
  const BetweenCommandsCase& c = GetParam();
  ProcessorCardInterface card(factory);
  card.Port = 101;
  PcscReader& reader = dynamic_cast<PcscReader&>(*card.GetReader(101));
  WaitForCard(reader, true);
  card.ResetCard();
  ASSERT_EQ(Command(card), 0);
  ASSERT_TRUE(WatchAnswers(reader)) << "the watch never answered the check";
  EXPECT_EQ(reader.state(), kCardReset);
  ASSERT_EQ(Command(card), 0);

  OtherClient other(service.api());
  c.act(*this, *stack, other, stack->reader1());
  EXPECT_EQ(Command(card), c.nextCommand);
  EXPECT_EQ(reader.state(), c.stateAfter);
  EXPECT_EQ(SwOf([&] { reader.CheckCard(); }), c.nextCheck);
  // A card and a reset bring the program back, and the watch answers again.
  stack->Card("insert");
  ASSERT_TRUE(other.WaitFor(stack->reader1(), true));
  card.ResetCard();
  EXPECT_EQ(Command(card), 0);
  EXPECT_TRUE(WatchAnswers(reader));
  EXPECT_EQ(Command(card), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, PcscCardCheck,
    ::testing::Values(
        BetweenCommandsCase{"NothingHappened",
                            [](PcscStackTest&, PcscStack&, OtherClient&, const std::string&) {}, 0,
                            kCardReset, 0},
        // pcscd has seen the card leave: the check reports it, the next check finds the reader
        // empty.
        BetweenCommandsCase{
            "Removed",
            [](PcscStackTest&, PcscStack& stack, OtherClient& other, const std::string& reader) {
              ASSERT_EQ(stack.Card("remove"), "ok");
              ASSERT_TRUE(other.WaitFor(reader, false));
            },
            swNoCardInReader, kCardRemoved, swNoCardInReader},
        // Out and back in: a card is present, but not the one of the connection.
        BetweenCommandsCase{
            "Replaced",
            [](PcscStackTest&, PcscStack& stack, OtherClient& other, const std::string& reader) {
              ASSERT_EQ(stack.Card("remove"), "ok");
              ASSERT_TRUE(other.WaitFor(reader, false));
              ASSERT_EQ(stack.Card("insert"), "ok");
              ASSERT_TRUE(other.WaitFor(reader, true));
            },
            swNoCardInReader, kCardRemoved, 0},
        // Another program reset the card: the connection refuses commands until a reset.
        BetweenCommandsCase{
            "ResetByAnotherProcess",
            [](PcscStackTest&, PcscStack&, OtherClient& other, const std::string& reader) {
              ASSERT_EQ(other.ResetCard(reader), 0);
            },
            swPcscError, kCardReset, swPcscError}),
    [](const auto& info) { return std::string(info.param.name); });

// The card leaves after the watch last woke but before the command reaches pcscd: pcscd refuses
// the command, and it is reported as the check would have reported it.
TEST_F(PcscStackTest, CardLeavingBetweenTheWatchedCheckAndTheTransmit) {
  PcscReader& reader = Reader(101);
  WaitForCard(reader, true);
  reader.ColdReset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    reader.CheckCard();
  } while (!reader.last_check_watched() && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(reader.last_check_watched());
  OtherClient other(service.api());
  ASSERT_EQ(stack->Card("remove"), "ok");
  ASSERT_TRUE(other.WaitFor(stack->reader1(), false));
  EXPECT_EQ(SwOf([&] { Send(reader, HexBytes("FFCA000000")); }), swNoCardInReader);
  EXPECT_EQ(reader.state(), kCardRemoved);
  EXPECT_FALSE(reader.connected());
  EXPECT_EQ(SwOf([&] { reader.CheckCard(); }), swNoCardInReader);
  EXPECT_EQ(reader.state(), kCardAbsent);
}

// The card leaves just before the exchange, before pcscd has polled the reader: the driver fails
// the exchange ("not transacted"), and the reader tells a pulled card from a broken link by
// watching pcscd notice the removal.
TEST_F(PcscStackTest, CardPulledJustBeforeTheExchange) {
  PcscReader& reader = Reader(101);
  WaitForCard(reader, true);
  reader.ColdReset();
  EXPECT_EQ(Send(reader, HexBytes("FFCA000000")), WithSw(kDefaultUid));
  ASSERT_EQ(stack->Card("remove"), "ok");
  EXPECT_EQ(SwOf([&] { Send(reader, HexBytes("FFCA000000")); }), swCardPulled);
  EXPECT_EQ(reader.state(), kCardRemoved);
  EXPECT_FALSE(reader.connected());
}

// Removing the reader stops its watch at once, however long the watch waits.
TEST_F(PcscStackTest, RemovingAWatchedReaderIsQuick) {
  PcscReader& reader = Reader(101);
  WaitForCard(reader, true);
  reader.ColdReset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  manager.RemoveAllReaders();
  // The watch waits up to 2 s at a time; its wait is cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(PcscStackTest, DefaultReaderComesFromTheRegistry) {
  {
    KXRegistry key(KXRegistry::kCurrentUser, "SOFTWARE\\Korvex\\QCPCSC\\Default", true, true);
    key.SetString("other", stack->reader1());
    key.SetString("DEFAULT", stack->reader2());
  }
  EXPECT_EQ(Reader(100).name(), stack->reader2());
  EXPECT_EQ(Reader(101).name(), stack->reader1());
  EXPECT_EQ(service.default_name(), stack->reader2());
}

TEST_F(PcscStackTest, EmptyDefaultMeansTheFirstReader) {
  {
    KXRegistry key(KXRegistry::kCurrentUser, "SOFTWARE\\Korvex\\QCPCSC\\Default", true, true);
    key.SetString("Default", "");
  }
  EXPECT_EQ(Reader(100).name(), stack->reader1());
}

TEST_F(PcscStackTest, DefaultNamingAnUnknownReaderFailsOnlyPort100) {
  {
    KXRegistry key(KXRegistry::kCurrentUser, "SOFTWARE\\Korvex\\QCPCSC\\Default", true, true);
    key.SetString("default", "No Such Reader 00 00");
  }
  EXPECT_EQ(SwOf([&] { manager.GetReader(100); }), swNoCardReader);
  EXPECT_EQ(Reader(101).name(), stack->reader1());
}

// A second kxvcard on the second reader with a T=0 card.
class PcscStackT0Test : public PcscStackTest {
 protected:
  void SetUp() override {
    PcscStackTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    control = stack->dir() + "/card2.sock";
    stack->StartCard(stack->port2(),
                     {"--atr", "3B021450", "--apdu", "00B000000A:6C08", "--apdu",
                      "00B0000008:0102030405060708 9000", "--apdu", "00A40000023F00:6110", "--apdu",
                      "00C0000010:000102030405060708090A0B0C0D0E0F 9000"},
                     control);
  }
  std::string control;
};

TEST_F(PcscStackT0Test, T0CardGetsTheT0ProtocolObject) {
  PcscReader& reader = Reader(102);
  WaitForCard(reader, true);
  reader.ColdReset();
  EXPECT_EQ(Bytes(reader.atr().begin(), reader.atr().end()), HexBytes("3B021450"));
  ASSERT_NE(reader.protocol(), nullptr);
  EXPECT_EQ(reader.protocol()->IsT1, 0);
}

TEST_F(PcscStackT0Test, T0ExchangesTravelOneTransmissionEach) {
  PcscReader& reader = Reader(102);
  WaitForCard(reader, true);
  reader.ColdReset();
  std::uint8_t response[258] = {};
  const std::uint8_t readRecord[] = {0x00, 0xB0, 0x00, 0x00, 0x08};
  ASSERT_EQ(reader.T0ReceiveData(readRecord, response, sizeof response, 0), 10);
  EXPECT_EQ(Bytes(response, response + 10), HexBytes("0102030405060708 9000"));
  const std::uint8_t tooShortLe[] = {0x00, 0xB0, 0x00, 0x00, 0x0A};
  ASSERT_EQ(reader.T0ReceiveData(tooShortLe, response, sizeof response, 0), 2);
  EXPECT_EQ(Bytes(response, response + 2), HexBytes("6C08"));
  // An answer larger than the room given is refused, not written past it.
  EXPECT_EQ(SwOf([&] { reader.T0ReceiveData(readRecord, response, 9, 0); }), swResponseTooLong);

  const std::uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  std::uint8_t sw[2] = {};
  reader.T0SendData(select, sw, 0);
  EXPECT_EQ(Bytes(sw, sw + 2), HexBytes("6110"));
}

TEST_F(PcscStackT0Test, T0CommandsGoThroughTheT0ProtocolObject) {
  ProcessorCardInterface card(factory);
  card.Port = 102;
  WaitForCard(Reader(102), true);
  card.ResetCard();
  auto exchange = [&](const Bytes& command) {
    std::copy(command.begin(), command.end(), card.Buffer.begin());
    card.Exchange(static_cast<std::uint16_t>(command.size()));
    return Bytes(card.Buffer.begin(), card.Buffer.begin() + card.ResponseSize);
  };
  // Case 2 with Le 10: the card asks for 8 (6C08), the command goes again with P3 = 8; the
  // status then tells that fewer bytes came than asked for.
  EXPECT_EQ(exchange(HexBytes("00B000000A")), HexBytes("0102030405060708"));
  EXPECT_EQ(card.LastStatus, 0x6108u);
  // Case 4: the data go with the header, 61 10 brings GET RESPONSE for 16 bytes.
  EXPECT_EQ(exchange(HexBytes("00A40000023F0000")), HexBytes("000102030405060708090A0B0C0D0E0F"));
  EXPECT_EQ(card.LastStatus, 0x6110u);  // 16 bytes where Le 00 allowed 256
  // A class byte T=0 reserves never reaches the card.
  EXPECT_EQ(SwOf([&] { exchange(HexBytes("FFCA000000")); }), swReservedCLA);
}

TEST(PcscWithoutService, NoPcscdGivesNoCardReaderForTheLifeOfTheService) {
  // The path of this process's stacks, before any stack runs there.
  ::setenv("PCSCLITE_CSOCK_NAME", PcscStack::SocketPath().c_str(), 1);
  ::unsetenv("KX_PCSC_LIBRARY");
  PcscService service;
  EXPECT_EQ(SwOf([&] { CreatePcscReader(service, 101); }), swNoCardReader);
  if (!test::PcscStackAvailable()) return;
  // Starting PC/SC afterwards changes nothing for this service.
  PcscStack stack;
  ASSERT_TRUE(stack.ok()) << stack.error();
  EXPECT_EQ(SwOf([&] { CreatePcscReader(service, 101); }), swNoCardReader);
  EXPECT_EQ(SwOf([&] { CreatePcscReader(service, 100); }), swNoCardReader);
  PcscService fresh;
  EXPECT_EQ(SwOf([&] { CreatePcscReader(fresh, 101); }), 0);
}

struct MissingLibraryCase {
  const char* name;
  const char* library;
};

class PcscWithoutLibrary : public ::testing::TestWithParam<MissingLibraryCase> {};

TEST_P(PcscWithoutLibrary, EveryPortGivesNoDriverAndTheLoadIsTriedOnce) {
  ::setenv("KX_PCSC_LIBRARY", GetParam().library, 1);
  int loads = 0;
  PcscService service(
      [&] {
        ++loads;
        return LoadPcscLibrary();
      },
      [] { return std::string(); });
  StandardReaderFactory factory(service);
  CardReaderManager manager(factory);
  for (std::int32_t port : {100, 101, 150, 199, 101}) {
    EXPECT_EQ(SwOf([&] { manager.GetReader(port); }), swNoPcscDriver) << port;
  }
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(manager.reader_count(), 0u);
  ::unsetenv("KX_PCSC_LIBRARY");
}

INSTANTIATE_TEST_SUITE_P(Libraries, PcscWithoutLibrary,
                         ::testing::Values(MissingLibraryCase{"Absent",
                                                              "/nonexistent/libpcsclite.so.1"},
                                           // Loads, but has none of the PC/SC names.
                                           MissingLibraryCase{"WithoutPcscNames", "libm.so.6"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx
