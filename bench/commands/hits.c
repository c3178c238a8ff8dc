/* hits N: calls hit() N times, the place of the benchmark's breakpoint. */
#include <stdlib.h>

volatile int total;

__attribute__((noinline)) void hit(int i) { total += i; }

int main(int argc, char **argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 0;
  for (int i = 0; i < n; i++) hit(i);
  return 0;
}
