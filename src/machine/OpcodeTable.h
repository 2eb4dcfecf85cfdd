// The instruction set, listed once. Every opcode number 0..511 the machine knows appears here
// with its mnemonic, operand layout, check class, handler and stack effect. The interpreter's
// dispatch, the length table, the assembler, the disassembler and the tests are all built from
// this list; an opcode missing from it has no handler and no length.
//
// X(number, Handler, "MNEMONIC", Layout, Check, "stack effect")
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
//   Stack    x is the deeper operand, y the top one; B Byte, I Integer, L Long or address,
//            Q 8 bytes, F Single, D Double, S string reference.
#pragma once

// clang-format off
#define KX_OPCODES_16(X, first, Handler, mnemonic, Layout, Check, stack) \
  X(first + 0x0, Handler, mnemonic, Layout, Check, stack) X(first + 0x1, Handler, mnemonic, Layout, Check, stack) \
  X(first + 0x2, Handler, mnemonic, Layout, Check, stack) X(first + 0x3, Handler, mnemonic, Layout, Check, stack) \
  X(first + 0x4, Handler, mnemonic, Layout, Check, stack) X(first + 0x5, Handler, mnemonic, Layout, Check, stack) \
  X(first + 0x6, Handler, mnemonic, Layout, Check, stack) X(first + 0x7, Handler, mnemonic, Layout, Check, stack) \
  X(first + 0x8, Handler, mnemonic, Layout, Check, stack) X(first + 0x9, Handler, mnemonic, Layout, Check, stack) \
  X(first + 0xA, Handler, mnemonic, Layout, Check, stack) X(first + 0xB, Handler, mnemonic, Layout, Check, stack) \
  X(first + 0xC, Handler, mnemonic, Layout, Check, stack) X(first + 0xD, Handler, mnemonic, Layout, Check, stack) \
  X(first + 0xE, Handler, mnemonic, Layout, Check, stack) X(first + 0xF, Handler, mnemonic, Layout, Check, stack)

#define KX_OPCODES(X) \
  /* Stack, constants and miscellaneous */ \
  X(0x00, Nop,      "NOP",      None,  Fast, "") \
  X(0x01, AdjSp,    "ADJSP",    D,     Fast, "SP += d; new bytes zeroed") \
  X(0x02, DupN,     "DUPN",     N,     Fast, "x -> x x  (n bytes)") \
  X(0x03, CmpL,     "CMPL",     None,  Fast, "L x, L y -> I r, I 0") \
  X(0x04, Rnd,      "RND",      None,  Fast, "-> L random") \
  X(0x05, Error,    "ERROR",    B,     Full, "P-code error b") \
  X(0x06, SysCall,  "SYSCALL",  Sys,   Full, "varies") \
  X(0x07, B2I,      "B2I",      None,  Fast, "B -> I  zero-extend") \
  X(0x08, I2B,      "I2B",      None,  Fast, "I -> B  overflow unless -256..255") \
  X(0x09, I2L,      "I2L",      None,  Fast, "I -> L  sign-extend") \
  X(0x0A, L2I,      "L2I",      None,  Fast, "L -> I  overflow unless -32768..32767") \
  X(0x0B, PushB,    "PUSHB",    B,     Fast, "-> B") \
  X(0x0C, PushIS,   "PUSHIS",   B,     Fast, "-> I  b sign-extended") \
  X(0x0D, PushIU,   "PUSHIU",   B,     Fast, "-> I  b zero-extended") \
  X(0x0E, PushI,    "PUSHI",    D,     Fast, "-> I") \
  /* Loads: .R and .G absolute, .F frame-relative, .X indirect */ \
  X(0x0F, LdB,      "LDB.R",    A,     Fast, "-> B  [a]") \
  X(0x10, LdI,      "LDI.R",    A,     Fast, "-> I  [a]") \
  X(0x11, LdL,      "LDL.R",    A,     Fast, "-> L  [a]") \
  X(0x12, LdS,      "LDS.R",    A,     Fast, "-> S  (0xFFFF, a)") \
  X(0x13, LdB,      "LDB.G",    A,     Fast, "-> B  [a]") \
  X(0x14, LdI,      "LDI.G",    A,     Fast, "-> I  [a]") \
  X(0x15, LdL,      "LDL.G",    A,     Fast, "-> L  [a]") \
  X(0x16, LdS,      "LDS.G",    A,     Fast, "-> S  (0xFFFF, a)") \
  X(0x17, LdBF,     "LDB.F",    D,     Fast, "-> B  [FP+d]") \
  X(0x18, LdIF,     "LDI.F",    D,     Fast, "-> I  [FP+d]") \
  X(0x19, LdLF,     "LDL.F",    D,     Fast, "-> L  [FP+d]") \
  X(0x1A, LdSF,     "LDS.F",    D,     Fast, "-> S  (0xFFFF, FP+d)") \
  X(0x1B, LeaF,     "LEA.F",    D,     Fast, "-> L  FP+d") \
  X(0x1C, LeaS,     "LEA.S",    N,     Fast, "-> L  SP-n") \
  X(0x1D, LdRF,     "LDR.F",    D,     Fast, "-> S  the 6 bytes at FP+d") \
  X(0x1E, LdBX,     "LDB.X",    None,  Fast, "L a -> B  [a]") \
  X(0x1F, LdIX,     "LDI.X",    None,  Fast, "L a -> I  [a]") \
  X(0x20, LdLX,     "LDL.X",    None,  Fast, "L a -> L  [a]") \
  /* Stores */ \
  X(0x21, StB,      "STB.R",    A,     Store, "B ->  [a]") \
  X(0x22, StI,      "STI.R",    A,     Store, "I ->  [a]") \
  X(0x23, StL,      "STL.R",    A,     Store, "L ->  [a]") \
  X(0x24, StB,      "STB.G",    A,     Store, "B ->  [a]") \
  X(0x25, StI,      "STI.G",    A,     Store, "I ->  [a]") \
  X(0x26, StL,      "STL.G",    A,     Store, "L ->  [a]") \
  X(0x27, StBF,     "STB.F",    D,     Store, "B ->  [FP+d]") \
  X(0x28, StIF,     "STI.F",    D,     Store, "I ->  [FP+d]") \
  X(0x29, StLF,     "STL.F",    D,     Store, "L ->  [FP+d]") \
  X(0x2A, StBX,     "STB.X",    None,  Store, "B, L a ->  [a]") \
  X(0x2B, StIX,     "STI.X",    None,  Store, "I, L a ->  [a]") \
  X(0x2C, StLX,     "STL.X",    None,  Store, "L, L a ->  [a]") \
  /* Integer and Long arithmetic */ \
  X(0x2D, AddI,     "ADDI",     None,  Fast, "I x, I y -> I  x + y, overflow reported") \
  X(0x2E, AddL,     "ADDL",     None,  Fast, "L x, L y -> L  x + y, overflow reported") \
  X(0x2F, SubI,     "SUBI",     None,  Fast, "I x, I y -> I  x - y, overflow reported") \
  X(0x30, SubL,     "SUBL",     None,  Fast, "L x, L y -> L  x - y, overflow reported") \
  X(0x31, MulI,     "MULI",     None,  Fast, "I x, I y -> I  x * y, overflow reported") \
  X(0x32, MulL,     "MULL",     None,  Fast, "L x, L y -> L  x * y, overflow reported") \
  X(0x33, DivI,     "DIVI",     None,  Fast, "I x, I y -> I  x / y toward zero") \
  X(0x34, DivL,     "DIVL",     None,  Fast, "L x, L y -> L  x / y toward zero") \
  X(0x35, ModI,     "MODI",     None,  Fast, "I x, I y -> I  remainder, sign of x") \
  X(0x36, ModL,     "MODL",     None,  Fast, "L x, L y -> L  remainder, sign of x") \
  X(0x37, AndI,     "ANDI",     None,  Fast, "I x, I y -> I  x & y") \
  X(0x38, AndL,     "ANDL",     None,  Fast, "L x, L y -> L  x & y") \
  X(0x39, OrI,      "ORI",      None,  Fast, "I x, I y -> I  x | y") \
  X(0x3A, OrL,      "ORL",      None,  Fast, "L x, L y -> L  x | y") \
  X(0x3B, XorI,     "XORI",     None,  Fast, "I x, I y -> I  x ^ y") \
  X(0x3C, XorL,     "XORL",     None,  Fast, "L x, L y -> L  x ^ y") \
  X(0x3D, NegI,     "NEGI",     None,  Fast, "I v -> I  -v") \
  X(0x3E, NegL,     "NEGL",     None,  Fast, "L v -> L  -v") \
  X(0x3F, AbsI,     "ABSI",     None,  Fast, "I v -> I  |v|") \
  X(0x40, AbsL,     "ABSL",     None,  Fast, "L v -> L  |v|") \
  X(0x41, IncI,     "INCI",     None,  Fast, "I v -> I  v + 1") \
  X(0x42, IncL,     "INCL",     None,  Fast, "L v -> L  v + 1") \
  X(0x43, NotI,     "NOTI",     None,  Fast, "I v -> I  ~v") \
  X(0x44, NotL,     "NOTL",     None,  Fast, "L v -> L  ~v") \
  /* Control flow */ \
  X(0x45, Call,     "CALL",     A,     Fast, "-> L  return address; jump to a") \
  X(0x46, Enter,    "ENTER",    N,     Full, "-> L FP, L frame end, n zero bytes") \
  X(0x47, Ret,      "RET",      None,  Full, "frame ->  return, or end when FP becomes 0") \
  X(0x48, RetSub,   "RETSUB",   None,  Fast, "L ->  return inside the frame") \
  X(0x49, Jmp,      "JMPS",     E,     Fast, "") \
  X(0x4A, JmpA,     "JMP",      A,     Fast, "") \
  X(0x4B, Jz,       "JZ",       E,     Fast, "I c ->  jump if c = 0") \
  X(0x4C, Jnz,      "JNZ",      E,     Fast, "I c ->  jump if c != 0") \
  X(0x4D, JCmp,     "JEQ",      E,     Fast, "I x, I y ->  jump if x = y") \
  X(0x4E, JCmp,     "JNE",      E,     Fast, "I x, I y ->  jump if x != y") \
  X(0x4F, JCmp,     "JLE",      E,     Fast, "I x, I y ->  jump if x <= y") \
  X(0x50, JCmp,     "JGT",      E,     Fast, "I x, I y ->  jump if x > y") \
  X(0x51, JCmp,     "JGE",      E,     Fast, "I x, I y ->  jump if x >= y") \
  X(0x52, JCmp,     "JLT",      E,     Fast, "I x, I y ->  jump if x < y") \
  X(0x53, JFor,     "JFOR",     E,     Fast, "I x, I y, I s ->  s < 0: jump if x >= y; else if x <= y") \
  X(0x54, End,      "END",      None,  Full, "end the program") \
  /* Arrays */ \
  X(0x55, ElemI,    "ELEMI",    None,  Fast, "I.., L d -> L  element address") \
  X(0x56, DimChk,   "DIMCHK",   B,     Fast, "L d -> L d  dimensions = b") \
  X(0x57, RedimI,   "REDIMI",   None,  Full, "I.., L d ->  redimension") \
  X(0x58, Erase,    "ERASE",    None,  Full, "L d ->") \
  X(0x59, EraseS,   "ERASES",   None,  Full, "L d ->  string array") \
  X(0x5A, Escape,   "ESC",      None,  Full, "escape byte, never an opcode") \
  X(0x5B, Bound,    "LBOUND",   None,  Fast, "B k, L d -> I") \
  X(0x5C, Bound,    "UBOUND",   None,  Fast, "B k, L d -> I") \
  /* Strings */ \
  X(0x5D, SAssign,  "SASSIGN",  None,  Full, "S src, S dst ->") \
  X(0x5E, SFree,    "SFREE",    None,  Full, "L a ->") \
  X(0x5F, SCat,     "SCAT",     None,  Full, "S x, S y, S dst ->") \
  X(0x60, Mid,      "MID",      None,  Fast, "S s, I p, I m -> S") \
  X(0x61, Left,     "LEFT",     None,  Fast, "S s, I m -> S") \
  X(0x62, Right,    "RIGHT",    None,  Fast, "S s, I m -> S") \
  X(0x63, LTrim,    "LTRIM",    None,  Fast, "S s -> S") \
  X(0x64, RTrim,    "RTRIM",    None,  Fast, "S s -> S") \
  X(0x65, UCase,    "UCASE",    None,  Full, "S src, S dst ->") \
  X(0x66, LCase,    "LCASE",    None,  Full, "S src, S dst ->") \
  X(0x67, SFill,    "SFILL",    None,  Full, "I m, B c, S dst ->") \
  X(0x68, StrL,     "STRL",     None,  Full, "L v, S dst ->") \
  X(0x69, HexL,     "HEXL",     None,  Full, "L v, S dst ->") \
  X(0x6A, Asc,      "ASC",      None,  Fast, "S s -> B") \
  X(0x6B, Len,      "LEN",      None,  Fast, "S s -> I") \
  X(0x6C, SCmp,     "SCMP",     None,  Fast, "S x, S y -> I r, I 0") \
  X(0x6D, ValL,     "VALL",     None,  Fast, "S s -> L v, I k") \
  X(0x6E, ValHL,    "VALHL",    None,  Fast, "S s -> L v, I k") \
  /* Inline constants */ \
  X(0x6F, CpyR,     "CPY.R",    CpyR,  Store, "copy the k bytes that follow to a") \
  X(0x70, CpyF,     "CPY.F",    CpyF,  Store, "copy the k bytes that follow to FP+d") \
  /* Single */ \
  X(0x71, CmpS,     "CMPS",     None,  Fast, "F x, F y -> I r, I 0") \
  X(0x72, I2S,      "I2S",      None,  Fast, "I -> F") \
  X(0x73, S2I,      "S2I",      None,  Fast, "F -> I") \
  X(0x74, L2S,      "L2S",      None,  Fast, "L -> F") \
  X(0x75, S2L,      "S2L",      None,  Fast, "F -> L") \
  X(0x76, AddS,     "ADDS",     None,  Fast, "F x, F y -> F") \
  X(0x77, SubS,     "SUBS",     None,  Fast, "F x, F y -> F") \
  X(0x78, MulS,     "MULS",     None,  Fast, "F x, F y -> F") \
  X(0x79, DivS,     "DIVS",     None,  Fast, "F x, F y -> F") \
  X(0x7A, NegS,     "NEGS",     None,  Fast, "F -> F") \
  X(0x7B, AbsS,     "ABSS",     None,  Fast, "F -> F") \
  X(0x7C, SqrS,     "SQRS",     None,  Fast, "F -> F") \
  X(0x7D, StrS,     "STRS",     None,  Full, "F v, S dst ->") \
  X(0x7E, ValS,     "VALS",     None,  Fast, "S s -> F v, I k") \
  X(0x7F, CardCmd,  "CARDCMD",  Card,  Full, "card command block -> data, I sw") \
  /* Short frame forms: the opcode fixes the frame offset */ \
  KX_OPCODES_16(X, 0x80, LdIFS, "LDI.FS", Frame, Fast, "-> I  [FP+offset]") \
  KX_OPCODES_16(X, 0x90, LdIFS, "LDI.FS", Frame, Fast, "-> I  [FP+offset]") \
  KX_OPCODES_16(X, 0xA0, LdLFS, "LDL.FS", Frame, Fast, "-> L  [FP+offset]") \
  KX_OPCODES_16(X, 0xB0, LdLFS, "LDL.FS", Frame, Fast, "-> L  [FP+offset]") \
  KX_OPCODES_16(X, 0xC0, StIFS, "STI.FS", Frame, Store, "I ->  [FP+offset]") \
  KX_OPCODES_16(X, 0xD0, StIFS, "STI.FS", Frame, Store, "I ->  [FP+offset]") \
  KX_OPCODES_16(X, 0xE0, StLFS, "STL.FS", Frame, Store, "L ->  [FP+offset]") \
  KX_OPCODES_16(X, 0xF0, StLFS, "STL.FS", Frame, Store, "L ->  [FP+offset]") \
  /* Two-byte opcodes: escape byte 0x5A, then the low byte */ \
  X(0x100, CmpQ,    "CMPQ",     None,  Fast, "Q x, Q y -> I r, I 0") \
  X(0x101, L2Q,     "L2Q",      None,  Fast, "L -> Q  sign-extend") \
  X(0x102, Q2L,     "Q2L",      None,  Fast, "Q -> L  overflow unless it fits") \
  X(0x103, LdQ,     "LDQ.R",    A,     Fast, "-> Q  [a]") \
  X(0x104, LdQ,     "LDQ.G",    A,     Fast, "-> Q  [a]") \
  X(0x105, LdQF,    "LDQ.F",    D,     Fast, "-> Q  [FP+d]") \
  X(0x106, LdQX,    "LDQ.X",    None,  Fast, "L a -> Q  [a]") \
  X(0x107, StQ,     "STQ.R",    A,     Store, "Q ->  [a]") \
  X(0x108, StQ,     "STQ.G",    A,     Store, "Q ->  [a]") \
  X(0x109, StQF,    "STQ.F",    D,     Store, "Q ->  [FP+d]") \
  X(0x10A, StQX,    "STQ.X",    None,  Store, "Q, L a ->  [a]") \
  X(0x10B, AddQ,    "ADDQ",     None,  Fast, "Q x, Q y -> Q  x + y, overflow reported") \
  X(0x10C, SubQ,    "SUBQ",     None,  Fast, "Q x, Q y -> Q  x - y, overflow reported") \
  X(0x10D, MulQ,    "MULQ",     None,  Fast, "Q x, Q y -> Q  x * y, overflow reported") \
  X(0x10E, DivQ,    "DIVQ",     None,  Fast, "Q x, Q y -> Q  x / y toward zero") \
  X(0x10F, ModQ,    "MODQ",     None,  Fast, "Q x, Q y -> Q  remainder, sign of x") \
  X(0x110, AndQ,    "ANDQ",     None,  Fast, "Q x, Q y -> Q  x & y") \
  X(0x111, OrQ,     "ORQ",      None,  Fast, "Q x, Q y -> Q  x | y") \
  X(0x112, XorQ,    "XORQ",     None,  Fast, "Q x, Q y -> Q  x ^ y") \
  X(0x113, NegQ,    "NEGQ",     None,  Fast, "Q v -> Q  -v") \
  X(0x114, AbsQ,    "ABSQ",     None,  Fast, "Q v -> Q  |v|") \
  X(0x115, IncQ,    "INCQ",     None,  Fast, "Q v -> Q  v + 1") \
  X(0x116, NotQ,    "NOTQ",     None,  Fast, "Q v -> Q  ~v") \
  X(0x117, I2Q,     "I2Q",      None,  Fast, "I -> Q  sign-extend") \
  X(0x118, Q2I,     "Q2I",      None,  Fast, "Q -> I  overflow unless it fits") \
  X(0x119, I2D,     "I2D",      None,  Fast, "I -> D") \
  X(0x11A, D2I,     "D2I",      None,  Fast, "D -> I") \
  X(0x11B, Q2S,     "Q2S",      None,  Fast, "Q -> F") \
  X(0x11C, S2Q,     "S2Q",      None,  Fast, "F -> Q") \
  X(0x11D, S2D,     "S2D",      None,  Fast, "F -> D") \
  X(0x11E, D2S,     "D2S",      None,  Fast, "D -> F") \
  X(0x11F, StrQ,    "STRQ",     None,  Full, "Q v, S dst ->") \
  X(0x120, HexQ,    "HEXQ",     None,  Full, "Q v, S dst ->") \
  X(0x121, ValQ,    "VALQ",     None,  Fast, "S s -> Q v, I k") \
  X(0x122, ValHQ,   "VALHQ",    None,  Fast, "S s -> Q v, I k") \
  X(0x123, CmpD,    "CMPD",     None,  Fast, "D x, D y -> I r, I 0") \
  X(0x124, L2D,     "L2D",      None,  Fast, "L -> D") \
  X(0x125, D2L,     "D2L",      None,  Fast, "D -> L") \
  X(0x126, Q2D,     "Q2D",      None,  Fast, "Q -> D") \
  X(0x127, D2Q,     "D2Q",      None,  Fast, "D -> Q") \
  X(0x128, AddD,    "ADDD",     None,  Fast, "D x, D y -> D") \
  X(0x129, SubD,    "SUBD",     None,  Fast, "D x, D y -> D") \
  X(0x12A, MulD,    "MULD",     None,  Fast, "D x, D y -> D") \
  X(0x12B, DivD,    "DIVD",     None,  Fast, "D x, D y -> D") \
  X(0x12C, NegD,    "NEGD",     None,  Fast, "D -> D") \
  X(0x12D, AbsD,    "ABSD",     None,  Fast, "D -> D") \
  X(0x12E, SqrD,    "SQRD",     None,  Fast, "D -> D") \
  X(0x12F, StrD,    "STRD",     None,  Full, "D v, S dst ->") \
  X(0x130, ValD,    "VALD",     None,  Fast, "S s -> D v, I k") \
  X(0x131, Nop,     "NOP2",     None,  Fast, "") \
  X(0x132, PushL,   "PUSHL",    V,     Fast, "-> L") \
  X(0x133, LdL,     "LDL2.R",   A,     Fast, "-> L  [a]") \
  X(0x134, LdL,     "LDL2.G",   A,     Fast, "-> L  [a]") \
  X(0x135, LdLF,    "LDL2.F",   D,     Fast, "-> L  [FP+d]") \
  X(0x136, LdLX,    "LDL2.X",   None,  Fast, "L a -> L  [a]") \
  X(0x137, StL,     "STL2.R",   A,     Store, "L ->  [a]") \
  X(0x138, StL,     "STL2.G",   A,     Store, "L ->  [a]") \
  X(0x139, StLF,    "STL2.F",   D,     Store, "L ->  [FP+d]") \
  X(0x13A, StLX,    "STL2.X",   None,  Store, "L, L a ->  [a]") \
  X(0x13B, AddL,    "ADDL2",    None,  Fast, "L x, L y -> L  x + y, overflow reported") \
  X(0x13C, AddLI,   "ADDLI",    None,  Fast, "L x, I y -> L  x + y, never reported") \
  X(0x13D, AddL,    "ADDL3",    None,  Fast, "L x, L y -> L  x + y, overflow reported") \
  X(0x13E, ElemL,   "ELEML",    None,  Fast, "L.., L d -> L  element address") \
  X(0x13F, RedimL,  "REDIML",   None,  Full, "L.., L d ->  redimension") \
  X(0x140, SXor,    "SXOR",     None,  Full, "S x, S y, S dst ->") \
  X(0x141, SwitchI, "SWITCHI",  SwitchI, Fast, "I x ->  indexed jump table") \
  X(0x142, SwitchL, "SWITCHL",  SwitchL, Fast, "L x ->  indexed jump table") \
  X(0x143, CaseI,   "CASEI",    CaseI, Fast, "I x ->  sorted key table") \
  X(0x144, CaseL,   "CASEL",    CaseL, Fast, "L x ->  sorted key table") \
  /* Escape + 0x80..0xFF: 8-byte short frame forms; the rest do nothing */ \
  KX_OPCODES_16(X, 0x180, Nop, "XNOP", Frame, Fast, "") \
  KX_OPCODES_16(X, 0x190, Nop, "XNOP", Frame, Fast, "") \
  KX_OPCODES_16(X, 0x1A0, LdQFS, "LDQ.FS", Frame, Fast, "-> Q  [FP+offset]") \
  KX_OPCODES_16(X, 0x1B0, LdQFS, "LDQ.FS", Frame, Fast, "-> Q  [FP+offset]") \
  KX_OPCODES_16(X, 0x1C0, Nop, "XNOP", Frame, Fast, "") \
  KX_OPCODES_16(X, 0x1D0, Nop, "XNOP", Frame, Fast, "") \
  KX_OPCODES_16(X, 0x1E0, StQFS, "STQ.FS", Frame, Store, "Q ->  [FP+offset]") \
  KX_OPCODES_16(X, 0x1F0, StQFS, "STQ.FS", Frame, Store, "Q ->  [FP+offset]")
// clang-format on
