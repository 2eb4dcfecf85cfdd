// The PC/SC entry points the PC/SC reader uses, as pcsc-lite exports them on Linux, and the
// loader that finds them at run time: the runtime is not linked against pcsc-lite, so it starts
// and runs on machines without it and fails only when a program asks for a PC/SC port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kx {

// pcsc-lite's types on Linux: LONG and DWORD are the C long types (64 bits on x86-64), handles
// are LONG. Result codes are 32-bit values carried in a LONG; compare them with PcscCode.
using PcscLong = long;
using PcscDword = unsigned long;
using PcscHandle = long;

inline constexpr std::uint32_t PcscCode(PcscLong result) {
  return static_cast<std::uint32_t>(result);
}

inline constexpr std::size_t kPcscMaxAtr = 33;

struct PcscIoRequest {
  unsigned long dwProtocol;
  unsigned long cbPciLength;
};

struct PcscReaderState {
  const char* szReader;
  void* pvUserData;
  PcscDword dwCurrentState;
  PcscDword dwEventState;
  PcscDword cbAtr;
  unsigned char rgbAtr[kPcscMaxAtr];
};

// Arguments and flags (pcsc-lite's values).
inline constexpr PcscDword kScopeUser = 0;
inline constexpr PcscDword kShareShared = 2;
inline constexpr PcscDword kShareExclusive = 1;
inline constexpr PcscDword kProtocolT0 = 1;
inline constexpr PcscDword kProtocolT1 = 2;
inline constexpr PcscDword kLeaveCard = 0;
inline constexpr PcscDword kResetCard = 1;
inline constexpr PcscDword kUnpowerCard = 2;
// Event state flags of a reader state record.
inline constexpr PcscDword kStateUnaware = 0x0000;
inline constexpr PcscDword kStateUnknown = 0x0004;
inline constexpr PcscDword kStateUnavailable = 0x0008;
inline constexpr PcscDword kStateEmpty = 0x0010;
inline constexpr PcscDword kStatePresent = 0x0020;
inline constexpr PcscDword kStateExclusive = 0x0080;  // another connection holds the reader
// SCardStatus reports the card state as a bit mask.
inline constexpr PcscDword kCardAbsentBit = 0x0002;

// The result codes the reader tells apart.
inline constexpr std::uint32_t kPcscSuccess = 0;
inline constexpr std::uint32_t kPcscNoMemory = 0x80100006;
inline constexpr std::uint32_t kPcscUnknownReader = 0x80100009;
inline constexpr std::uint32_t kPcscTimeout = 0x8010000A;
inline constexpr std::uint32_t kPcscNoSmartcard = 0x8010000C;
inline constexpr std::uint32_t kPcscCommError = 0x80100013;
inline constexpr std::uint32_t kPcscNotTransacted = 0x80100016;
inline constexpr std::uint32_t kPcscReaderUnavailable = 0x80100017;
inline constexpr std::uint32_t kPcscNoService = 0x8010001D;
inline constexpr std::uint32_t kPcscNoReadersAvailable = 0x8010002E;
inline constexpr std::uint32_t kPcscUnsupportedCard = 0x80100065;
inline constexpr std::uint32_t kPcscUnresponsiveCard = 0x80100066;
inline constexpr std::uint32_t kPcscRemovedCard = 0x80100069;
inline constexpr std::uint32_t kPcscWaitedTooLong = 0x80100007;
inline constexpr std::uint32_t kPcscDeviceIoError = 0x0000045D;

// The entry points, by their pcsc-lite names, in the order they are resolved.
struct PcscApi {
  PcscLong (*SCardEstablishContext)(PcscDword scope, const void* reserved1, const void* reserved2,
                                    PcscHandle* context);
  PcscLong (*SCardReleaseContext)(PcscHandle context);
  PcscLong (*SCardSetAttrib)(PcscHandle card, PcscDword attribute, const unsigned char* value,
                             PcscDword length);
  PcscLong (*SCardGetAttrib)(PcscHandle card, PcscDword attribute, unsigned char* value,
                             PcscDword* length);
  PcscLong (*SCardListReaders)(PcscHandle context, const char* groups, char* readers,
                               PcscDword* length);
  PcscLong (*SCardReconnect)(PcscHandle card, PcscDword share, PcscDword preferred,
                             PcscDword initialisation, PcscDword* active);
  PcscLong (*SCardDisconnect)(PcscHandle card, PcscDword disposition);
  PcscLong (*SCardConnect)(PcscHandle context, const char* reader, PcscDword share,
                           PcscDword preferred, PcscHandle* card, PcscDword* active);
  PcscLong (*SCardTransmit)(PcscHandle card, const PcscIoRequest* sendPci,
                            const unsigned char* send, PcscDword sendLength,
                            PcscIoRequest* receivePci, unsigned char* receive,
                            PcscDword* receiveLength);
  PcscLong (*SCardGetStatusChange)(PcscHandle context, PcscDword timeoutMs, PcscReaderState* states,
                                   PcscDword count);
  PcscLong (*SCardStatus)(PcscHandle card, char* readerName, PcscDword* readerLength,
                          PcscDword* state, PcscDword* protocol, unsigned char* atr,
                          PcscDword* atrLength);
  const PcscIoRequest* g_rgSCardT0Pci;
  const PcscIoRequest* g_rgSCardT1Pci;
  // Not one of the 13: resolved when the library has it, null otherwise. Ends a wait in
  // SCardGetStatusChange on the context from another thread.
  PcscLong (*SCardCancel)(PcscHandle context);
};

// The library loaded when KX_PCSC_LIBRARY is not set.
inline constexpr char kPcscLibraryName[] = "libpcsclite.so.1";

// Loads the PC/SC library (KX_PCSC_LIBRARY, else libpcsclite.so.1) and resolves the 13 names in
// order, then SCardCancel when the library has it. A library that does not load, or a name that
// does not resolve (the library is then released and the names after it are not tried), gives no
// API. A loaded library stays loaded for the life of the process.
std::optional<PcscApi> LoadPcscLibrary();

}  // namespace kx
