// DEBINT: the target link. The target state block shared with the host, the
// set-up of the link, the window address helpers and the host requests.
#pragma once

#include <cstddef>
#include <cstdint>

// The target state block. The host rewrites it in place inside every request;
// its layout is fixed to the byte (3144 bytes, little-endian, no gaps).
struct s_processor {
  uint32_t eax;
  uint32_t ebx;
  uint32_t ecx;
  uint32_t edx;
  uint32_t esi;
  uint32_t edi;
  uint32_t esp;
  uint32_t ebp;
  uint32_t eip;
  uint32_t eflags;
  uint32_t result;
  uint32_t sys_type;
  uint32_t heap_base;
  uint32_t heap_top;
  uint32_t heap_cur;
  uint32_t file_base;
  uint16_t irqs;
  uint16_t mode;
  uint32_t data;
  char code_buffer[1024];
  char stack_buffer[1024];
  char data_buffer[1024];
};

static_assert(sizeof(s_processor) == 3144);
static_assert(offsetof(s_processor, eip) == 32);
static_assert(offsetof(s_processor, result) == 40);
static_assert(offsetof(s_processor, sys_type) == 44);
static_assert(offsetof(s_processor, file_base) == 60);
static_assert(offsetof(s_processor, irqs) == 64);
static_assert(offsetof(s_processor, mode) == 66);
static_assert(offsetof(s_processor, data) == 68);
static_assert(offsetof(s_processor, code_buffer) == 72);
static_assert(offsetof(s_processor, stack_buffer) == 1096);
static_assert(offsetof(s_processor, data_buffer) == 2120);

extern s_processor processor;

// Link set-up and release.
void init_debug();
void done_debug();

// Target address of a position in the code or the data window (wraps mod 2^32).
uint32_t code_address(const char* p);
uint32_t data_address(const char* p);

// Moves the data window and has the host refill it.
void set_data(uint32_t p);
void vxl_refresh();

// Execution requests and the naming of stop reasons.
void vxl_trace();
void vxl_goto(uint32_t address);
void vxl_run();
void vxl_show(int num);
void system_message(int code);
