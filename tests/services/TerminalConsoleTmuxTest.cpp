// End-to-end: the console driver runs in a tmux pane (a real terminal of 80 x 25); keys are
// sent as a user would type them and the pane is read back.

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

  // Starts the driver in a shell that records the terminal settings before and after it and
  // its exit status.
  void StartDriver() {
    const std::string driver = std::string(KX_BINARY_DIR) + "/tests/console_driver";
    const std::string d = dir_.string();
    const std::string script = "stty -g > " + d + "/before; KX_DRIVER_PIDFILE=" + d + "/pid " +
                               driver + "; echo \\$? > " + d + "/status; stty -g > " + d +
                               "/after.part; mv " + d + "/after.part " + d + "/after; sleep 600";
    Shell(Tmux("-f " + d + "/tmux.conf new-session -d -x 80 -y 25 \"sh -c '" + script + "'\""));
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

TEST_F(TmuxConsoleTest, ShowsColoursAndGlyphsAndEchoesKeyCodes) {
  StartDriver();
  const std::string pane = Pane();
  // Control bytes in cells appear as their glyphs: nothing cleared the line or rang a bell.
  EXPECT_EQ(pane.substr(0, pane.find('\n')), "REDYELLOW raw:\u263A\u2190[2J\u2022");
  const std::string colours = Pane("-e");
  EXPECT_NE(colours.find("\x1b[31m"), std::string::npos) << colours;  // console red
  EXPECT_NE(colours.find("\x1b[44m"), std::string::npos) << colours;  // console blue
  EXPECT_NE(colours.find("\x1b[93m"), std::string::npos) << colours;  // bright yellow

  Keys("a F1 S-F1 Up Down Left Right");
  ASSERT_TRUE(WaitFor([&] { return Pane().find("key 0127") != std::string::npos; })) << Pane();
  EXPECT_NE(Pane().find("ready\nkey 0061\nkey 0170\nkey 0370\nkey 0126\nkey 0128\nkey 0125\n"
                        "key 0127\n"),
            std::string::npos)
      << Pane();

  Keys("q");
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  EXPECT_EQ(ReadFile(dir_ / "status"), "0\n");
  EXPECT_EQ(ReadFile(dir_ / "after"), ReadFile(dir_ / "before"));  // terminal restored
  EXPECT_NE(Pane().find("key 0127"), std::string::npos);           // output stays visible
}

TEST_F(TmuxConsoleTest, TerminalIsRestoredWhenTerminated) {
  StartDriver();
  const int pid = std::stoi(ReadFile(dir_ / "pid"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  EXPECT_EQ(ReadFile(dir_ / "status"), std::to_string(128 + SIGTERM) + "\n");
  EXPECT_EQ(ReadFile(dir_ / "after"), ReadFile(dir_ / "before"));
}

}  // namespace
}  // namespace kx
