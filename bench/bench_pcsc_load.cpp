// Commands per second and the 50th/99th percentile round trip of 1, 4 and 8 runtimes at once,
// each its own process on its own reader of one private pcscd (8 vpcd readers, a kxvcard in each
// echoing the command's data), beside as many plain clients calling SCardTransmit on their own
// readers in the same run. A runtime here is a process with the runtime's reader stack (the
// command exchange with its card check, the PC/SC reader with its card watch); every command
// carries 1 to 255 random data bytes and its answer is checked.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "cardlayer/ProcessorCardInterface.h"
#include "readers/PcscApi.h"
#include "readers/PcscService.h"
#include "readers/ReaderFactory.h"

namespace {

constexpr int kReaders = 8;
constexpr int kCommands = 2000;  // per client and round
constexpr int kRounds = 3;       // alternating raw and runtime; the median round counts
constexpr int kWarmUp = 200;

std::string Run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string Value(const std::string& env, const std::string& name) {
  const std::string key = "export " + name + "=";
  const auto at = env.find(key);
  if (at == std::string::npos) return std::string();
  std::string value = env.substr(at + key.size(), env.find('\n', at) - at - key.size());
  if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
  return value;
}

// A command: 80 EE 00 00 Lc data Le, answered with the data XORed with the reader's key.
struct Command {
  std::vector<std::uint8_t> apdu;
  std::vector<std::uint8_t> expected;  // data and 90 00
};

Command MakeCommand(std::mt19937& random, std::uint8_t key) {
  const std::size_t length = 1 + random() % 255;
  Command c;
  c.apdu = {0x80, 0xEE, 0x00, 0x00, static_cast<std::uint8_t>(length)};
  for (std::size_t i = 0; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(random());
    c.apdu.push_back(b);
    c.expected.push_back(static_cast<std::uint8_t>(b ^ key));
  }
  c.apdu.push_back(static_cast<std::uint8_t>(length));
  c.expected.push_back(0x90);
  c.expected.push_back(0x00);
  return c;
}

std::uint8_t Key(int reader) { return static_cast<std::uint8_t>(0x40 + reader); }

// One client on reader `reader` (1-based): the round trip of each command in microseconds,
// written to fd. Exits non-zero when an answer is wrong.
[[noreturn]] void Client(bool runtime, int reader, const std::string& readerName, int fd) {
  std::vector<float> times;
  times.reserve(kCommands);
  std::mt19937 random(static_cast<unsigned>(reader * 7919 + (runtime ? 1 : 0)));
  int status = 0;
  try {
    kx::PcscService service;
    if (runtime) {
      kx::StandardReaderFactory factory(service);
      kx::ProcessorCardInterface interface(factory);
      interface.Port = 100 + reader;
      interface.ResetCard();
      for (int i = 0; i < kWarmUp + kCommands; ++i) {
        const Command c = MakeCommand(random, Key(reader));
        const auto start = std::chrono::steady_clock::now();
        std::copy(c.apdu.begin(), c.apdu.end(), interface.Buffer.begin());
        interface.Exchange(static_cast<std::uint16_t>(c.apdu.size()));
        const std::chrono::duration<float, std::micro> took =
            std::chrono::steady_clock::now() - start;
        if (interface.ResponseSize + 2u != c.expected.size() ||
            !std::equal(c.expected.begin(), c.expected.end() - 2, interface.Buffer.begin())) {
          throw kx::CommsException(0x6F00);
        }
        if (i >= kWarmUp) times.push_back(took.count());
      }
      interface.RemoveAllReaders();
    } else {
      service.PcscStartup();
      const kx::PcscApi& api = service.api();
      kx::PcscHandle card = 0;
      kx::PcscDword active = 0;
      if (api.SCardConnect(service.context(), readerName.c_str(), kx::kShareShared, kx::kProtocolT1,
                           &card, &active) != 0) {
        throw kx::CommsException(0x6791);
      }
      std::uint8_t receive[258];
      for (int i = 0; i < kWarmUp + kCommands; ++i) {
        const Command c = MakeCommand(random, Key(reader));
        const auto start = std::chrono::steady_clock::now();
        kx::PcscDword length = sizeof receive;
        if (api.SCardTransmit(card, api.g_rgSCardT1Pci, c.apdu.data(), c.apdu.size(), nullptr,
                              receive, &length) != 0) {
          throw kx::CommsException(0x6794);
        }
        const std::chrono::duration<float, std::micro> took =
            std::chrono::steady_clock::now() - start;
        if (length != c.expected.size() ||
            !std::equal(c.expected.begin(), c.expected.end(), receive)) {
          throw kx::CommsException(0x6F00);
        }
        if (i >= kWarmUp) times.push_back(took.count());
      }
      api.SCardDisconnect(card, kx::kLeaveCard);
    }
  } catch (const kx::CommsException& e) {
    std::fprintf(stderr, "bench_pcsc_load: client on reader %d failed with %04X\n", reader, e.sw());
    status = 1;
  }
  const auto bytes = static_cast<std::size_t>(times.size() * sizeof(float));
  if (::write(fd, times.data(), bytes) != static_cast<ssize_t>(bytes)) status = 1;
  ::_exit(status);
}

struct Figures {
  double perSecond = 0, p50 = 0, p99 = 0;
  bool ok = true;
};

// Runs `clients` clients at once, all of one kind; the figures over all their commands.
Figures Measure(bool runtime, int clients, const std::vector<std::string>& names) {
  std::vector<pid_t> pids;
  std::vector<int> fds;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 1; k <= clients; ++k) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      Client(runtime, k, names[k - 1], pipeFds[1]);
    }
    ::close(pipeFds[1]);
    pids.push_back(pid);
    fds.push_back(pipeFds[0]);
  }
  Figures f;
  std::vector<float> all;
  for (int fd : fds) {
    std::vector<float> times(kCommands);
    std::size_t got = 0;
    const std::size_t want = times.size() * sizeof(float);
    while (got < want) {
      const ssize_t n = ::read(fd, reinterpret_cast<char*>(times.data()) + got, want - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    all.insert(all.end(), times.begin(), times.begin() + static_cast<std::ptrdiff_t>(got / 4));
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) f.ok = false;
  }
  // The clients start apart by the cost of a fork and a reset; the rate counts the whole run.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (all.empty()) {
    f.ok = false;
    return f;
  }
  std::sort(all.begin(), all.end());
  f.perSecond = (clients * (kCommands + kWarmUp)) / took.count();
  f.p50 = all[all.size() / 2];
  f.p99 = all[all.size() * 99 / 100];
  return f;
}

// Each figure's median over the rounds.
Figures Median(std::vector<Figures> rounds) {
  auto median = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : rounds) values.push_back(f.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  Figures f;
  f.perSecond = median(&Figures::perSecond);
  f.p50 = median(&Figures::p50);
  f.p99 = median(&Figures::p99);
  return f;
}

}  // namespace

int main() {
  const std::string dir = "/tmp/kx-pcsc-load-bench-" + std::to_string(::getpid());
  const std::string script = std::string(KX_SOURCE_DIR) + "/scripts/pcsc-stack.sh";
  const std::string env =
      Run("bash '" + script + "' start --dir '" + dir + "' --readers " + std::to_string(kReaders) +
          " --kxvcard '" + KX_BINARY_DIR + "/kxvcard' -- --echo 41 2>&1");
  const std::string socket = Value(env, "PCSCLITE_CSOCK_NAME");
  if (socket.empty()) {
    std::fprintf(stderr, "bench_pcsc_load: the PC/SC stack did not start:\n%s", env.c_str());
    return 1;
  }
  ::setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
  const int firstPort = std::atoi(Value(env, "KX_VPCD_PORT").c_str());
  std::vector<std::string> names;
  std::vector<pid_t> cards;
  for (int k = 1; k <= kReaders; ++k) {
    names.push_back(Value(env, "KX_PCSC_READER" + std::to_string(k)));
    if (k == 1) continue;
    char key[3];
    std::snprintf(key, sizeof key, "%02X", Key(k));
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string program = std::string(KX_BINARY_DIR) + "/kxvcard";
      const std::string port = std::to_string(firstPort + k - 1);
      ::execl(program.c_str(), program.c_str(), "--port", port.c_str(), "--echo", key,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    cards.push_back(pid);
  }
  // Every card arrives at pcscd's next presence poll.
  ::sleep(2);

  int status = 0;
  std::printf(
      "Commands of 1..255 random bytes echoed by kxvcard through pcscd/vpcd, %d per\n"
      "client after %d to warm up, every answer checked; median of %d rounds\n",
      kCommands, kWarmUp, kRounds);
  std::printf("%-9s %-28s %-28s %s\n", "clients", "runtime: cmd/s  p50  p99 us",
              "raw:     cmd/s  p50  p99 us", "p50 ratio");
  for (int clients : {1, 4, 8}) {
    std::vector<Figures> raws, runtimes;
    for (int round = 0; round < kRounds; ++round) {
      raws.push_back(Measure(false, clients, names));
      runtimes.push_back(Measure(true, clients, names));
      if (!raws.back().ok || !runtimes.back().ok) status = 1;
    }
    const Figures raw = Median(raws), runtime = Median(runtimes);
    std::printf("%-9d %8.0f %7.1f %7.1f     %8.0f %7.1f %7.1f     %.3f\n", clients,
                runtime.perSecond, runtime.p50, runtime.p99, raw.perSecond, raw.p50, raw.p99,
                runtime.p50 / raw.p50);
  }
  for (pid_t pid : cards) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  Run("bash '" + script + "' stop '" + dir + "' 2>&1; rm -rf '" + dir + "'");
  return status;
}
