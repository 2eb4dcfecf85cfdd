// The files of a Terminal program: 32 numbered entries, each a host file (a buffered binary
// stream under a sharing lock) or a card file (served by the card in a reader through the
// C0 18 command class). Every operation raises FileException with a file error code; card
// failures also leave their status word in SW1SW2 and raise feCommsError.
//
// Names: "@:name" is always a card name; a name whose second character is ':' otherwise is a
// host name; any other name is a card name while the card is the current drive. Host names are
// used as given (see HostFile.h for separators and drives).
//
// The operations that take a file number store it as the current file number first: a card
// status 5 reply frees the entry of the current file number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/FilePort.h"
#include "readers/CardReaderManager.h"
#include "services/HostFile.h"

namespace kx {

class TerminalMachine;
class ProcessorCardReader;

// Card file operation codes: P1 of the C0 18 commands.
namespace card_file {
enum Op : std::uint8_t {
  kMakeDirectory = 0x80,
  kRemoveDirectory = 0x81,
  kChangeDirectory = 0x82,
  kCurrentDirectory = 0x83,
  kDirectoryCount = 0x84,
  kDirectoryEntry = 0x85,
  kDeleteFile = 0x86,
  kRename = 0x87,
  kOpen = 0x89,
  kClose = 0x8A,
  kCloseAll = 0x8B,
  kLengthOfFile = 0x8D,
  kPosition = 0x8E,
  kSeek = 0x8F,
  kEndOfFile = 0x90,
  kGet = 0x91,
  kGetAt = 0x92,
  kPut = 0x93,
  kPutAt = 0x94,
  kReadCharacters = 0x97,
  kReadLong = 0x98,
  kReadSingle = 0x99,
  kReadTypedString = 0x9A,
  kReadBlock = 0x9B,
  kReadLine = 0x9C,
  kWriteBytes = 0xA2,
  kTabToColumn = 0xA5,
  kControl = 0xA7,
  kInformation = 0xA8,
  kGetAttributes = 0xA9,
  kReadTypedStringExtended = 0xAB,
  kReadLineExtended = 0xAC,
  kReadLongLong = 0xAD,
  kReadDouble = 0xB0,
  kOpenAligned = 0xB4,
};
}  // namespace card_file
class MachineCard;

using FileBytes = std::vector<std::uint8_t>;

// One entry of the file table.
struct FileSlot {
  enum Mode : std::uint32_t { kBinary = 2, kInput = 3, kOutput = 4, kRandom = 5, kAppend = 6 };
  enum Access : std::uint32_t { kRead = 1, kWrite = 2, kReadWrite = 3 };
  enum Operation : std::uint32_t { kNone = 0, kReading = 1, kWriting = 2 };

  std::unique_ptr<HostFile> host;         // the host stream; null for a card file or a free entry
  ProcessorCardReader* reader = nullptr;  // the reader a card file was opened on
  std::uint32_t mode = 0;
  std::uint32_t access = 0;
  std::uint32_t lastOperation = kNone;
  std::uint16_t recordLength = 0;
  std::uint16_t column = 1;      // 1-based output column of PRINT
  std::uint16_t cardHandle = 0;  // the card's number of an open card file; 0 for a host file

  bool InUse() const { return host != nullptr || reader != nullptr; }
  bool IsCardFile() const { return reader != nullptr; }
  bool IsBinaryOrRandom() const { return mode == kBinary || mode == kRandom; }
  // Frees the entry; a host stream is closed, errors ignored.
  void Free();
};

class FileTable : public FilePort, private ReaderRemovalListener {
 public:
  static constexpr int kFileCount = 32;
  // Card file names and patterns sent with a fixed prefix longer than the command allows.
  static constexpr std::size_t kMaxCardName = 253;

  // Card files reach their cards through the machine's card layer.
  FileTable(TerminalMachine& machine, MachineCard& card);
  ~FileTable() override;
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  // --- FilePort ---
  void ReleaseAllFiles() noexcept override;
  void SetCardIsCurrentDrive(bool card) override;
  bool CardIsCurrentDrive() const override { return cardIsCurrentDrive_; }
  void ChDrive(std::string_view drive) override;
  char CurDrive() const override;

  // --- File table ---
  std::uint16_t currentFile = 0;
  // The entry of the current file number: outside 1..32 -> feBadFilenum; with checkOpen, a
  // free entry -> feFileNotOpen.
  FileSlot& LookupFile(bool checkOpen);
  // Stores the file number as current, then LookupFile.
  FileSlot& Select(int file, bool checkOpen = true);
  // The open entry ready for a transfer in one direction: access checked (feInvalidAccess), a
  // host stream flushed when the direction changes (feWriteError), the last operation (and for
  // a write after a read, the column) updated, and the mode checked against sequential
  // (feInvalidMode).
  FileSlot& PrepareRead(bool sequential);
  FileSlot& PrepareWrite(bool sequential);
  // The lowest free file number; none -> feTooManyOpenFiles.
  int FirstFreeFile() const;
  const FileSlot& slot(int file) const { return slots_.at(static_cast<std::size_t>(file - 1)); }

  // OPEN under the current file number. alignment 0 is none; it only matters for card files.
  void OpenFile(std::string_view name, std::uint16_t recordLength, std::uint8_t modeByte,
                std::uint8_t alignment = 0);
  void CloseFile(int file);
  void CloseAllFiles();

  // --- Directories ---
  void MkDir(std::string_view name);
  void RmDir(std::string_view name);
  void ChDir(std::string_view name);
  void Kill(std::string_view name);
  std::string CurDir(std::string_view drive);
  int DirCount(std::string_view pattern);
  // The i-th (1-based) name matching the pattern.
  std::string DirEntry(std::string_view pattern, int index);
  void Name(std::string_view oldName, std::string_view newName);

  // --- Attributes and card file information ---
  std::uint16_t GetAttr(std::string_view name);
  void SetAttr(std::string_view name, std::uint16_t attributes);
  // Zeroes the 7 bytes at the machine address, then copies the card's information there.
  void CardFileInfo(std::string_view name, std::uint32_t address);
  // Card file control with operand byte m; b1 is the byte that was on top of the stack.
  void CardFileControl(std::uint8_t m, std::string_view name, std::uint8_t b1, std::uint8_t b2);

  // --- Positioning (positions and record numbers are 1-based) ---
  void Seek(int file, std::int32_t position);
  std::int32_t Loc(int file);
  std::int32_t Lof(int file);
  std::int16_t Eof(int file);

  // --- Binary and random transfer ---
  FileBytes Get(int file, std::int16_t n);
  FileBytes GetAt(int file, std::int32_t position, std::int16_t n);
  void Put(int file, std::span<const std::uint8_t> data);
  void PutAt(int file, std::int32_t position, std::span<const std::uint8_t> data);

  // --- Card file commands (also for the text operations on card files) ---
  // Sends C0 18 p1 p2 with the data and Le to the reader, in the short form when data and Le
  // both fit one byte (and the operation allows it), else the extended form; returns the reply
  // after the card's file status byte. Too long for the card command buffer: swCommandTooLong.
  FileBytes CardFileRequest(ProcessorCardReader& reader, std::uint8_t p1, std::uint32_t le,
                            std::uint8_t p2, std::span<const std::uint8_t> data);
  // The same for the reader of ComPort, which it returns through `reader` when given.
  FileBytes CardPathRequest(std::uint8_t p1, std::uint32_t le, std::uint8_t p2,
                            std::span<const std::uint8_t> data,
                            ProcessorCardReader** reader = nullptr);
  // Le for a read of n bytes: n + 1 when the reader's protocol is T=0.
  static std::uint32_t ReadLe(const ProcessorCardReader& reader, std::uint32_t n);
  // Raises feCommsError, first setting SW1SW2 to sw when it holds 9000 or 61xx.
  [[noreturn]] void FailWithStatus(std::uint16_t sw);
  // The card name of a program's name, or nothing for a host name.
  std::optional<std::string_view> CardName(std::string_view name) const;

  // CardFileRequest on the reader and with the card handle of an open card file.
  FileBytes OpenFileRequest(FileSlot& slot, std::uint8_t p1, std::uint32_t le,
                            std::span<const std::uint8_t> data = {});
  // A reply of another length than expected: the card failed (swCardError, feCommsError).
  void ExpectReply(const FileBytes& reply, std::size_t length);

 private:
  void ReaderRemoved(CardReader& reader) noexcept override;
  // The reply as a big-endian number of exactly 2 or 4 bytes.
  std::uint32_t NumberReply(const FileBytes& reply, std::size_t length);
  // Host listing of the pattern into the directory list.
  void ListHost(std::string_view pattern);
  // Host offset of a 1-based position in the entry's mode; feSeekError when invalid.
  std::int64_t HostOffset(const FileSlot& slot, std::int32_t position) const;
  void FlushIfWritten(FileSlot& slot);

  TerminalMachine& machine_;
  MachineCard& card_;
  std::array<FileSlot, kFileCount> slots_;
  bool cardIsCurrentDrive_ = false;
  std::vector<std::string> listing_;
  std::string listedPattern_;
  bool listingStale_ = true;
};

}  // namespace kx
