// The interpreter benchmark's five loops, as P-code assembly and as the Lua text that does the
// same work; bench_interpreter times them, and the translation tests run them at small counts.
#pragma once

#include <string>

namespace kx::bench {

struct Loop {
  const char* name;
  const char* pcode;  // assembly text; N is the iteration count
  const char* lua;    // body of a Lua function run(N) returning s
};

// Frame of every loop: i at FP+0, s at FP+4, N at FP+8 (Longs).
inline const Loop kLoops[] = {
    {"arith",
     "    ENTER 12\n"
     "    PUSHL N\n    STL.FS 8\n"
     "loop:\n"
     "    LDL.FS 4\n    LDL.FS 0\n    PUSHL 3\n    MULL\n    ADDL\n"
     "    LDL.FS 0\n    XORL\n    PUSHL 0xFFFF\n    ANDL\n    STL.FS 4\n"
     "    LDL.FS 0\n    INCL\n    STL.FS 0\n"
     "    LDL.FS 0\n    LDL.FS 8\n    CMPL\n    JLT loop\n"
     "    RET\n",
     "local s = 0\n"
     "for i = 0, N - 1 do s = ((s + i * 3) ~ i) & 0xFFFF end\n"
     "return s\n"},
    {"switch",
     "    ENTER 12\n"
     "    PUSHL N\n    STL.FS 8\n"
     "loop:\n"
     "    LDL.FS 0\n    PUSHL 7\n    ANDL\n    L2I\n"
     "    SWITCHI 0, c0, c1, c2, c3, c4, c5, c6, c7\n"
     "    JMPS next\n"
     "c0: PUSHL 1\n JMPS sadd\n"
     "c1: PUSHL 3\n JMPS sadd\n"
     "c2: PUSHL 5\n JMPS sadd\n"
     "c3: PUSHL 7\n JMPS sadd\n"
     "c4: PUSHL 11\n JMPS sadd\n"
     "c5: PUSHL 13\n JMPS sadd\n"
     "c6: PUSHL 17\n JMPS sadd\n"
     "c7: PUSHL 19\n"
     "sadd: LDL.FS 4\n ADDL\n STL.FS 4\n"
     "next:\n"
     "    LDL.FS 0\n    PUSHL 3\n    ANDL\n    PUSHL 100\n    MULL\n"
     "    CASEL 0, k0, 100, k1, 200, k2, 300, k3\n"
     "    JMPS step\n"
     "k0: PUSHL 2\n JMPS kadd\n"
     "k1: PUSHL 4\n JMPS kadd\n"
     "k2: PUSHL 6\n JMPS kadd\n"
     "k3: PUSHL 8\n"
     "kadd: LDL.FS 4\n ADDL\n PUSHL 0xFFFF\n ANDL\n STL.FS 4\n"
     "step:\n"
     "    LDL.FS 0\n    INCL\n    STL.FS 0\n"
     "    LDL.FS 0\n    LDL.FS 8\n    CMPL\n    JGE done\n    JMP loop\n"
     "done: RET\n",
     "local s = 0\n"
     "for i = 0, N - 1 do\n"
     "  local k = i & 7\n"
     "  local c\n"
     "  if k == 0 then c = 1 elseif k == 1 then c = 3 elseif k == 2 then c = 5\n"
     "  elseif k == 3 then c = 7 elseif k == 4 then c = 11 elseif k == 5 then c = 13\n"
     "  elseif k == 6 then c = 17 else c = 19 end\n"
     "  s = s + c\n"
     "  local j = (i & 3) * 100\n"
     "  if j == 0 then c = 2 elseif j == 100 then c = 4 elseif j == 200 then c = 6\n"
     "  else c = 8 end\n"
     "  s = (s + c) & 0xFFFF\n"
     "end\n"
     "return s\n"},
    {"call",
     "    ENTER 12\n"
     "    PUSHL N\n    STL.FS 8\n"
     "loop:\n"
     "    ADJSP 4\n    LDL.FS 0\n    CALL f\n    ADJSP -4\n"
     "    LDL.FS 4\n    ADDL\n    PUSHL 0xFFFF\n    ANDL\n    STL.FS 4\n"
     "    LDL.FS 0\n    INCL\n    STL.FS 0\n"
     "    LDL.FS 0\n    LDL.FS 8\n    CMPL\n    JLT loop\n"
     "    RET\n"
     // f(x): result slot at FP-20, x at FP-16
     "f:  ENTER 0\n"
     "    ADJSP 4\n    LDL.FS -16\n    CALL g\n    ADJSP -4\n"
     "    INCL\n    STL.FS -20\n    RET\n"
     "g:  ENTER 0\n"
     "    LDL.FS -16\n    PUSHL 2\n    MULL\n    PUSHL 0xFFFF\n    ANDL\n    STL.FS -20\n"
     "    RET\n",
     "local function g(x) return (x * 2) & 0xFFFF end\n"
     "local function f(x) return g(x) + 1 end\n"
     "local s = 0\n"
     "for i = 0, N - 1 do s = (s + f(i)) & 0xFFFF end\n"
     "return s\n"},
    // The string variable's handle at FP+12, the byte appended at FP+16.
    {"string",
     "    ENTER 20\n"
     "    PUSHL N\n    STL.FS 8\n"
     "loop:\n"
     "    LDL.FS 0\n    PUSHL 15\n    ANDL\n    PUSHL 65\n    ADDL\n    L2I\n    I2B\n"
     "    STB.F 16\n"
     "    LDS.F 12\n    PUSHI 1\n    LEA.F 16\n    LDS.F 12\n    SCAT\n"
     "    LDL.FS 0\n    PUSHL 63\n    ANDL\n    PUSHL 63\n    CMPL\n    JNE next\n"
     "    LDS.F 12\n    LEN\n    I2L\n    LDL.FS 4\n    ADDL\n    STL.FS 4\n"
     "    PUSHI 0\n    PUSHL 0\n    LDS.F 12\n    SASSIGN\n"
     "next:\n"
     "    LDL.FS 0\n    INCL\n    STL.FS 0\n"
     "    LDL.FS 0\n    LDL.FS 8\n    CMPL\n    JLT loop\n"
     "    LEA.F 12\n    SFREE\n"
     "    RET\n",
     "local t, s = 0, ''\n"
     "for i = 0, N - 1 do\n"
     "  s = s .. string.char(65 + (i & 15))\n"
     "  if i & 63 == 63 then t = t + #s; s = '' end\n"
     "end\n"
     "return t\n"},
    // The array's descriptor at 0x8100.
    {"array",
     "    ENTER 12\n"
     "    PUSHL N\n    STL.FS 8\n"
     "    PUSHL 0\n    PUSHL 1023\n    PUSHL 0x8100\n    REDIML\n"
     "fill:\n"
     "    LDL.FS 0\n    PUSHL 7\n    MULL\n    LDL.FS 0\n    PUSHL 0x8100\n    ELEML\n"
     "    STL.X\n"
     "    LDL.FS 0\n    INCL\n    STL.FS 0\n"
     "    LDL.FS 0\n    PUSHL 1024\n    CMPL\n    JLT fill\n"
     "    PUSHL 0\n    STL.FS 0\n"
     "loop:\n"
     "    LDL.FS 0\n    PUSHL 1023\n    ANDL\n    PUSHL 0x8100\n    ELEML\n    LDL.X\n"
     "    LDL.FS 4\n    ADDL\n    PUSHL 0xFFFF\n    ANDL\n    STL.FS 4\n"
     "    LDL.FS 0\n    INCL\n    STL.FS 0\n"
     "    LDL.FS 0\n    LDL.FS 8\n    CMPL\n    JLT loop\n"
     "    RET\n",
     "local a = {}\n"
     "for k = 0, 1023 do a[k + 1] = k * 7 end\n"
     "local s = 0\n"
     "for i = 0, N - 1 do s = (s + a[(i & 1023) + 1]) & 0xFFFF end\n"
     "return s\n"},
};

// The loop's program: the outermost RET finds FP = 0 and ends the program. Data region from
// 0x8000 with a dynamic Long array descriptor at 0x8100, RAM heap 0x8800..0xB000, EEPROM heap
// from 0xC000.
inline std::string Program(const Loop& loop, long n) {
  return ".memory 0x10000\n.entry start\n.equ N, " + std::to_string(n) + "\n.code\nstart:\n" +
         loop.pcode +
         ".data 0x8000, 0x3000\n.block 0x8000\n    .long 0, 0x8800, 0xB000, 0xC000\n"
         ".block 0x8100\n    .long 0, 4\n    .byte 0x81\n    .long 0, 0\n"
         ".block 0x8800\n    .long 0x800027FC\n"
         ".eepr 0xC000, 0x1000\n.block 0xC000\n    .long 0x80000FFC\n";
}

}  // namespace kx::bench
