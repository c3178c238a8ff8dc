// 386: the disassembler. Turns the bytes at a pointer into the code window
// into the Intel-order text of one 32-bit x86 instruction and finds where the
// next instruction starts; tells jumps and returns from other instructions.
//
// Using it (the code pane does exactly this on every refresh):
//
//   set_code_window(processor.code_buffer, processor.code_buffer + 1024);
//   const char* p = processor.code_buffer;
//   for (int i = 0; i < 34; i++) {
//     const char* pstart = p;
//     p = make_inst(p);          // text of the instruction now in ins_name
//     ...                        // its bytes are pstart up to p
//   }
//
// The window. Every byte the decoder reads is checked against the window that
// set_code_window gave last, so no input, however malformed, makes it read
// outside the window or overrun a text buffer:
//
// * One instruction is at most 15 bytes (the processor's own limit) and never
//   runs past the window end. Its bound is the smaller of its first byte + 15
//   and the window end.
// * An instruction that needs a byte at or past its bound is cut off. It is
//   taken to end at its bound: make_inst returns the bound (the window end for
//   an instruction cut by the window, the first byte + 15 for a run of
//   prefixes or an encoding longer than 15 bytes). Its text is what had been
//   written before the first byte that could not be read, followed by "...":
//   B8h 78h 56h at the window end shows "mov eax,...", 8Bh 45h shows
//   "mov ...", 2Eh 3Eh shows "code:data:...", and a run of 15 or more prefix
//   bytes shows their texts and "...".
// * make_inst always advances (by at least one byte) and never returns a
//   pointer past the window end, for every p inside the window.
// * A p outside the window (or any p before a window is set): nothing is
//   read, ins_name is empty and make_inst returns the window end.
// * Every text helper writes at most 79 characters and the terminator into
//   its buffer: each s passed to them must have room for 80 characters, as
//   ins_name, ins_mem, ins_reg and the pane's row text have.
#pragma once

#include <cstdint>

// ---- Instruction text and decoder state --------------------------------

extern char ins_name[80];  // text of the instruction decoded last
extern char ins_mem[80];   // scratch: the mod and r/m operand
extern char ins_reg[80];   // scratch: the reg-field register
extern int ins_opsize;     // nonzero: 32-bit operands (default), 0: 66h seen
extern int ins_adrsize;    // 0: 32-bit addressing (default), nonzero: 67h seen

// Append a number as fixed-width upper-case hexadecimal.
void cat_byte(char* s, unsigned char b);   // "%02X"
void cat_word(char* s, unsigned int w);    // "%04X" of the low 16 bits
void cat_dword(char* s, unsigned long d);  // "%08lX" of the low 32 bits
void cat_opw(char* s, unsigned long d);    // cat_dword or, when ins_opsize is 0, cat_word
// Append p1, ",", p2.
void cat_couple(char* s, const char* p1, const char* p2);
// Append a text (the bounded append all of the above use).
void cat_text(char* s, const char* t);

// ---- Tables ------------------------------------------------------------

extern const char* const breg[8];
extern const char* const wreg[8];
extern const char* const dreg[8];
extern const char* const sreg[6];
extern const char* const jump[16];
extern const char* const set[16];
extern const char* const group1[8];
extern const char* const group2[8];
extern const char* const group3[8];
extern const char* const group4[8];
extern const char* const single32[256];
extern const char* const single16[256];
extern const char* const extend32[256];

// Text shown for a segment-register operand whose reg field is 6 or 7, which
// names no segment register.
extern const char* const no_sreg;

// ---- The window ----------------------------------------------------------

// Tells the decoder the window it may read: the bytes from begin up to, not
// including, end. Call it before decoding, and again whenever the window
// moves (the code pane calls it once per refresh).
void set_code_window(const char* begin, const char* end);

// ---- Decoding ------------------------------------------------------------

// Effective address: the ModR/M byte at p (with SIB and displacement).
// Replaces ins_reg with the reg-field register, appends the operand to
// ins_mem, returns the first byte after the displacement. op: 1 8-bit,
// 2 16-bit, 3 segment register and 16-bit r/m, 4 32-bit. Bytes outside the
// window read as 0.
const char* make_ea(const char* p, int op);
const char* make_ea16(const char* p, int op);
const char* make_ea32(const char* p, int op);

// Decodes the instruction whose first byte is at p into ins_name and returns
// the first byte after it (see the window rules above).
const char* make_inst(const char* p);
inline char* make_inst(char* p) {
  // The result lies in the same window as p, which the caller may write.
  return const_cast<char*>(make_inst(static_cast<const char*>(p)));
}

// ---- Classification ------------------------------------------------------

// 1 for the eleven bytes the decoder takes before the opcode
// (26h 2Eh 36h 3Eh 64h 65h 66h 67h F2h F3h 0Fh), else 0.
int is_prefix(unsigned char c);
// 1 when the instruction at p is a jump or a return (traced rather than
// stepped over), else 0. Reads the first two bytes; a byte outside the window
// reads as 0.
int volatile_inst(const char* p);
