// The IPC library over Unix sockets and flag files in a private directory per test: names,
// connecting (absent, stale, cancelled, too long), the message format and every way a peer
// can cut a message short.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/Exceptions.h"
#include "ipc/AsciiName.h"
#include "ipc/EventSemaphore.h"
#include "ipc/IpcException.h"
#include "ipc/IpcInstance.h"
#include "ipc/IpcPaths.h"
#include "support/ScopedEnvironment.h"

namespace kx::KXIPC {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Each placeholder fills only its first occurrence. "%2 before %1, %1 once" becomes "2 before 1,
// %1 once", keeping the second %1. Arguments can be numbers or strings.
TEST(AsciiNameTest, FillsTheFirstOfEachPlaceholder) {
  struct Case {
    const char* pattern;
    std::optional<AsciiName::Argument> first, second;
    const char* expected;
  } cases[] = {
      {kPipeNameTemplate, 201L, std::nullopt, "Korvex IFD/ICC IPC on COM201"},
      {kRequestNameTemplate, std::string("Run"), 3L, "Korvex ICC Run Request COM3"},
      {"%2 before %1, %1 once", 1L, 2L, "2 before 1, %1 once"},
      {"no placeholder", std::nullopt, std::nullopt, "no placeholder"},
      // An argument holding a placeholder is not expanded again.
      {"%1%2", std::string("%2"), std::string("x"), "%2x"},
  };
  for (const Case& c : cases) {
    // The pattern is printed with any failure to show which case broke.
    EXPECT_EQ(AsciiName(c.pattern, c.first, c.second).str(), c.expected) << c.pattern;
  }
}

TEST(AsciiNameTest, NullTemplateOrMissingArgumentIsAnInternalError) {
  // The unary + turns each captureless lambda into a function pointer, so the braced list has a
  // single element type.
  for (auto make : {+[] { AsciiName(nullptr); }, +[] { AsciiName("COM%1"); },
                    +[] { AsciiName("%1 %2", 1L); }}) {
    try {
      make();
      ADD_FAILURE() << "no error";
    } catch (const FatalError& e) {
      // Only a fragment of the FatalError text is matched, so the rest of the wording may vary.
      EXPECT_NE(std::string(e.what()).find("in file asciiname ***"), std::string::npos);
    }
  }
}

class IpcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array, not a
    // string literal.
    char pattern[] = "/tmp/kxipc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Pointing KXIPC_DIR at the new directory makes IpcPath resolve names inside it, as the first
    // fixture test shows.
    env_ = std::make_unique<test::ScopedEnvironment>("KXIPC_DIR", dir_.c_str());
  }
  void TearDown() override {
    env_.reset();
    fs::remove_all(dir_);
  }

  // A client connected to server, and the server's end of it.
  std::unique_ptr<IpcInstance> Pair(IpcServer& server, IpcInstance& client) {
    // The client connects first, and the server then accepts. If Accept returns null, the EXPECT
    // records a failure and the null is returned.
    client.Connect(1000);
    auto end = server.Accept(1000);
    EXPECT_NE(end, nullptr);
    return end;
  }

  const std::string name_ = "Korvex IFD/ICC IPC on COM201";
  std::string dir_;
  std::unique_ptr<test::ScopedEnvironment> env_;
};

TEST_F(IpcFixture, NamesBecomeEscapedFilesInTheIpcDirectory) {
  // '/' is escaped as %2F and '%' as %25, so a name with a slash becomes one file name and
  // escaping cannot be confused with an original percent sign.
  EXPECT_EQ(IpcPath("a/b%c"), dir_ + "/a%2Fb%25c");
  IpcServer server(name_);
  EXPECT_TRUE(fs::exists(dir_ + "/Korvex IFD%2FICC IPC on COM201"));
  EXPECT_TRUE(fs::exists(dir_ + "/Korvex IFD%2FICC IPC on COM201 Server"));
}

TEST_F(IpcFixture, ConnectWithoutServerEventTimesOut) {
  // With no server, nothing signals the client, so Connect waits out its limit, throws and leaves
  // the client unconnected.
  IpcInstance client(true, name_);
  EXPECT_THROW(client.Connect(30), KxIpcOperationTimedOut);
  EXPECT_FALSE(client.connected());
}

TEST_F(IpcFixture, ServerEventWithoutListeningSocketIsNotFound) {
  IpcInstance client(true, name_);
  // Setting the server event by hand lets Connect go on to open the socket, which does not exist
  // yet.
  client.server_event().Set();
  // No socket file: ENOENT.
  EXPECT_THROW(client.Connect(30), KxIpcOpenFailedNotFound);
  // A socket file nobody listens on (a server that died): ECONNREFUSED.
  { IpcServer dead(name_); }
  // The event is set again before the next attempt, after the short-lived server has gone.
  client.server_event().Set();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = IpcPath(name_);
  // The path is copied with its terminating NUL. The short mkdtemp directory keeps it inside
  // sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_THROW(client.Connect(30), KxIpcOpenFailedNotFound);
  // A new server replaces the stale socket.
  IpcServer server(name_);
  EXPECT_NO_THROW(client.Connect(30));
}

TEST_F(IpcFixture, ServerEventThatStaysSetIsNoCancellationButTheCancelEventIs) {
  IpcServer server(name_);
  IpcInstance client(true, name_);
  client.Connect(100);
  EXPECT_TRUE(client.server_event().IsSet());
  // A second Connect on a client that is already connected is a state error, not a reconnect.
  EXPECT_THROW(client.Connect(100), KxIpcInvalidState);
  client.Disconnect();

  client.cancel_event().Set();
  // A cancel event that is already set makes Connect throw at once; resetting it allows a normal
  // connect.
  EXPECT_THROW(client.Connect(100), KxIpcOperationCanceled);
  client.cancel_event().Reset();
  client.Connect(100);
  auto end = server.Accept(100);
  client.cancel_event().Set();
  std::uint8_t byte = 0;
  // Even with -1 as its limit, Receive returns by throwing when the cancel event is set.
  EXPECT_THROW(client.Receive(&byte, 1, -1), KxIpcOperationCanceled);
}

TEST_F(IpcFixture, TooLongNamesAndPathsAreParameterErrors) {
  // Names of 129 characters and empty names are refused. EventSemaphore accepts 200 characters and
  // refuses 201.
  EXPECT_THROW(IpcInstance(true, std::string(129, 'x')), KxIpcParameterException);
  EXPECT_THROW(IpcInstance(true, ""), KxIpcParameterException);
  EXPECT_THROW(EventSemaphore(std::string(201, 'x')), KxIpcParameterException);
  EXPECT_NO_THROW(EventSemaphore(std::string(200, 'x')));

  // A name the socket address cannot hold once the directory is in front of it.
  const std::string deep = dir_ + "/" + std::string(90, 'd');
  fs::create_directory(deep);
  test::ScopedEnvironment env("KXIPC_DIR", deep.c_str());
  EXPECT_THROW(IpcServer server(name_), KxIpcParameterException);
  IpcInstance client(true, name_);
  client.server_event().Set();
  // With the event set, the client reaches the path check and fails with the same parameter error
  // as the server.
  EXPECT_THROW(client.Connect(30), KxIpcParameterException);
}

TEST_F(IpcFixture, TenBytePayloadTravelsAsFourteenBytes) {
  IpcServer server(name_);
  IpcInstance client(true, name_);
  auto end = Pair(server, client);
  const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  client.SendMessage(payload, 1000);
  std::uint8_t wire[32] = {};
  std::size_t got = 0;
  while (got < 14) got += end->Receive(wire + got, sizeof wire - got, 1000);
  EXPECT_EQ(got, 14u);
  // The 4-byte little-endian length prefix holds 10, and the payload follows.
  EXPECT_EQ(Bytes(wire, wire + 4), (Bytes{0x0A, 0, 0, 0}));
  EXPECT_EQ(Bytes(wire + 4, wire + 14), payload);
}

TEST_F(IpcFixture, MessageArrivingInPiecesIsReassembled) {
  IpcServer server(name_);
  IpcInstance client(true, name_);
  auto end = Pair(server, client);
  // One byte every 5 so the length and the payload reach the client in many separate reads.
  std::thread writer([&] {
    const Bytes wire = {3, 0, 0, 0, 0xA, 0xB, 0xC};
    for (std::uint8_t b : wire) {
      end->Send(&b, 1, 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const IpcMessage message = client.ReceiveMessage(1000);
  writer.join();
  EXPECT_EQ(Bytes(message.bytes().begin(), message.bytes().end()), (Bytes{0xA, 0xB, 0xC}));
}

TEST_F(IpcFixture, CutOrOversizeMessagesFailTheTransmission) {
  struct Case {
    const char* what;
    Bytes wire;
    bool close;
    bool tooLong;  // told apart from the other failures
  } cases[] = {
      {"length above the limit", {0x09, 0x02, 0, 0}, false, true},  // 521 > 520
      {"payload cut by end of file", {5, 0, 0, 0, 1, 2}, true, false},
      {"length cut by end of file", {5, 0}, true, false},
      {"nothing but end of file", {}, true, false},
  };
  for (const Case& c : cases) {
    IpcServer server(name_);
    IpcInstance client(true, name_);
    auto end = Pair(server, client);
    // An empty wire sends nothing, so the peer's end of file is the only thing the client sees.
    if (!c.wire.empty()) end->Send(c.wire.data(), c.wire.size(), 1000);
    if (c.close) end->Disconnect();
    try {
      client.ReceiveMessage(-1, 520);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const KxIpcTransmissionFailed& e) {
      // KxIpcMessageTooLong is caught through its KxIpcTransmissionFailed base; dynamic_cast tells
      // it apart from the other failures.
      EXPECT_EQ(dynamic_cast<const KxIpcMessageTooLong*>(&e) != nullptr, c.tooLong) << c.what;
    }
  }
}

TEST_F(IpcFixture, PayloadThatStopsComingFailsAfterItsTimeLimit) {
  IpcServer server(name_);
  IpcInstance client(true, name_);
  auto end = Pair(server, client);
  const Bytes wire = {5, 0, 0, 0, 1, 2};
  end->Send(wire.data(), wire.size(), 1000);
  // The header promises 5 bytes but only 2 follow. A message that has started and then stalls is a
  // transmission failure, not a timeout.
  EXPECT_THROW(client.ReceiveMessage(1000, 520), KxIpcTransmissionFailed);
  // With nothing at all, the limit is the caller's.
  EXPECT_THROW(client.ReceiveMessage(20, 520), KxIpcOperationTimedOut);
}

TEST_F(IpcFixture, SendingToAClosedPeerFailsWithoutSigpipe) {
  IpcServer server(name_);
  IpcInstance client(true, name_);
  auto end = Pair(server, client);
  // Destroying the server's end closes the peer.
  end.reset();
  // A 1 MiB message sent up to four times fills the socket buffer, so some write hits the closed
  // peer.
  const Bytes big(1 << 20, 0x55);
  // A process killed by SIGPIPE would not get to the expectation.
  EXPECT_THROW(
      {
        for (int i = 0; i < 4; ++i) client.SendMessage(big, 1000);
      },
      KxIpcTransmissionFailed);
  IpcInstance unconnected(true, name_);
  // Sending without a connection is a state error, whatever the limit.
  EXPECT_THROW(unconnected.SendMessage(big, 10), KxIpcInvalidState);
}

TEST_F(IpcFixture, SecondLiveServerOnTheSameNameIsRefused) {
  IpcServer server(name_);
  // A live server holds the name, unlike the stale socket file earlier, which a new server
  // replaced.
  EXPECT_THROW(IpcServer again(name_), KxIpcOpenFailedAlreadyExists);
}

TEST_F(IpcFixture, EventIsAFlagFile) {
  EventSemaphore event("Korvex ICC Card Available on COM201");
  // An event that was never set makes Wait return false after its limit; after Set, Wait(0)
  // succeeds.
  EXPECT_FALSE(event.Wait(10));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(fs::exists(dir_ + "/Korvex ICC Card Available on COM201"));
  event.Reset();
  // Resetting an event that is already reset is allowed and leaves it clear.
  event.Reset();
  EXPECT_FALSE(event.IsSet());
}

}  // namespace
}  // namespace kx::KXIPC
