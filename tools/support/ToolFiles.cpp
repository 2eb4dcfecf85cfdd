/*
 * Reads tool inputs whole under a size cap, and replaces outputs by writing a temporary file
 * beside them, syncing it and renaming it over the target. TemporaryFile owns that file's
 * descriptor and name, so any throw in ReplaceOutputFile closes and unlinks it. Only after the
 * rename does Release stop the destructor from unlinking. Failures are raised as ToolError with
 * the file and the errno text.
 */
#include "tools/support/ToolFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx::tools {
namespace {

std::string Reason(int error) { return std::strerror(error); }

// Closes the descriptor and removes the temporary file unless released.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) {
    const std::size_t slash = target.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary file sits in the target's directory, so the rename stays within one file
    // system. For example, "out/a.bin" gives "out/.a.bin.XXXXXX" and "a.bin" gives
    // ".a.bin.XXXXXX"; mkostemp fills in the Xs in place and creates the file exclusively.
    path_ = (slash == std::string::npos ? std::string() : directory) + "." + base + ".XXXXXX";
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0)
      throw ToolError("cannot create a temporary file in " + directory + ": " + Reason(errno));
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the file; returns 0 or the errno of the failure.
  int Close() {
    // fd_ becomes -1 even when close fails, so the destructor never closes the descriptor a second
    // time.
    const int result = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return result;
  }
  void Release() { path_.clear(); }

 private:
  std::string path_;
  int fd_ = -1;
};

mode_t CurrentUmask() {
  // umask can only be read by setting it, so the old mask is set back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

std::vector<std::uint8_t> ReadInputFile(const std::string& path, std::size_t maxSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError(path + ": " + Reason(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ToolError(path + ": " + Reason(errno));
  if (S_ISDIR(st.st_mode)) throw ToolError(path + ": " + Reason(EISDIR));
  const std::string tooLarge =
      path + ": larger than " + std::to_string(maxSize >> 20) + " MiB, not read";
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > maxSize)
    throw ToolError(tooLarge);
  std::vector<std::uint8_t> bytes;
  // A regular file is read into one buffer of its size, never copied while it grows.
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ToolError(path + ": " + Reason(errno));
    }
    if (n == 0) break;
    // The size is also checked per chunk, because pipes and devices report no usable size.
    // Subtracting from maxSize cannot wrap, since bytes.size() never exceeds it.
    if (static_cast<std::size_t>(n) > maxSize - bytes.size()) throw ToolError(tooLarge);
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

void ReplaceOutputFile(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at path counts as not a regular file and is
  // refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw ToolError(path + ": " + Reason(EISDIR));
    if (!S_ISREG(st.st_mode))
      throw ToolError(path + ": exists and is not a regular file, not replaced");
  } else if (errno != ENOENT) {
    throw ToolError(path + ": " + Reason(errno));
  }
  TemporaryFile temporary(path);
  const std::string failure = "cannot write " + temporary.path() + ": ";
  // write may store fewer bytes than asked, so the loop continues from done until all bytes are
  // written, retrying on EINTR.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(temporary.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ToolError(failure + Reason(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // With umask 022, mode 0666 becomes 0644. fsync puts the data on disk before the rename makes it
  // visible under path.
  if (::fchmod(temporary.fd(), mode & ~CurrentUmask()) != 0 || ::fsync(temporary.fd()) != 0)
    throw ToolError(failure + Reason(errno));
  // close can report a write error that surfaced late, so its result is checked as well.
  if (const int error = temporary.Close()) throw ToolError(failure + Reason(error));
  if (::rename(temporary.path().c_str(), path.c_str()) != 0)
    throw ToolError("cannot create " + path + ": " + Reason(errno));
  temporary.Release();
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace kx::tools
