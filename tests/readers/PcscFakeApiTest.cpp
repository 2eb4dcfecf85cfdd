// The PC/SC reader on a fake PC/SC API, for what a real pcscd cannot be made to show: every
// result code, a broken library, a reader held by another process, a card that never answers.
#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "protocol/Codes.h"
#include "protocol/Exceptions.h"
#include "protocol/T0T1Protocol.h"
#include "readers/PcscReader.h"
#include "readers/PcscService.h"
#include "support/FakeReader.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

// Result codes as pcsc-lite returns them: a 32-bit value in a 64-bit LONG. Some builds and
// callers sign-extend it; both forms must mean the same.
PcscLong ZeroExtended(std::uint32_t code) { return static_cast<PcscLong>(code); }
// Casting through int32 copies the top bit upward, so 0x80100069 becomes the negative LONG
// 0xFFFFFFFF80100069, while ZeroExtended keeps it positive.
PcscLong SignExtended(std::uint32_t code) {
  return static_cast<PcscLong>(static_cast<std::int32_t>(code));
}

// A StatusChangeStep is one scripted answer of SCardGetStatusChange. The event state is written
// back only when the result is zero.
struct StatusChangeStep {
  PcscLong result;
  PcscDword eventState;
};

// A TransmitStep is one scripted answer of SCardTransmit, used front first.
struct TransmitStep {
  PcscLong result;
  Bytes reply;
  std::optional<PcscDword> claimedLength;  // a length other than the reply's
};

// The fake resource manager. One instance at a time, reached through the entry points below.
struct FakePcsc {
  PcscLong establish = 0;
  PcscLong list = 0;
  // This code is returned only by the buffer-filling list call, so the size query can succeed
  // while the fill fails.
  PcscLong secondList = 0;
  // The explicit length keeps the embedded NULs. The list call adds one more NUL, which ends the
  // multi-string with two.
  std::string readers{"Reader A\0Reader B\0", 18};
  std::deque<StatusChangeStep> statusChanges;
  // This state is reported once the scripted status changes run out. A caller that already holds
  // it gets a timeout.
  PcscDword idleState = kStatePresent;
  PcscLong connect = 0;
  PcscDword activeProtocol = kProtocolT1;
  PcscLong status = 0;
  PcscDword cardState = 0x0034;  // present, powered, negotiable
  Bytes atr = HexBytes("3B8F8001804F0CA000000306030001000000006A");
  std::deque<TransmitStep> transmits;

  int establishCalls = 0, releaseCalls = 0, listCalls = 0, disconnectCalls = 0;
  std::vector<PcscDword> waits;  // timeouts of SCardGetStatusChange
  // These are the control structures passed to SCardTransmit, kept as pointers so tests can
  // compare them with t1Pci by address.
  std::vector<const PcscIoRequest*> pcis;

  // The entry points below capture nothing and reach the fake only through this pointer. Building
  // a FakePcsc redirects them, and destroying it clears the pointer.
  static inline FakePcsc* current = nullptr;
  // These are static, so their addresses stay fixed for comparison with what SCardTransmit
  // receives.
  static inline const PcscIoRequest t0Pci{kProtocolT0, sizeof(PcscIoRequest)};
  static inline const PcscIoRequest t1Pci{kProtocolT1, sizeof(PcscIoRequest)};

  FakePcsc() { current = this; }
  ~FakePcsc() { current = nullptr; }

  static PcscApi Api() {
    PcscApi api{};
    api.SCardEstablishContext = [](PcscDword, const void*, const void*, PcscHandle* context) {
      ++current->establishCalls;
      *context = 0x1234;
      return current->establish;
    };
    api.SCardReleaseContext = [](PcscHandle) -> PcscLong {
      ++current->releaseCalls;
      return 0;
    };
    api.SCardSetAttrib = [](PcscHandle, PcscDword, const unsigned char*, PcscDword) -> PcscLong {
      return 0;
    };
    api.SCardGetAttrib = [](PcscHandle, PcscDword, unsigned char*, PcscDword*) -> PcscLong {
      return 0;
    };
    // A null buffer is the size query. It reports the list size plus one for the final NUL, for
    // example 18 + 1 = 19 with the default readers.
    api.SCardListReaders = [](PcscHandle, const char*, char* buffer, PcscDword* length) {
      FakePcsc& f = *current;
      ++f.listCalls;
      if (buffer == nullptr) {
        *length = f.readers.size() + 1;
        return f.list;
      }
      if (f.secondList != 0) return f.secondList;
      std::copy(f.readers.begin(), f.readers.end(), buffer);
      buffer[f.readers.size()] = '\0';
      *length = f.readers.size() + 1;
      return PcscLong{0};
    };
    api.SCardReconnect = [](PcscHandle, PcscDword, PcscDword, PcscDword, PcscDword* active) {
      *active = current->activeProtocol;
      return current->connect;
    };
    api.SCardDisconnect = [](PcscHandle, PcscDword) -> PcscLong {
      ++current->disconnectCalls;
      return 0;
    };
    api.SCardConnect = [](PcscHandle, const char*, PcscDword, PcscDword, PcscHandle* card,
                          PcscDword* active) {
      *card = 77;
      *active = current->activeProtocol;
      return current->connect;
    };
    api.SCardTransmit = [](PcscHandle, const PcscIoRequest* pci, const unsigned char*, PcscDword,
                           PcscIoRequest*, unsigned char* receive, PcscDword* length) {
      FakePcsc& f = *current;
      f.pcis.push_back(pci);
      // Once the script is empty, every further transmission answers as an unresponsive card.
      if (f.transmits.empty()) return ZeroExtended(kPcscUnresponsiveCard);
      TransmitStep step = f.transmits.front();
      f.transmits.pop_front();
      if (step.result != 0) return step.result;
      if (step.reply.size() > *length) return ZeroExtended(0x80100008);  // insufficient buffer
      std::copy(step.reply.begin(), step.reply.end(), receive);
      *length = step.claimedLength.value_or(step.reply.size());
      return PcscLong{0};
    };
    api.SCardGetStatusChange = [](PcscHandle, PcscDword timeout, PcscReaderState* states,
                                  PcscDword) {
      FakePcsc& f = *current;
      f.waits.push_back(timeout);
      if (f.statusChanges.empty()) {
        // Nothing new: a reader already known in its state times out.
        if (states->dwCurrentState == f.idleState) return ZeroExtended(kPcscTimeout);
        states->dwEventState = f.idleState;
        return PcscLong{0};
      }
      StatusChangeStep step = f.statusChanges.front();
      f.statusChanges.pop_front();
      if (step.result == 0) states->dwEventState = step.eventState;
      return step.result;
    };
    api.SCardStatus = [](PcscHandle, char*, PcscDword*, PcscDword* state, PcscDword* protocol,
                         unsigned char* atr, PcscDword* atrLength) {
      FakePcsc& f = *current;
      *state = f.cardState;
      *protocol = f.activeProtocol;
      // The ATR is copied only if it fits. Its true length is always reported, so a 34-byte ATR
      // shows up as longer than the caller's buffer.
      if (atr != nullptr && f.atr.size() <= *atrLength) {
        std::copy(f.atr.begin(), f.atr.end(), atr);
      }
      *atrLength = f.atr.size();
      return f.status;
    };
    api.g_rgSCardT0Pci = &t0Pci;
    api.g_rgSCardT1Pci = &t1Pci;
    return api;
  }
};

class PcscFakeTest : public ::testing::Test {
 protected:
  FakePcsc fake;
  int loads = 0;
  std::string defaultName;
  // The loader counts its calls, so tests can prove the API is loaded once per service.
  PcscService service{[this] {
                        ++loads;
                        return std::optional<PcscApi>(FakePcsc::Api());
                      },
                      [this] { return defaultName; }};

  // Connected opens and cold-resets a reader for the port, which leaves it connected in
  // kCardReset. Any status word thrown along the way propagates to the caller.
  std::unique_ptr<PcscReader> Connected(std::int32_t port = 101) {
    auto reader = CreatePcscReader(service, port);
    reader->set_port(port);
    reader->OpenReader();
    reader->ColdReset();
    return reader;
  }

  // The buffer holds at least the capacity and the command. Transmit gets the command in place
  // with that capacity, and the thrown status word, or 0, is returned.
  static std::uint16_t TransmitSw(PcscReader& reader, Bytes command, std::uint16_t capacity = 258) {
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(capacity, command.size()));
    std::copy(command.begin(), command.end(), buffer.begin());
    auto length = static_cast<std::uint16_t>(command.size());
    return SwOf([&] { reader.Transmit(buffer.data(), length, capacity); });
  }
};

struct ResultCase {
  std::uint32_t code;
  std::uint16_t sw;
  // powersDown means the result disconnects the card; pulled means the state becomes kCardRemoved
  // and not kCardReset.
  bool powersDown;
  bool pulled;
};

TEST_F(PcscFakeTest, CheckResultMapsEveryResultCode) {
  const ResultCase cases[] = {
      {0x00000000, 0, false, false},
      {0x80100017, swPcscReaderBusy, false, false},
      {0x80100009, swNoCardReader, false, false},
      {0x8010000C, swNoCardInReader, false, false},
      {0x80100013, swT1Error, false, false},  // the card runs T=1
      {0x80100066, swCardTimedOut, false, false},
      {0x8010001D, swNoPcscDriver, false, false},
      {0x80100065, swBadATR, true, false},
      {0x0000045D, swCardTimedOut, false, false},
      {0x80100069, swCardPulled, true, true},
      {0x80100006, swTermOutOfMemory, false, false},
      {0x80100007, swCardTimedOut, false, false},
      {0x8010000A, swCardTimedOut, false, false},
      {0x80100001, swPcscError, false, false},  // internal error: not in the table
      {0x8010002E, swPcscError, false, false},
      {0x00000001, swPcscError, false, false},
  };
  for (const ResultCase& c : cases) {
    // Each code is tried in both its zero-extended and sign-extended forms, each time on a freshly
    // connected reader.
    for (PcscLong result : {ZeroExtended(c.code), SignExtended(c.code)}) {
      SCOPED_TRACE(testing::Message() << std::hex << result);
      auto reader = Connected();
      // The disconnects are counted before the call, so exactly one must follow a result that
      // powers the card down.
      const int disconnects = fake.disconnectCalls;
      EXPECT_EQ(SwOf([&] { reader->CheckResult(result); }), c.sw);
      EXPECT_EQ(reader->connected(), !c.powersDown);
      EXPECT_EQ(fake.disconnectCalls - disconnects, c.powersDown ? 1 : 0);
      EXPECT_EQ(reader->state(), c.pulled ? kCardRemoved : kCardReset);
    }
  }
}

TEST_F(PcscFakeTest, CommunicationErrorFollowsTheProtocolObject) {
  auto t1 = Connected();
  EXPECT_EQ(SwOf([&] { t1->CheckResult(ZeroExtended(kPcscCommError)); }), swT1Error);
  fake.activeProtocol = kProtocolT0;
  // 3B021450 has no TD1 and so implies T=0, which matches the T=0 protocol activated for this
  // connection.
  fake.atr = HexBytes("3B021450");
  auto t0 = Connected(102);
  EXPECT_EQ(SwOf([&] { t0->CheckResult(ZeroExtended(kPcscCommError)); }), swT0Error);
  // A reader without a protocol object counts as T=0.
  auto fresh = CreatePcscReader(service, 101);
  EXPECT_EQ(SwOf([&] { fresh->CheckResult(ZeroExtended(kPcscCommError)); }), swT0Error);
}

struct StartupCase {
  const char* what;
  PcscLong establish;
  PcscLong list;
  PcscLong secondList;
  std::string readers;
  std::uint16_t sw;
  // This is the count of SCardReleaseContext calls. It is zero when establishing the context
  // fails, and one once a context exists.
  int releases;  // context releases expected
};

TEST(PcscStartupTest, FailuresAreFinalAndReleaseTheContext) {
  const StartupCase cases[] = {
      {"no service", ZeroExtended(kPcscNoService), 0, 0, "A", swNoCardReader, 0},
      {"no service, sign-extended", SignExtended(kPcscNoService), 0, 0, "A", swNoCardReader, 0},
      {"other establish failure", ZeroExtended(0x80100001), 0, 0, "A", swPcscError, 0},
      {"pcsc-lite's empty list", 0, ZeroExtended(kPcscNoReadersAvailable), 0, "A", swNoCardReader,
       1},
      {"empty multi-string", 0, 0, 0, std::string(), swNoCardReader, 1},
      {"list failure", 0, ZeroExtended(0x80100001), 0, "A", swPcscError, 1},
      {"second list failure", 0, 0, ZeroExtended(0x80100008), "A", swPcscError, 1},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakePcsc fake;
    fake.establish = c.establish;
    fake.list = c.list;
    fake.secondList = c.secondList;
    // A nonempty name such as "A" becomes "A\0", and the fake's extra NUL closes the list. An
    // empty name leaves only that NUL.
    fake.readers = c.readers.empty() ? std::string() : c.readers + std::string(1, '\0');
    int loads = 0;
    PcscService service(
        [&] {
          ++loads;
          return std::optional<PcscApi>(FakePcsc::Api());
        },
        [] { return std::string(); });
    EXPECT_EQ(SwOf([&] { service.PcscStartup(); }), c.sw);
    EXPECT_EQ(fake.releaseCalls, c.releases);
    // Never retried: the same code again, without another call into PC/SC.
    const int establishes = fake.establishCalls;
    fake.establish = 0;
    fake.list = 0;
    fake.secondList = 0;
    EXPECT_EQ(SwOf([&] { CreatePcscReader(service, 101); }), c.sw);
    EXPECT_EQ(fake.establishCalls, establishes);
    EXPECT_EQ(loads, 1);
  }
}

TEST_F(PcscFakeTest, StartupReadsTheListOnceAndPutsTheDefaultFirst) {
  fake.readers = std::string("Reader A\0Reader B\0Reader C\0", 27);
  defaultName = "Reader C";
  // Port 100 yields the default name, and 101 to 103 the listed readers in order, so 104 falls
  // past the three readers. The two list calls are one size query and one fill, made once for all
  // of these readers.
  EXPECT_EQ(CreatePcscReader(service, 100)->name(), "Reader C");
  EXPECT_EQ(CreatePcscReader(service, 101)->name(), "Reader A");
  EXPECT_EQ(CreatePcscReader(service, 103)->name(), "Reader C");
  EXPECT_EQ(SwOf([&] { CreatePcscReader(service, 104); }), swNoCardReader);
  EXPECT_EQ(fake.establishCalls, 1);
  EXPECT_EQ(fake.listCalls, 2);
  EXPECT_EQ(loads, 1);
}

struct OpenCase {
  PcscDword eventState;
  std::uint16_t sw;
};

TEST_F(PcscFakeTest, OpenReaderChecksTheReaderState) {
  const OpenCase cases[] = {
      {kStateEmpty, 0},
      {kStatePresent, 0},
      {kStatePresent | 0x0100, 0},  // in use by a shared connection
      {kStateUnknown, swNoCardReader},
      {kStatePresent | kStateExclusive, swPcscReaderBusy},
      {kStateUnavailable, swPcscError},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.eventState);
    // Opening consumes exactly one scripted status change, and the reader stays kCardAbsent after
    // every case.
    fake.statusChanges = {{0, c.eventState}};
    auto reader = CreatePcscReader(service, 101);
    EXPECT_EQ(SwOf([&] { reader->OpenReader(); }), c.sw);
    EXPECT_EQ(reader->state(), kCardAbsent);
  }
}

TEST_F(PcscFakeTest, ReaderHeldExclusivelyStaysBusy) {
  auto reader = CreatePcscReader(service, 101);
  // Another process holds the reader and never lets go: each wait times out without change.
  fake.idleState = kStatePresent | kStateExclusive;
  EXPECT_EQ(SwOf([&] { reader->CheckCard(); }), swPcscReaderBusy);
  // The check polls with a zero timeout and then waits twice for 500 ms before it reports the
  // reader as busy.
  EXPECT_EQ(fake.waits, (std::vector<PcscDword>{0, 500, 500}));
  EXPECT_EQ(reader->state(), kCardAbsent);
}

TEST_F(PcscFakeTest, ReaderFreedWhileWaitingIsChecked) {
  auto reader = CreatePcscReader(service, 101);
  // The exclusive hold ends after one 500 ms wait. A present card then gives kCardPresent, while
  // an empty reader gives no card.
  fake.statusChanges = {{0, kStatePresent | kStateExclusive}, {0, kStatePresent}};
  reader->CheckCard();
  EXPECT_EQ(reader->state(), kCardPresent);
  EXPECT_EQ(fake.waits, (std::vector<PcscDword>{0, 500}));

  fake.statusChanges = {{0, kStatePresent | kStateExclusive}, {0, kStateEmpty}};
  EXPECT_EQ(SwOf([&] { reader->CheckCard(); }), swNoCardInReader);
  EXPECT_EQ(reader->state(), kCardAbsent);
}

struct StatusCase {
  PcscDword cardState;
  std::uint16_t sw;
  std::int32_t state;
};

TEST_F(PcscFakeTest, ConnectedCheckReadsTheStatusBitMask) {
  const StatusCase cases[] = {
      {0x0002, swNoCardInReader, kCardAbsent},  // absent
      {0x0034, 0, kCardReset},                  // present, powered, negotiable
      {0x0001, 0, kCardReset},                  // unknown is not absent
      {0x10034, 0, kCardReset},                 // with an event count in the high bits
      {0x0006, swNoCardInReader, kCardAbsent},  // absent among other bits
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.cardState);
    // The connection is made with a present, powered card so the reset succeeds. The tested state
    // is switched in only before the check.
    fake.cardState = 0x0034;
    auto reader = Connected();
    fake.cardState = c.cardState;
    EXPECT_EQ(SwOf([&] { reader->CheckCard(); }), c.sw);
    EXPECT_EQ(reader->state(), c.state);
  }
}

TEST_F(PcscFakeTest, RemovedCardIsNoCardForTheConnectedCheck) {
  auto reader = Connected();
  // The removed-card code arrives sign-extended from SCardStatus. The check reports no card, marks
  // the card removed and drops the connection.
  fake.status = SignExtended(kPcscRemovedCard);
  EXPECT_EQ(SwOf([&] { reader->CheckCard(); }), swNoCardInReader);
  EXPECT_EQ(reader->state(), kCardRemoved);
  EXPECT_FALSE(reader->connected());
}

struct SilentCardCase {
  const char* what;
  // cardStateAfter is what SCardStatus reports after the short reply, and watch is the script of
  // status changes used while waiting for the card.
  PcscDword cardStateAfter;
  std::deque<StatusChangeStep> watch;
  std::uint16_t sw;
};

TEST_F(PcscFakeTest, ResponseShorterThanTwoBytesIsAFailure) {
  const SilentCardCase cases[] = {
      {"card gone at once", 0x0002, {}, swCardPulled},
      {"card leaves during the watch",
       0x0034,
       {{0, kStatePresent}, {0, kStateEmpty}},
       swCardPulled},
      {"card stays", 0x0034, {}, swT1Error},
  };
  for (const SilentCardCase& c : cases) {
    // Each case runs with an empty reply and with a one-byte reply. A card that stays under the
    // default T=1 protocol yields a T=1 error, and one that is gone, or leaves during the watch,
    // yields pulled.
    for (const Bytes& reply : {Bytes{}, Bytes{0x90}}) {
      SCOPED_TRACE(c.what);
      fake.cardState = 0x0034;
      auto reader = Connected();
      fake.cardState = c.cardStateAfter;
      fake.statusChanges = c.watch;
      fake.transmits = {{0, reply, std::nullopt}};
      EXPECT_EQ(TransmitSw(*reader, HexBytes("00B0000000")), c.sw);
      EXPECT_EQ(reader->state(), c.sw == swCardPulled ? kCardRemoved : kCardReset);
    }
  }
}

TEST_F(PcscFakeTest, UnresponsiveCardTimesOut) {
  auto reader = Connected();
  fake.transmits = {{SignExtended(kPcscUnresponsiveCard), {}, std::nullopt}};
  EXPECT_EQ(TransmitSw(*reader, HexBytes("00B0000000")), swCardTimedOut);
}

TEST_F(PcscFakeTest, LengthBeyondTheBufferIsRefused) {
  auto reader = Connected();
  // A claimed length of 300 against a capacity of 258 is refused, even though only 90 00 were
  // copied.
  fake.transmits = {{0, HexBytes("9000"), PcscDword{300}}};
  EXPECT_EQ(TransmitSw(*reader, HexBytes("00B0000000"), 258), swResponseTooLong);
}

TEST_F(PcscFakeTest, T1CommandsUseTheT1ControlStructure) {
  auto reader = Connected();
  fake.transmits = {{0, HexBytes("0102 9000"), std::nullopt}};
  EXPECT_EQ(TransmitSw(*reader, HexBytes("00B0000002")), 0);
  // The default active protocol is T=1, so the one transmission must carry the T=1 control
  // structure.
  EXPECT_EQ(fake.pcis, (std::vector<const PcscIoRequest*>{&FakePcsc::t1Pci}));
}

TEST_F(PcscFakeTest, ResetFailures) {
  // An active protocol that is neither T=0 nor T=1.
  fake.activeProtocol = 4;
  EXPECT_EQ(SwOf([&] { Connected(); }), swCardReaderError);
  // An ATR the evaluation cannot use.
  fake.activeProtocol = kProtocolT1;
  // T0 02 announces two historical bytes, but none follow, so the ATR is incomplete.
  fake.atr = HexBytes("3B02");
  EXPECT_EQ(SwOf([&] { Connected(); }), swBadATR);
  // T=0 activated for a card whose first protocol is T=1.
  fake.activeProtocol = kProtocolT0;
  fake.atr = HexBytes("3B80810100");  // TD1 = 81 (T=1), TD2 = 01, TCK
  EXPECT_EQ(SwOf([&] { Connected(); }), swBadATR);
  // An ATR length above what fits: refused, not copied.
  fake.atr = Bytes(34, 0x3B);
  EXPECT_EQ(SwOf([&] { Connected(); }), swBadATR);
}

TEST_F(PcscFakeTest, PowerDownUnpowersOnceAndNeverThrows) {
  auto reader = Connected();
  reader->PowerDown();
  reader->PowerDown();
  // The second PowerDown finds no connection and makes no further disconnect. A later transmission
  // reports the card as not reset.
  EXPECT_EQ(fake.disconnectCalls, 1);
  EXPECT_FALSE(reader->connected());
  EXPECT_EQ(TransmitSw(*reader, HexBytes("00B0000000")), swCardNotReset);
}

}  // namespace
}  // namespace kx
