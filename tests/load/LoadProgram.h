// The program the load tests run in many runtimes at once, and the runner that starts them.
//
// The program sends `commands` commands CLA 80 INS EE with random data of a random length (1 to
// 255 bytes, a quarter of them as extended APDUs where the protocol is not T=0) and Le = that
// length to the card of its port (ComPort, from KXPORT); the card answers with the data XORed with
// the port number (kxvcard and kxsim --echo), and the program checks every byte and the status 90
// 00. It prints "done RESETS FAILED" at the end and exits 0. What a failed command does depends on
// the mode:
//   kStrict:  any failure prints "sw NNNN" and stops with P-code error 1 (exit status 1);
//   kRecover: swNoCardInReader, swCardPulled and swCardNotReset count as FAILED and send the
//             program back to resetting the card (every 10 ms until a reset works); any other
//             status stops it as in kStrict;
//   kReport:  any failure prints "sw NNNN" and ends the program normally.
// A wrong answer prints "mismatch" and stops with P-code error 2.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kx::test {

enum class OnFailure { kStrict = 0, kRecover = 1, kReport = 2 };

std::string LoadProgramSource(int commands, OnFailure mode);

// The program assembled and bound to kxrun in `dir`; the executable's path (empty on failure,
// with the reason in `error`).
std::string BindLoadProgram(const std::string& dir, int commands, OnFailure mode,
                            std::string& error);

// One runtime started on a port.
struct LoadRun {
  int port = 0;
  pid_t pid = -1;
  std::string outputPath;
  int status = -1;      // exit status, -1 when it did not exit normally
  bool killed = false;  // still running at the deadline
  std::chrono::steady_clock::time_point ended;
  std::string Output() const;
};

// Starts the executable once per port, each with KXPORT set, standard input /dev/null and its
// output in a file of `dir`; `environment` adds variables.
std::vector<LoadRun> StartRuns(const std::string& executable, const std::vector<int>& ports,
                               const std::string& dir,
                               const std::map<std::string, std::string>& environment = {});

// Waits for every run until the deadline; runs still going then are killed (and marked).
void WaitRuns(std::vector<LoadRun>& runs, std::chrono::steady_clock::time_point deadline);

// Pulls the card of a random reader (1..readers) every 5 to 45 ms and puts it back at a random
// moment between minOut and minOut + 400 ms later, from a thread of its own, until Stop; then
// every card is back. tell(k, "remove" or "insert") moves the card of reader k.
class CardMover {
 public:
  CardMover(int readers, std::chrono::milliseconds minOut,
            std::function<void(int, const std::string&)> tell);
  ~CardMover() { Stop(); }
  void Stop();
  int pulls() const { return pulls_.load(); }

 private:
  void Run();

  int readers_;
  std::chrono::milliseconds minOut_;
  std::function<void(int, const std::string&)> tell_;
  std::atomic<bool> running_{true};
  std::atomic<int> pulls_{0};
  std::thread thread_;
};

// The number of commands per runtime: the full count in optimised builds, a tenth under the
// sanitizers.
int LoadCommands(int full);

}  // namespace kx::test
