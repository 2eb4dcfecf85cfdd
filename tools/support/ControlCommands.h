// Line commands for a running tool (insert, remove, ...) from the clients of a control socket
// and, optionally, from standard input; each line gets one answer line, sent back to the
// client or written to standard output.
#pragma once

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

namespace kx::tools {

class ControlCommands {
 public:
  // tool names the messages; an empty path means no control socket. When the socket cannot
  // be set up, ok() is false and the reason is on standard error.
  ControlCommands(const char* tool, const std::string& path, bool useStdin);
  ~ControlCommands();
  ControlCommands(const ControlCommands&) = delete;
  ControlCommands& operator=(const ControlCommands&) = delete;

  bool ok() const { return ok_; }

  // Appends the descriptors to poll; Serve reads the results at the same places.
  void AddTo(std::vector<pollfd>& fds);
  // After poll: accepts new clients and answers every complete line with handler(line).
  // False once standard input has ended (the tool should stop).
  bool Serve(const std::vector<pollfd>& fds,
             const std::function<std::string(const std::string&)>& handler);
  // Closes the clients and the control socket and removes its path (also on destruction).
  void Close();

 private:
  struct Stream {
    int fd;
    std::string pending;
    bool replies;  // answers go back to fd (sockets) or to standard output (stdin)
  };

  std::string path_;
  int control_ = -1;
  bool ok_ = true;
  std::vector<Stream> streams_;
  std::size_t controlIndex_ = 0;
  std::size_t streamBase_ = 0;
};

}  // namespace kx::tools
