/*
 * Saves a terminal's settings, switches it to key-by-key input and hands it back on every path
 * that can end the process. EnterKeyInput and SetOutput record their descriptors in signal-safe
 * globals and install the handlers once. Restore writes the reset sequence to the output, then
 * puts back the saved input settings. Each descriptor is cleared before it is used, so a second
 * Restore does nothing.
 */
#include "services/TerminalMode.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>

namespace kx::terminal_mode {
namespace {

termios g_saved{};
volatile std::sig_atomic_t g_inputFd = -1;   // terminal whose settings are saved
volatile std::sig_atomic_t g_outputFd = -1;  // terminal that gets the reset sequence
// exchange lets only the first of EnterKeyInput or SetOutput install the handlers.
std::atomic<bool> g_handlersInstalled{false};
std::terminate_handler g_previousTerminate = nullptr;

constexpr char kReset[] = "\x1b[0m\x1b[?25h\r\n";

void OnSignal(int sig) {
  Restore();
  // Going back to the default action and raising again ends the process as the signal would have.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void OnTerminate() {
  Restore();
  if (g_previousTerminate) g_previousTerminate();
  std::abort();
}

void OnExit() { Restore(); }

void InstallHandlers() {
  if (g_handlersInstalled.exchange(true)) return;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal that was ignored stays ignored; no handler is put on it.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
  std::atexit(OnExit);
  g_previousTerminate = std::set_terminate(OnTerminate);
}

}  // namespace

bool EnterKeyInput(int fd) {
  termios saved{};
  if (::isatty(fd) == 0 || ::tcgetattr(fd, &saved) != 0) return false;
  InstallHandlers();
  // The settings are stored before the descriptor, so a signal that sees the descriptor also finds
  // complete settings.
  g_saved = saved;
  g_inputFd = fd;
  termios raw = saved;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  // VMIN 1 with VTIME 0: a read waits for at least one byte and uses no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  ::tcsetattr(fd, TCSANOW, &raw);
  return true;
}

void SetOutput(int fd) {
  if (::isatty(fd) == 0) return;
  InstallHandlers();
  g_outputFd = fd;
}

void LeaveKeyInput() noexcept {
  const int in = g_inputFd;
  if (in >= 0) {
    g_inputFd = -1;
    ::tcsetattr(in, TCSANOW, &g_saved);
  }
}

void ReleaseOutput() noexcept { g_outputFd = -1; }

void Restore() noexcept {
  // Restore can run inside a signal handler, and write and tcsetattr may change errno for the
  // interrupted code.
  const int saved = errno;
  const int out = g_outputFd;
  if (out >= 0) {
    g_outputFd = -1;
    // sizeof kReset - 1 leaves out the terminating zero.
    [[maybe_unused]] ssize_t n = ::write(out, kReset, sizeof kReset - 1);
  }
  LeaveKeyInput();
  errno = saved;
}

}  // namespace kx::terminal_mode
