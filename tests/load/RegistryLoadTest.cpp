// The registry store under many processes at once: sixteen processes set and read values of one
// key (the runtime's settings key) through kxreg and the runtime itself, and writers killed with
// SIGKILL in the middle of their writes never leave a half-written store.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "load/LoadProgram.h"
#include "support/PcscStack.h"
#include "support/ProgramFixture.h"
#include "toolchain/Assembler.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

constexpr char kKey[] = "Software\\Korvex\\QuillcardV8";
constexpr int kKxregWorkers = 12;
constexpr int kRuntimeWorkers = 4;
// Every value is long enough to span several writes of the file system's buffers.
const std::string kPad(300, 'x');

class RegistryLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kx-regload-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("KX_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
    ::unsetenv("KXPORT");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs a shell script in the background; its exit status comes from Wait.
  pid_t Start(const std::string& script) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string Kxreg() { return BuiltProgram("kxreg"); }
  // Reads a value through kxreg: its output, or "" when the read fails.
  static std::string Read(const std::string& name) {
    std::string out;
    FILE* pipe = ::popen((Kxreg() + " read '" + kKey + "' " + name + " 2>&1").c_str(), "r");
    char buffer[1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    return ::pclose(pipe) == 0 ? out : std::string();
  }

  std::string dir_;
};

TEST_F(RegistryLoad, SixteenProcessesSetAndReadOneKey) {
  const int rounds = LoadCommands(30);
  // Every value exists before the workers start, so that every read must find a whole one.
  for (int i = 0; i < kKxregWorkers; ++i) {
    ASSERT_EQ(std::system((Kxreg() + " set-string '" + kKey + "' v" + std::to_string(i) + " " +
                           std::to_string(i) + "-0-" + kPad)
                              .c_str()),
              0);
  }
  ASSERT_EQ(std::system((Kxreg() + " set-number '" + kKey + "' KXPORT 201").c_str()), 0);
  // A program that prints its reader port: the runtime reads KXPORT from the store at start.
  std::string error;
  const std::string source =
      ".code\n PUSHI 0\n LDB.G $ComPort\n B2I\n I2L\n SYSCALL PrintLong\n SYSCALL PrintNewLine\n"
      " ADJSP -2\n END\n";
  {
    const Bytes bytes = Assemble(WithStandardLayout(source)).bundle.Serialize();
    std::ofstream(dir_ + "/port.kxb", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_EQ(std::system((BuiltProgram("kxbind") + " " + BuiltProgram("kxrun") + " " + dir_ +
                         "/port.kxb -o " + dir_ + "/port")
                            .c_str()),
            0);

  std::vector<pid_t> workers;
  for (int i = 0; i < kKxregWorkers; ++i) {
    // Set the own value, read another worker's (a whole value of the form i-j-pad), and now
    // and then set KXPORT to 201 or 202.
    const std::string script =
        "kxreg='" + Kxreg() + "'; key='" + kKey + "'; pad='" + kPad + "'\n" + "for j in $(seq 1 " +
        std::to_string(rounds) + "); do\n" + "  \"$kxreg\" set-string \"$key\" v" +
        std::to_string(i) + " " + std::to_string(i) + "-$j-$pad || exit 1\n" + "  other=$(( (" +
        std::to_string(i) + " + j) % " + std::to_string(kKxregWorkers) + " ))\n" +
        "  got=$(\"$kxreg\" read \"$key\" v$other) || exit 2\n" +
        "  [[ $got =~ ^string\\ $other-[0-9]+-$pad$ ]] || { echo \"torn: $got\" >&2; exit 3; }\n" +
        "  if (( j % 4 == 0 )); then \"$kxreg\" set-number \"$key\" KXPORT $(( 201 + j % 8 / 4 ))"
        " || exit 4; fi\n" +
        "done\n";
    workers.push_back(Start(script));
  }
  for (int i = 0; i < kRuntimeWorkers; ++i) {
    const std::string script = "for j in $(seq 1 " + std::to_string(rounds) + "); do\n" +
                               "  got=$('" + dir_ + "/port' </dev/null) || exit 1\n" +
                               "  [[ $got =~ ^\\ *20[12]$ ]] || { echo \"port: $got\" >&2;"
                               " exit 2; }\n" +
                               "done\n";
    workers.push_back(Start(script));
  }
  for (std::size_t w = 0; w < workers.size(); ++w) EXPECT_EQ(Wait(workers[w]), 0) << "worker " << w;
  // No lost update: the last value of every writer is in the store.
  for (int i = 0; i < kKxregWorkers; ++i) {
    EXPECT_EQ(Read("v" + std::to_string(i)),
              "string " + std::to_string(i) + "-" + std::to_string(rounds) + "-" + kPad + "\n");
  }
}

TEST_F(RegistryLoad, WritersKilledInTheMiddleLeaveAWholeStore) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(
        std::system(
            (Kxreg() + " set-string '" + kKey + "' v" + std::to_string(i) + " 0-" + kPad).c_str()),
        0);
  }
  std::mt19937 random(std::random_device{}());
  std::vector<pid_t> writers;
  for (int i = 0; i < 8; ++i) {
    writers.push_back(Start("for j in $(seq 1 100000); do '" + Kxreg() + "' set-string '" + kKey +
                            "' v" + std::to_string(i) + " $j-" + kPad + " || exit 1; done"));
  }
  // Kill the writers' kxreg processes at random moments: the shell loop starts the next one.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int kills = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 5000));
    // The writer shell's child at this moment is the kxreg it started.
    const std::string writer = std::to_string(writers[random() % writers.size()]);
    std::ifstream children("/proc/" + writer + "/task/" + writer + "/children");
    long child = 0;
    if (children >> child && ::kill(static_cast<pid_t>(child), SIGKILL) == 0) ++kills;
  }
  for (pid_t pid : writers) ::kill(pid, SIGKILL);
  for (pid_t pid : writers) Wait(pid);
  EXPECT_GT(kills, 0);
  // Every value is whole: the old or a new one, never part of one.
  for (int i = 0; i < 8; ++i) {
    const std::string got = Read("v" + std::to_string(i));
    EXPECT_TRUE(got.size() > kPad.size() && got.rfind("string ", 0) == 0 &&
                got.compare(got.size() - kPad.size() - 1, kPad.size() + 1, kPad + "\n") == 0)
        << "v" << i << ": " << got;
  }
  // A write can still be made.
  EXPECT_EQ(std::system((Kxreg() + " set-string '" + kKey + "' after ok").c_str()), 0);
  EXPECT_EQ(Read("after"), "string ok\n");
  // Writers killed between their temporary file and its rename leave the temporary file behind.
  int leftovers = 0;
  for (const auto& entry :
       fs::directory_iterator(dir_ + "/registry/HKCU/Software/Korvex/QuillcardV8")) {
    leftovers += entry.path().filename().string().rfind(".values.", 0) == 0 ? 1 : 0;
  }
  std::printf("%d writers killed while they ran, %d left a temporary file\n", kills, leftovers);
}

}  // namespace
}  // namespace kx::test
