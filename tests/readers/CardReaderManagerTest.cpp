/*
 * Checks how a card reader manager maps port numbers to readers made by a factory. It covers which
 * ports are rejected before anything is created, which reader kind each port gets, reuse of an
 * open reader, and cleanup after a failed open or on removal. The FakeReaderFactory records line
 * opens, creates, opens, power-downs, deletes, notifications and line closes in its log, so tests
 * check the order of these events as well as the manager's lookups. One test uses the default
 * factory with a missing device and simulated readers, and the last forces a duplicate port to
 * check the FatalError raised.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/CardReaderManager.h"
#include "support/FakeReader.h"
#include "support/ScopedEnvironment.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

class ManagerTest : public ::testing::Test {
 protected:
  FakeReaderFactory factory;
  ProcessorCardReaderManager manager{factory};

  // Keeps the log entries that start with prefix, in log order; rfind from position 0 can only
  // match at the start.
  std::vector<std::string> Events(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : factory.log) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
};

struct PortCase {
  std::int32_t port;
  std::uint16_t sw;  // 0: a reader is made
};

TEST_F(ManagerTest, PortTableEdges) {
  // Two PC/SC readers: ports 100..102 exist, 103..199 pass validation but find no reader.
  const PortCase cases[] = {
      {0, swInvalidComPort},
      {-1, swInvalidComPort},
      {5, swInvalidComPort},
      {99, swInvalidComPort},
      {200, swInvalidComPort},
      {205, swInvalidComPort},
      {250, swInvalidComPort},
      {255, swInvalidComPort},
      {256, swInvalidComPort},
      {1, 0},
      {4, 0},
      {100, 0},
      {101, 0},
      {102, 0},
      {103, swNoCardReader},
      {199, swNoCardReader},
      {201, 0},
      {204, 0},
      {251, 0},
      {254, 0},
  };
  // GetReader either throws the listed status word or makes a reader that FindReader then returns.
  // For ports rejected as invalid, the factory must never have been asked to create anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(SwOf([&] { manager.GetReader(c.port); }), c.sw);
    EXPECT_EQ(manager.FindReader(c.port) != nullptr, c.sw == 0);
    if (c.sw == swInvalidComPort) {
      EXPECT_EQ(factory.createCount(c.port), 0);
    }
  }
}

// The factory entry for a port decides the reader kind: port 2 gets a physical reader whose line
// is the one serial_port(2) returns, and port 202 a non-physical one. Port 1 has no line because
// no reader was requested on it.
TEST_F(ManagerTest, KindsComeFromTheirFactoryEntry) {
  EXPECT_TRUE(factory.created(0) == nullptr);
  manager.GetReader(2);
  manager.GetReader(202);
  EXPECT_TRUE(factory.created(2)->IsPhysicalReader());
  EXPECT_FALSE(factory.created(202)->IsPhysicalReader());
  EXPECT_EQ(factory.lineOf(2), manager.serial_port(2));
  EXPECT_NE(manager.serial_port(2), nullptr);
  EXPECT_EQ(manager.serial_port(1), nullptr);
}

// Sets KXCOM1 to a path that does not exist for the scope of the test, so port 1 fails as an
// invalid port and leaves neither a line nor a reader. Port 5 fails the same way, and reader_count
// is still 0 before the simulated readers are made.
TEST(DefaultReaderFactoryTest, SerialPortsOpenTheirDeviceAndSimulatedReadersExist) {
  CardReaderManager manager;
  // PC/SC ports reach pcsc-lite: their tests run against a private pcscd.
  // Serial ports open their device: one that does not exist is an invalid port.
  test::ScopedEnvironment com1("KXCOM1", "/nonexistent/tty");
  EXPECT_EQ(SwOf([&] { manager.GetReader(1); }), swInvalidComPort);
  EXPECT_EQ(manager.serial_port(1), nullptr);
  EXPECT_EQ(SwOf([&] { manager.GetReader(5); }), swInvalidComPort);
  EXPECT_EQ(manager.reader_count(), 0u);
  // Simulated readers open without a simulator: it is contacted at the first reset.
  EXPECT_EQ(manager.GetReader(201)->name(), "Korvex Simulated Card Reader");
  EXPECT_EQ(manager.GetReader(254)->name(), "Korvex Simulated RF Reader");
  EXPECT_FALSE(manager.GetReader(254)->IsPhysicalReader());
}

// A second GetReader on the same port returns the same object without another create or open. The
// reader reports its port and its manager.
TEST_F(ManagerTest, SecondGetReaderReusesTheReader) {
  CardReader* first = manager.GetReader(101);
  EXPECT_EQ(manager.GetReader(101), first);
  EXPECT_EQ(manager.FindReader(101), first);
  EXPECT_EQ(factory.createCount(101), 1);
  EXPECT_EQ(factory.created(101)->openCount, 1);
  EXPECT_EQ(first->port(), 101);
  EXPECT_EQ(first->manager(), &manager);
  // Port and manager are set before OpenReader runs.
  EXPECT_EQ(Events("open"), std::vector<std::string>{"open 101"});
}

// When OpenReader throws, the status word reaches the caller, the new reader is deleted and
// nothing is registered. The next GetReader therefore creates a second reader and opens it once.
TEST_F(ManagerTest, FailingOpenLeavesNoTrace) {
  factory.openFailures[101] = swPcscReaderBusy;
  EXPECT_EQ(SwOf([&] { manager.GetReader(101); }), swPcscReaderBusy);
  EXPECT_EQ(manager.FindReader(101), nullptr);
  EXPECT_EQ(manager.reader_count(), 0u);
  EXPECT_EQ(Events("delete"), std::vector<std::string>{"delete 101"});

  CardReader* reader = manager.GetReader(101);
  EXPECT_EQ(factory.createCount(101), 2);
  EXPECT_EQ(factory.created(101)->openCount, 1);
  EXPECT_EQ(manager.FindReader(101), reader);
}

// For a serial port, the line is opened before the reader is created and closed after the failed
// reader is deleted. A failure opening the line stops before any reader is created, so createCount
// stays at 1 from the first attempt. The third call leaves a line open.
TEST_F(ManagerTest, FailingSerialReaderClosesItsLine) {
  factory.openFailures[3] = swNoCardReader;
  EXPECT_EQ(SwOf([&] { manager.GetReader(3); }), swNoCardReader);
  EXPECT_EQ(manager.serial_port(3), nullptr);
  EXPECT_EQ(factory.log, (std::vector<std::string>{"line open 3", "create 3", "open 3", "delete 3",
                                                   "line close 3"}));

  factory.serialFailures[3] = swComPortBusy;
  EXPECT_EQ(SwOf([&] { manager.GetReader(3); }), swComPortBusy);
  EXPECT_EQ(factory.createCount(3), 1);

  manager.GetReader(3);
  EXPECT_NE(manager.serial_port(3), nullptr);
}

// Power-down comes before delete, and delete before the line close. Removing a port with no
// reader, valid or invalid, logs nothing, so the log keeps those three entries.
TEST_F(ManagerTest, RemoveReaderPowersDownBeforeTheLineCloses) {
  manager.GetReader(4);
  factory.log.clear();
  manager.RemoveReader(4);
  EXPECT_EQ(factory.log, (std::vector<std::string>{"powerdown 4", "delete 4", "line close 4"}));
  EXPECT_EQ(manager.serial_port(4), nullptr);
  EXPECT_EQ(manager.FindReader(4), nullptr);

  // Ports without a reader, valid or not, are harmless.
  manager.RemoveReader(4);
  manager.RemoveReader(101);
  manager.RemoveReader(0);
  EXPECT_EQ(factory.log.size(), 3u);
}

// Readers are requested in mixed order but powered down in ascending port order.
TEST_F(ManagerTest, RemoveAllReadersGoesInAscendingPortOrder) {
  for (std::int32_t port : {254, 1, 102, 201, 100, 4, 251}) manager.GetReader(port);
  for (std::int32_t port : {1, 4, 100, 102, 201, 251, 254}) {
    EXPECT_EQ(manager.FindReader(port)->port(), port);
  }
  factory.log.clear();
  manager.RemoveAllReaders();
  EXPECT_EQ(Events("powerdown"), (std::vector<std::string>{
                                     "powerdown 1", "powerdown 4", "powerdown 100", "powerdown 102",
                                     "powerdown 201", "powerdown 251", "powerdown 254"}));
  EXPECT_EQ(manager.reader_count(), 0u);
}

// Power-down failures on ports 1 and 101 do not stop removal: all three readers are deleted and
// port 1's line is closed. The status word thrown is the one from port 1, which comes first in
// ascending order.
TEST_F(ManagerTest, FailingPowerDownStillRemovesTheReader) {
  manager.GetReader(1);
  manager.GetReader(101);
  manager.GetReader(201);
  factory.created(1)->powerDownFailure = swCardReaderError;
  factory.created(101)->powerDownFailure = swPcscError;

  EXPECT_EQ(SwOf([&] { manager.RemoveAllReaders(); }), swCardReaderError);
  EXPECT_EQ(manager.reader_count(), 0u);
  EXPECT_EQ(manager.serial_port(1), nullptr);
  EXPECT_EQ(Events("delete").size(), 3u);
}

// owner is declared inside local's scope so it is destroyed first, and the log is copied out
// before local goes. The destructor deletes each reader and closes each serial line exactly once.
// The power-down failure does not escape it.
TEST_F(ManagerTest, DestructorReleasesEverything) {
  std::vector<std::string> log;
  {
    FakeReaderFactory local;
    {
      CardReaderManager owner(local);
      owner.GetReader(2);
      owner.GetReader(100);
      local.created(100)->powerDownFailure = swPcscError;  // swallowed by the destructor
    }
    log = local.log;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), "delete 2"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "delete 100"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "line close 2"), 1);
}

// Notification 7 sent from port 202 reaches ports 1, 251 and 254 in ascending order; the sender
// and port 101 get nothing.
TEST_F(ManagerTest, NotifyReadersSkipsTheSenderAndOtherKinds) {
  for (std::int32_t port : {254, 202, 101, 1, 251}) manager.GetReader(port);
  manager.NotifyReaders(7, 202);
  EXPECT_EQ(Events("notify"),
            (std::vector<std::string>{"notify 1 7", "notify 251 7", "notify 254 7"}));
  EXPECT_TRUE(factory.created(202)->notifications.empty());
  EXPECT_TRUE(factory.created(101)->notifications.empty());
}

TEST_F(ManagerTest, CardTimeoutStartsAtZero) {
  EXPECT_EQ(manager.card_timeout(), 0);
  manager.set_card_timeout(1500);
  EXPECT_EQ(manager.card_timeout(), 1500);
}

// A reader whose OpenReader asks the manager for its own port once: the inner request inserts
// a reader, so the outer one finds the port taken.
class ReenteringReader : public FakeReader {
 public:
  using FakeReader::FakeReader;
  // Only the outer reader's first OpenReader re-enters the manager. The inner GetReader gets a
  // plain fake from the factory for the same port, and that fake is registered first.
  void OpenReader() override {
    FakeReader::OpenReader();
    if (!inside_) {
      inside_ = true;
      manager()->GetReader(port());
    }
  }
  bool inside_ = false;
};

class DuplicateFactory : public FakeReaderFactory {
 public:
  // Only the first PCSC reader made is a ReenteringReader; count_ counts every call.
  std::unique_ptr<CardReader> CreatePcscReader(std::int32_t port) override {
    if (count_++ == 0) return std::make_unique<ReenteringReader>(&log);
    return FakeReaderFactory::CreatePcscReader(port);
  }
  int count_ = 0;
};

// The outer GetReader finds port 101 already registered and throws FatalError. The inner reader
// stays registered, so reader_count is 1.
TEST(ManagerInternalErrorTest, DuplicatePortIsAnInternalError) {
  DuplicateFactory factory;
  CardReaderManager manager(factory);
  try {
    manager.GetReader(101);
    FAIL() << "no internal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "*** Internal error at line 255 in file Reader ***");
  }
  EXPECT_EQ(manager.reader_count(), 1u);
}

}  // namespace
}  // namespace kx
