// kxsim end to end: Terminal programs bound to kxrun talk to kxsim, running as a separate
// process, through the simulated readers: T=0 and T=1 contact cards (chaining, WTX, bad LRC,
// R(NAK)), a contactless card through activation and chained I-blocks, removal, a lost link,
// two readers with a relayed notification, and no simulator at all. Each program prints one
// line per step: the label, SW1 and SW2 in decimal and the response text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"
#include "support/ScopedEnvironment.h"
#include "tools/ToolProcess.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

// T=1, IFSC 32 (so commands over 32 bytes are chained), BWI 4, CWI 5.
const char kT1Atr[] = "3B 80 81 31 20 45 55";

// What the program prints for one step.
std::string Line(const std::string& label, std::uint16_t sw, const std::string& text = "") {
  std::string line =
      label + " " + std::to_string(sw >> 8) + "  " + std::to_string(sw & 0xFF) + " " + text;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string HexOf(const std::string& text) {
  std::string out;
  char buf[4];
  for (unsigned char c : text) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

// A program whose steps print one line each.
class SimProgram {
 public:
  SimProgram& Port(int port) {
    p_.Op("PUSHB " + std::to_string(port)).Op("STB.G $ComPort");
    return *this;
  }
  SimProgram& Reset(const std::string& label) {
    p_.Var().Op("SYSCALL CardReset").Op("ADJSP -2");
    return Print(label, false);
  }
  // CLA INS P1 P2 (hex), the data as text, Le (none when negative); the response lands in
  // the string.
  SimProgram& Command(const std::string& label, const std::string& header, const std::string& data,
                      int le) {
    p_.Str(data).Var().Op("SASSIGN");
    for (std::size_t i = 0; i + 1 < header.size(); i += 2) {
      p_.B(std::stoi(header.substr(i, 2), nullptr, 16));
    }
    // Kind 3 sends Le; kind 2 (le < 0) makes a case 3 command.
    p_.I(0).Var().I(le < 0 ? 0 : le).Op(le < 0 ? "CARDCMD 0x42, 6" : "CARDCMD 0x43, 6");
    p_.Op("ADJSP -8");
    return Print(label, true);
  }
  SimProgram& Pause(int ms) {
    p_.L(static_cast<std::uint32_t>(ms)).Call(0, 100).Op("ADJSP -4");
    return *this;
  }
  std::string Source() const { return p_.Source(); }

 private:
  SimProgram& Print(const std::string& label, bool text) {
    p_.I(0).Str(label).Op("SYSCALL PrintString");
    p_.Op("LDB.G $SW1").Op("B2I").Op("I2L").Op("SYSCALL PrintLong");
    p_.Op("LDB.G $SW2").Op("B2I").Op("I2L").Op("SYSCALL PrintLong");
    if (text) p_.Var().Op("SYSCALL PrintString");
    p_.Op("SYSCALL PrintNewLine").Op("ADJSP -2");
    return *this;
  }
  ProgramBuilder p_;
};

class KxsimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kxs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ipc_ = std::make_unique<ScopedEnvironment>("KXIPC_DIR", dir_.c_str());
    registry_ = std::make_unique<ScopedEnvironment>("KX_REGISTRY_DIR", (dir_ + "/reg").c_str());
    port_ = std::make_unique<ScopedEnvironment>("KXPORT", nullptr);
  }
  void TearDown() override {
    for (auto& [port, pid] : sims_) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // kxsim ends cleanly on a signal and takes its socket and flags with it.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "kxsim " << port;
    }
    port_.reset();
    registry_.reset();
    ipc_.reset();
    fs::remove_all(dir_);
  }

  // Starts kxsim for the port and waits until it serves.
  void StartSim(int port, std::vector<std::string> args = {}) {
    args.insert(args.begin(),
                {"--port", std::to_string(port), "--log", "--control", Control(port)});
    const std::string log = Log(port);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<char*> argv;
      static std::string program = BinaryPath("kxsim");
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      FILE* err = std::fopen(log.c_str(), "w");
      if (err != nullptr) ::dup2(fileno(err), 2);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    sims_.emplace_back(port, pid);
    const fs::path server =
        dir_ + "/Korvex IFD%2FICC IPC on COM" + std::to_string(port) + " Server";
    for (int i = 0; i < 500 && !(fs::exists(server) && fs::exists(Control(port))); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(server)) << ReadLog(port);
  }

  // Sends one command to the simulator of the port and returns its reply.
  std::string Tell(int port, const std::string& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Control(port);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return "no control socket";
    }
    const std::string line = command + "\n";
    (void)!::write(fd, line.data(), line.size());
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    ::close(fd);
    return reply;
  }

  std::string ReadLog(int port) const {
    std::ifstream in(Log(port));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The program's output lines; a line longer than the 80-column screen comes back joined.
  static std::vector<std::string> Lines(const ProcessOutcome& outcome) {
    std::vector<std::string> lines;
    std::istringstream in(outcome.output);
    bool continues = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (continues) {
        lines.back() += line;
      } else {
        lines.push_back(line);
      }
      continues = line.size() == 80;
    }
    return lines;
  }

  std::string Control(int port) const { return dir_ + "/ctl" + std::to_string(port); }
  std::string Log(int port) const { return dir_ + "/log" + std::to_string(port); }

  std::string dir_;
  std::unique_ptr<ScopedEnvironment> ipc_, registry_, port_;
  std::vector<std::pair<int, pid_t>> sims_;
};

TEST_F(KxsimRun, ContactT0CardWithCaseTwoThreeAndFour) {
  StartSim(201, {"--apdu", "00B00000:" + HexOf("HELLO") + "9000", "--apdu",
                 "00DA0000" + std::string("03") + HexOf("abc") + ":9000", "--apdu",
                 "80CA0000" + std::string("02") + HexOf("hi") + ":" + HexOf("THERE") + "9000",
                 "--fault", "null-bytes:2"});
  SimProgram program;
  program.Port(201)
      .Reset("reset")
      .Command("read", "00B00000", "", 5)
      .Command("write", "00DA0000", "abc", -1)  // no Le: the string keeps its data
      .Command("both", "80CA0000", "hi", 5)
      .Command("unknown", "00010203", "", 1);
  const ProcessOutcome r = RunBound(program.Source());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Lines(r),
            (std::vector<std::string>{Line("reset", 0x9000), Line("read", 0x9000, "HELLO"),
                                      Line("write", 0x9000, "abc"), Line("both", 0x9000, "THERE"),
                                      Line("unknown", 0x6D00)}))
      << ReadLog(201);
}

TEST_F(KxsimRun, ContactT1CardChainsBothWaysAndRecovers) {
  const std::string longData(100, 'x');
  const std::string longAnswer(150, 'y');
  StartSim(201,
           {"--atr", kT1Atr, "--apdu",
            "00D00000" + std::string("64") + HexOf(longData) + ":" + HexOf(longAnswer) + "9000",
            "--apdu", "00B00000:" + HexOf("OK") + "9000"});
  SimProgram program;
  program.Port(201).Reset("reset").Command("long", "00D00000", longData, 150);
  program.Command("short", "00B00000", "", 2);
  const std::vector<std::string> expected = {
      Line("reset", 0x9000), Line("long", 0x9000, longAnswer), Line("short", 0x9000, "OK")};
  // Each run meets one fault on its first block exchange, and all of them at once last.
  for (const char* faults :
       {"", "bad-lrc", "wtx", "nak", "wrong-block", "bad-lrc wtx nak wrong-block"}) {
    SCOPED_TRACE(faults);
    for (const std::string& f : {std::string("bad-lrc"), std::string("wtx"), std::string("nak"),
                                 std::string("wrong-block")}) {
      if (std::string(faults).find(f) != std::string::npos) {
        EXPECT_EQ(Tell(201, "fault " + f), "ok");
      }
    }
    const ProcessOutcome r = RunBound(program.Source());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Lines(r), expected) << ReadLog(201);
  }
  // The bad LRC was answered with R-blocks that report an EDC error.
  const std::string log = ReadLog(201);
  EXPECT_TRUE(log.find("<- 5 00 81 00 81") != std::string::npos ||
              log.find("<- 5 00 91 00 91") != std::string::npos)
      << log;
}

TEST_F(KxsimRun, ContactlessCardThroughActivationAndChainedBlocks) {
  const std::string longData(250, 'c');
  const std::string longAnswer(200, 'r');
  StartSim(251,
           {"--uid", "41424344454647", "--ats", "06 78 80 70 02 4B", "--apdu",
            "00D00000FA" + HexOf(longData) + ":" + HexOf(longAnswer) + "9000", "--fault", "wtx"});
  SimProgram program;
  program.Port(251)
      .Reset("reset")
      .Command("uid", "FFCA0000", "", 7)
      .Command("long", "00D00000", longData, 200);
  const ProcessOutcome r = RunBound(program.Source());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Lines(r),
            (std::vector<std::string>{Line("reset", 0x9000, ""), Line("uid", 0x9000, "ABCDEFG"),
                                      Line("long", 0x9000, longAnswer)}))
      << ReadLog(251);
}

TEST_F(KxsimRun, RemovalLostLinkAndNoSimulator) {
  // No simulator on the port at all.
  ProcessOutcome r = RunBound(SimProgram().Port(203).Reset("none").Source());
  EXPECT_EQ(Lines(r), (std::vector<std::string>{Line("none", 0x6792)}));

  StartSim(201, {"--removed", "--apdu", "00B00000:" + HexOf("OK") + "9000"});
  r = RunBound(SimProgram().Port(201).Reset("removed").Source());
  EXPECT_EQ(Lines(r), (std::vector<std::string>{Line("removed", 0x6792)}));

  // The card is taken out while the program pauses between two commands.
  EXPECT_EQ(Tell(201, "insert"), "ok");
  SimProgram program;
  program.Port(201).Reset("reset").Command("before", "00B00000", "", 2).Pause(1500);
  program.Command("after", "00B00000", "", 2);
  auto run = std::async(std::launch::async, [&] { return RunBound(program.Source()); });
  // Taken out once the first command was answered (INS, "OK", 90 00).
  for (int i = 0; i < 2000 && ReadLog(201).find("B0 4F 4B 90 00") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Tell(201, "remove"), "ok");
  r = run.get();
  EXPECT_EQ(Lines(r), (std::vector<std::string>{Line("reset", 0x9000), Line("before", 0x9000, "OK"),
                                                Line("after", 0x6792)}))
      << ReadLog(201);

  // The simulator closes the link mid-request, or announces a reply too large for the buffer.
  EXPECT_EQ(Tell(201, "insert"), "ok");
  for (const char* fault : {"close", "oversize"}) {
    SCOPED_TRACE(fault);
    SimProgram broken;
    broken.Port(201).Reset("reset").Command("cmd", "00B00000", "", 2);
    EXPECT_EQ(Tell(201, std::string("fault ") + fault), "ok");
    // The reset takes the fault.
    r = RunBound(broken.Source());
    const auto lines = Lines(r);
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_EQ(lines[0], Line("reset", 0x6793));
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(KxsimRun, NotificationIsRelayedToTheOtherReadersSimulator) {
  StartSim(201, {"--apdu", "00B00000:" + HexOf("ONE") + "9000"});
  StartSim(202, {"--apdu", "00B00000:" + HexOf("TWO") + "9000"});
  SimProgram program;
  program.Port(202).Reset("reset2").Port(201).Reset("reset1");
  program.Command("one", "00B00000", "", 3).Port(202).Command("two", "00B00000", "", 3);
  EXPECT_EQ(Tell(201, "fault notify"), "ok");
  // The notification comes before the reply to the reset of port 201.
  const ProcessOutcome r = RunBound(program.Source());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Lines(r),
            (std::vector<std::string>{Line("reset2", 0x9000), Line("reset1", 0x9000),
                                      Line("one", 0x9000, "ONE"), Line("two", 0x9000, "TWO")}))
      << ReadLog(201) << ReadLog(202);
  EXPECT_NE(ReadLog(202).find("<- 1"), std::string::npos) << ReadLog(202);
}

TEST_F(KxsimRun, VersionsAreCheckedAtTheHandshake) {
  struct Case {
    const char* option;
    const char* version;
    std::uint16_t sw;
  } cases[] = {{"--sim-version", "7.19", 0x67AA},
               {"--min-terminal", "8.40", 0x67AB},
               {"--version", "7.20", 0x9000},
               {"--version", "7.19", 0x67AA}};
  int port = 201;
  for (const Case& c : cases) {
    StartSim(port, {c.option, c.version});
    const ProcessOutcome r = RunBound(SimProgram().Port(port).Reset("reset").Source());
    EXPECT_EQ(Lines(r), (std::vector<std::string>{Line("reset", c.sw)})) << c.version;
    ++port;
  }
}

TEST(Kxsim, HelpErrorsAndExitCodes) {
  ScratchDirectory dir;
  ScopedEnvironment ipc("KXIPC_DIR", dir.path().c_str());
  ToolRun help = RunTool("kxsim", {"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kxsim"), std::string::npos);
  EXPECT_NE(help.out.find("bad-lrc"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--port", "205"}, "bad port '205'"},
      {{"--uid", "010203"}, "uid needs 4 to 10 hex bytes"},
      {{"--uid", "0102030405"}, "a UID has 4, 7 or 10 bytes"},
      {{"--atr", "3B 01"}, "not a valid ATR"},
      {{"--fault", "sparks"}, "unknown fault 'sparks'"},
      {{"--version", "7"}, "bad version '7'"},
      {{"--sim-version", "7"}, "bad version '7'"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--script", "/nonexistent/script"}, "cannot open the script"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool("kxsim", c.args, dir.path());
    EXPECT_EQ(run.status, 2) << c.args[0];
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  // A socket path the system cannot take is reported, with status 1.
  const std::string deep = (dir.path() / std::string(100, 'd')).string();
  fs::create_directory(deep);
  ScopedEnvironment longDir("KXIPC_DIR", deep.c_str());
  const ToolRun tooLong = RunTool("kxsim", {"--port", "201"}, dir.path());
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_NE(tooLong.err.find("too long"), std::string::npos) << tooLong.err;
}

}  // namespace
}  // namespace kx::test
