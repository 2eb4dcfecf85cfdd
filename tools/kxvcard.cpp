// kxvcard: a virtual contactless card for the vpcd reader driver. It connects to vpcd's card
// port, answers the reader's power and ATR requests, answers GET DATA UID (FF CA 00 00 Le) with
// its UID, and answers other APDUs from a table given by options or a script file. It can be
// inserted and removed while it runs, through a control socket or commands on standard input.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/support/ControlCommands.h"
#include "tools/support/HexText.h"
#include "tools/support/Installation.h"
#include "tools/support/ScriptLines.h"
#include "tools/support/VirtualCard.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kUsage[] =
    "Usage: kxvcard [OPTIONS]\n"
    "A virtual contactless card for the vpcd PC/SC reader driver (vsmartcard-vpcd).\n"
    "It connects to vpcd's card port and answers GET DATA UID (FF CA 00 00 Le) with its UID\n"
    "and other APDUs from its table; anything else gets 6D 00.\n"
    "\n"
    "Options:\n"
    "  --port PORT        vpcd card port (default 35963)\n"
    "  --host HOST        vpcd host (default 127.0.0.1)\n"
    "  --atr HEX          the card's ATR (default: a PC/SC contactless ATR)\n"
    "  --uid HEX          the card's UID, 1 to 10 bytes (default 04 A1 B2 C3 D4 E5 F6)\n"
    "  --apdu CMD:RESP    answer the command CMD with RESP (hex; RESP may be 'hang': never\n"
    "                     answer); repeatable, later entries replace earlier ones\n"
    "  --echo HEX         answer every command with INS EE (short or extended) with its\n"
    "                     data, each byte XORed with the byte HEX, and 90 00\n"
    "  --script FILE      read settings from FILE, one per line: 'atr HEX', 'uid HEX',\n"
    "                     'apdu CMD : RESP', 'echo HEX'; '#' starts a comment\n"
    "  --control PATH     listen for commands on a Unix socket at PATH (removed at exit)\n"
    "  --stdin            read commands from standard input (end of input quits)\n"
    "  --removed          start with the card removed\n"
    "  --verbose          report insertion, removal and every APDU on standard error\n"
    "  --help             show this help\n"
    "  --version          print the version of kxvcard\n"
    "\n"
    "Commands (one per line; each is answered 'ok' or 'error: ...'):\n"
    "  insert | remove | status | quit | uid HEX | atr HEX | apdu CMD : RESP | echo HEX\n"
    "\n"
    "Hex bytes may be separated by spaces. Exit status: 0 after quit or a signal, 1 on errors.\n";

// The default ATR: a PC/SC part 3 contactless storage card (ISO 14443 A), T=1.
const char kDefaultAtr[] = "3B8F8001804F0CA000000306030001000000006A";
const char kDefaultUid[] = "04A1B2C3D4E5F6";
constexpr int kDefaultPort = 35963;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

using kx::tools::Hex;
using kx::tools::ParseHex;
using kx::tools::Trim;
using Card = kx::tools::VirtualCard;
using Response = kx::tools::VirtualCard::Response;

bool LoadScript(const std::string& path, Card& card) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "kxvcard: %s: cannot open the script: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  const std::string error =
      kx::tools::ApplyScript(in, [&](const std::string& line) { return card.Line(line); });
  if (!error.empty()) {
    std::fprintf(stderr, "kxvcard: %s:%s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

// The connection to vpcd: one message is a 2-byte big-endian length and its payload.
class VpcdLink {
 public:
  VpcdLink(std::string host, int port) : host_(std::move(host)), port_(port) {}
  ~VpcdLink() { Close(); }

  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }

  // One attempt; false when vpcd does not accept (yet).
  bool Connect() {
    if (fd_ >= 0) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port_);
    if (::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found) != 0) return false;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        fd_ = fd;
        break;
      }
      ::close(fd);
    }
    ::freeaddrinfo(found);
    in_.clear();
    return fd_ >= 0;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
  }

  // Reads what is there; false when vpcd closed the connection.
  bool Read() {
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    // Without re-arming quick acknowledgements every answer waits for a delayed ACK.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    in_.insert(in_.end(), buf, buf + n);
    return true;
  }

  // The next complete message, if one has arrived.
  std::optional<Bytes> Next() {
    if (in_.size() < 2) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(in_[0]) << 8 | in_[1];
    if (in_.size() < 2 + length) return std::nullopt;
    Bytes message(in_.begin() + 2, in_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    in_.erase(in_.begin(), in_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    return message;
  }

  // Sends length and payload in one write.
  bool Send(const Bytes& payload) {
    if (payload.size() > 0xFFFF) return false;
    Bytes frame;
    frame.reserve(payload.size() + 2);
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  std::string host_;
  int port_;
  int fd_ = -1;
  Bytes in_;
};

class Program {
 public:
  Program(Card& card, VpcdLink& link, bool verbose) : card_(card), link_(link), verbose_(verbose) {}

  bool inserted = true;
  bool quit = false;

  void Note(const char* format, const std::string& text = std::string()) {
    if (verbose_) {
      std::fprintf(stderr, "kxvcard: ");
      std::fprintf(stderr, format, text.c_str());
      std::fputc('\n', stderr);
    }
  }

  // Handles one message from vpcd.
  void OnMessage(const Bytes& message) {
    if (message.size() == 1) {
      // Controls: 0 power off, 1 power on, 2 reset (no reply), 4 get ATR.
      if (message[0] == 4) link_.Send(card_.atr);
      return;
    }
    if (message.empty()) return;
    const Response response = card_.Answer(message);
    Note("<- %s", Hex(message));
    if (response.hang) {
      Note("-> (no answer)");
      return;
    }
    Note("-> %s", Hex(response.bytes));
    link_.Send(response.bytes);
  }

  // Runs one command line; returns the reply.
  std::string OnCommand(const std::string& raw) {
    const std::string line = Trim(raw);
    const auto space = line.find_first_of(" \t");
    const std::string keyword = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (keyword == "insert") {
      inserted = true;
      link_.Connect();
      Note("inserted");
      return "ok";
    }
    if (keyword == "remove") {
      inserted = false;
      link_.Close();
      Note("removed");
      return "ok";
    }
    if (keyword == "status")
      return inserted ? (link_.connected() ? "inserted" : "waiting") : "removed";
    if (keyword == "quit") {
      quit = true;
      return "ok";
    }
    if (keyword.empty()) return "error: empty command";
    const std::string error = card_.Setting(keyword, rest);
    return error.empty() ? "ok" : "error: " + error;
  }

 private:
  Card& card_;
  VpcdLink& link_;
  bool verbose_;
};

bool ParsePort(const char* text, int& port) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Card card;
  card.atr = *ParseHex(kDefaultAtr);
  card.uid = *ParseHex(kDefaultUid);
  std::string host = "127.0.0.1";
  int port = kDefaultPort;
  std::string controlPath;
  bool useStdin = false;
  bool startRemoved = false;
  bool verbose = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kxvcard: %s needs %s (see --help)\n", arg.c_str(), what);
        std::exit(1);
      }
      return argv[++i];
    };
    std::string error;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      return kx::tools::PrintVersion("kxvcard");
    } else if (arg == "--port") {
      const char* text = value("a port number");
      if (!ParsePort(text, port)) error = std::string("bad port '") + text + "'";
    } else if (arg == "--host") {
      host = value("a host name");
    } else if (arg == "--atr") {
      error = card.Setting("atr", value("hex bytes"));
    } else if (arg == "--uid") {
      error = card.Setting("uid", value("hex bytes"));
    } else if (arg == "--apdu") {
      error = card.Setting("apdu", value("CMD:RESP"));
    } else if (arg == "--echo") {
      error = card.Setting("echo", value("a hex byte"));
    } else if (arg == "--script") {
      if (!LoadScript(value("a file"), card)) return 1;
    } else if (arg == "--control") {
      controlPath = value("a socket path");
    } else if (arg == "--stdin") {
      useStdin = true;
    } else if (arg == "--removed") {
      startRemoved = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      error = "unknown option '" + arg + "'";
    }
    if (!error.empty()) {
      std::fprintf(stderr, "kxvcard: %s (see --help)\n", error.c_str());
      return 1;
    }
  }

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  kx::tools::ControlCommands commands("kxvcard", controlPath, useStdin);
  if (!commands.ok()) return 1;

  VpcdLink link(host, port);
  Program program(card, link, verbose);
  program.inserted = !startRemoved;

  int status = 0;
  while (!g_stop && !program.quit) {
    if (program.inserted && !link.connected() && link.Connect()) program.Note("connected");
    std::vector<pollfd> fds;
    if (link.connected()) fds.push_back({link.fd(), POLLIN, 0});
    commands.AddTo(fds);
    // While waiting for vpcd to accept, retry every 50 ms.
    const int timeout = program.inserted && !link.connected() ? 50 : -1;
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kxvcard: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    if (link.connected() && fds[0].revents != 0) {
      if (!link.Read()) {
        // vpcd went away (pcscd stopped): wait for it to come back.
        link.Close();
        program.Note("vpcd closed the connection");
      }
      while (link.connected()) {
        std::optional<Bytes> message = link.Next();
        if (!message) break;
        program.OnMessage(*message);
      }
    }
    const bool inputOpen =
        commands.Serve(fds, [&](const std::string& line) { return program.OnCommand(line); });
    if (!inputOpen) program.quit = true;  // end of standard input
  }
  commands.Close();
  return status;
}
