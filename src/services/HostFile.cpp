/*
 * Maps a program's file name to a host path and wraps one open host file. Open picks open(2) flags
 * and a matching stdio mode from the access value, and locks the descriptor. It truncates only
 * after the lock succeeds, then hands the descriptor to a FILE stream. Transfers go through the
 * stream, while Length and ExtendTo use the raw descriptor of the same file, which is why ExtendTo
 * flushes the stream first.
 */
#include "services/HostFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx {

HostPath ToHostPath(std::string_view name) {
  HostPath result;
  if (name.find('\0') != std::string_view::npos) {
    result.error = EINVAL;
    return result;
  }
  // Only a colon in second place after a letter counts as a drive: "c:\DATA\A.TXT" becomes
  // "\DATA\A.TXT" and then "/DATA/A.TXT", "D:X" fails with ENOENT, and "1:X" is kept whole.
  if (name.size() >= 2 && name[1] == ':') {
    if (IsDriveLetter(name[0])) {
      if (!IsHostDrive(name[0])) {
        result.error = ENOENT;
        return result;
      }
      name.remove_prefix(2);
    }
  }
  result.path.assign(name);
  for (char& c : result.path) {
    if (c == '\\') c = '/';
  }
  return result;
}

std::string_view LastComponent(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  // "a/b\c" gives "c", and a name ending in a separator gives an empty view; the result views the
  // caller's storage.
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::unique_ptr<HostFile> HostFile::Open(const std::string& path, HostOpenMode mode) {
  int flags = O_CLOEXEC;
  const char* streamMode = "rb";
  bool truncate = false;
  // Access 2 truncates later through ftruncate, not O_TRUNC, so the file stays untouched until the
  // lock is held; any access other than 1 or 2 opens read-write.
  switch (mode.access) {
    case 1:
      flags |= O_RDONLY;
      break;
    case 2:
      flags |= O_WRONLY | O_CREAT | (mode.append ? O_APPEND : 0);
      streamMode = mode.append ? "ab" : "wb";
      truncate = !mode.append;
      break;
    default:
      flags |= O_RDWR | (mode.append ? O_APPEND | O_CREAT : 0);
      streamMode = mode.append ? "a+b" : "r+b";
      break;
  }
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0 && errno == ENOENT && mode.access == 3 && !mode.append) {
    // Read and write: the file is created only when it does not exist.
    fd = ::open(path.c_str(), flags | O_CREAT, 0666);
  }
  if (fd < 0) return nullptr;
  auto fail = [fd](int error) {
    ::close(fd);
    errno = error;
    return nullptr;
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  // The lock comes before any change to the file: a file another open does not share stays
  // as it is.
  if (::flock(fd, (mode.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return fail(errno);
  // Only regular files are truncated, so a device or pipe opened for writing is left as it is.
  if (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) return fail(errno);
  // From here on the stream owns fd: the destructor and Close release it through fclose, and fail
  // is not used again.
  std::FILE* stream = ::fdopen(fd, streamMode);
  if (stream == nullptr) return fail(errno);
  return std::unique_ptr<HostFile>(new HostFile(stream, fd));
}

HostFile::~HostFile() {
  if (stream_ != nullptr) std::fclose(stream_);
}

bool HostFile::Flush() {
  if (std::fflush(stream_) != 0) return false;
  // After a flush the stream may change direction; re-seeking to the position also drops any
  // read-ahead so the next transfer starts exactly there.
  const off_t position = ::ftello(stream_);
  return position >= 0 && ::fseeko(stream_, position, SEEK_SET) == 0;
}

bool HostFile::Close() {
  if (std::fflush(stream_) != 0) return false;
  const bool closed = std::fclose(stream_) == 0;
  stream_ = nullptr;
  fd_ = -1;
  return closed;
}

std::size_t HostFile::Read(std::uint8_t* to, std::size_t n) {
  return n == 0 ? 0 : std::fread(to, 1, n, stream_);
}

int HostFile::ReadByte() {
  const int c = std::fgetc(stream_);
  return c == EOF ? -1 : c;
}

bool HostFile::Write(const std::uint8_t* from, std::size_t n) {
  return n == 0 || std::fwrite(from, 1, n, stream_) == n;
}

std::int64_t HostFile::Position() { return ::ftello(stream_); }

bool HostFile::SetPosition(std::int64_t offset) {
  return ::fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::int64_t HostFile::Length() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

bool HostFile::ExtendTo(std::int64_t length) {
  const std::int64_t current = Length();
  if (current < 0) return false;
  // A 100-byte file with ExtendTo(80) returns true unchanged; ExtendTo(150) flushes, then grows it
  // by 50 zero bytes.
  if (length <= current) return true;
  return std::fflush(stream_) == 0 && ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

}  // namespace kx
