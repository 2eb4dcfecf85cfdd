// Handlers of the string instructions; bodies in StringInstructions.cpp. Operands come from
// the stack: a destination reference lies on top, its sources below it. Substring results
// are pushed as references into their source, without copying.
#pragma once

#include "machine/Machine.h"

namespace kx::strop {

void SAssign(TerminalMachine& m);
void SFree(TerminalMachine& m);
void SCat(TerminalMachine& m);
void SXor(TerminalMachine& m);
void Mid(TerminalMachine& m);
void Left(TerminalMachine& m);
void Right(TerminalMachine& m);
void LTrim(TerminalMachine& m);
void RTrim(TerminalMachine& m);
void ChangeCase(TerminalMachine& m, bool upper);
void SFill(TerminalMachine& m);
void StrDecimal(TerminalMachine& m, int bits);
void StrHex(TerminalMachine& m, int bits);
void Asc(TerminalMachine& m);
void Len(TerminalMachine& m);
void SCmp(TerminalMachine& m);
void ValDecimal(TerminalMachine& m, int bits);
void ValHex(TerminalMachine& m, int bits);
// The text form of reals and the number syntax (machine/NumberText.h).
void StrReal(TerminalMachine& m, bool isDouble);
void ValReal(TerminalMachine& m, bool isDouble);

}  // namespace kx::strop

namespace kx::ops {

// clang-format off
template <int kOp> inline void Op_SAssign(TerminalMachine& m) { strop::SAssign(m); }      // S src, S dst ->
template <int kOp> inline void Op_SFree(TerminalMachine& m) { strop::SFree(m); }          // L a ->  release the string at a
template <int kOp> inline void Op_SCat(TerminalMachine& m) { strop::SCat(m); }            // S x, S y, S dst ->  x + y
template <int kOp> inline void Op_SXor(TerminalMachine& m) { strop::SXor(m); }            // S x, S y, S dst ->  x xor y
template <int kOp> inline void Op_Mid(TerminalMachine& m) { strop::Mid(m); }              // S s, I p, I m -> S
template <int kOp> inline void Op_Left(TerminalMachine& m) { strop::Left(m); }            // S s, I m -> S
template <int kOp> inline void Op_Right(TerminalMachine& m) { strop::Right(m); }          // S s, I m -> S
template <int kOp> inline void Op_LTrim(TerminalMachine& m) { strop::LTrim(m); }          // S s -> S
template <int kOp> inline void Op_RTrim(TerminalMachine& m) { strop::RTrim(m); }          // S s -> S
template <int kOp> inline void Op_UCase(TerminalMachine& m) { strop::ChangeCase(m, true); }   // S src, S dst ->
template <int kOp> inline void Op_LCase(TerminalMachine& m) { strop::ChangeCase(m, false); }  // S src, S dst ->
template <int kOp> inline void Op_SFill(TerminalMachine& m) { strop::SFill(m); }          // I m, B c, S dst ->
template <int kOp> inline void Op_StrL(TerminalMachine& m) { strop::StrDecimal(m, 32); }  // L v, S dst ->
template <int kOp> inline void Op_StrQ(TerminalMachine& m) { strop::StrDecimal(m, 64); }  // Q v, S dst ->
template <int kOp> inline void Op_HexL(TerminalMachine& m) { strop::StrHex(m, 32); }      // L v, S dst ->
template <int kOp> inline void Op_HexQ(TerminalMachine& m) { strop::StrHex(m, 64); }      // Q v, S dst ->
template <int kOp> inline void Op_Asc(TerminalMachine& m) { strop::Asc(m); }              // S s -> B
template <int kOp> inline void Op_Len(TerminalMachine& m) { strop::Len(m); }              // S s -> I
template <int kOp> inline void Op_SCmp(TerminalMachine& m) { strop::SCmp(m); }            // S x, S y -> I r, I 0
template <int kOp> inline void Op_ValL(TerminalMachine& m) { strop::ValDecimal(m, 32); }  // S s -> L v, I k
template <int kOp> inline void Op_ValQ(TerminalMachine& m) { strop::ValDecimal(m, 64); }  // S s -> Q v, I k
template <int kOp> inline void Op_ValHL(TerminalMachine& m) { strop::ValHex(m, 32); }     // S s -> L v, I k
template <int kOp> inline void Op_ValHQ(TerminalMachine& m) { strop::ValHex(m, 64); }     // S s -> Q v, I k
template <int kOp> inline void Op_StrS(TerminalMachine& m) { strop::StrReal(m, false); }    // F v, S dst ->
template <int kOp> inline void Op_StrD(TerminalMachine& m) { strop::StrReal(m, true); }     // D v, S dst ->
template <int kOp> inline void Op_ValS(TerminalMachine& m) { strop::ValReal(m, false); }    // S s -> F v, I k
template <int kOp> inline void Op_ValD(TerminalMachine& m) { strop::ValReal(m, true); }     // S s -> D v, I k
// clang-format on

}  // namespace kx::ops
