// The debugger's entry point: banner, link to the host, console, frame,
// command loop, and the way back.
#include <cstdio>

#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "vextrel/vextrel.h"

int main() {
  std::printf(".VEXTREL v1.004b2 Software Maintenance Service\n");
  std::printf("Copyright (C) 2026 the vextrel and kormalix developers\n\n");
  std::printf(".VXL: checking system integrity...\n");
  std::fflush(stdout);
  init_debug();
  init_crt();
  debug_screen();
  main_loop();
  done_crt();
  done_debug();
  return 0;
}
