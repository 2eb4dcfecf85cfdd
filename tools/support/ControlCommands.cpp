/*
 * Turns control socket clients and, optionally, standard input into line commands. The constructor
 * sets up the stdin stream and the listening Unix socket. On each pass of the caller's loop,
 * AddTo, poll and Serve must run in that order on the same vector, because Serve finds each
 * descriptor's result at the index that AddTo recorded. Serve accepts clients, gathers bytes into
 * lines and passes each line to the handler. Replies go back on the client's socket, or to
 * standard output for stdin. Close closes the clients and the socket and unlinks its path.
 */
#include "tools/support/ControlCommands.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kx::tools {

ControlCommands::ControlCommands(const char* tool, const std::string& path, bool useStdin)
    : path_(path) {
  // Standard input is the first stream and the only one with replies false, so Serve sends its
  // answers to stdout and never closes it.
  if (useStdin) streams_.push_back({STDIN_FILENO, std::string(), false});
  if (path.empty()) return;
  sockaddr_un address{};
  // sun_path must also hold the terminating NUL, so a path of exactly sizeof sun_path characters
  // is rejected.
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "%s: %s: control socket path too long\n", tool, path.c_str());
    ok_ = false;
    return;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind fails when something already exists at the path, so a socket file left at that path stops
  // the tool from starting.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "%s: %s: cannot listen: %s\n", tool, path.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    ok_ = false;
    return;
  }
  control_ = fd;
}

ControlCommands::~ControlCommands() { Close(); }

void ControlCommands::AddTo(std::vector<pollfd>& fds) {
  // These positions are recorded on every pass; controlIndex_ is only read when control_ is open,
  // and streams_ map one to one onto fds from streamBase_.
  controlIndex_ = fds.size();
  if (control_ >= 0) fds.push_back({control_, POLLIN, 0});
  streamBase_ = fds.size();
  for (const Stream& s : streams_) fds.push_back({s.fd, POLLIN, 0});
}

bool ControlCommands::Serve(const std::vector<pollfd>& fds,
                            const std::function<std::string(const std::string&)>& handler) {
  bool inputOpen = true;
  if (control_ >= 0 && fds[controlIndex_].revents & POLLIN) {
    // A client accepted here has no pollfd yet, so the bound check in the loop below skips it
    // until the next AddTo.
    const int fd = ::accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) streams_.push_back({fd, std::string(), true});
  }
  for (std::size_t i = 0; i < streams_.size() && streamBase_ + i < fds.size(); ++i) {
    if (fds[streamBase_ + i].revents == 0) continue;
    Stream& s = streams_[i];
    char buf[1024];
    const ssize_t n = ::read(s.fd, buf, sizeof buf);
    // Zero is an orderly end and a negative value is an error; either one ends a socket client,
    // and for stdin it tells the caller to stop.
    if (n <= 0) {
      if (!s.replies) {
        inputOpen = false;  // end of standard input
      } else {
        ::close(s.fd);
      }
      // fd -1 marks the stream for removal by erase_if below, after the loop, so indices stay
      // valid while it runs.
      s.fd = -1;
      continue;
    }
    s.pending.append(buf, static_cast<std::size_t>(n));
    // One read may carry several lines, and all of them are answered now; a tail without a newline
    // stays in pending for the next read. The handler gets the line without its newline.
    for (std::size_t end; (end = s.pending.find('\n')) != std::string::npos;) {
      const std::string reply = handler(s.pending.substr(0, end)) + "\n";
      s.pending.erase(0, end + 1);
      if (s.replies) {
        (void)!::send(s.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        std::fputs(reply.c_str(), stdout);
        std::fflush(stdout);
      }
    }
  }
  std::erase_if(streams_, [](const Stream& s) { return s.fd < 0; });
  return inputOpen;
}

void ControlCommands::Close() {
  for (const Stream& s : streams_) {
    // Standard input is left open; only client sockets are closed.
    if (s.replies) ::close(s.fd);
  }
  streams_.clear();
  if (control_ >= 0) {
    ::close(control_);
    ::unlink(path_.c_str());
    control_ = -1;
  }
}

}  // namespace kx::tools
