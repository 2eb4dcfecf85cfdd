// Many runtimes at once on one private pcscd, one runtime per reader: eight readers (four vpcd
// entries), each with its own kxvcard answering the load program's commands with the data XORed
// with the reader's port, so an answer that reached the wrong program or the wrong command
// fails the check. Then the same with cards pulled and put back at random moments, and with
// pcscd stopped in the middle.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/Codes.h"
#include "load/LoadProgram.h"
#include "readers/CardReaderManager.h"
#include "readers/PcscReader.h"
#include "readers/PcscService.h"
#include "support/PcscStack.h"
#include "support/StatusWord.h"

namespace kx::test {
namespace {

constexpr int kReaders = 8;

class PcscLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PcscStackAvailable()) GTEST_SKIP() << "pcscd or vsmartcard-vpcd not installed";
    char pattern[] = "/tmp/kx-load-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("KX_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
    // Reader k answers with its port's number: 100 + k.
    stack_ = std::make_unique<PcscStack>(std::vector<std::string>{"--echo", Key(1)}, kReaders);
    ASSERT_TRUE(stack_->ok()) << stack_->error();
    for (int k = 2; k <= kReaders; ++k) {
      controls_.push_back(dir_ + "/card" + std::to_string(k));
      stack_->StartCard(stack_->port(k), {"--echo", Key(k)}, controls_.back());
    }
    WaitForCards();
  }
  // The runtimes start only once pcscd has seen a card in every reader: on a loaded machine
  // its presence poll may lag the cards' start by seconds.
  void WaitForCards() {
    PcscService service;
    StandardReaderFactory factory{service};
    ProcessorCardReaderManager manager{factory};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int k = 1; k <= kReaders; ++k) {
      std::uint16_t sw = 0;
      do {
        sw = SwOf([&] { manager.GetReader(100 + k)->CheckCard(); });
        if (sw != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } while (sw != 0 && std::chrono::steady_clock::now() < deadline);
      ASSERT_EQ(sw, 0) << "no card seen in reader " << k;
    }
  }
  void TearDown() override {
    stack_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string Key(int k) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", 100 + k);
    return text;
  }
  // Sends a command to the card of reader k.
  std::string Card(int k, const std::string& command) {
    return k == 1 ? stack_->Card(command) : PcscStack::Command(controls_[k - 2], command);
  }
  static std::vector<int> Ports() {
    std::vector<int> ports;
    for (int k = 1; k <= kReaders; ++k) ports.push_back(100 + k);
    return ports;
  }
  std::string Bind(int commands, OnFailure mode) {
    std::string error;
    const std::string executable = BindLoadProgram(dir_, commands, mode, error);
    EXPECT_FALSE(executable.empty()) << error;
    return executable;
  }

  std::string dir_;
  std::unique_ptr<PcscStack> stack_;
  std::vector<std::string> controls_;
};

// Parses "done RESETS FAILED"; false when the output has no such line.
bool Done(const std::string& output, long& resets, long& failed) {
  const auto at = output.find("done ");
  return at != std::string::npos &&
         std::sscanf(output.c_str() + at, "done %ld %ld", &resets, &failed) == 2;
}

TEST_F(PcscLoad, EightRuntimesEachOnItsOwnReader) {
  const int commands = LoadCommands(2000);
  const std::string executable = Bind(commands, OnFailure::kStrict);
  ASSERT_FALSE(executable.empty());
  const auto start = std::chrono::steady_clock::now();
  std::vector<LoadRun> runs = StartRuns(executable, Ports(), dir_);
  WaitRuns(runs, start + std::chrono::seconds(120));
  for (const LoadRun& run : runs) {
    long resets = 0, failed = 0;
    EXPECT_FALSE(run.killed) << "port " << run.port << " still ran at the deadline";
    EXPECT_EQ(run.status, 0) << "port " << run.port << ": " << run.Output();
    EXPECT_TRUE(Done(run.Output(), resets, failed)) << run.Output();
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(failed, 0);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d runtimes x %d commands in %.1f s\n", kReaders, commands, seconds);
}

// The check of the program catches an answer meant for another reader: the card of reader 3
// answers as reader 4's would.
TEST_F(PcscLoad, AnAnswerForAnotherReaderIsCaught) {
  ASSERT_EQ(Card(3, "echo " + Key(4)), "ok");
  const std::string executable = Bind(50, OnFailure::kStrict);
  ASSERT_FALSE(executable.empty());
  std::vector<LoadRun> runs = StartRuns(executable, Ports(), dir_);
  WaitRuns(runs, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  for (const LoadRun& run : runs) {
    if (run.port == 103) {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.Output().find("mismatch"), std::string::npos) << run.Output();
    } else {
      EXPECT_EQ(run.status, 0) << "port " << run.port << ": " << run.Output();
    }
  }
}

TEST_F(PcscLoad, CardsPulledAndPutBackWhileEightRuntimesRun) {
  const int commands = LoadCommands(2000);
  const std::string executable = Bind(commands, OnFailure::kRecover);
  ASSERT_FALSE(executable.empty());
  const auto start = std::chrono::steady_clock::now();
  std::vector<LoadRun> runs = StartRuns(executable, Ports(), dir_);
  // Cards stay out at least 500 ms, so that pcscd's presence poll (every 400 ms) sees every
  // removal. (A card out and back within one poll fails the exchange in the driver without pcscd
  // ever reporting a removal: PC/SC says only "not transacted", a plain PC/SC error.)
  CardMover mover(kReaders, std::chrono::milliseconds(500),
                  [this](int k, const std::string& command) { Card(k, command); });
  WaitRuns(runs, start + std::chrono::seconds(180));
  mover.Stop();
  long allFailed = 0;
  for (const LoadRun& run : runs) {
    long resets = 0, failed = 0;
    EXPECT_FALSE(run.killed) << "port " << run.port << " still ran at the deadline";
    // Only the statuses of a card that left make a command fail; the program then resets.
    EXPECT_EQ(run.status, 0) << "port " << run.port << ": " << run.Output();
    EXPECT_TRUE(Done(run.Output(), resets, failed)) << run.Output();
    allFailed += failed;
  }
  const int pulls = mover.pulls();
  EXPECT_GT(pulls, 0);
  EXPECT_GT(allFailed, 0) << "no removal hit a command";
  std::printf("%d pulls, %ld commands failed and were sent again after a reset\n", pulls,
              allFailed);
}

TEST_F(PcscLoad, PcscdStoppedWhileEightRuntimesRun) {
  const std::string executable = Bind(30000, OnFailure::kReport);
  ASSERT_FALSE(executable.empty());
  std::vector<LoadRun> runs = StartRuns(executable, Ports(), dir_);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto stopped = std::chrono::steady_clock::now();
  stack_->StopPcscd();
  WaitRuns(runs, stopped + std::chrono::seconds(20));
  for (const LoadRun& run : runs) {
    EXPECT_FALSE(run.killed) << "port " << run.port << " still ran 20 s after pcscd stopped";
    EXPECT_EQ(run.status, 0) << "port " << run.port << ": " << run.Output();
    const std::string output = run.Output();
    const auto at = output.find("sw ");
    ASSERT_NE(at, std::string::npos) << output;
    const auto sw = static_cast<std::uint16_t>(std::strtol(output.c_str() + at + 3, nullptr, 10));
    // What pcsc-lite reports once its daemon is gone, by the moment: the broken link (a
    // communication error on a T=1 card), no service, or a result the reader does not list.
    EXPECT_TRUE(sw == swT1Error || sw == swNoPcscDriver || sw == swPcscError)
        << "port " << run.port << ": " << output;
    std::printf(
        "port %d: sw %04X, %lld ms after the stop began\n", run.port, sw,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(run.ended - stopped).count()));
  }
}

}  // namespace
}  // namespace kx::test
