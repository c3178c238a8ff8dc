// VEXTREL: the debugger front end.
#pragma once

#include <cstdint>

extern int8_t data_type;  // data pane format: 0 bytes, 1 words, 2 doublewords, 3 bytes and text
extern char* next_inst;   // first byte after the instruction at eip, in processor.code_buffer

void debug_screen();
void main_loop();
void update_screen();
void about();

// The target screen view for view number n (0, 1 or 2) and its snapshot.
void target_view(int n);
void snapshot();
int snap_exists(int i, char* name);
