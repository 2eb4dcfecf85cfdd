// The numeric vocabulary shared by the whole runtime: status words (sw), P-code errors (pc),
// execution states (es) and host file errors (fe), each listed once with its number and name.
// The X-macro lists below are the only place the numbers appear; constants, name lookups and
// the tests are all expanded from them.
#pragma once

#include <cstdint>
#include <string>

namespace kx {

// clang-format off

#define KX_STATUS_WORDS(X) \
  X(swEepromWriteError, 0x6581) \
  X(swBadEepromHeap, 0x6582) \
  X(swBadFileChain, 0x6583) \
  X(swKeyNotFound, 0x6611) \
  X(swPolyNotFound, 0x6612) \
  X(swKeyTooShort, 0x6613) \
  X(swKeyDisabled, 0x6614) \
  X(swUnknownAlgorithm, 0x6615) \
  X(swAlreadyEncrypting, 0x66C0) \
  X(swNotEncrypting, 0x66C1) \
  X(swBadCommandCRC, 0x66C2) \
  X(swDesCheckError, 0x66C3) \
  X(swCoprocessorError, 0x66C4) \
  X(swAesCheckError, 0x66C5) \
  X(swBadSignature, 0x66C6) \
  X(swBadAuthenticate, 0x66C7) \
  X(swLcLeError, 0x6700) \
  X(swCommandTooLong, 0x6781) \
  X(swResponseTooLong, 0x6782) \
  X(swNoCardReader, 0x6790) \
  X(swCardReaderError, 0x6791) \
  X(swNoCardInReader, 0x6792) \
  X(swCardPulled, 0x6793) \
  X(swT1Error, 0x6794) \
  X(swCardError, 0x6795) \
  X(swCardNotReset, 0x6796) \
  X(swKeyNotLoaded, 0x6797) \
  X(swPolyNotLoaded, 0x6798) \
  X(swBadResponseCRC, 0x6799) \
  X(swCardTimedOut, 0x679A) \
  X(swTermOutOfMemory, 0x679B) \
  X(swBadDesResponse, 0x679C) \
  X(swInvalidComPort, 0x679D) \
  X(swNoPcscDriver, 0x679F) \
  X(swPcscReaderBusy, 0x67A0) \
  X(swPcscError, 0x67A1) \
  X(swComPortBusy, 0x67A2) \
  X(swBadATR, 0x67A3) \
  X(swT0Error, 0x67A4) \
  X(swTlsAlert, 0x67A5) \
  X(swTlsError, 0x67A6) \
  X(swPTSError, 0x67A7) \
  X(swDataOverrun, 0x67A8) \
  X(swBadAesResponse, 0x67A9) \
  X(swKXMDCardObsolete, 0x67AA) \
  X(swKXMDTermObsolete, 0x67AB) \
  X(swCommandTooShort, 0x67C0) \
  X(swCommandFormat, 0x67C1) \
  X(swResponseTooShort, 0x67C2) \
  X(swUnexpectedResponse, 0x67C3) \
  X(swInvalidSetState, 0x67C4) \
  X(swTerminalProgramRunning, 0x67C5) \
  X(swAppLoadFailure, 0x67C6) \
  X(swEepromWriteInterrupted, 0x67FF) \
  X(swInvalidState, 0x6985) \
  X(swCardUnconfigured, 0x6986) \
  X(swNewStateError, 0x6987) \
  X(swSMError, 0x6988) \
  X(swBadComponentName, 0x69C0) \
  X(swComponentNotFound, 0x69C1) \
  X(swAccessDenied, 0x69C2) \
  X(swComponentAlreadyExists, 0x69C3) \
  X(swBadComponentChain, 0x69C4) \
  X(swNameTooLong, 0x69C5) \
  X(swOutOfMemory, 0x69C6) \
  X(swInvalidACR, 0x69C7) \
  X(swBadComponentType, 0x69C8) \
  X(swKeyUsage, 0x69CD) \
  X(swKeyAlgorithm, 0x69CE) \
  X(swTooManyTempFlags, 0x69D0) \
  X(swExecutableAcrDenied, 0x69D1) \
  X(swApplicationNotFound, 0x69D2) \
  X(swACRDepth, 0x69D3) \
  X(swBadComponentAttr, 0x69D4) \
  X(swBadComponentData, 0x69D5) \
  X(swBadAppFile, 0x69D6) \
  X(swLoadSequenceActive, 0x69D7) \
  X(swLoadSequenceNotActive, 0x69D8) \
  X(swLoadSequencePhase, 0x69D9) \
  X(swBadEaxTag, 0x69DC) \
  X(swSecureTransportActive, 0x69DD) \
  X(swSecureTransportInactive, 0x69DE) \
  X(swComponentReferenced, 0x69DF) \
  X(swFileNotContiguous, 0x69E0) \
  X(swAppFileOpen, 0x69E1) \
  X(swP1P2Error, 0x6A00) \
  X(swOutsideEeprom, 0x6A02) \
  X(swFunctionNotSupported, 0x6A81) \
  X(swDataNotFound, 0x6A88) \
  X(swINSNotFound, 0x6D00) \
  X(swReservedINS, 0x6D80) \
  X(swCLANotFound, 0x6E00) \
  X(swReservedCLA, 0x6E80) \
  X(swInternalError, 0x6F00) \
  X(swCommandOK, 0x9000) \

// P-code errors are numbered 1 through 23 with no gaps, so PCodeErrorName returns nullptr for 0
// and for anything above 23.
#define KX_PCODE_ERRORS(X) \
  X(pcStackOverflow, 1) \
  X(pcDivideByZero, 2) \
  X(pcNotImplemented, 3) \
  X(pcBadRamHeap, 4) \
  X(pcBadEepromHeap, 5) \
  X(pcReturnWithoutGoSub, 6) \
  X(pcBadSubscript, 7) \
  X(pcBadBounds, 8) \
  X(pcInvalidReal, 9) \
  X(pcOverflow, 10) \
  X(pcNegativeSqrt, 11) \
  X(pcDimensionError, 12) \
  X(pcBadStringCall, 13) \
  X(pcOutOfMemory, 14) \
  X(pcArrayNotDynamic, 15) \
  X(pcArrayTooBig, 16) \
  X(pcDeletedArray, 17) \
  X(pcPCodeDisabled, 18) \
  X(pcBadSystemCall, 19) \
  X(pcBadKey, 20) \
  X(pcBadLibraryCall, 21) \
  X(pcStackUnderflow, 22) \
  X(pcInvalidAddress, 23) \

// Execution states run 0 through 27 with no gaps. Since 0 is listed as esUnspecified, a lookup of
// 0 still yields a name.
#define KX_EXECUTION_STATES(X) \
  X(esUnspecified, 0) \
  X(esContinue, 1) \
  X(esStepped, 2) \
  X(esBasicCodeBreakpoint, 3) \
  X(esOSCodeBreakpoint, 4) \
  X(esDataBreakpoint, 5) \
  X(esPCodeError, 6) \
  X(esProgramExit, 7) \
  X(esUserInterrupt, 8) \
  X(esStackBreakpoint, 9) \
  X(esWaiting, 10) \
  X(esAppChanged, 11) \
  X(esInternalError, 12) \
  X(esSleep, 13) \
  X(esInvalidRead, 14) \
  X(esInvalidWrite, 15) \
  X(esInvalidPC, 16) \
  X(esStackOverflow, 17) \
  X(esBadOpcode, 18) \
  X(esCCPError, 19) \
  X(esSecurityViolation, 20) \
  X(esMemoryCollision, 21) \
  X(esInvalidSFR, 22) \
  X(esInvalidCPUMode, 23) \
  X(esNotImplemented, 24) \
  X(esInterruptPending, 25) \
  X(esBadExceptionReturn, 26) \
  X(esUncaughtException, 27) \

// File errors run 0 through 38 and then resume at 100 through 115. The numbers in between have no
// name, so FileErrorNameOrNull returns nullptr for them and FileErrorName prints them in hex; for
// example, 50 becomes "0x0032". Because feFileOK is 0, a zero code names success rather than a
// failure.
#define KX_FILE_ERRORS(X) \
  X(feFileOK, 0) \
  X(feInvalidDrive, 1) \
  X(feBadFilename, 2) \
  X(feBadFilenum, 3) \
  X(feFileNotFound, 4) \
  X(feFileNotOpen, 5) \
  X(feOpenError, 6) \
  X(feSeekError, 7) \
  X(feReadError, 8) \
  X(feWriteError, 9) \
  X(feCloseError, 10) \
  X(feInvalidMode, 11) \
  X(feInvalidAccess, 12) \
  X(feRenameError, 13) \
  X(feAccessDenied, 14) \
  X(feSharingViolation, 15) \
  X(feFileAlreadyExists, 16) \
  X(feNotDataFile, 17) \
  X(feNotDirectory, 18) \
  X(feDirNotEmpty, 19) \
  X(feBadFileChain, 20) \
  X(feFileOpen, 21) \
  X(feNameTooLong, 22) \
  X(feRecordTooLong, 23) \
  X(feTooManyOpenFiles, 24) \
  X(feTooManyCardFiles, 25) \
  X(feCommsError, 26) \
  X(feRemoteFile, 27) \
  X(feNotRemoteFile, 28) \
  X(feRecursiveRename, 29) \
  X(feInvalidFromKeyboard, 30) \
  X(feBadParameter, 31) \
  X(feOutOfMemory, 32) \
  X(feNoFileSystem, 33) \
  X(feUnexpectedError, 34) \
  X(feNotImplemented, 35) \
  X(feTooManyCustomLocks, 36) \
  X(feBadKeyFile, 37) \
  X(feInvalidAlignment, 38) \
  X(feTempFileError, 100) \
  X(feUnknownVersion, 101) \
  X(feObsoleteVersion, 102) \
  X(feMachineType, 103) \
  X(feNotKXFile, 104) \
  X(feBadKXFile, 105) \
  X(feNotDebugFile, 106) \
  X(feUnknownLibrary, 107) \
  X(feUnsupportedLibrary, 108) \
  X(feLibraryDataMissing, 109) \
  X(feBadLibraryData, 110) \
  X(feSectionNotFound, 111) \
  X(feSourceNotFound, 112) \
  X(feOutOfDate, 113) \
  X(feCardType, 114) \
  X(feBadConfigFile, 115) \
// clang-format on

#define KX_DEFINE_CODE(name, value) inline constexpr std::uint16_t name = value;
// Each list becomes named std::uint16_t constants, so swCommandOK is a constant 0x9000 usable in
// switch labels and constant expressions. A value above 0xFFFF would not fit this type. All four
// lists share namespace kx, so only the sw, pc, es and fe prefixes keep the names apart. The
// numbers overlap freely: pcStackOverflow and esContinue are both 1, and pcStackOverflow and
// feInvalidDrive are both 1. A bare number therefore says nothing without knowing which list it
// came from.
KX_STATUS_WORDS(KX_DEFINE_CODE)
KX_PCODE_ERRORS(KX_DEFINE_CODE)
KX_EXECUTION_STATES(KX_DEFINE_CODE)
KX_FILE_ERRORS(KX_DEFINE_CODE)
#undef KX_DEFINE_CODE

// Name of a code, or nullptr when the table has none.
const char* StatusWordName(std::uint32_t sw);
// Takes the interpreter's numeric error. An unlisted value, including 0, gives nullptr, so a
// caller that prints the result must handle that case.
const char* PCodeErrorName(std::uint32_t code);
// Covers execution states 0 to 27 only; any other number gives nullptr.
const char* ExecutionStateName(std::uint32_t state);
// This is the nullptr-returning form of the file error lookup, for callers that must tell an
// unlisted code apart from a listed one. FileErrorName, below, formats the code instead of
// returning nullptr.
const char* FileErrorNameOrNull(std::uint32_t code);

// Name of a file error code, or "0x%04X" of the code when the table has none. The returned
// text stays valid until the next call (the formatted form lives in a process-wide buffer).
const char* FileErrorName(std::uint32_t code);

}  // namespace kx
