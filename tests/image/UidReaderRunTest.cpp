// uidreader end to end: the bound executable runs in a terminal (an 80x25 tmux pane) against a
// private pcscd with vpcd and the virtual contactless card; the pane, the exit status and
// UID.BIN are what a user would see.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/PcscStack.h"
#include "support/ProgramFixture.h"
#include "support/Shell.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kInsertPrompt = "Insert card in reader, or press any key to abort:";
const std::string kRemovePrompt = "Remove card from reader, or press any key to abort:";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Waits (generously: the machine may be busy) until the condition holds.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class UidReaderRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    char pattern[] = "/tmp/kxuid-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "run");
    socket_ = "kxuid-" + std::to_string(::getpid()) + "-" + dir_.filename().string();
    WriteFile(dir_ / "tmux.conf", "set -g status off\nset -g escape-time 0\n");
  }
  void TearDown() override {
    if (!socket_.empty()) Shell(Tmux("kill-server") + " 2>/dev/null");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Tmux(const std::string& args) const { return "tmux -L " + socket_ + " " + args; }

  // Starts uidreader in the pane, in the directory run/, with pcsc-lite's socket at `socket`.
  void Start(const std::string& socket) {
    const std::string d = dir_.string();
    WriteFile(dir_ / "session.sh", "cd " + d +
                                       "/run\n"
                                       "unset KXPORT KX_PCSC_LIBRARY\n"
                                       "export KX_REGISTRY_DIR=" +
                                       d + "/registry PCSCLITE_CSOCK_NAME='" + socket +
                                       "'\n"
                                       "sh -c 'echo $$ >" +
                                       d + "/pid; exec " + BinaryPath("uidreader") +
                                       "'\n"
                                       "echo $? >" +
                                       d + "/status.part; mv " + d + "/status.part " + d +
                                       "/status\n"
                                       "sleep 600\n");
    Shell(Tmux("-f " + d + "/tmux.conf new-session -d -x 80 -y 25 'sh " + d + "/session.sh'"));
  }
  std::string Pane() const { return Shell(Tmux("capture-pane -p") + " 2>/dev/null"); }
  // The pane's rows, trailing blank rows dropped.
  std::vector<std::string> Rows() const { return RowsOf(Pane()); }
  // The rows of a run that found the card at once: pcscd may see the card only after the
  // program looked, and then the insert prompt comes first (the rest is the same).
  std::vector<std::string> RowsAfterCardArrived() const {
    std::vector<std::string> rows = Rows();
    if (!rows.empty() && rows.front() == kInsertPrompt) rows.erase(rows.begin());
    return rows;
  }
  static std::vector<std::string> RowsOf(const std::string& pane) {
    std::vector<std::string> rows;
    std::istringstream in(pane);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    while (!rows.empty() && rows.back().find_first_not_of(' ') == std::string::npos)
      rows.pop_back();
    return rows;
  }
  bool PaneShows(const std::string& text) const {
    return WaitFor([&] { return Pane().find(text) != std::string::npos; });
  }
  std::optional<int> Status(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    if (!WaitFor([&] { return fs::exists(dir_ / "status"); }, limit)) return std::nullopt;
    return std::stoi(ReadFile(dir_ / "status"));
  }
  // CPU time the program used so far, in clock ticks.
  long CpuTicks() const {
    std::istringstream stat(ReadFile("/proc/" + ReadFile(dir_ / "pid").substr(0, 12) + "/stat"));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i) {
      if (i >= 14) ticks += std::stol(field);
    }
    return ticks;
  }
  fs::path File() const { return dir_ / "run/UID.BIN"; }

  fs::path dir_;
  std::string socket_;
};

// The private PC/SC stack with the virtual card; skips when pcscd or vpcd is missing.
#define START_STACK(stack, ...)                                                        \
  if (!PcscStackAvailable()) GTEST_SKIP() << "pcscd or vsmartcard-vpcd not installed"; \
  PcscStack stack{__VA_ARGS__};                                                        \
  ASSERT_TRUE(stack.ok()) << stack.error()

TEST_F(UidReaderRun, SevenByteUidIsShownAndStoredIn540Bytes) {
  START_STACK(stack);
  // An older, longer UID.BIN must not leave its tail behind.
  WriteFile(File(), std::string(1000, '\xAA'));
  Start(PcscStack::SocketPath());
  ASSERT_TRUE(PaneShows(kRemovePrompt)) << Pane();
  EXPECT_EQ(RowsAfterCardArrived(),
            (std::vector<std::string>{"", "UID : 04 A1 B2 C3 D4 E5 F6", "", "", kRemovePrompt}));
  const std::string expected =
      std::string("\x04\xA1\xB2\x9F\xC3\xD4\xE5\xF6\x04\x48", 10) + std::string(530, '\xFF');
  EXPECT_EQ(ReadFile(File()), expected);

  EXPECT_EQ(stack.Card("remove"), "ok");
  EXPECT_EQ(Status(), 0) << Pane();
}

TEST_F(UidReaderRun, FourByteUidIsAnsweredAndTheFileLeftAsItWas) {
  START_STACK(stack, {"--uid", "01020304"});
  WriteFile(File(), "older content");
  Start(PcscStack::SocketPath());
  ASSERT_TRUE(PaneShows(kRemovePrompt)) << Pane();
  EXPECT_EQ(RowsAfterCardArrived(),
            (std::vector<std::string>{"", "UID : 01 02 03 04", "", "UID <> 7 octets", "",
                                      kRemovePrompt}));
  EXPECT_EQ(ReadFile(File()), "older content");
  EXPECT_EQ(stack.Card("remove"), "ok");
  EXPECT_EQ(Status(), 0) << Pane();
}

TEST_F(UidReaderRun, WithoutPcscServiceOnlyTheMissingReaderIsReported) {
  Start((dir_ / "no-pcscd.comm").string());
  ASSERT_EQ(Status(), 0) << Pane();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"No card reader detected"}));
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(UidReaderRun, PromptsOnceForACardAndPollsUntilItArrives) {
  START_STACK(stack, {"--removed"});
  Start(PcscStack::SocketPath());
  ASSERT_TRUE(PaneShows(kInsertPrompt)) << Pane();
  // Waiting polls at a gentle pace: the program mostly sleeps.
  const long ticksBefore = CpuTicks();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(CpuTicks() - ticksBefore, sysconf(_SC_CLK_TCK) / 4);
  EXPECT_EQ(Occurrences(Pane(), kInsertPrompt), 1u);

  const auto inserted = Clock::now();
  EXPECT_EQ(stack.Card("insert"), "ok");
  ASSERT_TRUE(PaneShows(kRemovePrompt)) << Pane();
  EXPECT_LT(Clock::now() - inserted, std::chrono::seconds(5));
  EXPECT_EQ(Rows(), (std::vector<std::string>{kInsertPrompt, "", "UID : 04 A1 B2 C3 D4 E5 F6", "",
                                              "", kRemovePrompt}));
  EXPECT_EQ(stack.Card("remove"), "ok");
  EXPECT_EQ(Status(), 0) << Pane();
  EXPECT_EQ(ReadFile(File()).size(), 540u);
}

TEST_F(UidReaderRun, KeyPressAtThePromptEndsTheProgram) {
  START_STACK(stack, {"--removed"});
  Start(PcscStack::SocketPath());
  ASSERT_TRUE(PaneShows(kInsertPrompt)) << Pane();
  Shell(Tmux("send-keys x"));
  EXPECT_EQ(Status(), 0) << Pane();
  EXPECT_EQ(Rows(), (std::vector<std::string>{kInsertPrompt}));
  EXPECT_FALSE(fs::exists(File()));
}

}  // namespace
}  // namespace kx::test
