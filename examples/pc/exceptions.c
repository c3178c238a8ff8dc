/* The exception demo: waits for a key and raises the processor exception it
 * selects, so that each stop of the debugger can be seen. The keys:
 *
 *   0  divide fault            DIV by zero
 *   1  debug trap              the trap flag set by POPF
 *   2  NMI                     INT 2
 *   3  breakpoint              INT3
 *   4  overflow                INTO after an overflowing ADD
 *   5  bound range             BOUND with the index outside
 *   6  invalid opcode          UD2
 *   7  no coprocessor          an FPU instruction with CR0.TS set
 *   8  double fault            INT 8
 *   9  coprocessor overrun     INT 9
 *   a  invalid TSS             INT 0Ah
 *   b  segment not present     INT 0Bh
 *   c  stack fault             INT 0Ch
 *   d  general protection      MOV DS with a selector beyond the GDT
 *   e  page fault              a write to address 0
 *   f  reserved vector 15      INT 0Fh
 *   g  coprocessor error       FDIV by zero with the exception unmasked and CR0.NE set
 *   h  alignment check         INT 11h
 *   Esc or q                   ends with status 0
 *
 * Other keys are ignored. After the debugger shows the stop, tracing on
 * repeats the faulting instruction. */
#include "kmx_pc.h"

static volatile int bounds[2] = {0, 3};

static void raise_exception(int key) {
  switch (key) {
    case '0': __asm__ volatile("movl $1, %%eax\n\txorl %%edx, %%edx\n\txorl %%ecx, %%ecx\n\tdivl %%ecx" ::: "eax", "ecx", "edx"); break;
    case '1': __asm__ volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl\n\tnop" ::: "memory"); break;
    case '2': __asm__ volatile("int $2"); break;
    case '3': __asm__ volatile("int3"); break;
    case '4': __asm__ volatile("movl $0x7FFFFFFF, %%eax\n\taddl $1, %%eax\n\tinto" ::: "eax", "cc"); break;
    case '5': __asm__ volatile("movl $7, %%eax\n\tboundl %%eax, %0" : : "m"(bounds) : "eax"); break;
    case '6': __asm__ volatile("ud2"); break;
    case '7': __asm__ volatile("movl %%cr0, %%eax\n\torl $8, %%eax\n\tmovl %%eax, %%cr0\n\tfninit" ::: "eax"); break;
    case '8': __asm__ volatile("int $8"); break;
    case '9': __asm__ volatile("int $9"); break;
    case 'a': __asm__ volatile("int $0x0A"); break;
    case 'b': __asm__ volatile("int $0x0B"); break;
    case 'c': __asm__ volatile("int $0x0C"); break;
    case 'd': __asm__ volatile("movw $0x1234, %%ax\n\tmovw %%ax, %%ds" ::: "eax"); break;
    case 'e': *(volatile int *)0 = 1; break;
    case 'f': __asm__ volatile("int $0x0F"); break;
    case 'g': {
      /* CR0.NE: FPU errors raise exception 16 instead of an interrupt line. */
      static const unsigned short cw = 0x037B; /* zero divide unmasked */
      __asm__ volatile(
          "movl %%cr0, %%eax\n\torl $0x20, %%eax\n\tmovl %%eax, %%cr0\n\t"
          "fninit\n\tfldcw %0\n\tfld1\n\tfldz\n\tfdivrp\n\tfwait"
          :
          : "m"(cw)
          : "eax", "memory");
      break;
    }
    case 'h': __asm__ volatile("int $0x11"); break;
    default: break;
  }
}

int kmx_main(const unsigned char *data, unsigned size) {
  (void)data;
  (void)size;
  for (;;) {
    const int key = (int)(kmx_read_key() & 0xFF);
    if (key == 27 || key == 'q') return 0;
    raise_exception(key);
  }
}
