// What the machine needs of its file layer: releasing every file at reset, at program end and
// at shutdown, and the current drive that reset and the drive terminal calls set. The file table
// itself (host and card files) lives in services/ and is installed by whoever builds the
// machine; the machine owns it through this interface.
#pragma once

#include <string_view>

namespace kx {

class FilePort {
 public:
  virtual ~FilePort() = default;
  // Closes every host stream (errors ignored) and frees every entry; card files are dropped
  // without a command. Never throws.
  virtual void ReleaseAllFiles() noexcept = 0;
  // Whether names without a drive prefix mean the card ("@") or the host.
  virtual void SetCardIsCurrentDrive(bool card) = 0;
  virtual bool CardIsCurrentDrive() const = 0;
  // Selects the current drive by the first character of the text: '@' the card, the host
  // drive's letter (either case) the host; anything else raises FileException feInvalidDrive.
  virtual void ChDrive(std::string_view drive) = 0;
  // '@' while the card is the current drive, else the host drive's letter.
  virtual char CurDrive() const = 0;
};

}  // namespace kx
