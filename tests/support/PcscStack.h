// A private PC/SC stack for end-to-end tests: scripts/pcsc-stack.sh starts pcscd in its own
// mount namespace with one vpcd entry on free ports (two readers) and kxvcard as the card of the
// first reader; the stack is stopped when the object goes. The client environment
// (PCSCLITE_CSOCK_NAME) is set in this process. Each process has its own directory and every
// stack its own ports, so tests run in parallel. pcsc-lite reads the socket path once per
// process, so every stack of one process uses the same directory.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kx::test {

// True when pcscd and the vpcd driver are installed; tests skip the real stack otherwise.
bool PcscStackAvailable();

class PcscStack {
 public:
  // cardOptions go to the first reader's kxvcard (for example {"--uid", "0102"}). readers: an
  // even number of readers, 2 to 16 (pcsc-stack.sh --readers).
  explicit PcscStack(const std::vector<std::string>& cardOptions = {}, int readers = 2);
  ~PcscStack();
  PcscStack(const PcscStack&) = delete;
  PcscStack& operator=(const PcscStack&) = delete;

  // False when the stack failed to start; error() says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& reader1() const { return env_.at("KX_PCSC_READER1"); }
  const std::string& reader2() const { return env_.at("KX_PCSC_READER2"); }
  int port1() const;
  int port2() const;
  // Reader k (1..readers): its PC/SC name and its card port.
  const std::string& reader(int k) const { return env_.at("KX_PCSC_READER" + std::to_string(k)); }
  int port(int k) const { return port1() + k - 1; }
  const std::string& dir() const { return env_.at("KX_PCSC_STACK_DIR"); }

  // The directory of this process's stacks, and pcscd's socket in it.
  static std::string Directory();
  static std::string SocketPath();

  // Sends a command to the first reader's card ("remove", "insert", "apdu 00B0:9000", ...) and
  // returns its reply.
  std::string Card(const std::string& command) const;

  // Starts another kxvcard (for the second reader, port2()); stopped with the stack.
  void StartCard(int port, const std::vector<std::string>& options, const std::string& control);
  // Sends a command to a card started with StartCard.
  static std::string Command(const std::string& control, const std::string& command);

  // Stops pcscd alone (SIGTERM, then SIGKILL after 5 s), leaving the cards running.
  void StopPcscd();

 private:
  bool ok_ = false;
  std::string error_;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> cards_;
};

// Path of a built program of the project (kxvcard, ...).
std::string BuiltProgram(const std::string& name);

}  // namespace kx::test
