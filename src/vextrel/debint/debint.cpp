// The target state block and the link to the host.
#include "debint/debint.h"

#include <cstdio>
#include <cstdlib>

#include "pc/pc.h"

s_processor processor;

// The host marks its presence with the vector 1234h:5678h of interrupt 65h.
void init_debug() {
  const uint16_t offset = peekw(0, kmx::kSignatureVector * 4);
  const uint16_t segment = peekw(0, kmx::kSignatureVector * 4 + 2);
  if (segment != kmx::kSignatureSegment || offset != kmx::kSignatureOffset) {
    std::printf("program must be started by .KORMALIX environment\n");
    std::exit(1);
  }
  int66(kmx::Int66::Register, 0, 0, &processor);
}

void done_debug() {}

uint32_t code_address(const char* p) { return processor.eip + static_cast<uint32_t>(p - processor.code_buffer); }

uint32_t data_address(const char* p) { return processor.data + static_cast<uint32_t>(p - processor.data_buffer); }

void set_data(uint32_t p) {
  processor.data = p;
  vxl_refresh();
}

void vxl_refresh() { int66(kmx::Int66::Refresh, 0, 0, &processor); }
