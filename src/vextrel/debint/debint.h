// DEBINT: the target link. The target state block shared with the host, the
// set-up of the link, the window address helpers and the host requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/block.h"

// The target state block. The host rewrites it in place inside every
// request; its layout is the host's kmx::StateBlock to the byte (3144 bytes,
// little-endian, no gaps), which the checks below hold it to field by field.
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
  char code_buffer[kmx::kWindowBytes];
  char stack_buffer[kmx::kWindowBytes];
  char data_buffer[kmx::kWindowBytes];
};

// Each field where the host's block has it, of the same size.
#define VXL_SAME_FIELD(f)                                                                                                         \
  static_assert(offsetof(s_processor, f) == offsetof(kmx::StateBlock, f) && sizeof(s_processor::f) == sizeof(kmx::StateBlock::f), \
                "s_processor::" #f " is not where kmx::StateBlock has it")
VXL_SAME_FIELD(eax);
VXL_SAME_FIELD(ebx);
VXL_SAME_FIELD(ecx);
VXL_SAME_FIELD(edx);
VXL_SAME_FIELD(esi);
VXL_SAME_FIELD(edi);
VXL_SAME_FIELD(esp);
VXL_SAME_FIELD(ebp);
VXL_SAME_FIELD(eip);
VXL_SAME_FIELD(eflags);
VXL_SAME_FIELD(result);
VXL_SAME_FIELD(sys_type);
VXL_SAME_FIELD(heap_base);
VXL_SAME_FIELD(heap_top);
VXL_SAME_FIELD(heap_cur);
VXL_SAME_FIELD(file_base);
VXL_SAME_FIELD(irqs);
VXL_SAME_FIELD(mode);
VXL_SAME_FIELD(data);
VXL_SAME_FIELD(code_buffer);
VXL_SAME_FIELD(stack_buffer);
VXL_SAME_FIELD(data_buffer);
#undef VXL_SAME_FIELD
static_assert(sizeof(s_processor) == sizeof(kmx::StateBlock) && sizeof(s_processor) == kmx::kBlockSize);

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
