// Handlers of the array instructions; bodies in ArrayInstructions.cpp. The descriptor address
// is on top of the stack; indices and bounds lie below it, the first dimension's deepest.
#pragma once

#include "machine/Machine.h"

namespace kx::arrop {

void ElementAddress(TerminalMachine& m, bool longIndices);
void DimCheck(TerminalMachine& m);
void Redim(TerminalMachine& m, bool longBounds);
void Erase(TerminalMachine& m);
void EraseStrings(TerminalMachine& m);
void Bound(TerminalMachine& m, bool upper);

}  // namespace kx::arrop

namespace kx::ops {

// clang-format off
template <int kOp> inline void Op_ElemI(TerminalMachine& m) { arrop::ElementAddress(m, false); }  // I.., L d -> L
template <int kOp> inline void Op_ElemL(TerminalMachine& m) { arrop::ElementAddress(m, true); }   // L.., L d -> L
template <int kOp> inline void Op_DimChk(TerminalMachine& m) { arrop::DimCheck(m); }              // L d -> L d
template <int kOp> inline void Op_RedimI(TerminalMachine& m) { arrop::Redim(m, false); }          // I.., L d ->
template <int kOp> inline void Op_RedimL(TerminalMachine& m) { arrop::Redim(m, true); }           // L.., L d ->
template <int kOp> inline void Op_Erase(TerminalMachine& m) { arrop::Erase(m); }                  // L d ->
template <int kOp> inline void Op_EraseS(TerminalMachine& m) { arrop::EraseStrings(m); }          // L d ->
template <int kOp> inline void Op_Bound(TerminalMachine& m) { arrop::Bound(m, kOp == 0x5C); }     // B k, L d -> I
// clang-format on

}  // namespace kx::ops
