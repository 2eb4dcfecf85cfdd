// Where the IPC objects live: each pipe is a Unix-domain stream socket and each named event a
// flag file (set = exists), both in one directory: $KXIPC_DIR, else $XDG_RUNTIME_DIR/korvex,
// else /tmp/korvex-<uid>. A name becomes a file name with '/' and '%' escaped as %2F and %25.
#pragma once

#include <string>
#include <string_view>

namespace kx::KXIPC {

// Longest pipe name and longest event name accepted.
inline constexpr std::size_t kMaxPipeName = 128;
inline constexpr std::size_t kMaxEventName = 200;

std::string IpcDirectory();
std::string EscapeIpcName(std::string_view name);
// The directory followed by the escaped name.
std::string IpcPath(std::string_view name);
// Creates the directory (mode 0700) when it does not exist; failures throw KxIpcOpenFailed.
void EnsureIpcDirectory();

}  // namespace kx::KXIPC
