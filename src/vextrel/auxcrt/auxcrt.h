// AUXCRT: the 80x50 text console with the program's own 8x8 font.
#pragma once

extern const unsigned char sys_font[2048];

void init_crt();
void done_crt();
void tputc(int x, int y, char c, char a);
void tputs(int x, int y, const char* s, char a);
void tprintf(int x, int y, char a, const char* format, ...) __attribute__((format(printf, 4, 5)));
int get_key();
