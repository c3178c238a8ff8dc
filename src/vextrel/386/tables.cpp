// The disassembler's constant tables: register names by register number,
// condition names by condition code, group mnemonics by the reg field of the
// ModR/M byte, and the texts of the operand-less opcodes by opcode byte.
// A mnemonic head ends in one blank ("add "); a complete text has none; ""
// marks an opcode or group member without a text of its own.
#include "386.h"

// Hand-laid tables: one entry a line, columns aligned.
// clang-format off

//                           0     1     2     3     4     5     6     7
const char* const breg[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
const char* const wreg[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
const char* const dreg[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
const char* const sreg[6] = {"es", "cs", "ss", "ds", "fs", "gs"};

// Reg fields 6 and 7 name no segment register (the processor faults on
// them); the operand is shown as "??" so the row says so plainly.
const char* const no_sreg = "??";

// Conditions, by the low four bits of the opcode.
const char* const jump[16] = {
    "jo ",   // 0
    "jno ",  // 1
    "jb ",   // 2
    "jnb ",  // 3
    "jz ",   // 4
    "jnz ",  // 5
    "jbe ",  // 6
    "jnbe ", // 7
    "js ",   // 8
    "jns ",  // 9
    "jp ",   // A
    "jnp ",  // B
    "jl ",   // C
    "jnl ",  // D
    "jle ",  // E
    "jnle ", // F
};

const char* const set[16] = {
    "seto ",   // 0
    "setno ",  // 1
    "setb ",   // 2
    "setnb ",  // 3
    "setz ",   // 4
    "setnz ",  // 5
    "setbe ",  // 6
    "setnbe ", // 7
    "sets ",   // 8
    "setns ",  // 9
    "setp ",   // A
    "setnp ",  // B
    "setl ",   // C
    "setnl ",  // D
    "setle ",  // E
    "setnle ", // F
};

// Group mnemonics, by a three-bit operation field.
//                             0        1       2       3       4       5        6        7
const char* const group1[8] = {"add ",  "or ",  "adc ", "sbb ", "and ", "sub ",  "xor ",  "cmp "};
const char* const group2[8] = {"rol ",  "ror ", "rcl ", "rcr ", "shl ", "shr ",  "sal ",  "sar "};
const char* const group3[8] = {"test ", "",     "not ", "neg ", "mul ", "imul ", "div ",  "idiv "};
const char* const group4[8] = {"inc ",  "dec ", "call ", "call ", "jmp ", "jmp ", "push ", ""};

// One-byte opcodes without operands, under a 32-bit operand size. Eight
// opcodes a line, the line's first opcode in the comment.
const char* const single32[256] = {
    /* 00 */ "", "", "", "", "", "", "push es", "pop es",
    /* 08 */ "", "", "", "", "", "", "push cs", "",
    /* 10 */ "", "", "", "", "", "", "push ss", "pop ss",
    /* 18 */ "", "", "", "", "", "", "push ds", "pop ds",
    /* 20 */ "", "", "", "", "", "", "", "daa",
    /* 28 */ "", "", "", "", "", "", "", "das",
    /* 30 */ "", "", "", "", "", "", "", "aaa",
    /* 38 */ "", "", "", "", "", "", "", "aas",
    /* 40 */ "inc eax", "inc ecx", "inc edx", "inc ebx", "inc esp", "inc ebp", "inc esi", "inc edi",
    /* 48 */ "dec eax", "dec ecx", "dec edx", "dec ebx", "dec esp", "dec ebp", "dec esi", "dec edi",
    /* 50 */ "push eax", "push ecx", "push edx", "push ebx", "push esp", "push ebp", "push esi", "push edi",
    /* 58 */ "pop eax", "pop ecx", "pop edx", "pop ebx", "pop esp", "pop ebp", "pop esi", "pop edi",
    /* 60 */ "pushad", "popad", "", "", "", "", "", "",
    /* 68 */ "", "", "", "", "insb", "insd", "outsb", "outsd",
    /* 70 */ "", "", "", "", "", "", "", "",
    /* 78 */ "", "", "", "", "", "", "", "",
    /* 80 */ "", "", "", "", "", "", "", "",
    /* 88 */ "", "", "", "", "", "", "", "",
    /* 90 */ "nop", "xchg eax,ecx", "xchg eax,edx", "xchg eax,ebx", "xchg eax,esp", "xchg eax,ebp", "xchg eax,esi", "xchg eax,edi",
    /* 98 */ "cwde", "cdq", "", "wait", "pushfd", "popfd", "sahf", "lahf",
    /* A0 */ "", "", "", "", "movsb", "movsd", "cmpsb", "cmpsd",
    /* A8 */ "", "", "stosb", "stosd", "lodsb", "lodsd", "scasb", "scasd",
    /* B0 */ "", "", "", "", "", "", "", "",
    /* B8 */ "", "", "", "", "", "", "", "",
    /* C0 */ "", "", "", "ret", "", "", "", "",
    /* C8 */ "", "leave", "", "retf", "int 03", "", "into", "iretd",
    /* D0 */ "", "", "", "", "aam", "aad", "", "xlat",
    /* D8 */ "", "", "", "", "", "", "", "",
    /* E0 */ "", "", "", "", "", "", "", "",
    /* E8 */ "", "", "", "", "in al,dx", "in eax,dx", "out dx,al", "out dx,eax",
    /* F0 */ "", "", "", "", "hlt", "cmc", "", "",
    /* F8 */ "clc", "stc", "cli", "sti", "cld", "std", "", "",
};

// The same under a 16-bit operand size (66h seen).
const char* const single16[256] = {
    /* 00 */ "", "", "", "", "", "", "push es", "pop es",
    /* 08 */ "", "", "", "", "", "", "push cs", "",
    /* 10 */ "", "", "", "", "", "", "push ss", "pop ss",
    /* 18 */ "", "", "", "", "", "", "push ds", "pop ds",
    /* 20 */ "", "", "", "", "", "", "", "daa",
    /* 28 */ "", "", "", "", "", "", "", "das",
    /* 30 */ "", "", "", "", "", "", "", "aaa",
    /* 38 */ "", "", "", "", "", "", "", "aas",
    /* 40 */ "inc ax", "inc cx", "inc dx", "inc bx", "inc sp", "inc bp", "inc si", "inc di",
    /* 48 */ "dec ax", "dec cx", "dec dx", "dec bx", "dec sp", "dec bp", "dec si", "dec di",
    /* 50 */ "push ax", "push cx", "push dx", "push bx", "push sp", "push bp", "push si", "push di",
    /* 58 */ "pop ax", "pop cx", "pop dx", "pop bx", "pop sp", "pop bp", "pop si", "pop di",
    /* 60 */ "pusha", "popa", "", "", "", "", "", "",
    /* 68 */ "", "", "", "", "insb", "insw", "outsb", "outsw",
    /* 70 */ "", "", "", "", "", "", "", "",
    /* 78 */ "", "", "", "", "", "", "", "",
    /* 80 */ "", "", "", "", "", "", "", "",
    /* 88 */ "", "", "", "", "", "", "", "",
    /* 90 */ "nop", "xchg ax,cx", "xchg ax,dx", "xchg ax,bx", "xchg ax,sp", "xchg ax,bp", "xchg ax,si", "xchg ax,di",
    /* 98 */ "cbw", "cwd", "", "wait", "pushf", "popf", "sahf", "lahf",
    /* A0 */ "", "", "", "", "movsb", "movsw", "cmpsb", "cmpsw",
    /* A8 */ "", "", "stosb", "stosw", "lodsb", "lodsw", "scasb", "scasw",
    /* B0 */ "", "", "", "", "", "", "", "",
    /* B8 */ "", "", "", "", "", "", "", "",
    /* C0 */ "", "", "", "ret", "", "", "", "",
    /* C8 */ "", "leave", "", "retf", "int 03", "", "into", "iret",
    /* D0 */ "", "", "", "", "aam", "aad", "", "xlat",
    /* D8 */ "", "", "", "", "", "", "", "",
    /* E0 */ "", "", "", "", "", "", "", "",
    /* E8 */ "", "", "", "", "in al,dx", "in ax,dx", "out dx,al", "out dx,ax",
    /* F0 */ "", "", "", "", "hlt", "cmc", "", "",
    /* F8 */ "clc", "stc", "cli", "sti", "cld", "std", "", "",
};

// Two-byte opcodes 0Fh xx without operands, for both operand sizes.
const char* const extend32[256] = {
    /* 00 */ "", "", "", "", "", "", "clts", "",
    /* 08 */ "invd", "wbinvd", "", "", "", "", "", "",
    /* 10 */ "", "", "", "", "", "", "", "",
    /* 18 */ "", "", "", "", "", "", "", "",
    /* 20 */ "", "", "", "", "", "", "", "",
    /* 28 */ "", "", "", "", "", "", "", "",
    /* 30 */ "", "", "", "", "", "", "", "",
    /* 38 */ "", "", "", "", "", "", "", "",
    /* 40 */ "", "", "", "", "", "", "", "",
    /* 48 */ "", "", "", "", "", "", "", "",
    /* 50 */ "", "", "", "", "", "", "", "",
    /* 58 */ "", "", "", "", "", "", "", "",
    /* 60 */ "", "", "", "", "", "", "", "",
    /* 68 */ "", "", "", "", "", "", "", "",
    /* 70 */ "", "", "", "", "", "", "", "",
    /* 78 */ "", "", "", "", "", "", "", "",
    /* 80 */ "", "", "", "", "", "", "", "",
    /* 88 */ "", "", "", "", "", "", "", "",
    /* 90 */ "", "", "", "", "", "", "", "",
    /* 98 */ "", "", "", "", "", "", "", "",
    /* A0 */ "push fs", "pop fs", "", "", "", "", "", "",
    /* A8 */ "push gs", "pop gs", "", "", "", "", "", "",
    /* B0 */ "", "", "", "", "", "", "", "",
    /* B8 */ "", "", "", "", "", "", "", "",
    /* C0 */ "", "", "", "", "", "", "", "",
    /* C8 */ "bswap eax", "bswap ecx", "bswap edx", "bswap ebx", "bswap esp", "bswap ebp", "bswap esi", "bswap edi",
    /* D0 */ "", "", "", "", "", "", "", "",
    /* D8 */ "", "", "", "", "", "", "", "",
    /* E0 */ "", "", "", "", "", "", "", "",
    /* E8 */ "", "", "", "", "", "", "", "",
    /* F0 */ "", "", "", "", "", "", "", "",
    /* F8 */ "", "", "", "", "", "", "", "",
};
// clang-format on
