// The communication trace: a process-wide hook through which every reader reports each ATR,
// command and response, and the default printer that writes them to the trace file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

// What a trace entry carries.
enum TraceKind : std::int32_t {
  kTraceAtr = 0,         // the ATR after a reset
  kTraceSent = 1,        // bytes sent to the card
  kTraceReceived = 2,    // bytes received from the card
  kTraceRfSent = 3,      // an RF frame sent (first byte is a frame prefix)
  kTraceRfReceived = 4,  // an RF frame received (first byte is a frame prefix)
};

using TraceHookFunction = void (*)(std::int32_t port, const std::uint8_t* bytes,
                                   std::uint16_t length, std::int32_t kind);

// Null means no tracing. Start-up points it at PrintTrace before the program runs.
extern TraceHookFunction TraceHook;

// Reports bytes to TraceHook when it is set. Lengths above 65535 are cut to 65535.
void TraceBytes(std::int32_t port, const std::uint8_t* bytes, std::size_t length,
                std::int32_t kind);

// Opens the trace file for writing. A trace file already open throws FileException
// feFileOpen; a failed open throws feOpenError. Every new file starts with a port line.
void OpenTrace(const char* fileName);

// Closes the trace file if one is open; afterwards no file is open. A failing close throws
// feCloseError; a write that failed while the file was open is reported here as feWriteError.
void CloseTrace();

// Formatted write to the trace file. Does nothing when no file is open or after a write has
// failed once. A failed write never throws: it marks the trace as failed, so a reader exchange
// that traces its bytes is never cut short; CloseTrace reports the failure.
[[gnu::format(printf, 1, 2)]] void TracePrintf(const char* format, ...);

// True while a trace file is open.
bool TraceIsOpen();
// True when a write to the open trace file has failed.
bool TraceHasFailed();

// The default TraceHook: one line per entry, "Port %d" whenever the port changes.
void PrintTrace(std::int32_t port, const std::uint8_t* bytes, std::uint16_t length,
                std::int32_t kind);

}  // namespace kx
