// The instruction set, listed once. Every opcode number 0..511 the machine knows appears here
// with its mnemonic, operand layout, check class, control flow, access width, handler and stack
// effect. The interpreter's dispatch, the length table, the stack-depth analysis, the
// assembler, the disassembler and the tests are all built from this list; an opcode missing
// from it has no handler and no length.
//
// X(number, Handler, "MNEMONIC", Layout, Check, Flow, Width, "stack effect")
//   Handler  the name of the handler template Op_<Handler> (machine/Instructions.h); every
//            handler takes the opcode number as template argument, so families share a body.
//   Layout   operand layout after the opcode bytes (OperandLayout in Opcodes.h).
//   Check    Fast: the handler only moves SP and writes at or above SP (pushes), so the
//            interpreter needs only compare SP with the cached frame end word afterwards.
//            Store: as Fast, and it writes memory only through StoreSpan (Machine.h), which
//            asks for the full check when the write touches the frame end word or the
//            cursor variables.
//            Full: it may write machine memory anywhere, change FP or call services; the
//            interpreter re-reads the frame end word and the cursor variables afterwards.
//   Flow     where execution goes on (Flow in Opcodes.h): Next, the following instruction;
//            Branch, a conditional jump by the signed distance e; Goto, an unconditional jump
//            (by e, or to the address a); Call, to a with the return address pushed; Return,
//            to an address taken from the stack or the frame; Stop, nowhere (the program ends
//            or raises an error); Table, to one entry of the jump table that follows.
//   Width    bytes a load or store moves between memory and the stack (0 for the others);
//            the loads and stores share one handler each, addressed by their layout: a, FP+d,
//            the popped address, or the frame offset of the short forms.
//   Stack    the effect code reads (stack depth analysis): "in -> out", each side a list of
//            typed items; a side holding ".." or an item of no fixed size has no fixed size.
//    x is the deeper operand, y the top one; B Byte, I Integer, L Long or address,
//            Q 8 bytes, F Single, D Double, S string reference.
#pragma once

// clang-format off
#define KX_OPCODES_16(X, first, Handler, mnemonic, Layout, Check, Flow, Width, stack) \
  X(first + 0x0, Handler, mnemonic, Layout, Check, Flow, Width, stack) X(first + 0x1, Handler, mnemonic, Layout, Check, Flow, Width, stack) \
  X(first + 0x2, Handler, mnemonic, Layout, Check, Flow, Width, stack) X(first + 0x3, Handler, mnemonic, Layout, Check, Flow, Width, stack) \
  X(first + 0x4, Handler, mnemonic, Layout, Check, Flow, Width, stack) X(first + 0x5, Handler, mnemonic, Layout, Check, Flow, Width, stack) \
  X(first + 0x6, Handler, mnemonic, Layout, Check, Flow, Width, stack) X(first + 0x7, Handler, mnemonic, Layout, Check, Flow, Width, stack) \
  X(first + 0x8, Handler, mnemonic, Layout, Check, Flow, Width, stack) X(first + 0x9, Handler, mnemonic, Layout, Check, Flow, Width, stack) \
  X(first + 0xA, Handler, mnemonic, Layout, Check, Flow, Width, stack) X(first + 0xB, Handler, mnemonic, Layout, Check, Flow, Width, stack) \
  X(first + 0xC, Handler, mnemonic, Layout, Check, Flow, Width, stack) X(first + 0xD, Handler, mnemonic, Layout, Check, Flow, Width, stack) \
  X(first + 0xE, Handler, mnemonic, Layout, Check, Flow, Width, stack) X(first + 0xF, Handler, mnemonic, Layout, Check, Flow, Width, stack)

#define KX_OPCODES(X) \
  /* Stack, constants and miscellaneous */ \
  X(0x00, Nop,      "NOP",     None,   Fast,  Next,   0, "") \
  X(0x01, AdjSp,    "ADJSP",   D,      Fast,  Next,   0, "SP += d; new bytes zeroed") \
  X(0x02, DupN,     "DUPN",    N,      Fast,  Next,   0, "x -> x x  (n bytes)") \
  X(0x03, CmpL,     "CMPL",    None,   Fast,  Next,   0, "L x, L y -> I r, I 0") \
  X(0x04, Rnd,      "RND",     None,   Fast,  Next,   0, "-> L random") \
  X(0x05, Error,    "ERROR",   B,      Full,  Stop,   0, "P-code error b") \
  X(0x06, SysCall,  "SYSCALL", Sys,    Full,  Next,   0, "varies") \
  X(0x07, B2I,      "B2I",     None,   Fast,  Next,   0, "B -> I  zero-extend") \
  X(0x08, I2B,      "I2B",     None,   Fast,  Next,   0, "I -> B  overflow unless -256..255") \
  X(0x09, I2L,      "I2L",     None,   Fast,  Next,   0, "I -> L  sign-extend") \
  X(0x0A, L2I,      "L2I",     None,   Fast,  Next,   0, "L -> I  overflow unless -32768..32767") \
  X(0x0B, PushB,    "PUSHB",   B,      Fast,  Next,   0, "-> B") \
  X(0x0C, PushIS,   "PUSHIS",  B,      Fast,  Next,   0, "-> I  b sign-extended") \
  X(0x0D, PushIU,   "PUSHIU",  B,      Fast,  Next,   0, "-> I  b zero-extended") \
  X(0x0E, PushI,    "PUSHI",   D,      Fast,  Next,   0, "-> I") \
  /* Loads: .R and .G absolute, .F frame-relative, .X indirect */ \
  X(0x0F, Load,     "LDB.R",   A,      Fast,  Next,   1, "-> B  [a]") \
  X(0x10, Load,     "LDI.R",   A,      Fast,  Next,   2, "-> I  [a]") \
  X(0x11, Load,     "LDL.R",   A,      Fast,  Next,   4, "-> L  [a]") \
  X(0x12, LdS,      "LDS.R",   A,      Fast,  Next,   0, "-> S  (0xFFFF, a)") \
  X(0x13, Load,     "LDB.G",   A,      Fast,  Next,   1, "-> B  [a]") \
  X(0x14, Load,     "LDI.G",   A,      Fast,  Next,   2, "-> I  [a]") \
  X(0x15, Load,     "LDL.G",   A,      Fast,  Next,   4, "-> L  [a]") \
  X(0x16, LdS,      "LDS.G",   A,      Fast,  Next,   0, "-> S  (0xFFFF, a)") \
  X(0x17, Load,     "LDB.F",   D,      Fast,  Next,   1, "-> B  [FP+d]") \
  X(0x18, Load,     "LDI.F",   D,      Fast,  Next,   2, "-> I  [FP+d]") \
  X(0x19, Load,     "LDL.F",   D,      Fast,  Next,   4, "-> L  [FP+d]") \
  X(0x1A, LdSF,     "LDS.F",   D,      Fast,  Next,   0, "-> S  (0xFFFF, FP+d)") \
  X(0x1B, LeaF,     "LEA.F",   D,      Fast,  Next,   0, "-> L  FP+d") \
  X(0x1C, LeaS,     "LEA.S",   N,      Fast,  Next,   0, "-> L  SP-n") \
  X(0x1D, Load,     "LDR.F",   D,      Fast,  Next,   6, "-> S  the 6 bytes at FP+d") \
  X(0x1E, Load,     "LDB.X",   None,   Fast,  Next,   1, "L a -> B  [a]") \
  X(0x1F, Load,     "LDI.X",   None,   Fast,  Next,   2, "L a -> I  [a]") \
  X(0x20, Load,     "LDL.X",   None,   Fast,  Next,   4, "L a -> L  [a]") \
  /* Stores */ \
  X(0x21, Store,    "STB.R",   A,      Store, Next,   1, "B ->  [a]") \
  X(0x22, Store,    "STI.R",   A,      Store, Next,   2, "I ->  [a]") \
  X(0x23, Store,    "STL.R",   A,      Store, Next,   4, "L ->  [a]") \
  X(0x24, Store,    "STB.G",   A,      Store, Next,   1, "B ->  [a]") \
  X(0x25, Store,    "STI.G",   A,      Store, Next,   2, "I ->  [a]") \
  X(0x26, Store,    "STL.G",   A,      Store, Next,   4, "L ->  [a]") \
  X(0x27, Store,    "STB.F",   D,      Store, Next,   1, "B ->  [FP+d]") \
  X(0x28, Store,    "STI.F",   D,      Store, Next,   2, "I ->  [FP+d]") \
  X(0x29, Store,    "STL.F",   D,      Store, Next,   4, "L ->  [FP+d]") \
  X(0x2A, Store,    "STB.X",   None,   Store, Next,   1, "B, L a ->  [a]") \
  X(0x2B, Store,    "STI.X",   None,   Store, Next,   2, "I, L a ->  [a]") \
  X(0x2C, Store,    "STL.X",   None,   Store, Next,   4, "L, L a ->  [a]") \
  /* Integer and Long arithmetic */ \
  X(0x2D, AddI,     "ADDI",    None,   Fast,  Next,   0, "I x, I y -> I  x + y, overflow reported") \
  X(0x2E, AddL,     "ADDL",    None,   Fast,  Next,   0, "L x, L y -> L  x + y, overflow reported") \
  X(0x2F, SubI,     "SUBI",    None,   Fast,  Next,   0, "I x, I y -> I  x - y, overflow reported") \
  X(0x30, SubL,     "SUBL",    None,   Fast,  Next,   0, "L x, L y -> L  x - y, overflow reported") \
  X(0x31, MulI,     "MULI",    None,   Fast,  Next,   0, "I x, I y -> I  x * y, overflow reported") \
  X(0x32, MulL,     "MULL",    None,   Fast,  Next,   0, "L x, L y -> L  x * y, overflow reported") \
  X(0x33, DivI,     "DIVI",    None,   Fast,  Next,   0, "I x, I y -> I  x / y toward zero") \
  X(0x34, DivL,     "DIVL",    None,   Fast,  Next,   0, "L x, L y -> L  x / y toward zero") \
  X(0x35, ModI,     "MODI",    None,   Fast,  Next,   0, "I x, I y -> I  remainder, sign of x") \
  X(0x36, ModL,     "MODL",    None,   Fast,  Next,   0, "L x, L y -> L  remainder, sign of x") \
  X(0x37, AndI,     "ANDI",    None,   Fast,  Next,   0, "I x, I y -> I  x & y") \
  X(0x38, AndL,     "ANDL",    None,   Fast,  Next,   0, "L x, L y -> L  x & y") \
  X(0x39, OrI,      "ORI",     None,   Fast,  Next,   0, "I x, I y -> I  x | y") \
  X(0x3A, OrL,      "ORL",     None,   Fast,  Next,   0, "L x, L y -> L  x | y") \
  X(0x3B, XorI,     "XORI",    None,   Fast,  Next,   0, "I x, I y -> I  x ^ y") \
  X(0x3C, XorL,     "XORL",    None,   Fast,  Next,   0, "L x, L y -> L  x ^ y") \
  X(0x3D, NegI,     "NEGI",    None,   Fast,  Next,   0, "I v -> I  -v") \
  X(0x3E, NegL,     "NEGL",    None,   Fast,  Next,   0, "L v -> L  -v") \
  X(0x3F, AbsI,     "ABSI",    None,   Fast,  Next,   0, "I v -> I  |v|") \
  X(0x40, AbsL,     "ABSL",    None,   Fast,  Next,   0, "L v -> L  |v|") \
  X(0x41, IncI,     "INCI",    None,   Fast,  Next,   0, "I v -> I  v + 1") \
  X(0x42, IncL,     "INCL",    None,   Fast,  Next,   0, "L v -> L  v + 1") \
  X(0x43, NotI,     "NOTI",    None,   Fast,  Next,   0, "I v -> I  ~v") \
  X(0x44, NotL,     "NOTL",    None,   Fast,  Next,   0, "L v -> L  ~v") \
  /* Control flow */ \
  X(0x45, Call,     "CALL",    A,      Fast,  Call,   0, "-> L  return address; jump to a") \
  X(0x46, Enter,    "ENTER",   N,      Full,  Next,   0, "-> L FP, L frame end, n zero bytes") \
  X(0x47, Ret,      "RET",     None,   Full,  Return, 0, "frame ->  return, or end when FP becomes 0") \
  X(0x48, RetSub,   "RETSUB",  None,   Fast,  Return, 0, "L ->  return inside the frame") \
  X(0x49, Jmp,      "JMPS",    E,      Fast,  Goto,   0, "") \
  X(0x4A, JmpA,     "JMP",     A,      Fast,  Goto,   0, "") \
  X(0x4B, Jz,       "JZ",      E,      Fast,  Branch, 0, "I c ->  jump if c = 0") \
  X(0x4C, Jnz,      "JNZ",     E,      Fast,  Branch, 0, "I c ->  jump if c != 0") \
  X(0x4D, JEq,      "JEQ",     E,      Fast,  Branch, 0, "I x, I y ->  jump if x = y") \
  X(0x4E, JNe,      "JNE",     E,      Fast,  Branch, 0, "I x, I y ->  jump if x != y") \
  X(0x4F, JLe,      "JLE",     E,      Fast,  Branch, 0, "I x, I y ->  jump if x <= y") \
  X(0x50, JGt,      "JGT",     E,      Fast,  Branch, 0, "I x, I y ->  jump if x > y") \
  X(0x51, JGe,      "JGE",     E,      Fast,  Branch, 0, "I x, I y ->  jump if x >= y") \
  X(0x52, JLt,      "JLT",     E,      Fast,  Branch, 0, "I x, I y ->  jump if x < y") \
  X(0x53, JFor,     "JFOR",    E,      Fast,  Branch, 0, "I x, I y, I s ->  s < 0: jump if x >= y; else if x <= y") \
  X(0x54, End,      "END",     None,   Full,  Stop,   0, "end the program") \
  /* Arrays */ \
  X(0x55, ElemI,    "ELEMI",   None,   Fast,  Next,   0, "I.., L d -> L  element address") \
  X(0x56, DimChk,   "DIMCHK",  B,      Fast,  Next,   0, "L d -> L d  dimensions = b") \
  X(0x57, RedimI,   "REDIMI",  None,   Full,  Next,   0, "I.., L d ->  redimension") \
  X(0x58, Erase,    "ERASE",   None,   Full,  Next,   0, "L d ->") \
  X(0x59, EraseS,   "ERASES",  None,   Full,  Next,   0, "L d ->  string array") \
  X(0x5A, Escape,   "ESC",     None,   Full,  Next,   0, "escape byte, never an opcode") \
  X(0x5B, Bound,    "LBOUND",  None,   Fast,  Next,   0, "B k, L d -> I") \
  X(0x5C, Bound,    "UBOUND",  None,   Fast,  Next,   0, "B k, L d -> I") \
  /* Strings */ \
  X(0x5D, SAssign,  "SASSIGN", None,   Full,  Next,   0, "S src, S dst ->") \
  X(0x5E, SFree,    "SFREE",   None,   Full,  Next,   0, "L a ->") \
  X(0x5F, SCat,     "SCAT",    None,   Full,  Next,   0, "S x, S y, S dst ->") \
  X(0x60, Mid,      "MID",     None,   Fast,  Next,   0, "S s, I p, I m -> S") \
  X(0x61, Left,     "LEFT",    None,   Fast,  Next,   0, "S s, I m -> S") \
  X(0x62, Right,    "RIGHT",   None,   Fast,  Next,   0, "S s, I m -> S") \
  X(0x63, LTrim,    "LTRIM",   None,   Fast,  Next,   0, "S s -> S") \
  X(0x64, RTrim,    "RTRIM",   None,   Fast,  Next,   0, "S s -> S") \
  X(0x65, UCase,    "UCASE",   None,   Full,  Next,   0, "S src, S dst ->") \
  X(0x66, LCase,    "LCASE",   None,   Full,  Next,   0, "S src, S dst ->") \
  X(0x67, SFill,    "SFILL",   None,   Full,  Next,   0, "I m, B c, S dst ->") \
  X(0x68, StrL,     "STRL",    None,   Full,  Next,   0, "L v, S dst ->") \
  X(0x69, HexL,     "HEXL",    None,   Full,  Next,   0, "L v, S dst ->") \
  X(0x6A, Asc,      "ASC",     None,   Fast,  Next,   0, "S s -> B") \
  X(0x6B, Len,      "LEN",     None,   Fast,  Next,   0, "S s -> I") \
  X(0x6C, SCmp,     "SCMP",    None,   Fast,  Next,   0, "S x, S y -> I r, I 0") \
  X(0x6D, ValL,     "VALL",    None,   Fast,  Next,   0, "S s -> L v, I k") \
  X(0x6E, ValHL,    "VALHL",   None,   Fast,  Next,   0, "S s -> L v, I k") \
  /* Inline constants */ \
  X(0x6F, CpyR,     "CPY.R",   CpyR,   Store, Next,   0, "copy the k bytes that follow to a") \
  X(0x70, CpyF,     "CPY.F",   CpyF,   Store, Next,   0, "copy the k bytes that follow to FP+d") \
  /* Single */ \
  X(0x71, CmpS,     "CMPS",    None,   Fast,  Next,   0, "F x, F y -> I r, I 0") \
  X(0x72, I2S,      "I2S",     None,   Fast,  Next,   0, "I -> F") \
  X(0x73, S2I,      "S2I",     None,   Fast,  Next,   0, "F -> I") \
  X(0x74, L2S,      "L2S",     None,   Fast,  Next,   0, "L -> F") \
  X(0x75, S2L,      "S2L",     None,   Fast,  Next,   0, "F -> L") \
  X(0x76, AddS,     "ADDS",    None,   Fast,  Next,   0, "F x, F y -> F") \
  X(0x77, SubS,     "SUBS",    None,   Fast,  Next,   0, "F x, F y -> F") \
  X(0x78, MulS,     "MULS",    None,   Fast,  Next,   0, "F x, F y -> F") \
  X(0x79, DivS,     "DIVS",    None,   Fast,  Next,   0, "F x, F y -> F") \
  X(0x7A, NegS,     "NEGS",    None,   Fast,  Next,   0, "F -> F") \
  X(0x7B, AbsS,     "ABSS",    None,   Fast,  Next,   0, "F -> F") \
  X(0x7C, SqrS,     "SQRS",    None,   Fast,  Next,   0, "F -> F") \
  X(0x7D, StrS,     "STRS",    None,   Full,  Next,   0, "F v, S dst ->") \
  X(0x7E, ValS,     "VALS",    None,   Fast,  Next,   0, "S s -> F v, I k") \
  X(0x7F, CardCmd,  "CARDCMD", Card,   Full,  Next,   0, "card command block -> data, I sw") \
  /* Short frame forms: the opcode fixes the frame offset */ \
  KX_OPCODES_16(X, 0x80, Load,     "LDI.FS",  Frame,  Fast,  Next,   2, "-> I  [FP+offset]") \
  KX_OPCODES_16(X, 0x90, Load,     "LDI.FS",  Frame,  Fast,  Next,   2, "-> I  [FP+offset]") \
  KX_OPCODES_16(X, 0xA0, Load,     "LDL.FS",  Frame,  Fast,  Next,   4, "-> L  [FP+offset]") \
  KX_OPCODES_16(X, 0xB0, Load,     "LDL.FS",  Frame,  Fast,  Next,   4, "-> L  [FP+offset]") \
  KX_OPCODES_16(X, 0xC0, Store,    "STI.FS",  Frame,  Store, Next,   2, "I ->  [FP+offset]") \
  KX_OPCODES_16(X, 0xD0, Store,    "STI.FS",  Frame,  Store, Next,   2, "I ->  [FP+offset]") \
  KX_OPCODES_16(X, 0xE0, Store,    "STL.FS",  Frame,  Store, Next,   4, "L ->  [FP+offset]") \
  KX_OPCODES_16(X, 0xF0, Store,    "STL.FS",  Frame,  Store, Next,   4, "L ->  [FP+offset]") \
  /* Two-byte opcodes: escape byte 0x5A, then the low byte */ \
  X(0x100, CmpQ,     "CMPQ",    None,   Fast,  Next,   0, "Q x, Q y -> I r, I 0") \
  X(0x101, L2Q,      "L2Q",     None,   Fast,  Next,   0, "L -> Q  sign-extend") \
  X(0x102, Q2L,      "Q2L",     None,   Fast,  Next,   0, "Q -> L  overflow unless it fits") \
  X(0x103, Load,     "LDQ.R",   A,      Fast,  Next,   8, "-> Q  [a]") \
  X(0x104, Load,     "LDQ.G",   A,      Fast,  Next,   8, "-> Q  [a]") \
  X(0x105, Load,     "LDQ.F",   D,      Fast,  Next,   8, "-> Q  [FP+d]") \
  X(0x106, Load,     "LDQ.X",   None,   Fast,  Next,   8, "L a -> Q  [a]") \
  X(0x107, Store,    "STQ.R",   A,      Store, Next,   8, "Q ->  [a]") \
  X(0x108, Store,    "STQ.G",   A,      Store, Next,   8, "Q ->  [a]") \
  X(0x109, Store,    "STQ.F",   D,      Store, Next,   8, "Q ->  [FP+d]") \
  X(0x10A, Store,    "STQ.X",   None,   Store, Next,   8, "Q, L a ->  [a]") \
  X(0x10B, AddQ,     "ADDQ",    None,   Fast,  Next,   0, "Q x, Q y -> Q  x + y, overflow reported") \
  X(0x10C, SubQ,     "SUBQ",    None,   Fast,  Next,   0, "Q x, Q y -> Q  x - y, overflow reported") \
  X(0x10D, MulQ,     "MULQ",    None,   Fast,  Next,   0, "Q x, Q y -> Q  x * y, overflow reported") \
  X(0x10E, DivQ,     "DIVQ",    None,   Fast,  Next,   0, "Q x, Q y -> Q  x / y toward zero") \
  X(0x10F, ModQ,     "MODQ",    None,   Fast,  Next,   0, "Q x, Q y -> Q  remainder, sign of x") \
  X(0x110, AndQ,     "ANDQ",    None,   Fast,  Next,   0, "Q x, Q y -> Q  x & y") \
  X(0x111, OrQ,      "ORQ",     None,   Fast,  Next,   0, "Q x, Q y -> Q  x | y") \
  X(0x112, XorQ,     "XORQ",    None,   Fast,  Next,   0, "Q x, Q y -> Q  x ^ y") \
  X(0x113, NegQ,     "NEGQ",    None,   Fast,  Next,   0, "Q v -> Q  -v") \
  X(0x114, AbsQ,     "ABSQ",    None,   Fast,  Next,   0, "Q v -> Q  |v|") \
  X(0x115, IncQ,     "INCQ",    None,   Fast,  Next,   0, "Q v -> Q  v + 1") \
  X(0x116, NotQ,     "NOTQ",    None,   Fast,  Next,   0, "Q v -> Q  ~v") \
  X(0x117, I2Q,      "I2Q",     None,   Fast,  Next,   0, "I -> Q  sign-extend") \
  X(0x118, Q2I,      "Q2I",     None,   Fast,  Next,   0, "Q -> I  overflow unless it fits") \
  X(0x119, I2D,      "I2D",     None,   Fast,  Next,   0, "I -> D") \
  X(0x11A, D2I,      "D2I",     None,   Fast,  Next,   0, "D -> I") \
  X(0x11B, Q2S,      "Q2S",     None,   Fast,  Next,   0, "Q -> F") \
  X(0x11C, S2Q,      "S2Q",     None,   Fast,  Next,   0, "F -> Q") \
  X(0x11D, S2D,      "S2D",     None,   Fast,  Next,   0, "F -> D") \
  X(0x11E, D2S,      "D2S",     None,   Fast,  Next,   0, "D -> F") \
  X(0x11F, StrQ,     "STRQ",    None,   Full,  Next,   0, "Q v, S dst ->") \
  X(0x120, HexQ,     "HEXQ",    None,   Full,  Next,   0, "Q v, S dst ->") \
  X(0x121, ValQ,     "VALQ",    None,   Fast,  Next,   0, "S s -> Q v, I k") \
  X(0x122, ValHQ,    "VALHQ",   None,   Fast,  Next,   0, "S s -> Q v, I k") \
  X(0x123, CmpD,     "CMPD",    None,   Fast,  Next,   0, "D x, D y -> I r, I 0") \
  X(0x124, L2D,      "L2D",     None,   Fast,  Next,   0, "L -> D") \
  X(0x125, D2L,      "D2L",     None,   Fast,  Next,   0, "D -> L") \
  X(0x126, Q2D,      "Q2D",     None,   Fast,  Next,   0, "Q -> D") \
  X(0x127, D2Q,      "D2Q",     None,   Fast,  Next,   0, "D -> Q") \
  X(0x128, AddD,     "ADDD",    None,   Fast,  Next,   0, "D x, D y -> D") \
  X(0x129, SubD,     "SUBD",    None,   Fast,  Next,   0, "D x, D y -> D") \
  X(0x12A, MulD,     "MULD",    None,   Fast,  Next,   0, "D x, D y -> D") \
  X(0x12B, DivD,     "DIVD",    None,   Fast,  Next,   0, "D x, D y -> D") \
  X(0x12C, NegD,     "NEGD",    None,   Fast,  Next,   0, "D -> D") \
  X(0x12D, AbsD,     "ABSD",    None,   Fast,  Next,   0, "D -> D") \
  X(0x12E, SqrD,     "SQRD",    None,   Fast,  Next,   0, "D -> D") \
  X(0x12F, StrD,     "STRD",    None,   Full,  Next,   0, "D v, S dst ->") \
  X(0x130, ValD,     "VALD",    None,   Fast,  Next,   0, "S s -> D v, I k") \
  X(0x131, Nop,      "NOP2",    None,   Fast,  Next,   0, "") \
  X(0x132, PushL,    "PUSHL",   V,      Fast,  Next,   0, "-> L") \
  X(0x133, Load,     "LDL2.R",  A,      Fast,  Next,   4, "-> L  [a]") \
  X(0x134, Load,     "LDL2.G",  A,      Fast,  Next,   4, "-> L  [a]") \
  X(0x135, Load,     "LDL2.F",  D,      Fast,  Next,   4, "-> L  [FP+d]") \
  X(0x136, Load,     "LDL2.X",  None,   Fast,  Next,   4, "L a -> L  [a]") \
  X(0x137, Store,    "STL2.R",  A,      Store, Next,   4, "L ->  [a]") \
  X(0x138, Store,    "STL2.G",  A,      Store, Next,   4, "L ->  [a]") \
  X(0x139, Store,    "STL2.F",  D,      Store, Next,   4, "L ->  [FP+d]") \
  X(0x13A, Store,    "STL2.X",  None,   Store, Next,   4, "L, L a ->  [a]") \
  X(0x13B, AddL,     "ADDL2",   None,   Fast,  Next,   0, "L x, L y -> L  x + y, overflow reported") \
  X(0x13C, AddLI,    "ADDLI",   None,   Fast,  Next,   0, "L x, I y -> L  x + y, never reported") \
  X(0x13D, AddL,     "ADDL3",   None,   Fast,  Next,   0, "L x, L y -> L  x + y, overflow reported") \
  X(0x13E, ElemL,    "ELEML",   None,   Fast,  Next,   0, "L.., L d -> L  element address") \
  X(0x13F, RedimL,   "REDIML",  None,   Full,  Next,   0, "L.., L d ->  redimension") \
  X(0x140, SXor,     "SXOR",    None,   Full,  Next,   0, "S x, S y, S dst ->") \
  X(0x141, SwitchI,  "SWITCHI", SwitchI,Fast,  Table,  0, "I x ->  indexed jump table") \
  X(0x142, SwitchL,  "SWITCHL", SwitchL,Fast,  Table,  0, "L x ->  indexed jump table") \
  X(0x143, CaseI,    "CASEI",   CaseI,  Fast,  Table,  0, "I x ->  sorted key table") \
  X(0x144, CaseL,    "CASEL",   CaseL,  Fast,  Table,  0, "L x ->  sorted key table") \
  /* Escape + 0x80..0xFF: 8-byte short frame forms; the rest do nothing */ \
  KX_OPCODES_16(X, 0x180, Nop,      "XNOP",    Frame,  Fast,  Next,   0, "") \
  KX_OPCODES_16(X, 0x190, Nop,      "XNOP",    Frame,  Fast,  Next,   0, "") \
  KX_OPCODES_16(X, 0x1A0, Load,     "LDQ.FS",  Frame,  Fast,  Next,   8, "-> Q  [FP+offset]") \
  KX_OPCODES_16(X, 0x1B0, Load,     "LDQ.FS",  Frame,  Fast,  Next,   8, "-> Q  [FP+offset]") \
  KX_OPCODES_16(X, 0x1C0, Nop,      "XNOP",    Frame,  Fast,  Next,   0, "") \
  KX_OPCODES_16(X, 0x1D0, Nop,      "XNOP",    Frame,  Fast,  Next,   0, "") \
  KX_OPCODES_16(X, 0x1E0, Store,    "STQ.FS",  Frame,  Store, Next,   8, "Q ->  [FP+offset]") \
  KX_OPCODES_16(X, 0x1F0, Store,    "STQ.FS",  Frame,  Store, Next,   8, "Q ->  [FP+offset]")
// clang-format on
