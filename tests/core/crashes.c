/* The crashes of the core file tests, one a mode:
 *   null      reads through a NULL pointer in leaf(), called by middle()
 *   abort     abort() from leaf()
 *   overflow  endless recursion until the stack runs out
 *   thread    a second thread writes through NULL while the first waits
 *   fpu       as null, with known values in ST0, XMM0 and MXCSR
 * The line numbers the tests expect are marked "line:NAME". */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

volatile int *nowhere;
volatile int sink;

__attribute__((noinline)) int leaf(int x, int mode) {
  if (mode == 1) abort(); /* line:abort */
  return *nowhere + x;    /* line:null */
}

__attribute__((noinline)) int middle(int x, int mode) {
  int r = leaf(x + 1, mode); /* line:middle */
  sink = r;
  return r;
}

__attribute__((noinline)) int deep(int n) { /* line:deep_entry */
  volatile char frame[4096];
  frame[0] = (char)n;
  if (sink == -1) return 0; /* never: the stack runs out first */
  return deep(n + 1) + frame[0]; /* line:deep */
}

__attribute__((noinline)) void *worker(void *arg) {
  (void)arg;
  *nowhere = 7; /* line:worker */
  return 0;
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "null";
  if (!strcmp(mode, "abort")) return middle(1, 1);
  if (!strcmp(mode, "overflow")) return deep(0);
  if (!strcmp(mode, "thread")) {
    pthread_t t;
    if (pthread_create(&t, 0, worker, 0) != 0) return 2;
    pthread_join(t, 0);
    return 0;
  }
  if (!strcmp(mode, "fpu")) {
    static const double one_and_half = 1.5;
    static const unsigned int pattern[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
    static const unsigned int mxcsr = 0x1F80 | 0x6000; /* all masked, round toward zero */
    __asm__ volatile("fldl %0\n\tmovups %1, %%xmm0\n\tldmxcsr %2" : : "m"(one_and_half), "m"(pattern), "m"(mxcsr));
    /* no SSE code of the compiler's (i386 has none by default) uses XMM0 */
  }
  return middle(1, 0);
}
