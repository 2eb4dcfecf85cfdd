// kxsim: the card simulator. It serves the simulated reader of one port (201..204 contact,
// 251..254 contactless) over the IPC socket and flag files the runtime looks for, and plays a
// contact card (ATR, T=0 or T=1) or a contactless ISO/IEC 14443 type A card (UID, ATQA, SAK,
// ATS), answering APDUs from a table. The card is inserted and removed on command; faults can
// be injected; every request and reply can be logged.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "ipc/AsciiName.h"
#include "ipc/EventSemaphore.h"
#include "ipc/IpcException.h"
#include "ipc/IpcInstance.h"
#include "ipc/IpcPaths.h"
#include "protocol/Atr.h"
#include "tools/support/ControlCommands.h"
#include "tools/support/HexText.h"
#include "tools/support/Installation.h"
#include "tools/support/ScriptLines.h"
#include "tools/support/SimulatedCard.h"
#include "tools/support/SimulatorSettings.h"

namespace {

using kx::tools::Bytes;
using kx::tools::Fault;
using kx::tools::ParseVersion;
using Simulator = kx::tools::SimulatorSettings;
using kx::tools::Hex;
using kx::tools::ParseHex;
using kx::tools::Trim;
using namespace kx::KXIPC;

constexpr char kUsage[] =
    "Usage: kxsim [OPTIONS]\n"
    "The card simulator: serves a simulated reader port of the runtime and plays the card in\n"
    "it. Ports 201..204 hold a contact card (T=0 or T=1, from its ATR), ports 251..254 a\n"
    "contactless ISO/IEC 14443 type A card. Run a Terminal program with KXPORT set to the same\n"
    "port. APDUs are answered from a table; anything else gets 6D 00.\n"
    "\n"
    "Options:\n"
    "  --port PORT          201..204 or 251..254 (default 201)\n"
    "  --atr HEX            contact card's ATR (default 3B 00: T=0; a T=1 ATR makes a T=1\n"
    "                       card, for example 3B 80 81 31 FE 45 8B... see the README)\n"
    "  --inverse            the card uses the inverse convention on the line\n"
    "  --uid HEX            contactless UID of 4, 7 or 10 bytes (default 04 A1 B2 C3 D4 E5 F6)\n"
    "  --atqa HEX           2 bytes (default from the UID size: 04 00, 44 00 or 84 00)\n"
    "  --sak HEX            1 byte of the last cascade level (default 20)\n"
    "  --ats HEX            ATS with its TL byte (default 05 78 80 70 02)\n"
    "  --apdu CMD:RESP      answer the command CMD (hex; Le ignored) with RESP (data and SW);\n"
    "                       repeatable\n"
    "  --echo HEX           answer every command with INS EE (short or extended) with its\n"
    "                       data, each byte XORed with the byte HEX, and 90 00\n"
    "  --script FILE        settings from FILE, one per line: 'atr HEX', 'uid HEX', 'atqa HEX',\n"
    "                       'sak HEX', 'ats HEX', 'apdu CMD : RESP', 'echo HEX',\n"
    "                       'fault NAME [COUNT]';\n"
    "                       '#' starts a comment\n"
    "  --fault NAME[:COUNT] arm a fault for the next COUNT (default 1) occasions; see below\n"
    "  --sim-version MAJ.MIN  the simulator version told to the terminal (default 7.20;\n"
    "                       the older spelling --version MAJ.MIN does the same)\n"
    "  --min-terminal MAJ.MIN  the lowest terminal version accepted (default 8.39)\n"
    "  --control PATH       listen for commands on a Unix socket at PATH (removed at exit)\n"
    "  --stdin              read commands from standard input (end of input quits)\n"
    "  --removed            start with the card removed\n"
    "  --log                report every request and reply on standard error\n"
    "  --help               show this help\n"
    "  --version            print the version of kxsim\n"
    "\n"
    "Commands (one per line, answered 'ok', a status or 'error: ...'):\n"
    "  insert | remove | status | quit | fault NAME [COUNT] | and every script setting\n"
    "\n"
    "Faults:\n";

constexpr char kUsageEnd[] =
    "\n"
    "The socket and flag files live in $KXIPC_DIR (default $XDG_RUNTIME_DIR/korvex, else\n"
    "/tmp/korvex-<uid>). Exit status: 0 after quit or a signal, 1 when the port cannot be\n"
    "served, 2 for bad options.\n";

// Largest request payload accepted; with the 8-byte header a request may be up to 520 bytes.
constexpr std::size_t kMaxData = 512;

// Set only by the signal handler and read by the main loop, hence volatile sig_atomic_t.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool LoadScript(const std::string& path, Simulator& sim) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "kxsim: %s: cannot open the script: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  // Each script line goes through the same Simulator::Line used for control commands; a non-empty
  // error is printed after the file name and main exits with status 2.
  const std::string error =
      kx::tools::ApplyScript(in, [&](const std::string& line) { return sim.Line(line); });
  if (!error.empty()) {
    std::fprintf(stderr, "kxsim: %s:%s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

// One simulator message: code, flags, n, word, data.
Bytes Message(std::uint8_t code, const Bytes& data, std::uint8_t flags = 0x02,
              std::uint32_t word = 0) {
  // The header is 8 bytes: code, flags, data length as little-endian 16 bits at offset 2 and a
  // little-endian 32-bit word at offset 4, followed by the data. Example: code 9 with 2 data bytes
  // gives 09 02 02 00 00 00 00 00, then the data.
  Bytes m(8);
  m[0] = code;
  m[1] = flags;
  kx::le::Store16(m.data() + 2, static_cast<std::uint16_t>(data.size()));
  kx::le::Store32(m.data() + 4, word);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// The port being served: the server socket, the card-available event, the connection and the
// card.
class Service {
 public:
  // Members are built in declaration order; the server socket and the card-available event are
  // named from the port, and main catches the KxIpcException this construction can throw.
  Service(Simulator& sim)
      : sim_(sim),
        server_(AsciiName(kPipeNameTemplate, static_cast<long>(sim.port)).str()),
        available_(AsciiName(kCardAvailableTemplate, static_cast<long>(sim.port)).str()),
        contact_(sim.atr, sim.table),
        rf_(std::in_place, sim.uid, Atqa(sim), sim.sak, sim.ats, sim.table) {
    // The event is set or cleared at once so it matches the starting card state.
    SetInserted(sim.inserted);
  }
  // Clearing the event on shutdown leaves no card marked available; IPC errors are swallowed
  // because an exception leaving a destructor would terminate the process.
  ~Service() {
    try {
      available_.Reset();
    } catch (const KxIpcException&) {
    }
  }

  int server_fd() const { return server_.fd(); }
  int client_fd() const { return client_ ? client_->fd() : -1; }

  // Insertion or removal always drops power, so a terminal must reset the card again before
  // exchanging APDUs; the event mirrors inserted.
  void SetInserted(bool inserted) {
    sim_.inserted = inserted;
    powered_ = false;
    if (inserted) {
      available_.Set();
    } else {
      available_.Reset();
    }
    sim_.Note(inserted ? "card inserted" : "card removed");
  }

  // Settings that change the card take effect at its next reset.
  void Refresh() {
    // The contact card only gets the new ATR, while the contactless card is rebuilt from every
    // current setting, including an ATQA derived again from the UID.
    contact_.set_atr(sim_.atr);
    rf_.emplace(sim_.uid, Atqa(sim_), sim_.sak, sim_.ats, sim_.table);
  }

  void Accept() {
    // Accept(0) returns nothing when no connection is pending.
    auto client = server_.Accept(0);
    if (!client) return;
    // Only one terminal is served; a new connection replaces the old one, and the card counts as
    // unpowered until the new terminal resets it.
    if (client_) sim_.Note("a new connection replaces the old one");
    client_ = std::move(client);
    powered_ = false;
    sim_.Note("terminal connected");
  }

  void OnClientReadable() {
    IpcMessage request;
    try {
      // Any IPC error from the receive ends the connection; the main loop keeps accepting new
      // ones.
      request = client_->ReceiveMessage(1000, 8 + kMaxData);
    } catch (const KxIpcException& e) {
      sim_.Note(std::string("connection ended (") + e.Name() + ")");
      client_.reset();
      return;
    }
    const Bytes bytes(request.bytes().begin(), request.bytes().end());
    // The length field must match the payload exactly. Example: a 13-byte request must carry 5 at
    // offset 2; anything else closes the connection.
    if (bytes.size() < 8 || kx::le::Load16(bytes.data() + 2) != bytes.size() - 8) {
      sim_.Note("malformed request: " + Hex(bytes) + "; closing the connection");
      client_.reset();
      return;
    }
    Handle(bytes[0], bytes[1], Bytes(bytes.begin() + 8, bytes.end()));
  }

 private:
  // An explicit ATQA wins; otherwise the first byte is 0x04 plus size bits from the UID: 4 bytes
  // gives 04 00, 7 bytes 0x40 | 0x04 = 44 00, any other size 84 00.
  static Bytes Atqa(const Simulator& sim) {
    if (sim.atqa) return *sim.atqa;
    const std::uint8_t size = sim.uid.size() == 4 ? 0x00 : sim.uid.size() == 7 ? 0x40 : 0x80;
    return {static_cast<std::uint8_t>(size | 0x04), 0x00};
  }

  void Reply(std::uint8_t code, const Bytes& data) {
    // With no connection, for example after a fault closed it, the reply is dropped.
    if (!client_) return;
    // Link faults hit the card's replies, not the handshake.
    const bool card = code != 7;
    // The close fault is checked first, so when it fires neither another fault nor the reply is
    // sent.
    if (card && sim_.faults.Take(Fault::kClose)) {
      sim_.Note("fault: closing the connection instead of replying");
      client_.reset();
      return;
    }
    try {
      // The notification fault sends an unrequested message with code 1 ahead of the real reply,
      // which still follows.
      if (card && sim_.faults.Take(Fault::kNotify)) {
        sim_.Note("-> notification 1");
        client_->SendMessage(Message(1, {}), 1000);
      }
      // The oversize fault sends 600 bytes of 0x55 in place of the reply, more than the 512 data
      // bytes accepted in requests.
      if (card && sim_.faults.Take(Fault::kOversize)) {
        sim_.Note("fault: a reply of 600 data bytes");
        client_->SendMessage(Message(code, Bytes(600, 0x55)), 1000);
        return;
      }
      sim_.Note("-> " + std::to_string(code) + (data.empty() ? "" : " " + Hex(data)));
      client_->SendMessage(Message(code, data), 1000);
    } catch (const KxIpcException& e) {
      // A send failure drops the connection just as a receive failure does.
      sim_.Note(std::string("reply failed (") + e.Name() + ")");
      client_.reset();
    }
  }

  void Handle(std::uint8_t code, std::uint8_t flags, const Bytes& data) {
    sim_.Note("<- " + std::to_string(code) + (data.empty() ? "" : " " + Hex(data)));
    if (flags & 0x01) return;  // a notification: nothing to answer
    switch (code) {
      case 3: {
        // The handshake answer is 8 bytes: simulator major and minor, lowest accepted terminal
        // major and minor, then the process id as little-endian 32 bits at offset 4.
        Bytes hello = {sim_.version.major,
                       sim_.version.minor,
                       sim_.minTerminal.major,
                       sim_.minTerminal.minor,
                       0,
                       0,
                       0,
                       0};
        kx::le::Store32(hello.data() + 4, static_cast<std::uint32_t>(::getpid()));
        Reply(7, hello);
        return;
      }
      case 4: {
        // A contact reset is refused with reply 10 when the card is removed or the port is
        // contactless.
        if (!sim_.inserted || sim_.rf()) return Reply(10, {});
        Bytes atr = contact_.Reset();
        powered_ = true;
        // With the inverse convention the ATR is converted after the card produces it, and command
        // and answer bytes are converted on the way in and out, so the card itself works on
        // direct-convention bytes.
        if (sim_.inverse) kx::ConvertInverse(atr.data(), atr.size());
        return Reply(9, atr);
      }
      case 5: {
        if (!sim_.inserted || sim_.rf()) return Reply(10, {});
        // An exchange before a reset, or after insertion, removal or a new connection cleared
        // power, gets reply 8.
        if (!powered_) return Reply(8, {});
        Bytes in = data;
        if (sim_.inverse) kx::ConvertInverse(in.data(), in.size());
        Bytes answer =
            contact_.Exchange(in, sim_.faults, [&](const std::string& s) { sim_.Note(s); });
        if (sim_.inverse) kx::ConvertInverse(answer.data(), answer.size());
        return Reply(9, answer);
      }
      case 11:
      case 12: {
        // Request 11 powers the contactless card on and then handles its frame; request 12 needs
        // power from an earlier 11 that nothing has cleared since.
        if (!sim_.inserted || !sim_.rf()) return Reply(10, {});
        if (code == 11) {
          rf_->PowerOn();
          powered_ = true;
        }
        if (!powered_) return Reply(8, {});
        return Reply(13,
                     rf_->Frame(data, sim_.faults, [&](const std::string& s) { sim_.Note(s); }));
      }
      default:
        // Unknown requests are logged and answered with reply 8.
        sim_.Note("unknown request " + std::to_string(code));
        return Reply(8, {});
    }
  }

  Simulator& sim_;
  IpcServer server_;
  EventSemaphore available_;
  kx::tools::ContactCard contact_;
  // Held in an optional so Refresh can rebuild it in place with emplace.
  std::optional<kx::tools::RfCard> rf_;
  std::unique_ptr<IpcInstance> client_;
  // True only after a reset on the current connection since the last insertion or removal.
  bool powered_ = false;
};

std::string Command(const std::string& raw, Simulator& sim, Service& service, bool& quit) {
  // Control words are matched after trimming; any other non-empty line is applied as a script
  // setting, and when accepted, Refresh passes it on to the cards.
  const std::string line = Trim(raw);
  if (line == "insert") {
    service.SetInserted(true);
    return "ok";
  }
  if (line == "remove") {
    service.SetInserted(false);
    return "ok";
  }
  if (line == "status") return sim.inserted ? "inserted" : "removed";
  if (line == "quit") {
    quit = true;
    return "ok";
  }
  // The empty check comes after the control words, so a blank line gets an error instead of
  // reaching Line.
  if (line.empty()) return "error: empty command";
  const std::string error = sim.Line(line);
  if (!error.empty()) return "error: " + error;
  service.Refresh();
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  Simulator sim;
  std::string controlPath;
  bool useStdin = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A missing value exits the process with status 2 at once, so callers always receive the next
    // argument.
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kxsim: %s needs %s (see --help)\n", arg.c_str(), what);
        std::exit(2);
      }
      return argv[++i];
    };
    std::string error;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      for (const auto& f : kx::tools::kFaultNames) std::printf("  %-12s %s\n", f.name, f.help);
      std::fputs(kUsageEnd, stdout);
      return 0;
    } else if (arg == "--port") {
      const std::string text = value("a port number");
      char* end = nullptr;
      // strtol with a full-string check rejects trailing text such as 201x; an out-of-range port
      // sets an error, and main exits before the port is used.
      const long port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' ||
          !((port >= 201 && port <= 204) || (port >= 251 && port <= 254))) {
        error = "bad port '" + text + "': use 201..204 (contact) or 251..254 (contactless)";
      }
      sim.port = static_cast<int>(port);
    } else if (arg == "--atr" || arg == "--uid" || arg == "--atqa" || arg == "--sak" ||
               arg == "--ats" || arg == "--apdu" || arg == "--fault" || arg == "--echo") {
      // The option name without its dashes becomes the setting name, so --sak 20 is applied as
      // setting sak with value 20.
      error = sim.Setting(arg.substr(2), value("a value"));
    } else if (arg == "--inverse") {
      sim.inverse = true;
    } else if (arg == "--script") {
      if (!LoadScript(value("a file"), sim)) return 2;
    } else if (arg == "--version" && (i + 1 >= argc || argv[i + 1][0] == '-')) {
      // --version alone or followed by an option prints the tool version; followed by a value it
      // sets the simulator version, so kxsim --version 7.30 behaves like --sim-version 7.30.
      return kx::tools::PrintVersion("kxsim");
    } else if (arg == "--sim-version" || arg == "--version" || arg == "--min-terminal") {
      const std::string text = value("MAJ.MIN");
      auto version = ParseVersion(text);
      if (!version) {
        error = "bad version '" + text + "' (MAJ.MIN)";
      } else {
        (arg == "--min-terminal" ? sim.minTerminal : sim.version) = *version;
      }
    } else if (arg == "--control") {
      controlPath = value("a socket path");
    } else if (arg == "--stdin") {
      useStdin = true;
    } else if (arg == "--removed") {
      sim.inserted = false;
    } else if (arg == "--log") {
      sim.verbose = true;
    } else {
      error = "unknown option '" + arg + "'";
    }
    if (!error.empty()) {
      std::fprintf(stderr, "kxsim: %s (see --help)\n", error.c_str());
      return 2;
    }
  }

  // Handlers are installed without SA_RESTART, so a signal interrupts poll with EINTR and the loop
  // then sees g_stop.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // Ignoring SIGPIPE turns a write to a closed connection into an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Service> service;
  try {
    // Creating the Service claims the port; failure exits with status 1 and a hint when the port
    // is already served or the socket path is too long.
    service = std::make_unique<Service>(sim);
  } catch (const KxIpcException& e) {
    const std::string path =
        IpcPath(AsciiName(kPipeNameTemplate, static_cast<long>(sim.port)).str());
    std::fprintf(stderr, "kxsim: cannot serve port %d at %s: %s%s\n", sim.port, path.c_str(),
                 e.Name(),
                 dynamic_cast<const KxIpcOpenFailedAlreadyExists*>(&e) != nullptr
                     ? " (another simulator serves it)"
                 : dynamic_cast<const KxIpcParameterException*>(&e) != nullptr
                     ? " (the path is too long for a socket)"
                     : "");
    return 1;
  }
  kx::tools::ControlCommands commands("kxsim", controlPath, useStdin);
  // Exit status 1 when the command channel is not usable.
  if (!commands.ok()) return 1;
  sim.Note("serving");

  bool quit = false;
  while (!g_stop && !quit) {
    // The poll set is rebuilt each round because the client may have changed: index 0 is the
    // server, index 1 the client when one exists, then the command inputs.
    std::vector<pollfd> fds = {{service->server_fd(), POLLIN, 0}};
    const int client = service->client_fd();
    if (client >= 0) fds.push_back({client, POLLIN, 0});
    commands.AddTo(fds);
    // Waiting has no timeout; only a connection, a request, a command or a signal wakes the loop.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kxsim: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (fds[0].revents & POLLIN) service->Accept();
    // Accept above may have replaced the client in this round, so fds[1] is used only if it still
    // refers to the current client; any event, including hang-up or error, lets OnClientReadable
    // notice the end.
    if (client >= 0 && fds[1].revents != 0 && service->client_fd() == client) {
      service->OnClientReadable();
    }
    const bool inputOpen = commands.Serve(
        fds, [&](const std::string& line) { return Command(line, sim, *service, quit); });
    // Serve returns false when standard input ends, which quits like the quit command.
    if (!inputOpen) quit = true;  // end of standard input
  }
  // Close runs on every loop exit except a poll failure, which returns directly.
  commands.Close();
  sim.Note("stopped");
  return 0;
}
