// Many runtimes at once on the simulated readers: eight kxsim processes on ports 201..204 (T=0
// and T=1 contact cards) and 251..254 (contactless cards), each answering the load program's
// commands with the data XORed with its port, and eight runtimes, one per port. Then the same
// with cards pulled and put back at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "load/LoadProgram.h"
#include "support/PcscStack.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

// Each entry is one simulator and one runtime; every port is at most 255, so it fits in one byte
// and in the two hex digits of its echo key.
const int kPorts[] = {201, 202, 203, 204, 251, 252, 253, 254};
// T=1, IFSC 32 (commands over 32 bytes are chained).
const char kT1Atr[] = "3B 80 81 31 20 45 55";

// Starts one kxsim per port before each test and waits until each one's server path exists. Tests
// then bind the load program and run it against the simulators.
class KxsimLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kx-simload-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("KXIPC_DIR", dir_.c_str(), 1);
    ::setenv("KX_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
    for (int port : kPorts) {
      char key[3];
      // The key is the port in two hex digits, for example 201 gives "C9" and 254 gives "FE"; the
      // buffer of 3 holds exactly two digits and the terminator.
      std::snprintf(key, sizeof key, "%02X", port);
      std::vector<std::string> args = {
          BuiltProgram("kxsim"), "--port",     std::to_string(port), "--echo", key,
          "--control",           Control(port)};
      // Only ports 202 and 204 get the T=1 ATR with IFSC 32; the other simulators keep kxsim's
      // default ATR.
      if (port == 202 || port == 204) {
        args.push_back("--atr");
        args.push_back(kT1Atr);
      }
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      // The pids are kept so that TearDown can stop and reap every simulator that started, even
      // when SetUp fails on a later port.
      sims_.push_back(pid);
    }
    for (int port : kPorts) {
      const fs::path server =
          dir_ + "/Korvex IFD%2FICC IPC on COM" + std::to_string(port) + " Server";
      // Polls for up to 500 × 10 ms, that is 5 s per port, until both the server path and the
      // control path exist; only the server path is asserted afterwards.
      for (int i = 0; i < 500 && !(fs::exists(server) && fs::exists(Control(port))); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(fs::exists(server)) << "kxsim " << port << " did not start";
    }
  }
  void TearDown() override {
    // Each simulator gets SIGTERM and is reaped with waitpid, so no child outlives the test and
    // the directory can be removed.
    for (pid_t pid : sims_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Passed to kxsim with --control; the card mover writes "remove" and "insert" to this path.
  std::string Control(int port) const { return dir_ + "/ctl" + std::to_string(port); }
  // Uses EXPECT rather than ASSERT because the helper returns a value; callers assert that the
  // path is non-empty.
  std::string Bind(int commands, OnFailure mode) {
    std::string error;
    const std::string executable = BindLoadProgram(dir_, commands, mode, error);
    EXPECT_FALSE(executable.empty()) << error;
    return executable;
  }

  std::string dir_;
  std::vector<pid_t> sims_;
};

// Parses the first "done RESETS FAILED" in the output; returns false if it is absent or if either
// number fails to parse.
bool Done(const std::string& output, long& resets, long& failed) {
  const auto at = output.find("done ");
  return at != std::string::npos &&
         std::sscanf(output.c_str() + at, "done %ld %ld", &resets, &failed) == 2;
}

TEST_F(KxsimLoad, EightRuntimesEachOnItsOwnSimulator) {
  const int commands = LoadCommands(2000);
  // Strict mode makes any bad status or mismatch end a runtime with a non-zero exit, so status 0
  // and FAILED 0 together mean every command matched.
  const std::string executable = Bind(commands, OnFailure::kStrict);
  ASSERT_FALSE(executable.empty());
  const auto start = std::chrono::steady_clock::now();
  std::vector<LoadRun> runs =
      StartRuns(executable, std::vector<int>(std::begin(kPorts), std::end(kPorts)), dir_);
  WaitRuns(runs, start + std::chrono::seconds(150));
  for (const LoadRun& run : runs) {
    long resets = 0, failed = 0;
    EXPECT_FALSE(run.killed) << "port " << run.port << " still ran at the deadline";
    EXPECT_EQ(run.status, 0) << "port " << run.port << ": " << run.Output();
    EXPECT_TRUE(Done(run.Output(), resets, failed)) << run.Output();
    EXPECT_EQ(failed, 0);
  }
  std::printf("%zu runtimes x %d commands in %.1f s\n", runs.size(), commands,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

TEST_F(KxsimLoad, CardsPulledAndPutBackWhileEightRuntimesRun) {
  const int commands = LoadCommands(2000);
  const std::string executable = Bind(commands, OnFailure::kRecover);
  ASSERT_FALSE(executable.empty());
  const auto start = std::chrono::steady_clock::now();
  std::vector<LoadRun> runs =
      StartRuns(executable, std::vector<int>(std::begin(kPorts), std::end(kPorts)), dir_);
  // The mover's reader numbers are 1-based, so k = 1 drives port 201 and k = 8 drives port 254.
  // With minOut 0, a pulled card comes back after a random 0 to 399 ms.
  CardMover mover(8, std::chrono::milliseconds(0), [this](int k, const std::string& command) {
    PcscStack::Command(Control(kPorts[k - 1]), command);
  });
  WaitRuns(runs, start + std::chrono::seconds(180));
  // Stop is called only after all runs have ended or been killed; it also reinserts every card
  // that is still out.
  mover.Stop();
  long allFailed = 0;
  for (const LoadRun& run : runs) {
    long resets = 0, failed = 0;
    EXPECT_FALSE(run.killed) << "port " << run.port << " still ran at the deadline";
    EXPECT_EQ(run.status, 0) << "port " << run.port << ": " << run.Output();
    EXPECT_TRUE(Done(run.Output(), resets, failed)) << run.Output();
    allFailed += failed;
  }
  // Recover mode turns a pulled-card status into a counted failure and a reset. At least one
  // counted failure shows that a pull actually hit a command in flight.
  EXPECT_GT(allFailed, 0) << "no removal hit a command";
  std::printf("%d pulls, %ld commands failed and were sent again after a reset\n", mover.pulls(),
              allFailed);
}

}  // namespace
}  // namespace kx::test
