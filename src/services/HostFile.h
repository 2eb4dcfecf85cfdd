// Host files of Terminal programs: the host path of a program's file name, and one open host
// file as a buffered binary stream held under a sharing lock.
//
// Names use '/' or '\' as separators; a leading drive "C:" (either case) is the one host drive
// and is dropped; any other drive letter names a drive that cannot be selected. A name is used
// as given otherwise, never cut: a NUL byte inside it is refused, a name the host finds too long
// fails like any other name the host refuses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace kx {

// The one host drive.
inline constexpr char kHostDrive = 'C';
inline bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// True for the host drive's letter, in either case.
inline bool IsHostDrive(char c) { return c == kHostDrive || c == kHostDrive - 'A' + 'a'; }

// The host path of a program's file name. error is 0, or the errno value the host would give
// for the name: ENOENT for a drive that cannot be selected, EINVAL for an embedded NUL byte.
struct HostPath {
  std::string path;
  int error = 0;
};
HostPath ToHostPath(std::string_view name);

// The last component of a name: the text after its last '/' or '\' (the whole name if none).
std::string_view LastComponent(std::string_view name);

// How a host file is opened: the file table's access (1 read, 2 write, 3 both), whether it
// appends (mode 6), and whether others may share it (sharing 0 takes a shared lock, the other
// sharing values an exclusive one).
struct HostOpenMode {
  std::uint32_t access = 1;
  bool append = false;
  bool exclusive = false;
};

class HostFile {
 public:
  // Opens the file; null with errno set on failure (errno EWOULDBLOCK for a sharing conflict,
  // EISDIR for a directory). The file is locked before it is truncated, so a file that cannot
  // be shared is never changed; read and write without append creates the file only when it
  // does not exist.
  static std::unique_ptr<HostFile> Open(const std::string& path, HostOpenMode mode);
  ~HostFile();
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // Writes out buffered output and makes the next transfer start at the stream position,
  // whichever direction it goes. False on failure.
  bool Flush();
  // Flushes and closes. False when the buffered output could not be written: the stream then
  // stays open. A close that fails after the flush still releases the stream (reported false).
  bool Close();
  bool IsOpen() const { return stream_ != nullptr; }

  // Reads up to n bytes; the count read.
  std::size_t Read(std::uint8_t* to, std::size_t n);
  // Reads one byte, or -1 at the end of the file or on an error.
  int ReadByte();
  bool Write(const std::uint8_t* from, std::size_t n);
  // Stream position in bytes, or -1.
  std::int64_t Position();
  bool SetPosition(std::int64_t offset);
  // File length in bytes (buffered output not counted), or -1.
  std::int64_t Length();
  // Extends the file with zero bytes to the length (never shortens it).
  bool ExtendTo(std::int64_t length);

 private:
  HostFile(std::FILE* stream, int fd) : stream_(stream), fd_(fd) {}
  std::FILE* stream_;
  int fd_;
};

}  // namespace kx
