/*
 * Starts, drives and stops a private pcscd stack through scripts/pcsc-stack.sh, and talks to
 * kxvcard processes over Unix sockets. The constructor runs the script's start command and keeps
 * each NAME=VALUE it exports in env_. It sets ok_ only when all seven required names appear. The
 * accessors read env_ with at(), so they suit a stack whose ok() is true. The destructor ends
 * cards started here, runs the script's stop command and removes the process directory.
 */
#include "support/PcscStack.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace kx::test {

namespace {

// Single-quotes a string for the shell; each quote inside becomes '\'' so it's turns into
// 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command; returns its standard output, or nothing (error set) when it fails.
bool RunShell(const std::string& command, std::string& output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // Output is appended; the result is true only when the command exits with status 0.
  return ::pclose(pipe) == 0;
}

}  // namespace

std::string BuiltProgram(const std::string& name) {
  const char* bin = std::getenv("KX_BIN");
  // KX_BIN, when set, overrides the build directory compiled in as KX_BINARY_DIR.
  return std::string(bin != nullptr ? bin : KX_BINARY_DIR) + "/" + name;
}

bool PcscStackAvailable() {
  struct stat st {};
  return ::access("/usr/sbin/pcscd", X_OK) == 0 &&
         ::stat("/usr/lib/pcsc/drivers/serial/libifdvpcd.so", &st) == 0;
}

std::string PcscStack::Directory() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; the pid suffix gives each process its own directory, e.g.
  // /tmp/kx-pcsc-4242.
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kx-pcsc-" +
         std::to_string(::getpid());
}

std::string PcscStack::SocketPath() { return Directory() + "/run/pcscd.comm"; }

PcscStack::PcscStack(const std::vector<std::string>& cardOptions, int readers) {
  std::error_code ec;
  // Clears what an earlier stack of this process left; the error code absorbs a missing directory.
  std::filesystem::remove_all(Directory(), ec);
  std::string command =
      std::string("bash ") + Quote(std::string(KX_SOURCE_DIR) + "/scripts/pcsc-stack.sh") +
      " start --dir " + Quote(Directory()) + " --readers " + std::to_string(readers) +
      " --kxvcard " + Quote(BuiltProgram("kxvcard")) + " --";
  for (const std::string& option : cardOptions) {
    command += ' ';  // appended in two steps: GCC 12 at -O3 warns falsely on " " + Quote(...)
    command += Quote(option);
  }
  // Standard error joins the output, so a failed start puts the script's messages in error_.
  command += " 2>&1";
  std::string output;
  if (!RunShell(command, output)) {
    error_ = "pcsc-stack.sh start failed: " + output;
    return;
  }
  // Lines "export NAME='VALUE'" or "export NAME=VALUE".
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    // Example: export KX_VPCD_PORT='35963' gives the name KX_VPCD_PORT and the value 35963; lines
    // lacking the prefix or '=' are skipped, and only a matching pair of single quotes is
    // stripped.
    if (line.rfind("export ", 0) != 0) continue;
    line.erase(0, 7);
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    env_[line.substr(0, eq)] = value;
  }
  for (const char* name :
       {"PCSCLITE_CSOCK_NAME", "KX_PCSC_STACK_DIR", "KX_VPCD_PORT", "KX_VPCD_PORT2",
        "KX_PCSC_READER1", "KX_PCSC_READER2", "KX_VCARD_CONTROL"}) {
    if (!env_.count(name)) {
      error_ = std::string("pcsc-stack.sh did not print ") + name + ": " + output;
      return;
    }
  }
  ::setenv("PCSCLITE_CSOCK_NAME", env_["PCSCLITE_CSOCK_NAME"].c_str(), 1);
  ok_ = true;
}

PcscStack::~PcscStack() {
  for (pid_t pid : cards_) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // Stop runs only if start printed the stack directory; its output and result are ignored.
  if (env_.count("KX_PCSC_STACK_DIR")) {
    std::string output;
    RunShell("bash " + Quote(std::string(KX_SOURCE_DIR) + "/scripts/pcsc-stack.sh") + " stop " +
                 Quote(env_["KX_PCSC_STACK_DIR"]) + " 2>&1",
             output);
  }
  std::error_code ec;
  std::filesystem::remove_all(Directory(), ec);
}

// at() throws when the name is absent; atoi gives 0 for text that is not a number.
int PcscStack::port1() const { return std::atoi(env_.at("KX_VPCD_PORT").c_str()); }
int PcscStack::port2() const { return std::atoi(env_.at("KX_VPCD_PORT2").c_str()); }

std::string PcscStack::Card(const std::string& command) const {
  return Command(env_.at("KX_VCARD_CONTROL"), command);
}

void PcscStack::StartCard(int port, const std::vector<std::string>& options,
                          const std::string& control) {
  std::vector<std::string> args = {BuiltProgram("kxvcard"), "--port", std::to_string(port),
                                   "--control", control};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A failed spawn records no pid, yet the wait below still runs.
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
    cards_.push_back(pid);
  }
  // Waits up to 200 × 10 ms = 2 s for the control socket to appear, and returns either way.
  for (int i = 0; i < 200 && ::access(control.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PcscStack::StopPcscd() {
  std::FILE* pids = std::fopen((dir() + "/pids").c_str(), "r");
  if (pids == nullptr) return;
  char program[64];
  long pid = 0;
  // Each line gives a program name and a pid; the rest of the line is skipped, and %63s keeps the
  // name within the buffer.
  while (std::fscanf(pids, "%63s %ld%*[^\n]", program, &pid) == 2) {
    if (std::string(program) != "pcscd") continue;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    bool alive = true;
    // Probes with signal 0 every 10 ms, up to 500 times (5 s), before SIGKILL.
    for (int i = 0; i < 500 && alive; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      alive = ::kill(static_cast<pid_t>(pid), 0) == 0;
    }
    if (alive) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  std::fclose(pids);
}

std::string PcscStack::Command(const std::string& control, const std::string& command) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", control.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "error: socket";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "error: connect";
  }
  // One line each way: the command ends in a newline, and the reply is read byte by byte up to a
  // newline or end of stream, without the newline.
  const std::string line = command + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string reply;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  return reply;
}

}  // namespace kx::test
