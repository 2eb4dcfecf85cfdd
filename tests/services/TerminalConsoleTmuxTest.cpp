// End-to-end: a bound Terminal program runs in a tmux pane (a real terminal of 80 x 25); it
// PRINTs in colours and control-byte glyphs, then reports every key read with InKey until 'q'.
// Keys are sent as a user would type them and the pane is read back; the same program with
// standard output not a terminal writes the same text as a transcript.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/PcscStack.h"
#include "support/ProgramFixture.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = rc;
  return output;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (generously: the machine may be busy) until the condition holds.
// The program: coloured PRINT items, the glyphs of control bytes, "ready", then for each key
// "key" and the bytes InKey gave as numbers (one byte, or the modifiers and the virtual key);
// waits 20 ms between empty polls.
constexpr const char* kKeyProgram = R"(
    PUSHB 4
    STB.G $FgCol
    PUSHI 0
    PUSHI 3
    PUSHL red
    SYSCALL PrintString
    PUSHB 14
    STB.G $FgCol
    PUSHB 1
    STB.G $BgCol
    PUSHI 6
    PUSHL yellow
    SYSCALL PrintString
    PUSHB 7
    STB.G $FgCol
    PUSHB 0
    STB.G $BgCol
    PUSHI 11
    PUSHL raw
    SYSCALL PrintString
    SYSCALL PrintNewLine
    PUSHI 5
    PUSHL ready
    SYSCALL PrintString
    SYSCALL PrintNewLine
    ADJSP -2
loop:
    LDS.G 0x2100
    SYSCALL InKey
    LDS.G 0x2100
    LEN
    JNZ got
    PUSHL 20
    SYSCALL 0xC0, 100
    ADJSP -4
    JMP loop
got:
    LDS.G 0x2100
    ASC
    B2I
    PUSHI 113
    JEQ done
    PUSHI 0
    PUSHI 3
    PUSHL key
    SYSCALL PrintString
    LDS.G 0x2100
    ASC
    B2I
    I2L
    SYSCALL PrintLong
    LDS.G 0x2100
    LEN
    PUSHI 1
    JEQ single
    LDS.G 0x2100
    PUSHI 2
    PUSHI 1
    MID
    ASC
    B2I
    I2L
    SYSCALL PrintLong
single:
    SYSCALL PrintNewLine
    ADJSP -2
    JMP loop
done:
    END
red:
    .byte "RED"
yellow:
    .byte "YELLOW"
raw:
    .byte " raw:", 1, 27, "[2J", 7
ready:
    .byte "ready"
key:
    .byte "key"
)";

// The text without blanks at the ends of lines and without empty lines at the end.
std::string Trimmed(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  while (out.size() >= 2 && out.substr(out.size() - 2) == "\n\n") out.pop_back();
  return out == "\n" ? "" : out;
}

bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class TmuxConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    char pattern[] = "/tmp/kxtmux-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    socket_ = "kxtest-" + std::to_string(::getpid());
    std::ofstream(dir_ / "tmux.conf") << "set -g status off\nset -g escape-time 0\n";
  }
  void TearDown() override {
    if (!socket_.empty()) Shell(Tmux("kill-server") + " 2>/dev/null");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Tmux(const std::string& args) const { return "tmux -L " + socket_ + " " + args; }

  // Binds the key program, after the prologue, to the runtime as dir/prog.
  void BindProgram(const std::string& prologue) {
    const auto bundle =
        Assemble(test::WithStandardLayout(prologue + kKeyProgram)).bundle.Serialize();
    std::ofstream(dir_ / "prog.kxb", std::ios::binary)
        .write(reinterpret_cast<const char*>(bundle.data()),
               static_cast<std::streamsize>(bundle.size()));
    int status = 0;
    Shell(test::BinaryPath("kxbind") + " " + test::BinaryPath("kxrun") + " " +
              (dir_ / "prog.kxb").string() + " -o " + (dir_ / "prog").string(),
          &status);
    ASSERT_EQ(status, 0);
  }

  // Starts the program in a shell that records the terminal settings before and after it, its
  // process id and its exit status.
  void StartProgram(const std::string& prologue = "") {
    BindProgram(prologue);
    const std::string d = dir_.string();
    std::ofstream(dir_ / "run.sh") << "stty -g > " << d << "/before\n"
                                   << "sh -c 'echo $$ > " << d << "/pid; exec " << d << "/prog'\n"
                                   << "echo $? > " << d << "/status\n"
                                   << "stty -g > " << d << "/after.part\n"
                                   << "mv " << d << "/after.part " << d << "/after\n"
                                   << "sleep 600\n";
    Shell(Tmux("-f " + d + "/tmux.conf new-session -d -x 80 -y 25 'sh " + d + "/run.sh'"));
    ASSERT_TRUE(WaitFor([&] { return Pane().find("ready") != std::string::npos; })) << Pane();
  }
  std::string Pane(const std::string& options = "") const {
    return Shell(Tmux("capture-pane -p " + options) + " 2>/dev/null");
  }
  void Keys(const std::string& keys) { Shell(Tmux("send-keys " + keys)); }
  bool Ended() const { return fs::exists(dir_ / "after"); }

  fs::path dir_;
  std::string socket_;
};

TEST_F(TmuxConsoleTest, ShowsColoursAndGlyphsAndReportsKeys) {
  StartProgram();
  const std::string pane = Pane();
  // Control bytes in cells appear as their glyphs: nothing cleared the line or rang a bell.
  EXPECT_EQ(pane.substr(0, pane.find('\n')), "REDYELLOW raw:\u263A\u2190[2J\u2022");
  const std::string colours = Pane("-e");
  EXPECT_NE(colours.find("\x1b[31m"), std::string::npos) << colours;  // console red
  EXPECT_NE(colours.find("\x1b[44m"), std::string::npos) << colours;  // console blue
  EXPECT_NE(colours.find("\x1b[93m"), std::string::npos) << colours;  // bright yellow

  // A character key gives its byte; the others the modifiers (Shift 1) and the virtual key,
  // each PRINTed as a number between spaces.
  Keys("a F1 S-F1 Up Down Left Right");
  ASSERT_TRUE(WaitFor([&] { return Trimmed(Pane()).find("key 0  39") != std::string::npos; }))
      << Pane();
  EXPECT_NE(Trimmed(Pane()).find("ready\nkey 97\nkey 0  112\nkey 1  112\nkey 0  38\n"
                                 "key 0  40\nkey 0  37\nkey 0  39\n"),
            std::string::npos)
      << Pane();

  Keys("q");
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  EXPECT_EQ(ReadFile(dir_ / "status"), "0\n");
  EXPECT_EQ(ReadFile(dir_ / "after"), ReadFile(dir_ / "before"));   // terminal restored
  EXPECT_NE(Trimmed(Pane()).find("key 0  39"), std::string::npos);  // output stays visible
}

TEST_F(TmuxConsoleTest, PaneAndTranscriptShowTheSameText) {
  StartProgram();
  Keys("a Z Enter q");
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  const std::string pane = Trimmed(Pane());
  EXPECT_NE(pane.find("ready\nkey 97\nkey 90\nkey 13\n"), std::string::npos) << pane;

  int status = 0;
  const std::string transcript =
      Shell("cd " + dir_.string() + " && printf 'aZ\\nq' | ./prog", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(transcript, pane);
}

TEST_F(TmuxConsoleTest, TerminalIsRestoredWhenTerminated) {
  StartProgram();
  const int pid = std::stoi(ReadFile(dir_ / "pid"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  EXPECT_EQ(ReadFile(dir_ / "status"), std::to_string(128 + SIGTERM) + "\n");
  EXPECT_EQ(ReadFile(dir_ / "after"), ReadFile(dir_ / "before"));
}

// The trace file cannot take what the program traced (a full disk): its close at shutdown
// fails, and the run ends with the fixed message and status 1, the terminal restored first.
// The trace gets the ATR of a reset of the card in the first reader of a private PC/SC stack
// (the pane inherits the stack's client environment from this process).
TEST_F(TmuxConsoleTest, FailingTraceCloseAtShutdownRestoresTheTerminal) {
  if (!test::PcscStackAvailable()) GTEST_SKIP() << "pcscd or vsmartcard-vpcd not installed";
  test::PcscStack stack;
  ASSERT_TRUE(stack.ok()) << stack.error();
  StartProgram(R"(
    PUSHI 9
    PUSHL full
    SYSCALL StartTrace
    PUSHB 101
    STB.G $ComPort
wait:
    SYSCALL TestCard
    PUSHI 0x9000
    JNE wait
    LDS.G 0x2100
    SYSCALL CardReset
    ADJSP -2
    JMP traced
full:
    .byte "/dev/full"
traced:
)");
  Keys("q");
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  EXPECT_EQ(ReadFile(dir_ / "status"), "1\n");
  EXPECT_EQ(ReadFile(dir_ / "after"), ReadFile(dir_ / "before"));
  EXPECT_NE(Pane().find("Uncaught exception!"), std::string::npos) << Pane();
}

}  // namespace
}  // namespace kx
