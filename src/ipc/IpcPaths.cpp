/*
 * Resolves where IPC objects live, reading the environment on every call, and escapes names so
 * each one is a single path component.
 */
#include "ipc/IpcPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ipc/IpcException.h"

namespace kx::KXIPC {

std::string IpcDirectory() {
  if (const char* dir = std::getenv("KXIPC_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
    return std::string(runtime) + "/korvex";
  return "/tmp/korvex-" + std::to_string(::getuid());
}

std::string EscapeIpcName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Escaping '%' too keeps names distinct: 'a/b' gives a%2Fb, a literal 'a%2Fb' gives a%252Fb.
    if (c == '/') {
      out += "%2F";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

std::string IpcPath(std::string_view name) { return IpcDirectory() + "/" + EscapeIpcName(name); }

void EnsureIpcDirectory() {
  const std::string dir = IpcDirectory();
  // EEXIST passes even when the existing entry has another mode or is not a directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw KxIpcOpenFailed(static_cast<std::uint32_t>(errno));
  }
}

}  // namespace kx::KXIPC
