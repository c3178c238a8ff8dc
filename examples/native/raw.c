/* raw: a freestanding i386 Linux program, no C library: every service is a
 * raw INT 80h system call. It is small enough to follow instruction by
 * instruction in the debugger.
 *
 *   raw            greets, sums a loop, computes 5! recursively, exits 0
 *   raw spin       runs spin(), 10^8 instructions, and exits
 *   raw time       runs spin() and prints how long it took in nanoseconds
 *   raw FAULT      raises one processor exception (see the table below)
 *   raw exit N     exits with status N
 *   raw cpus       prints how many processors it may run on
 */

#define SYS_exit 1
#define SYS_write 4
#define SYS_getpid 20
#define SYS_kill 37
#define SYS_sched_getaffinity 242
#define SYS_clock_gettime 265

static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
  return r;
}

static unsigned len(const char *s) {
  unsigned n = 0;
  while (s[n]) n++;
  return n;
}

static void say(const char *s) { sys3(SYS_write, 1, (long)s, len(s)); }

static void say_num(unsigned long long v) {
  char buf[24];
  int i = 23;
  buf[i] = 0;
  do {
    buf[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  say(buf + i);
}

static int same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

/* 5 * 10^7 turns of two instructions: 10^8 instructions. */
void spin(void) {
  __asm__ volatile(
      "mov $50000000, %%ecx\n"
      "1: dec %%ecx\n"
      "jnz 1b\n"
      :
      :
      : "ecx", "cc");
}

int fact(int n) {
  if (n <= 1) return 1;
  return n * fact(n - 1);
}

int sum_to(int n) {
  int s = 0;
  for (int i = 1; i <= n; i++) s += i;
  return s;
}

static volatile int zero = 0;

static void fault(const char *what) {
  if (same(what, "divide")) { /* 00h */
    volatile int x = 100 / zero;
    (void)x;
  } else if (same(what, "int3")) { /* 03h */
    __asm__ volatile("int3");
  } else if (same(what, "into")) { /* 04h */
    __asm__ volatile("mov $0x7f, %%al\n add $1, %%al\n into" ::: "eax", "cc");
  } else if (same(what, "bound")) { /* 05h */
    static int limits[2] = {0, 1};
    __asm__ volatile("mov $5, %%eax\n bound %%eax, %0" ::"m"(limits) : "eax");
  } else if (same(what, "ud2")) { /* 06h */
    __asm__ volatile("ud2");
  } else if (same(what, "hlt")) { /* 0Dh */
    __asm__ volatile("hlt");
  } else if (same(what, "null")) { /* 0Eh */
    *(volatile int *)0 = 1;
  } else if (same(what, "fpu")) { /* 10h: an unmasked x87 zero divide */
    static const unsigned short cw = 0x037B;
    __asm__ volatile("fldcw %0\n fld1\n fldz\n fdivrp\n fwait" ::"m"(cw));
  } else if (same(what, "align")) { /* 11h: alignment checks on, then a misaligned load */
    static char bytes[8];
    __asm__ volatile(
        "pushf\n orl $0x40000, (%%esp)\n popf\n"
        "mov 1(%0), %%eax\n" ::"r"(bytes)
        : "eax", "cc");
  } else if (same(what, "usr1")) { /* a signal sent, not raised */
    sys3(SYS_kill, sys3(SYS_getpid, 0, 0, 0), 10, 0);
  } else if (same(what, "kill")) { /* SIGKILL: no stop, only the end */
    sys3(SYS_kill, sys3(SYS_getpid, 0, 0, 0), 9, 0);
  }
}

static int number(const char *s) {
  int v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

int kmain(int argc, char **argv) {
  if (argc > 1 && same(argv[1], "spin")) {
    spin();
    return 0;
  }
  if (argc > 1 && same(argv[1], "time")) {
    long t0[2], t1[2];
    sys3(SYS_clock_gettime, 1, (long)t0, 0);
    spin();
    sys3(SYS_clock_gettime, 1, (long)t1, 0);
    say_num((unsigned long long)(t1[0] - t0[0]) * 1000000000ull + (unsigned long long)(t1[1] - t0[1]));
    say("\n");
    return 0;
  }
  if (argc > 2 && same(argv[1], "exit")) return number(argv[2]);
  if (argc > 1 && same(argv[1], "cpus")) {
    static unsigned char mask[128];
    const long n = sys3(SYS_sched_getaffinity, 0, sizeof mask, (long)mask);
    unsigned count = 0;
    for (long i = 0; i < n; i++)
      for (unsigned b = mask[i]; b; b >>= 1) count += b & 1;
    say("cpus ");
    say_num(count);
    say("\n");
    return 0;
  }
  if (argc > 1) {
    fault(argv[1]);
    say("raw: no fault happened\n");
    return 1;
  }
  say("raw: hello from int 80h\n");
  say("sum 1..10 = ");
  say_num((unsigned)sum_to(10));
  say("\n5! = ");
  say_num((unsigned)fact(5));
  say("\n");
  return 0;
}

__asm__(
    ".globl _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov (%esp), %eax\n"
    "  lea 4(%esp), %edx\n"
    "  and $-16, %esp\n"
    "  sub $8, %esp\n"
    "  push %edx\n"
    "  push %eax\n"
    "  call kmain\n"
    "  mov %eax, %ebx\n"
    "  mov $1, %eax\n"
    "  int $0x80\n");
