/*
 * Generates the load program's assembly, assembles it and binds it to kxrun, starts one copy per
 * port, and collects the exits. It also pulls and reinserts simulated cards from a background
 * thread. A test calls BindLoadProgram, then StartRuns, optionally creates a CardMover, then
 * WaitRuns with a deadline, then stops the mover and reads each LoadRun's Output. Runs and waits
 * share only the LoadRun records: a pid of -1 marks a failed spawn and 0 marks a process already
 * reaped.
 */
#include "load/LoadProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "image/Bundle.h"
#include "support/ProgramFixture.h"
#include "toolchain/Assembler.h"

extern char** environ;

namespace kx::test {

std::string LoadProgramSource(int commands, OnFailure mode) {
  std::ostringstream s;
  // The command count and the mode are prepended as .equ constants, and the program branches on
  // Mode: 1 retries resets every 10 ms and recovers from 6792, 6793 and 6796, while 2 ends
  // normally after printing a bad status.
  s << ".equ Commands, " << commands << "\n.equ Mode, " << static_cast<int>(mode) << "\n";
  // The data length is (rnd & 0x7FFF) % 255 + 1, so 300 gives 46 and the range is 1 to 255. The
  // slice start is (rnd & 0xFF) + 1, so 1 to 256, and it stays within the 512-byte pool. Resets is
  // counted before the reset's status is checked, so failed retries are counted too. The printed
  // status is masked to 16 bits, so 0x6792 prints as 26514.
  s << R"(.memory 0x10000
.entry start
.equ Pool, 0x2100       ; S: 512 random bytes the command data are taken from
.equ Data, 0x2104       ; S: the command data, then the response
.equ Expect, 0x2108     ; S: the answer expected
.equ Key, 0x210C        ; S: 255 bytes of the port number
.equ Tmp, 0x2110        ; S
.equ Left, 0x2120       ; I: commands still to send
.equ Len, 0x2122        ; I: data length of this command
.equ Resets, 0x2124     ; I
.equ Failed, 0x2126     ; I: commands failed with a card status
.code
start:
    PUSHI 512
    STI.G Left
pool:
    PUSHI 1
    RND
    PUSHL 255
    ANDL
    L2I
    I2B
    LDS.G Tmp
    SFILL
    LDS.G Pool
    LDS.G Tmp
    LDS.G Pool
    SCAT
    LDI.G Left
    PUSHI 1
    SUBI
    STI.G Left
    LDI.G Left
    JNZ pool
    PUSHI 255
    LDB.G $ComPort
    LDS.G Key
    SFILL
    PUSHI Commands
    STI.G Left
reset:
    LDS.G Tmp
    SYSCALL CardReset
    STI.G Len
    LDI.G Resets
    INCI
    STI.G Resets
    LDI.G Len
    PUSHI 0x9000
    JEQ send
    PUSHI Mode
    PUSHI 1
    JEQ retry
    JMP failed
retry:
    PUSHL 10
    SYSCALL 192, 100
    ADJSP -4
    JMP reset
send:
    LDI.G Left
    JNZ build
    JMP done
build:
    RND
    PUSHL 0x7FFF
    ANDL
    PUSHL 255
    MODL
    L2I
    INCI
    STI.G Len
    LDS.G Pool
    RND
    PUSHL 0xFF
    ANDL
    L2I
    INCI
    LDI.G Len
    MID
    LDS.G Data
    SASSIGN
    LDS.G Data
    LDS.G Key
    LDI.G Len
    LEFT
    LDS.G Expect
    SXOR
    RND
    PUSHL 3
    ANDL
    L2I
    JZ extended
    PUSHB 0x80
    PUSHB 0xEE
    PUSHB 0
    PUSHB 0
    PUSHI 0
    LDS.G Data
    LDI.G Len
    CARDCMD 0x43, 6
    JMP check
extended:
    PUSHB 0x80
    PUSHB 0xEE
    PUSHB 0
    PUSHB 0
    PUSHI 0
    LDS.G Data
    LDI.G Len
    CARDCMD 0x83, 6
check:
    ADJSP -8
    LDI.G $SW1SW2
    PUSHI 0x9000
    JEQ compare
    JMP card_failed
compare:
    LDS.G Data
    LDS.G Expect
    SCMP
    JEQ good
    JMP mismatch
good:
    LDI.G Left
    PUSHI 1
    SUBI
    STI.G Left
    JMP send
card_failed:
    LDI.G $SW1SW2
    STI.G Len
    PUSHI Mode
    PUSHI 1
    JEQ recover
    JMP failed
recover:
    LDI.G Len
    PUSHI 0x6792
    JEQ counted
    LDI.G Len
    PUSHI 0x6793
    JEQ counted
    LDI.G Len
    PUSHI 0x6796
    JEQ counted
    JMP failed
counted:
    LDI.G Failed
    INCI
    STI.G Failed
    JMP reset
failed:
    ; "sw" and the status as a number
    PUSHI 0
    PUSHI 3
    PUSHL t_sw
    SYSCALL PrintString
    LDI.G Len
    I2L
    PUSHL 0xFFFF
    ANDL
    SYSCALL PrintLong
    SYSCALL PrintNewLine
    ADJSP -2
    PUSHI Mode
    PUSHI 2
    JEQ finish
    ERROR 1
mismatch:
    PUSHI 0
    PUSHI 8
    PUSHL t_mismatch
    SYSCALL PrintString
    SYSCALL PrintNewLine
    ADJSP -2
    ERROR 2
done:
    PUSHI 0
    PUSHI 5
    PUSHL t_done
    SYSCALL PrintString
    LDI.G Resets
    I2L
    SYSCALL PrintLong
    LDI.G Failed
    I2L
    SYSCALL PrintLong
    SYSCALL PrintNewLine
    ADJSP -2
finish:
    END
t_sw:
    .byte "sw "
t_mismatch:
    .byte "mismatch"
t_done:
    .byte "done "
.data 0x2000, 0xD000
.block 0x2000
    .long 0, 0x2800, 0xF000, 0xF000
.block 0x2800
    .long 0x8000C7FC
.eepr 0xF000, 0x1000
.block 0xF000
    .long 0x80000FFC
)";
  return s.str();
}

std::string BindLoadProgram(const std::string& dir, int commands, OnFailure mode,
                            std::string& error) {
  try {
    // Any exception from the assembler becomes the error text, and no executable path is returned.
    const Bytes bytes = Assemble(LoadProgramSource(commands, mode)).bundle.Serialize();
    std::ofstream(dir + "/load.kxb", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  } catch (const std::exception& e) {
    error = std::string("the load program does not assemble: ") + e.what();
    return std::string();
  }
  const std::string executable = dir + "/load";
  // kxbind's stderr goes to its stdout, so its messages appear in the test log; the error text
  // itself only says that kxbind failed.
  const std::string command = BinaryPath("kxbind") + " " + BinaryPath("kxrun") + " " + dir +
                              "/load.kxb -o " + executable + " 2>&1";
  if (std::system(command.c_str()) != 0) {
    error = "kxbind failed";
    return std::string();
  }
  return executable;
}

std::string LoadRun::Output() const {
  // Re-reads the whole file on each call; a missing file gives an empty string.
  std::ifstream in(outputPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<LoadRun> StartRuns(const std::string& executable, const std::vector<int>& ports,
                               const std::string& dir,
                               const std::map<std::string, std::string>& environment) {
  std::vector<LoadRun> runs;
  for (int port : ports) {
    LoadRun run;
    run.port = port;
    run.outputPath = dir + "/out" + std::to_string(port);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // Drops the inherited KXPORT and every name that the overrides will set, so each variable
      // appears once in the child's environment.
      if (name != "KXPORT" && environment.count(name) == 0) env.push_back(entry);
    }
    env.push_back("KXPORT=" + std::to_string(port));
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = executable;
    // posix_spawn takes non-const argv, so the path is copied into a local string first.
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, run.outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Stderr becomes a duplicate of stdout, so both streams go to the same output file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // On a failed spawn the run keeps pid -1 and status -1, and WaitRuns skips it.
    if (::posix_spawn(&run.pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) run.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    runs.push_back(run);
  }
  return runs;
}

// Polls every 5 ms with WNOHANG instead of blocking, so one hung run cannot delay reaping the
// others or the deadline check.
void WaitRuns(std::vector<LoadRun>& runs, std::chrono::steady_clock::time_point deadline) {
  std::size_t left = 0;
  for (const LoadRun& run : runs) left += run.pid > 0 ? 1 : 0;
  while (left > 0) {
    for (LoadRun& run : runs) {
      if (run.pid <= 0) continue;
      int status = 0;
      if (::waitpid(run.pid, &status, WNOHANG) != run.pid) continue;
      // A run ended by a signal gets -1, the same as a killed run.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      run.ended = std::chrono::steady_clock::now();
      run.pid = 0;
      --left;
    }
    if (left == 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // Runs still alive after the deadline are killed with SIGKILL and reaped; their status stays
      // -1 and their end time is never set.
      for (LoadRun& run : runs) {
        if (run.pid <= 0) continue;
        ::kill(run.pid, SIGKILL);
        ::waitpid(run.pid, nullptr, 0);
        run.pid = 0;
        run.killed = true;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

CardMover::CardMover(int readers, std::chrono::milliseconds minOut,
                     std::function<void(int, const std::string&)> tell)
    : readers_(readers), minOut_(minOut), tell_(std::move(tell)) {
  // The fields the thread reads are all set before this body runs, so the thread may start at
  // once.
  thread_ = std::thread([this] { Run(); });
}

void CardMover::Stop() {
  running_.store(false);
  // A second call finds the thread already joined and does nothing, so the destructor can call
  // Stop again safely.
  if (thread_.joinable()) thread_.join();
}

void CardMover::Run() {
  std::mt19937 random(std::random_device{}());
  // Readers are numbered from 1, so slot 0 of each vector is unused.
  std::vector<std::chrono::steady_clock::time_point> back(readers_ + 1);
  std::vector<bool> out(readers_ + 1, false);
  while (running_.load()) {
    // Waits 5 to 44 ms between rounds, and the tell callback runs on this thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    const auto now = std::chrono::steady_clock::now();
    for (int k = 1; k <= readers_; ++k) {
      if (out[k] && now >= back[k]) {
        tell_(k, "insert");
        out[k] = false;
      }
    }
    const int k = 1 + static_cast<int>(random() % readers_);
    if (out[k] || !running_.load()) continue;
    tell_(k, "remove");
    out[k] = true;
    // For example, with minOut 500 and a random 123, the card is reinserted on the first round at
    // least 623 ms later.
    back[k] = now + minOut_ + std::chrono::milliseconds(random() % 400);
    ++pulls_;
  }
  // Reinserts every card that is still out, so readers end with their cards in.
  for (int k = 1; k <= readers_; ++k) {
    if (out[k]) tell_(k, "insert");
  }
}

int LoadCommands(int full) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer, detected through the GCC macro or Clang's __has_feature, 2000 commands
  // become 200.
  return full / 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return full / 10;
#else
  return full;
#endif
#else
  return full;
#endif
}

}  // namespace kx::test
