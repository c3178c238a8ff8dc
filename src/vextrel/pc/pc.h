// The platform layer: the PC that the debugger runs on, over the machine
// that the host shares on fd 3 and the request socket on fd 4.
//
// Memory is addressed as real-mode linear addresses (segment * 16 + offset).
// Without a machine (the debugger started by hand) memory reads as zeros and
// every request fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/block.h"

// Real-mode memory.
unsigned char* real_memory(uint32_t linear);  // pointer into the first 1 MiB + 64 KiB
uint16_t peekw(uint16_t segment, uint16_t offset);
unsigned char* text_memory();      // the colour text memory at B800:0000
unsigned char* graphics_window();  // the 64 KiB window at A000:0000

// Software interrupts and ports that the debugger uses.
void int66(kmx::Int66 ah, uint16_t bx, uint16_t cx, void* block);  // block: the 3144-byte state block
void int10(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, const void* data = nullptr, size_t size = 0);
void set_video_mode(uint8_t mode);                                                 // INT 10h AH=00h
void set_vesa_mode(uint16_t mode);                                                 // INT 10h AX=4F02h
void load_user_font(const unsigned char* font, int height, int count, int first);  // INT 10h AX=1110h
void outpw(uint16_t port, uint16_t value);
void outp(uint16_t port, uint8_t value);
int bios_key_byte();  // one BIOS key byte, blocking

// The console library: text modes, the cursor, formatted output and input.
inline constexpr int BW40 = 0, C40 = 1, BW80 = 2, C80 = 3, MONO = 7, C4350 = 64;
void textmode(int mode);
int getch();
void gotoxy(int x, int y);  // 1-based column and row
int wherex();
int wherey();
void textattr(int attr);
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int cscanf(const char* format, ...);
int screen_rows();
