/* A program for the panel's tests: calls to name, lines to show, and an
   abort of its own when its first argument is "abort". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((noinline)) static int compute(int x) {
  return x * 7 + 1;
}

int main(int argc, char **argv) {
  int total = 0;
  for (int i = 0; i < 3; ++i)
    total += compute(i + argc);
  printf("total %d\n", total);
  if (argc > 1 && strcmp(argv[1], "abort") == 0)
    abort();
  return total & 0x7F;
}
