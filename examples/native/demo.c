/* demo: an ordinary C program built with gcc -m32, for the debugger. It
 * writes to its terminal, loops, calls, recurses, and on a key raises a
 * fault on purpose.
 *
 * It prints a few lines, then asks for a key (raw mode, no Enter needed):
 *   d  divide by zero          (SIGFPE, 00h)
 *   p  write through a null pointer (SIGSEGV, 0Eh)
 *   i  an invalid instruction  (SIGILL, 06h)
 *   t  a timer signal with a handler, then asks again
 *   a  abort()                 (SIGABRT)
 *   q  or end of input: ends normally
 * `demo loop` counts for ever (to be broken into); `demo fib N` prints fib(N).
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static volatile int zero = 0;
static volatile sig_atomic_t ticks = 0;

int fib(int n) {
  if (n < 2) return n;
  return fib(n - 1) + fib(n - 2);
}

int square(int x) { return x * x; }

long sum_squares(int n) {
  long s = 0;
  for (int i = 1; i <= n; i++) s += square(i);
  return s;
}

static void on_alarm(int sig) {
  (void)sig;
  ticks++;
}

static void fault(int key) {
  switch (key) {
    case 'd': {
      volatile int x = 100 / zero;
      printf("%d\n", x);
      break;
    }
    case 'p':
      *(volatile int *)0 = 42;
      break;
    case 'i':
      __asm__ volatile("ud2");
      break;
    case 'a':
      abort();
  }
}

static int read_key(void) {
  struct termios old, raw;
  const int tty = tcgetattr(0, &old) == 0;
  if (tty) {
    raw = old;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
  }
  unsigned char c = 0;
  const ssize_t n = read(0, &c, 1);
  if (tty) tcsetattr(0, TCSANOW, &old);
  return n == 1 ? c : -1;
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "loop") == 0) {
    for (unsigned long i = 0;; i++)
      if (i % 100000000 == 0) printf("loop %lu\n", i / 100000000), fflush(stdout);
  }
  if (argc > 2 && strcmp(argv[1], "fib") == 0) {
    printf("fib(%d) = %d\n", atoi(argv[2]), fib(atoi(argv[2])));
    return 0;
  }
  printf("demo: hello from gcc -m32\n");
  printf("sum of squares 1..10 = %ld\n", sum_squares(10));
  printf("fib(10) = %d\n", fib(10));
  for (;;) {
    printf("key? [d]ivide [p]ointer [i]nvalid [t]imer [a]bort [q]uit\n");
    fflush(stdout);
    const int k = read_key();
    if (k < 0 || k == 'q') break;
    if (k == 't') {
      signal(SIGALRM, on_alarm);
      alarm(1);
      pause();
      printf("timer ticks: %d\n", (int)ticks);
      continue;
    }
    fault(k);
  }
  printf("demo: bye\n");
  return 0;
}
