#include "readers/Trace.h"

#include <cstdarg>
#include <cstdio>

#include "base/Codes.h"
#include "base/Exceptions.h"

namespace kx {

TraceHookFunction TraceHook = nullptr;

namespace {

std::FILE* traceFile = nullptr;
bool traceFailed = false;
std::int32_t lastTracedPort = 0;

constexpr std::uint16_t kBytesPerLine = 32;

}  // namespace

void TraceBytes(std::int32_t port, const std::uint8_t* bytes, std::size_t length,
                std::int32_t kind) {
  if (TraceHook == nullptr) return;
  const auto cut = static_cast<std::uint16_t>(length > 0xFFFF ? 0xFFFF : length);
  TraceHook(port, bytes, cut, kind);
}

void OpenTrace(const char* fileName) {
  if (traceFile != nullptr) throw FileException(feFileOpen);
  std::FILE* file = std::fopen(fileName, "w");
  if (file == nullptr) throw FileException(feOpenError);
  traceFile = file;
  traceFailed = false;
  // A new file names its port before the first entry, even when it is the port last traced
  // into an earlier file.
  lastTracedPort = 0;
}

void CloseTrace() {
  if (traceFile == nullptr) return;
  std::FILE* file = traceFile;
  const bool failed = traceFailed;
  traceFile = nullptr;
  traceFailed = false;
  const bool closeFailed = std::fclose(file) != 0;
  if (failed) throw FileException(feWriteError);
  if (closeFailed) throw FileException(feCloseError);
}

void TracePrintf(const char* format, ...) {
  if (traceFile == nullptr || traceFailed) return;
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(traceFile, format, args);
  va_end(args);
  if (written < 0) traceFailed = true;
}

bool TraceIsOpen() { return traceFile != nullptr; }

bool TraceHasFailed() { return traceFailed; }

void PrintTrace(std::int32_t port, const std::uint8_t* bytes, std::uint16_t length,
                std::int32_t kind) {
  if (traceFile == nullptr) return;
  if (port != lastTracedPort) {
    TracePrintf("Port %d\n", port);
    lastTracedPort = port;
  }
  if (kind == kTraceAtr && length == 0) return;

  // RF frames begin with a prefix byte that is not printed; a prefix of 0 also hides the last
  // byte. Frames of one or two bytes may leave nothing to print.
  std::size_t first = 0;
  std::size_t end = length;
  if ((kind == kTraceRfSent || kind == kTraceRfReceived) && length > 0) {
    first = 1;
    if (bytes[0] == 0 && end > first) --end;
  }

  switch (kind) {
    case kTraceAtr:
      TracePrintf("ATR:");
      break;
    case kTraceSent:
    case kTraceRfSent:
      TracePrintf("->");
      break;
    case kTraceReceived:
    case kTraceRfReceived:
      TracePrintf("<-");
      break;
    default:
      break;
  }
  std::size_t printed = 0;
  for (std::size_t i = first; i < end; ++i) {
    if (printed > 0 && printed % kBytesPerLine == 0) TracePrintf("\\\n  ");
    TracePrintf(" %02X", bytes[i]);
    ++printed;
  }
  TracePrintf("\n");
  // Each entry reaches the file at once: the trace stays useful if the program dies, and a
  // full disk shows up here rather than at the close.
  if (!traceFailed && std::fflush(traceFile) != 0) traceFailed = true;
}

}  // namespace kx
